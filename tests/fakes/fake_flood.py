"""The `flood` action of the scripted engine fakes: output without end, for
the tests that check the daemon's memory stays bounded. Not a command line."""

import os
import sys

BLOCK_BYTES = 256 * 1024
REPORT_EVERY = 4 << 20


def report(path, written):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(written))
    os.replace(tmp, path)


def flood(spec, write_stdout):
    """Writes `line` and a line feed (with `no_newline`, the text alone: one
    endless line) again and again, to standard output (standard error with
    `stderr`), until about `bytes` bytes went out, the file `until` exists or
    the reader is gone. `progress` names a file that holds the number of bytes
    written so far, renewed every 4 MiB and at the end."""
    unit = spec.get("line", "x").encode("utf-8")
    if not spec.get("no_newline"):
        unit += b"\n"
    block = unit * max(1, BLOCK_BYTES // len(unit))
    total = int(spec.get("bytes", 1 << 30))
    until = spec.get("until")
    progress = spec.get("progress")

    def write_stderr(data):
        try:
            sys.stderr.buffer.write(data)
            sys.stderr.buffer.flush()
            return True
        except BrokenPipeError:
            return False

    write = write_stderr if spec.get("stderr") else write_stdout
    written = 0
    reported = 0
    while written < total and not (until and os.path.exists(until)):
        if not write(block):
            break
        written += len(block)
        if progress and written - reported >= REPORT_EVERY:
            report(progress, written)
            reported = written
    if progress:
        report(progress, written)
