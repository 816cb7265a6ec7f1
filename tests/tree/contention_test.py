#!/usr/bin/env python3
"""bench_contention as a batch system and a user meet it: stopped by SIGTERM sent to it alone
while a child runs (the plume's vlxhost, a --run-one run beside its busy load, the fog's
vlxrender_makefog), it ends by the signal with every child ended before it and nothing left in
the temporary folder; killed by SIGKILL, its children end too (the system kills them); without
/proc it starts its own build's programs, never those of the current folder, or, with no path of
its own to be had, is refused with a line; a scene file it cannot write (or an empty name), a
full temporary folder, an unknown --run-one workload, an unknown --workloads entry and a --host
or --reference that cannot be run are refused with one line opened by its name and status 2; so
is a ray-march run whose fog volume it cannot write (a temporary folder with room for the scene
only, a file-size limit) or whose fog maker it may not run, before any run and leaving nothing;
a table in which a run failed ends with status 1.

    contention_test.py BENCH_CONTENTION

The cases that hide /proc or mount a small temporary folder need a mount namespace of the
user's own (unshare -rm); where there is none they are skipped with a note.
"""
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The stops: the command line, a word of the command line of the child it is stopped beside, and
# the signal. SIGKILL leaves the program no time: the children must end by the system's doing.
STOPS = [
    (["--policies", "--workloads", "plume", "--levels", "0"], "vlxhost", signal.SIGTERM),
    (["--widths", "--workloads", "pressure", "--levels", "1", "--widths", "2"], "--run-one", signal.SIGTERM),
    (["--policies", "--workloads", "raymarch", "--levels", "0"], "vlxrender_makefog", signal.SIGTERM),
    (["--policies", "--workloads", "plume", "--levels", "0"], "vlxhost", signal.SIGKILL),
    (["--widths", "--workloads", "pressure", "--levels", "1", "--widths", "2"], "--run-one", signal.SIGKILL),
]
# Refusals: the command line, and a text the one line on stderr holds.
REFUSALS = [
    (["--plume-scene", "/nonexistent/x.json"], "/nonexistent/x.json"),
    (["--plume-scene", ""], '--plume-scene needs a file name, not ""'),
    (["--run-one", "bogus"], '"bogus"'),
    (["--policies", "--workloads", "bogus"], '"bogus"'),
    (["--widths", "--workloads", "plume,bogus"], '"bogus"'),
    (["--policies", "--workloads", "plume", "--levels", "0", "--host", "/nonexistent/vlxhost"], "/nonexistent/vlxhost"),
    (["--policies", "--workloads", "add", "--levels", "0", "--reference", "/nonexistent/vlxhost"],
     "/nonexistent/vlxhost"),
]
# Ray-march runs whose fog cannot be made: how, a shell line that runs "$0" "$@" with its
# temporary folder $T, whether that needs a mount namespace of the user's own, whether the program
# runs from a copy beside a vlxrender_makefog it may not run, and the texts of its one line.
RAYMARCH = ["--workloads", "raymarch", "--levels", "0"]
FOG_UNMADE = [
    ("--policies with room for the scene and not the fog", ["--policies"] + RAYMARCH,
     'mount -t tmpfs -o size=1m none "$T" && "$0" "$@"', True, False, ("fog.vdb: ", "No space left on device")),
    ("--widths under a file-size limit", ["--widths", "--workloads", "raymarch", "--levels", "1", "--widths", "1"],
     'ulimit -f 1024 && "$0" "$@"', False, False, ("fog.vdb: ", "File too large")),
    ("--policies beside a fog maker it may not run", ["--policies"] + RAYMARCH, '"$0" "$@"', False, True,
     ("vlxrender_makefog: ", "Permission denied")),
]
# Tables whose runs fail (a host that ends with 1): each must end with status 1.
FAILING = [["--policies", "--workloads", "plume", "--levels", "0", "--frames", "1"],
           ["--widths", "--workloads", "plume", "--levels", "1", "--widths", "1", "--frames", "1"]]
