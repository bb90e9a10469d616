#!/usr/bin/env python3
"""Refuses coroutine calls that pass a lambda or a brace-built aggregate straight
into the call inside co_await or co_spawn. GCC 12 destroys such a temporary
twice when it initialises a coroutine parameter; name it first and move it in.
Also refuses a co_await inside a conditional expression (`a ? b : co_await c`),
whose temporaries GCC 12 destroys twice as well: use an if statement."""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else "."
pattern = re.compile(
    r"(co_await|co_spawn\s*\([^;]*?,)\s+[\w:.>-]+(?:<[^;(]*?>)?\(\s*(\[|[A-Z]\w*(?:::\w+)*\{)", re.S)
conditional = re.compile(r"\?[^;{}\"]*\bco_await\b")
bad = []
for base in ("src", "tests", "bench"):
    for dirpath, _, files in os.walk(os.path.join(root, base)):
        for name in files:
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(dirpath, name)
            text = open(path, encoding="utf-8", errors="replace").read()
            for rx in (pattern, conditional):
                for m in rx.finditer(text):
                    line = text.count("\n", 0, m.start()) + 1
                    bad.append(f"{os.path.relpath(path, root)}:{line}: {' '.join(m.group(0).split())[:100]}")
for b in bad:
    print(b)
print(f"{0 if bad else 1} passed, {1 if bad else 0} failed")
sys.exit(1 if bad else 0)
