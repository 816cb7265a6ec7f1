#!/usr/bin/env python3
"""The test programs' own code compiles at -Og in every build but a debug one, and the
libraries they test keep their build's level, as the README says.

    test_level_test.py BUILD_DIR

Reads BUILD_DIR/compile_commands.json: every object of a test program (tests/*/CMakeFiles/
test_*.dir) must end its optimisation flags with -Og, and no object outside tests/ may.
A debug build passes with nothing to check.
"""
import json
import os
import re
import sys


def main():
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build = sys.argv[1]
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        cache = f.read()
    if re.search(r"^CMAKE_BUILD_TYPE:STRING=Debug$", cache, re.M):
        print("a debug build: nothing to check")
        return 0
    level = "-Og"
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    wrong, tests = [], 0
    for entry in commands:
        out = re.search(r" -o (\S+)", entry["command"])
        levels = re.findall(r"(?:^| )(-O[0-3sg])(?= )", entry["command"])
        if not out or not levels:
            continue
        target = out.group(1)
        is_test = re.match(r"tests/[^ ]*CMakeFiles/test_[^/]*\.dir/", target) is not None
        tests += is_test
        if is_test and levels[-1] != level:
            wrong.append(f"{target}: {levels[-1]}, where the test programs compile at {level}")
        if not target.startswith("tests/") and levels[-1] == level:
            wrong.append(f"{target}: {level}, where the libraries keep the build's level")
    if tests == 0:
        wrong.append("no object of a test program in compile_commands.json")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