# The programs a run starts, put in the current folder by the case without /proc.
SAME_NAMES = ["vlxhost", "vlxrender_makefog", "bench_contention"]
START_SECONDS = 120
END_SECONDS = 60
PR_SET_CHILD_SUBREAPER = 36
# Runs its command in a mount namespace of the user's own, with /proc hidden.
HIDE_PROC = ["unshare", "-rm", "sh", "-c", 'mount -t tmpfs none /proc && exec "$0" "$@"']


def identity(pid):
    """The process's start time and state, or None once it is gone (a zombie counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] in "ZX" else fields[19]


def children(pid):
    """The children of pid: {child pid: (start time, command line)}."""
    found = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                pids = [int(p) for p in f.read().split()]
        except OSError:
            continue
        for child in pids:
            try:
                with open(f"/proc/{child}/cmdline", "rb") as f:
                    line = f.read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                continue
            start = identity(child)
            if start is not None:
                found[child] = (start, line)
    return found


def left_in(folder):
    return sorted(os.path.relpath(os.path.join(root, n), folder) for root, folders, names in os.walk(folder)
                  for n in folders + names)


def stopped(program, args, word, stop):
    """The faults of a run stopped by `stop` to its own pid while a child named by `word` runs."""
    name = f"bench_contention {' '.join(args)} stopped by {stop.name} beside its {word} child"
    with tempfile.TemporaryDirectory(prefix="vlx_contention_stop_") as tmp:
        env = dict(os.environ, TMPDIR=tmp)
        restore = lambda: [signal.signal(s, signal.SIG_DFL) for s in (signal.SIGINT, signal.SIGTERM)]
        run = subprocess.Popen([program] + args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, preexec_fn=restore)
        seen = {}
        try:
            deadline = time.monotonic() + START_SECONDS
            while run.poll() is None and time.monotonic() < deadline:
                seen = children(run.pid)
                if any(word in line for _, line in seen.values()):
                    break
                time.sleep(0.002)
            if not any(word in line for _, line in seen.values()):
                return [f"{name}: no such child seen in {START_SECONDS} s (exit {run.poll()})"]
            seen.update(children(run.pid))
            run.send_signal(stop)
            rc = run.wait(timeout=END_SECONDS)
            if stop == signal.SIGKILL:
                return [f"{name}: {fault}" for fault in killed_with_it(seen, rc)]
            running = [line for pid, (start, line) in seen.items() if identity(pid) == start]
            # A child it had not reaped when it ended came to this process (the subreaper), even
            # one the system killed as it ended. A second, for a child that went on to write.
            outlived = set()
            deadline = time.monotonic() + 1
            while time.monotonic() < deadline:
                try:
                    pid = os.waitpid(-1, os.WNOHANG)[0]
                except ChildProcessError:
                    pid = 0
                if pid:
                    outlived.add(seen.get(pid, (0, f"pid {pid}"))[1])
                else:
                    time.sleep(0.01)
            left = left_in(tmp)
        except subprocess.TimeoutExpired:
            return [f"{name}: still running {END_SECONDS} s after the signal"]
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
            for pid, (start, _) in seen.items():
                if identity(pid) == start:
                    os.kill(pid, signal.SIGKILL)
                    try:
                        os.waitpid(pid, 0)
                    except ChildProcessError:
                        pass
        faults = []
        if rc != -stop:
            faults.append(f"{name}: exit {rc}, expected the signal ({-stop})")
        if running:
            faults.append(f"{name}: children still running after it ended: {'; '.join(running)}")
        if outlived:
            faults.append(f"{name}: children not ended and reaped before it ended: {'; '.join(sorted(outlived))}")
        if left:
            faults.append(f"{name}: left in the temporary folder: {', '.join(left)}")
        return faults


def killed_with_it(seen, rc):
    """The faults of a program killed by SIGKILL (exit `rc`) beside its children `seen`: each must
    be killed by the system as the program ends (then it comes to this process, the subreaper,
    killed by SIGKILL), not go on running or end its work by itself. Nothing of the program runs
    after SIGKILL, so its data folder stays: that is not judged."""
    faults = [] if rc == -signal.SIGKILL else [f"exit {rc}, expected the signal ({-signal.SIGKILL})"]
    ends = {}
    deadline = time.monotonic() + 5
    while len(ends) < len(seen) and time.monotonic() < deadline:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid:
            ends[pid] = status
        else:
            time.sleep(0.01)
    for pid, (start, line) in seen.items():
        status = ends.get(pid)
        if status is None:
            faults.append(f"child {'still running' if identity(pid) == start else 'gone elsewhere'}: {line}")
        elif not os.WIFSIGNALED(status) or os.WTERMSIG(status) != signal.SIGKILL:
            faults.append(f"child not killed with it (wait status {status}): {line}")
    return faults


def namespaces():
    """Whether this user may hide /proc in a mount namespace of its own."""
    try:
        return subprocess.run(HIDE_PROC + ["test", "!", "-e", "/proc/self/exe"], capture_output=True,
                              timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def without_proc(program):
    """The faults of runs without /proc from a folder holding programs of the names it starts:
    started by its path it runs its own build's programs; started through a file descriptor (no
    path of its own to be had) it is refused with a line. Neither starts the current folder's."""
    args = ["--policies", "--workloads", "plume,raymarch", "--levels", "0", "--frames", "1"]
    by_descriptor = "import os, sys; os.execve(os.open(sys.argv[1], os.O_RDONLY), sys.argv[1:], dict(os.environ))"
    # How it is started, and the status it must end with.
    starts = [("by its path", [program], 0),
              ("through a file descriptor", [sys.executable, "-c", by_descriptor, program], 2)]
    faults = []
    for how, command, status in starts:
        name = f"bench_contention without /proc, started {how}"
        with tempfile.TemporaryDirectory(prefix="vlx_contention_proc_") as cwd:
            for same in SAME_NAMES:
                path = os.path.join(cwd, same)
                with open(path, "w") as f:
                    f.write(f'#!/bin/sh\necho ran > "{cwd}/ran_{same}"\necho "0.1 0.1 0.1 1 1"\n')
                os.chmod(path, 0o755)
            done = subprocess.run(HIDE_PROC + command + args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=START_SECONDS)
            faults += [f"{name}: ./{same} ran" for same in SAME_NAMES
                       if os.path.exists(os.path.join(cwd, "ran_" + same))]
        out, err = done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")
        # A row's wall time with "!" after it: that run failed.
        failed = [row for row in out.splitlines() if re.match(r"\s+none\s+\w+\s+[\d.]+!", row)]
        if done.returncode != status:
            faults.append(f"{name}: exit {done.returncode}, expected {status}: {err[:300]!r}")
        elif failed:
            faults.append(f"{name}: runs of its own build failed: {'; '.join(failed)}")
        elif status and not err.startswith("bench_contention: cannot find the program's own folder"):
            faults.append(f"{name}: refused without its line: {err[:300]!r}")
    return faults


