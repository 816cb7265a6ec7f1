#!/usr/bin/env python3
"""A benchmark stopped by SIGTERM or SIGINT (Ctrl-C) in the middle of its run, or just after its
summary, removes the data it wrote in the temporary folder and ends by the signal; a run that
ends otherwise leaves nothing either: its reader gone (`| head -5`), its writes past the file-size
limit (the raw write alone too), its reads run without their writes, or a run under an
address-space limit (ulimit -v) too small for it, which ends 1 with a line saying what did not fit
in memory, never by a signal or 0.

    bench_stop_test.py BENCH_FIELD_IO

The benchmark runs with TMPDIR set to a fresh folder, SIGINT and SIGTERM at their default action
(as in a terminal: a test runner may start it with SIGINT ignored). Once its data folder holds
a given count of files (its first, then later, with more kinds of write behind it), or once its
summary is printed (its output a terminal, so that each line shows as it is printed), it is sent
the signal; then the temporary folder must be empty and the exit by that signal (or, after the
summary, the run's own end).
"""
import os
import pty
import resource
import select
import signal
import subprocess
import sys
import tempfile
import time

# The stops: the signal, and the count of files the data folder holds when it is sent, or
# (SUMMARY, arguments, seconds after the summary's first line).
SUMMARY = "summary"
STOPS = [(signal.SIGTERM, 1), (signal.SIGINT, 3), (signal.SIGTERM, 4),
         (signal.SIGTERM, (SUMMARY, ["--benchmark_filter=Write"], 0.0)),
         (signal.SIGINT, (SUMMARY, ["--benchmark_filter=Write"], 0.02)),
         (signal.SIGTERM, (SUMMARY, ["--benchmark_filter=Write"], 0.05))]
# Runs that end on their own: (what, arguments, limits {resource: bytes}, lines read from the
# output before it is closed or None, exit statuses allowed, text the output must not hold, text
# stderr must hold where the run fails). Nothing may be left. Under an address-space limit a TBB worker that cannot
# start its thread would end the run where nothing catches it, and the data folder is removed
# while memory is short: such runs run several times.
FILE_SIZE = {resource.RLIMIT_FSIZE: 10_000_000}
ADDRESS_SPACE = {resource.RLIMIT_AS: 300 << 20}
ENDS = [("reads without their writes", ["--benchmark_filter=Read"], {}, None, {0}, "ERROR", None),
        ("writes past the file-size limit", [], FILE_SIZE, None, {1}, None, "File too large"),
        ("the raw write alone past the file-size limit", ["--benchmark_filter=BM_Raw_Write"], FILE_SIZE, None, {1},
         None, "File too large"),
        ("its output read by `head -5`", [], {}, 5, {1}, None, "cannot write its output")]
# The whole run under 300 MB fits where TBB starts few threads (two CPUs) and not where it starts
# many: it ends 0, or 1 with the line saying what did not fit in memory.
ENDS += [(f"under an address-space limit of 300 MB, run {k + 1}", [], ADDRESS_SPACE, None, {0, 1}, None,
          "does not fit in memory") for k in range(8)]
# OpenVDB's write alone under 200 MB, where memory runs out as the run ends too: the data folder
# is removed all the same (its removal allocates nothing), and the line says the write did not
# fit in memory, no fault of the file.
ENDS += [(f"OpenVDB's write under an address-space limit of 200 MB, run {k + 1}",
          ["--benchmark_filter=OpenVDB_Write"], {resource.RLIMIT_AS: 200 << 20}, None, {1}, None,
          "does not fit in memory") for k in range(6)]
# Time allowed for the files to appear, and for the program to end after the signal.
START_SECONDS = 120
END_SECONDS = 60


def file_count(folder):
    """The count of files under folder."""
    return sum(len(names) for _, _, names in os.walk(folder))


def restore():
    """SIGINT and SIGTERM at their default action in the child."""
    for s in (signal.SIGINT, signal.SIGTERM):
        signal.signal(s, signal.SIG_DFL)


