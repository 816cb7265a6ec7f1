#!/usr/bin/env python3
"""A benchmark stopped by SIGTERM or SIGINT (Ctrl-C) in the middle of its run removes the data it
wrote in the temporary folder and ends by the signal.

    bench_stop_test.py BENCH_FIELD_IO

The benchmark runs with TMPDIR set to a fresh folder, SIGINT and SIGTERM at their default action
(as in a terminal: a test runner may start it with SIGINT ignored). Once its data folder holds
a given count of files (its first, then later, with more kinds of write behind it) it is sent
the signal; then the temporary folder must be empty and the exit by that signal.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

# The stops: the signal, and the count of files the data folder holds when it is sent.
STOPS = [(signal.SIGTERM, 1), (signal.SIGINT, 3), (signal.SIGTERM, 4)]
# Time allowed for the files to appear, and for the program to end after the signal.
START_SECONDS = 120
END_SECONDS = 60


def file_count(folder):
    """The count of files under folder."""
    return sum(len(names) for _, _, names in os.walk(folder))


def stopped(program, sig, files):
    """The faults of one run of program stopped by sig once its data hold `files` files."""
    with tempfile.TemporaryDirectory(prefix="vlx_bench_stop_") as tmp:
        env = dict(os.environ, TMPDIR=tmp)
        restore = lambda: [signal.signal(s, signal.SIG_DFL) for s in (signal.SIGINT, signal.SIGTERM)]
        child = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, preexec_fn=restore)
        name = f"{os.path.basename(program)} stopped by {signal.Signals(sig).name} at {files} file(s)"
        try:
            deadline = time.monotonic() + START_SECONDS
            while file_count(tmp) < files and child.poll() is None and time.monotonic() < deadline:
                time.sleep(0.02)
            if file_count(tmp) < files or child.poll() is not None:
                return [f"{name}: its data did not hold {files} file(s) in {START_SECONDS} s (exit {child.poll()})"]
            child.send_signal(sig)
            rc = child.wait(timeout=END_SECONDS)
        except subprocess.TimeoutExpired:
            return [f"{name}: still running {END_SECONDS} s after the signal"]
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        faults = []
        if rc != -sig:
            faults.append(f"{name}: exit {rc}, expected the signal ({-sig})")
        left = sorted(os.path.relpath(os.path.join(root, n), tmp) for root, folders, names in os.walk(tmp)
                      for n in folders + names)
        if left:
            faults.append(f"{name}: left in the temporary folder: {', '.join(left)}")
        return faults


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    faults = [fault for sig, files in STOPS for fault in stopped(sys.argv[1], sig, files)]
    for fault in faults:
        print(fault)
    print(f"bench stop: {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