def refused(program, args, text, prefix=(), env=None, alone=False):
    """The faults of a refusal: status 2 and one line opened by the program's name holding `text`
    (each of them, for a tuple); `alone`: that line is all it printed."""
    name = f"bench_contention {' '.join(args)}"
    done = subprocess.run(list(prefix) + [program] + args, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=START_SECONDS, env=env)
    err = done.stderr.decode(errors="replace")
    line = err.split("\n", 1)[0]
    texts = text if isinstance(text, tuple) else (text,)
    if done.returncode != 2:
        return [f"{name}: exit {done.returncode}, expected 2"]
    if not line.startswith("bench_contention: ") or not all(t in line for t in texts):
        return [f"{name}: refused without a line opened by its name naming {' and '.join(texts)}: {line!r}"]
    if alone and (err != line + "\n" or done.stdout):
        return [f"{name}: refused with more than its one line: {(done.stdout + done.stderr)[:300]!r}"]
    return []


def full_folder(program):
    """The faults of a run whose temporary folder is a small file system filled up."""
    with tempfile.TemporaryDirectory(prefix="vlx_contention_full_") as scratch:
        tmp, listing = os.path.join(scratch, "tmp"), os.path.join(scratch, "left.txt")
        os.mkdir(tmp)
        # Mounts a 64 KB file system on the folder, fills it, runs the program with it as its
        # temporary folder and lists what is left but the filling.
        fill = ('mount -t tmpfs -o size=64k none "$T" && { cat /dev/zero > "$T/fill"; } 2>/dev/null; '
                '"$0" "$@"; s=$?; ls -A "$T" | grep -vx fill > "$L"; exit $s')
        env = dict(os.environ, TMPDIR=tmp, T=tmp, L=listing)
        faults = refused(program, ["--policies", "--workloads", "plume", "--levels", "0"], "No space left",
                         ["unshare", "-rm", "sh", "-c", fill], env)
        left = open(listing).read().split() if os.path.exists(listing) else ["(not listed)"]
        if left:
            faults.append(f"bench_contention on a full temporary folder: left {', '.join(left)}")
        return faults