def left_in(tmp):
    """What is left under tmp."""
    return sorted(os.path.relpath(os.path.join(root, n), tmp) for root, folders, names in os.walk(tmp)
                  for n in folders + names)


def wait_for_summary(child, terminal, wait):
    """Reads the child's terminal until its summary's first line, then sleeps `wait` s; whether it came."""
    seen, deadline = b"", time.monotonic() + START_SECONDS
    while b"Summary" not in seen and time.monotonic() < deadline:
        if select.select([terminal], [], [], 0.5)[0]:
            try:
                seen += os.read(terminal, 65536)
            except OSError:
                return False
        elif child.poll() is not None:
            return False
    time.sleep(wait)
    return b"Summary" in seen


def stopped(program, sig, files):
    """The faults of one run of program stopped by sig once its data hold `files` files (or after its summary)."""
    after_summary = isinstance(files, tuple)
    args, wait = (files[1], files[2]) if after_summary else ([], 0)
    with tempfile.TemporaryDirectory(prefix="vlx_bench_stop_") as tmp:
        env = dict(os.environ, TMPDIR=tmp)
        terminal, output = pty.openpty() if after_summary else (None, subprocess.DEVNULL)
        child = subprocess.Popen([program] + args, env=env, stdin=subprocess.DEVNULL, stdout=output,
                                 stderr=subprocess.DEVNULL, preexec_fn=restore)
        if after_summary:
            os.close(output)
        moment = f"{wait} s after its summary" if after_summary else f"at {files} file(s)"
        name = f"{os.path.basename(program)} stopped by {signal.Signals(sig).name} {moment}"
        try:
            if after_summary:
                if not wait_for_summary(child, terminal, wait):
                    return [f"{name}: printed no summary in {START_SECONDS} s (exit {child.poll()})"]
            else:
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
            if terminal is not None:
                os.close(terminal)
        faults = []
        if rc != -sig and not (after_summary and rc == 0):
            faults.append(f"{name}: exit {rc}, expected the signal ({-sig})")
        if left_in(tmp):
            faults.append(f"{name}: left in the temporary folder: {', '.join(left_in(tmp))}")
        return faults


def ended(program, what, args, limits, lines, statuses, not_in_output, in_stderr):
    """The faults of one run of program that ends on its own (a row of ENDS)."""
    def start():
        restore()
        for limit, size in limits.items():
            resource.setrlimit(limit, (size, size))
    with tempfile.TemporaryDirectory(prefix="vlx_bench_end_") as tmp:
        name = f"{os.path.basename(program)} {' '.join(args)} ({what})"
        env = dict(os.environ, TMPDIR=tmp)
        with tempfile.TemporaryFile() as err:
            child = subprocess.Popen(["nice", program] + args, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=err, preexec_fn=start)
            try:
                if lines is None:
                    out = child.communicate(timeout=START_SECONDS)[0]
                else:
                    out = b"".join(child.stdout.readline() for _ in range(lines))
                    child.stdout.close()
                    child.wait(timeout=START_SECONDS)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
                return [f"{name}: still running after {START_SECONDS} s"]
            err.seek(0)
            stderr = err.read().decode(errors="replace")
        faults = []
        if child.returncode not in statuses:
            faults.append(f"{name}: exit {child.returncode}, expected {' or '.join(map(str, sorted(statuses)))}")
        if not_in_output and not_in_output.encode() in out:
            faults.append(f"{name}: its output holds {not_in_output!r}")
        if in_stderr and child.returncode != 0 and in_stderr not in stderr:
            faults.append(f"{name}: stderr does not say {in_stderr!r}: {stderr[-300:]!r}")
        if left_in(tmp):
            faults.append(f"{name}: left in the temporary folder: {', '.join(left_in(tmp))}")
        return faults


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    faults = [fault for sig, files in STOPS for fault in stopped(sys.argv[1], sig, files)]
    faults += [fault for row in ENDS for fault in ended(sys.argv[1], *row)]
    for fault in faults:
        print(fault)
    print(f"bench stop: {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
