#!/usr/bin/env python3
"""Prints the end of each failed test's output from a CTest log, so that the last lines of a
long CI run say what failed and why."""
import re
import sys

STATUS = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) \.+\s*\*+(Failed|Timeout|Exception|Not Run)")
BOUNDARY = re.compile(r"^\s*(Start\s+\d+:|\d+/\d+ Test\s+#\d+:|Test project |\d+% tests passed)")


def failed_blocks(lines):
    name, block = None, []
    for line in lines:
        if BOUNDARY.match(line):
            if name:
                yield name, block
            found = STATUS.match(line)
            name, block = (found.group(1), [line]) if found else (None, [])
        elif name:
            block.append(line)
    if name:
        yield name, block


def main():
    """argv: the CTest log, CTest's LastTestsFailed.log ("number:name" lines)."""
    with open(sys.argv[1], encoding="utf-8", errors="replace") as log:
        lines = log.read().splitlines()
    with open(sys.argv[2], encoding="utf-8") as failed:
        names = [line.split(":", 1)[-1].strip() for line in failed if line.strip()]
    last = {}
    for name, block in failed_blocks(lines):
        last[name] = block  # a repeated test: its last failure
    keep = 25
    for name in names:
        block = last.get(name, [])
        print(f"--- {name}: the last {min(keep, len(block))} lines of its output")
        print("\n".join(block[-keep:]))


if __name__ == "__main__":
    main()