def fog_unmade(program, can_mount):
    """The faults of ray-march runs whose fog volume cannot be written or made: each is refused
    before any run with one line naming the file and the reason, leaving nothing."""
    faults = []
    for how, args, shell, mounts, beside, texts in FOG_UNMADE:
        if mounts and not can_mount:
            continue
        with tempfile.TemporaryDirectory(prefix="vlx_contention_fog_") as scratch:
            tmp, listing, own = (os.path.join(scratch, n) for n in ("tmp", "left.txt", "own"))
            os.mkdir(tmp)
            run = program
            if beside:
                # A copy of the program beside a vlxrender_makefog the user may not run.
                os.mkdir(own)
                run = shutil.copy2(program, own)
                with open(os.path.join(own, "vlxrender_makefog"), "w") as f:
                    f.write("#!/bin/sh\nexit 0\n")
                os.chmod(os.path.join(own, "vlxrender_makefog"), 0o644)
            line = shell + '; s=$?; ls -A "$T" > "$L"; exit $s'
            prefix = (["unshare", "-rm"] if mounts else []) + ["sh", "-c", line]
            env = dict(os.environ, TMPDIR=tmp, T=tmp, L=listing)
            faults += [f"{fault} ({how})" for fault in refused(run, args, texts, prefix, env, alone=True)]
            left = open(listing).read().split() if os.path.exists(listing) else ["(not listed)"]
            if left:
                faults.append(f"bench_contention {' '.join(args)} ({how}): left {', '.join(left)}")
    return faults


def failing(program):
    """The faults of tables in which every run fails: each must end with 1 after its table."""
    faults = []
    with tempfile.TemporaryDirectory(prefix="vlx_contention_failing_") as scratch:
        host = os.path.join(scratch, "vlxhost")
        with open(host, "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(host, 0o755)
        for args in FAILING:
            done = subprocess.run([program] + args + ["--host", host], stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=START_SECONDS, env=dict(os.environ, TMPDIR=scratch))
            last = (done.stderr.decode(errors="replace").strip().splitlines() or [""])[-1]
            if done.returncode != 1 or not done.stdout or not last.startswith("bench_contention: "):
                faults.append(f"bench_contention {' '.join(args)} with a host that fails: exit {done.returncode}, "
                              f"expected 1 after its table and a line: {last!r}")
    return faults


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    program = os.path.abspath(sys.argv[1])
    # The children a stopped run leaves come to this process, to be seen and reaped here.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    faults = [fault for args, text in REFUSALS for fault in refused(program, args, text)]
    faults += [fault for args, word, stop in STOPS for fault in stopped(program, args, word, stop)]
    faults += failing(program)
    can_mount = namespaces()
    faults += fog_unmade(program, can_mount)
    if can_mount:
        faults += without_proc(program) + full_folder(program)
    else:
        print("no mount namespace of the user's own here: the runs without /proc, on a full folder and on a folder "
              "with room for the scene only are skipped")
    for fault in faults:
        print(fault)
    print(f"contention: {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
