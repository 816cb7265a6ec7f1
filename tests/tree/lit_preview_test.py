#!/usr/bin/env python3
"""bench_lit_preview times a real light-map solve in every timed round: each round's fresh
mediums solve the map again (a round whose prepare leaves the map as it was ends the run with a
line and status 1), and the run says so for its rounds; the solve's time it prints is above zero
(a solve left out of the timing prints 0).

    lit_preview_test.py BENCH_LIT_PREVIEW FOG.vdb

The fog is a small one (its grid "density"); the run takes three rounds, in an empty folder.
"""
import os
import subprocess
import sys
import tempfile

ROUNDS = 3


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    program, fog = (os.path.abspath(p) for p in sys.argv[1:])
    args = [fog, "density", "40", "6", "3", str(ROUNDS), "-0.5", "-0.7", "-0.4"]
    with tempfile.TemporaryDirectory(prefix="vlx_lit_preview_") as cwd:
        done = subprocess.run([program] + args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    out, err = done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")
    what = f"bench_lit_preview {' '.join(args)}"
    faults = []
    if done.returncode != 0:
        faults.append(f"{what}: exit {done.returncode}: {err.strip()[:300]!r}")
    elif f"the light map was solved anew in each of the {ROUNDS} timed rounds" not in out.splitlines():
        faults.append(f"{what}: did not say its timed rounds each solved the map: {out[:400]!r}")
    elif not any(line.startswith("solve ") and float(line.split()[1]) > 0 for line in out.splitlines()):
        faults.append(f"{what}: its solve took no time, so the timing holds no solve: {out[:400]!r}")
    for fault in faults:
        print(fault)
    print(f"lit preview: {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
