#!/usr/bin/env python3
"""The commands the README prints run as printed.

readme_commands.py <source dir> <build dir>

- every `./<file> …` it prints names an executable file of the checkout;
- `./scripts/build.sh <kind> <targets…>` names a build kind and targets the
  build folder knows;
- `./build/release/bench/bench_<name>` is where every benchmark is built
  (bench/benchmarks.txt of the build folder lists each one's file), and the
  benchmarks it names are those that are built, each of them.
"""
import os
import re
import sys

src, build = sys.argv[1], sys.argv[2]
readme = open(os.path.join(src, "README.md"), encoding="utf-8").read()
faults = []

# The commands: code spans, and the lines of shell code blocks.
commands = re.findall(r"`(\./[^`]+)`", readme)
for block in re.findall(r"```sh\n(.*?)```", readme, re.S):
    for line in block.splitlines():
        line = line.split("#", 1)[0].strip()
        if line.startswith("./"):
            commands.append(line)

ninja = open(os.path.join(build, "build.ninja"), encoding="utf-8").read()
kinds = re.findall(r"^\s+([a-z]+)\)\s+flags=", open(os.path.join(src, "scripts/build.sh")).read(), re.M)
bench_template = "./build/release/bench/bench_<name>"

listed = {}
with open(os.path.join(build, "bench", "benchmarks.txt"), encoding="utf-8") as f:
    for line in f:
        name, _, path = line.rstrip("\n").partition("\t")
        if name.startswith("bench_"):
            listed[name] = path

for command in commands:
    words = command.split()
    program = words[0]
    if program.startswith("./build/"):
        continue  # built files: below
    path = os.path.join(src, program[2:])
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        faults.append(f"`{command}`: {program} is not an executable file of the checkout")
        continue
    if program == "./scripts/build.sh" and len(words) > 1:
        if words[1] not in kinds:
            faults.append(f"`{command}`: no build kind {words[1]!r} (build.sh knows {kinds})")
        for target in words[2:]:
            if not re.search(r"^build " + re.escape(target) + r"\s*:", ninja, re.M):
                faults.append(f"`{command}`: the build folder has no target {target!r}")

bench_paths = [c for c in commands if c.startswith("./build/")]
if bench_template not in bench_paths:
    faults.append(f"the README no longer prints {bench_template}; this check reads that form")
for command in bench_paths:
    if command != bench_template:
        faults.append(f"`{command}`: a built file the check does not know")

for name, path in sorted(listed.items()):
    where = os.path.join(build, "bench", name)
    if os.path.abspath(path) != os.path.abspath(where):
        faults.append(f"{name} is built as {path}, not as {bench_template} names it ({where})")
    elif os.path.exists(path) and not os.access(path, os.X_OK):
        faults.append(f"{path} is not executable")

named = set(re.findall(r"`(bench_[a-z_]+)[` ]", readme))
for name in sorted(named - listed.keys()):
    faults.append(f"the README names {name}, which is not built")
for name in sorted(listed.keys() - named):
    faults.append(f"{name} is built but the README does not name it")

if not listed:
    faults.append("bench/benchmarks.txt lists no benchmark")
for fault in faults:
    print(fault)
print(f"{len(commands)} commands, {len(listed)} benchmarks checked; {len(faults)} faults")
sys.exit(1 if faults else 0)
