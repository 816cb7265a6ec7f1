#!/usr/bin/env python3
"""Every program and script a user runs answers --help with its usage on stdout and exit 0, and
refuses an option it does not know with exit 2 (vlxhost: 1) and the usage on stderr, a built
program first with its one line naming the argument, and neither writes anything. A number a
benchmark cannot read, or one outside its range, is refused the same way before any work, and
so is a flag of the benchmark library a benchmark does not take (or its environment variable),
and a filter that selects no benchmark or cannot be matched in bounded time; a file or grid a
benchmark cannot read is refused before any work with exit 2 and one line naming the file and
the grid. A row's arguments may open with NAME=value words: they are set in its environment.
A fog script whose temporary folder has no room for its files ends with a line, leaving nothing,
and one stopped by SIGTERM while the peer renders ends with every program it started.

    tool_help_test.py --source SOURCE_DIR PROGRAM...

Each built PROGRAM runs in an empty scratch folder, which must stay empty. The scripts run from
a copy of their folders in a scratch tree (a script that goes to the tree's root lands in the
copy), from an empty folder in it; the copy must stay as it was, file for file. A run that does
not end within a minute counts as one that went on to do its work.
"""
import concurrent.futures
import hashlib
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

# The scripts, by their path in the tree; .py files run with this interpreter.
SCRIPTS = [
    "scripts/demo", "scripts/test", "scripts/check-format", "scripts/check-layers", "scripts/check-openers",
    "scripts/fuzz-scene", "scripts/fuzz-vdb",
    "scripts/fuzz-vlx1", "scripts/install-deps", "scripts/bench-render", "bench/render_fog.sh",
    "bench/render_packed.sh", "bench/preview_fog.sh", "bench/lit_preview.sh", "examples/make_smoke_plume.py",
    "examples/plume_stats.py",
]
# What a script's copy needs beside it: these folders' files (not their subfolders, but scripts/lib).
COPIED = ["scripts", "scripts/lib", "bench", "examples"]
# The arguments of each run and the exit status it must end with.
CASES = [(["--help"], 0), (["-h"], 0), (["--no-such-option"], 2)]
# Programs that refuse a command line with another status.
REFUSAL_STATUS = {"vlxhost": 1}
# Numbers a benchmark cannot read by the tools' rules, or outside its range: refused with exit 2,
# a line opened by the program's name and the usage on stderr, nothing on stdout.
LIGHT = ["fog.vdb", "density", "40", "6", "5", "3", "-0.5", "-0.7", "-0.4"]  # FOG GRID FOV SIGMA SCATTER ROUNDS LX LY LZ
BAD_NUMBERS = {
    "bench_preview_raymarch": [["fog.vdb", "density", "40", "abc"], ["fog.vdb", "density", "40", "0"],
                               ["fog.vdb", "density", "40", "1001"], ["fog.vdb", "density", "abc"],
                               ["fog.vdb", "density", "0"], ["fog.vdb", "density", "4e1"], ["fog.vdb", "density", "+40"],
                               ["fog.vdb", "density", "nan"], ["fog.vdb", "density", "1.2.3"]],
    "bench_lit_preview": [LIGHT[:5] + ["abc"] + LIGHT[6:], LIGHT[:5] + ["0"] + LIGHT[6:], LIGHT[:3] + ["abc"] + LIGHT[4:],
                          LIGHT[:3] + ["-1"] + LIGHT[4:], LIGHT[:4] + ["x"] + LIGHT[5:], LIGHT[:2] + ["180"] + LIGHT[3:],
                          LIGHT[:6] + ["inf", "0", "0"], LIGHT[:6] + ["0", "0", "0"]],
    "bench_mesh_to_sdf": [["abc"], ["4"], ["-2"], ["0", "x"], ["0", "-1"]],
    "bench_scene_load": [["abc"], ["0"], ["1001"], ["3.5"]],
    "bench_noise": [["--size=abc"], ["--size="], ["--size=4"], ["--size=2048"]],
    "bench_particles_noise": [["--size=abc"], ["--particles=abc"], ["--size=8"], ["--particles=0"]],
}
# A value opened by an escape sequence (one that clears the terminal) and longer than a line shows,
# and as a line must show it.
ESCAPED = "\x1b[2J" + "9" * 70
SHOWN = '"?[2J' + "9" * 60 + '..."'
# The fog scripts, which refuse the same way a REPEAT they cannot read or outside 1 to 1000 (given
# the programs' build folder) and a build folder that does not exist.
FOG_SCRIPTS = ["bench/render_fog.sh", "bench/render_packed.sh", "bench/preview_fog.sh", "bench/lit_preview.sh"]


# The fog scripts run with a temporary folder too small for their files (a file system of 5 MB of
# the user's own mount namespace, where there is one, and with vdb_render installed): each ends
# with a status of its own (not 0) and a last line that is no traceback, leaving nothing there.
SMALL_TMP = ["bench/lit_preview.sh"]
SMALL_TMP_RUN = ["unshare", "-rm", "sh", "-c",
                 'mount -t tmpfs -o size=5m none "$T" || exit 99; "$0" "$@"; s=$?; ls -A "$T" > "$L"; exit $s']


def fog_script_rows(build):
    """The fog scripts' rows of BAD_NUMBERS, given the build folder of the programs."""
    return {script: [["REPEAT=abc", build], ["REPEAT=0", build], ["REPEAT=1e9", build],
                     [os.path.join(build, "no_such_build")]] for script in FOG_SCRIPTS}


def fog_script_named(build):
    """The fog scripts' named refusals: each line opened by the script's own name; an empty REPEAT
    or BUILD_DIR is refused as a bad value is, not taken as unset."""
    rows = {}
    for script in FOG_SCRIPTS:
        own = os.path.basename(script)[:-3] + ": "
        rows[script] = [(["REPEAT=abc", build], [own + "REPEAT", '"abc"'], True),
                        (["REPEAT=", build], [own + "REPEAT", '""'], True),
                        (["REPEAT=" + ESCAPED, build], [own + "REPEAT", SHOWN], True),
                        ([""], [own + "BUILD_DIR", '""'], True)]
    return rows
# The benchmarks built on the benchmark library, which take some of its flags and no other.
LIBRARY_FLAG_TAKERS = ["bench_advection", "bench_field_io", "bench_field_ops", "bench_field_resample", "bench_noise",
                       "bench_particles_noise"]
TIMEOUT = 60
# The benchmark scripts given a build folder without the programs they run (the source folder, by
# mistake): each refuses with a status of its own (not 0, nor the shell's 127) and a line naming
# the program it lacks.
LACKING = {"bench/render_fog.sh": "vlxrender_makefog", "bench/lit_preview.sh": "vlxrender_makefog",
           "bench/preview_fog.sh": "vlxrender_makefog", "bench/render_packed.sh": "vlxrender_makefog"}
# What a script's --help must name: the stages it runs and the variables it reads.
HELP_NAMES = {"scripts/test": ["fuzz stage", "VLX_JOBS", "VLX_SANITIZERS", "VLX_FUZZ_SECONDS"]}


# Benchmarks run as users run them beside their refusals, each row (what, arguments, settings),
# "FOG" standing for a small fog:
# - under an address-space limit of 300 MB (ulimit -v), or of its own ("AS <MiB>"), every built
#   benchmark runs (fewer threads where that fits) or ends 1 with a line opened by its name: never
#   by a signal, nothing left in its temporary folder; alike under 80 MB ("AS 80"), where a library
#   linked with OpenVDB cannot start its threads in its initializer, before main, and the line of a
#   failure must be written without memory to allocate. Where the run fits, or cannot fit, on any
#   machine it must end so ("ENDS 0", "ENDS 1": a failure is never reported as success, a run that
#   fits never fails); where it ends 1 its stderr may have to be that line alone ("ONE LINE": no
#   second line of a thread still running as the program ends), in each of several runs where how
#   it ends is a race ("TIMES <n>");
# - with stdout on a full disk (/dev/full), or in a file past the file-size limit (ulimit -f,
#   "FSIZE"), it ends 1 with a line saying it cannot write its output, never by the signal;
# - its table holds no colour escape codes where stdout is no terminal (TERM=xterm all the same);
# - the benchmark library never reads V, a variable of the user's shell (it would take it as its
#   --v flag and warn about a value it cannot read).
BENCH_ADDRESS_SPACE = 300 << 20
BENCH_SHORT = {"bench_advection": ["--benchmark_filter=BM_Ours_Linear", "--benchmark_repetitions=1"],
               "bench_field_io": ["--benchmark_filter=Native_Write"],
               "bench_field_ops": ["--benchmark_filter=BM_Ours_FieldMathAdd/256", "--benchmark_repetitions=1"],
               "bench_field_resample": ["--benchmark_filter=BM_Ours_Serial"],
               "bench_noise": ["--size=16", "--benchmark_min_time=0.001"],
               "bench_particles_noise": ["--size=16", "--particles=1000", "--benchmark_min_time=0.001"],
               "bench_lit_preview": ["FOG", "density", "40", "6", "5", "1", "-0.5", "-0.7", "-0.4"],
               "bench_preview_raymarch": ["FOG", "density", "40", "1"], "bench_preview_window": ["FOG"],
               "bench_scene_load": ["1"], "bench_mesh_to_sdf": ["0"], "bench_kdtree": ["build"],
               "bench_contention": ["--run-one", "noise"]}
# How each run ends under 300 MB: 0 where it fits, 1 where it cannot (a summary of 1.3 GB, a field
# or a solve's grids larger than the limit, the GL library and its window); None where its peak
# lies near the limit (its threads' timing decides).
BENCH_ENDS = {"bench_advection": 1, "bench_field_io": 0, "bench_field_ops": 1, "bench_field_resample": 1,
              "bench_iso_mesh": None, "bench_kdtree": 1, "bench_lit_preview": 0, "bench_medium_sampling": None,
              "bench_mesh_to_sdf": 0, "bench_multiple_scattering": 1, "bench_noise": 0, "bench_particles_noise": 0,
              "bench_pressure_solve": 1, "bench_preview_raymarch": 0, "bench_preview_window": 1,
              "bench_scene_load": 0, "bench_simulation_frame": 1, "bench_thread_pool": 1}
BENCH_RUNS = {program: [("address space", BENCH_SHORT.get(program, []),
                         ["AS"] + ([] if ends is None else [f"ENDS {ends}"]))]
              for program, ends in BENCH_ENDS.items()}
for program in ["bench_advection", "bench_scene_load"]:
    BENCH_RUNS[program].append(("small address space", BENCH_SHORT[program], ["AS 80", "ENDS 1"]))
for program in ["bench_lit_preview", "bench_preview_raymarch", "bench_noise", "bench_scene_load", "bench_field_resample",
                "bench_contention"]:
    BENCH_RUNS.setdefault(program, []).append(("full disk", BENCH_SHORT[program], ["FULL"]))
for program in LIBRARY_FLAG_TAKERS:
    BENCH_RUNS[program].append(("no terminal", BENCH_SHORT[program], ["TERM=xterm"]))
    BENCH_RUNS[program].append(("V of the shell", ["--benchmark_list_tests"], ["V=abc"]))
# Where one failed at a limit of its own ("AS <MiB>"): the GL library's crash without a fog; Embree
# making no device; out of memory while the fog loads, no fault of the file.
BENCH_RUNS["bench_preview_window"].append(("address space, no fog", [], ["AS", "ENDS 1"]))
BENCH_RUNS["bench_kdtree"].append(("address space of 146 MiB", ["build"], ["AS 146", "ENDS 1"]))
BENCH_RUNS["bench_lit_preview"].append(("address space of 112 MiB", BENCH_SHORT["bench_lit_preview"],
                                        ["AS 112", "ENDS 1"]))
# Out of memory while OpenVDB's grid is filled on TBB's threads, which must not start the threads
# the limit withheld as the program ends.
BENCH_RUNS["bench_medium_sampling"].append(("address space of 126 MiB", [], ["AS 126", "ENDS 1", "ONE LINE",
                                                                              "TIMES 8"]))
# A table whose runs write the thread pool's notice on their stdout under the limit: each run that
# ended 0 with its figures counts as a success ("WHOLE": exit 0, no wall time marked "!").
BENCH_RUNS["bench_contention"].append(("address space, ray-march runs", ["--policies", "--workloads", "raymarch",
                                                                         "--levels", "0"], ["AS", "WHOLE"]))
BENCH_RUNS["bench_preview_raymarch"].append(("address space of 112 MiB", BENCH_SHORT["bench_preview_raymarch"],
                                             ["AS 112", "ENDS 1"]))
# The GL library's thread count (LP_NUM_THREADS) read as the library reads it, under 586 MiB, where
# the library and the window fit only without its threads: a value that is no number is as unset
# (the views render on the drawing thread); -1 and 0x10 are 32 and 16 threads, which do not fit.
# Under 469 MiB one thread does not fit: the scenes the library's threads share take more room
# than the thread itself.
for value, ends, mib in [(None, 0, 586), ("abc", 0, 586), ("", 0, 586), ("-1", 1, 586), ("0x10", 1, 586),
                         ("1", 1, 469)]:
    BENCH_RUNS["bench_preview_window"].append(
        ("LP_NUM_THREADS unset" if value is None else f"LP_NUM_THREADS={value!r}", [],
         [f"AS {mib}", f"ENDS {ends}"] + ([] if value is None else [f"LP_NUM_THREADS={value}"])))
# Past the file-size limit, programs without a data folder of their own (which would ignore SIGXFSZ).
for program in ["bench_noise", "bench_scene_load", "bench_field_resample", "bench_preview_raymarch"]:
    BENCH_RUNS[program].append(("file-size limit", BENCH_SHORT[program], ["FSIZE"]))
BENCH_TIMEOUT = 240


def bench_run_faults(name, program, what, args, settings, fog, scratch):
    """The faults of one row of BENCH_RUNS."""
    times = [int(s[6:]) for s in settings if s.startswith("TIMES ")]
    if times:  # run again until a run shows a fault
        once = [s for s in settings if not s.startswith("TIMES ")]
        for _ in range(times[0]):
            faults = bench_run_faults(name, program, what, args, once, fog, scratch)
            if faults:
                return faults
        return []
    tmp = tempfile.mkdtemp(prefix="tmp_", dir=scratch)
    env = {key: value for key, value in os.environ.items() if key not in ("V", "LP_NUM_THREADS")}
    env.update(dict(setting.split("=", 1) for setting in settings if "=" in setting), TMPDIR=tmp)
    args = [fog if arg == "FOG" else arg for arg in args]
    limits = [BENCH_ADDRESS_SPACE if s == "AS" else int(s[3:]) << 20 for s in settings if s.split()[0] == "AS"]
    ends = [int(s[5:]) for s in settings if s.startswith("ENDS ")]
    file_size = "FSIZE" in settings

    def limit():
        if limits:
            resource.setrlimit(resource.RLIMIT_AS, (limits[0], limits[0]))
        if file_size:
            resource.setrlimit(resource.RLIMIT_FSIZE, (256, 256))
    row = f"{name} {' '.join(args)} ({what})"
    output = "/dev/full" if "FULL" in settings else os.devnull
    if file_size:
        handle, output = tempfile.mkstemp(dir=scratch)
        os.close(handle)
    with open(output, "wb") as written:
        try:
            done = subprocess.run(["nice", program] + args, cwd=tmp, env=env, stdin=subprocess.DEVNULL,
                                  stdout=written if "FULL" in settings or file_size else subprocess.PIPE,
                                  stderr=subprocess.PIPE, preexec_fn=limit, timeout=BENCH_TIMEOUT)
        except subprocess.TimeoutExpired:
            return [f"{row}: still running after {BENCH_TIMEOUT} s"]
        finally:
            if file_size:
                os.remove(output)
    out, err, rc = done.stdout or b"", done.stderr.decode(errors="replace"), done.returncode
    last = (err.strip().splitlines() or [""])[-1]
    faults = []
    if limits and (rc not in (0, 1) or (rc == 1 and not last.startswith(f"{name}: "))):
        faults.append(f"{row}: exit {rc}, expected 0, or 1 after a line opened by its name: {err[-300:]!r}")
    elif ends and rc != ends[0]:
        faults.append(f"{row}: exit {rc}, expected {ends[0]} (the run {'fits' if ends[0] == 0 else 'cannot fit'} "
                      f"under the limit): {err[-300:]!r}")
    if "ONE LINE" in settings and rc == 1 and len(err.strip().splitlines()) != 1:
        faults.append(f"{row}: exit 1 after more than its one line: {err[-300:]!r}")
    if "WHOLE" in settings and (rc != 0 or re.search(rb"\d!", out)):
        faults.append(f"{row}: exit {rc}, expected 0 with every run's figures read: {out[-300:]!r} {err[-300:]!r}")
    if ("FULL" in settings or file_size) and (rc != 1 or "cannot write its output" not in err):
        faults.append(f"{row}: exit {rc} without the line that it cannot write its output: {err[-300:]!r}")
    if "TERM=xterm" in settings and (rc != 0 or b"\x1b[" in out):
        faults.append(f"{row}: exit {rc}, expected 0 and no colour codes in its output: {out[:200]!r}")
    if "V=abc" in settings and (rc != 0 or "Environment variable V" in err):
        faults.append(f"{row}: exit {rc}, the library read V: {err[-300:]!r}")
    left = os.listdir(tmp)
    if left:
        faults.append(f"{row}: left in its temporary folder: {', '.join(sorted(left))}")
    shutil.rmtree(tmp, ignore_errors=True)
    return faults


def check_bench_runs(programs, fog, scratch):
    """The faults of every BENCH_RUNS row of the built `programs`, four at a time."""
    rows = [(os.path.basename(p), p) + row for p in programs for row in BENCH_RUNS.get(os.path.basename(p), [])]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        return [fault for faults in pool.map(lambda r: bench_run_faults(*r, fog, scratch), rows) for fault in faults]


def named_refusals(fixtures):
    """Refusals whose line must name the argument, by program: (arguments, texts the first line of
    stderr holds (one ending in a newline: at the line's end), whether that line is all of stderr). A file or grid a fog benchmark cannot read
    is refused in one line naming the file and the grid; a flag of the benchmark library that a
    benchmark does not take, or a value of one it cannot read (a number outside its range, a filter
    that is no regular expression), in the line naming it with the usage after it. `fixtures` holds a text file named as a .vdb, a fog and
    that fog far from the origin (its line opened by the file, as the other lines are)."""
    text, vdb, far = (os.path.join(fixtures, name) for name in ("text.vdb", "fog.vdb", "far.vdb"))
    rows = {}
    for program, rest in [("bench_preview_raymarch", []), ("bench_preview_window", []),
                          ("bench_lit_preview", LIGHT[2:])]:
        # A refused file is worded as the readers word it: "(the file <path>, grid "<name>")".
        rows[program] = [(["missing.vdb", "density"] + rest, ["missing.vdb", ', grid "density")'], True),
                         ([text, "density"] + rest, [text, ', grid "density")'], True),
                         ([vdb, "nosuchgrid"] + rest, [vdb, '"nosuchgrid"'], True),
                         ([far, "density"] + rest, [f"{program}: the file {far} ", '"density"'], True)]
    rows["bench_preview_raymarch"] += [([""], ['""', '"density"'], True), ([fixtures], [fixtures, '"density"'], True)]
    for program in LIBRARY_FLAG_TAKERS:
        rows[program] = [([flag + "=" + value], [flag, f'"{value}"'], False)
                         for flag, value in [("--benchmark_repetitions", "-1"), ("--benchmark_repetitions", "abc"),
                                             ("--benchmark_repetitions", "0"), ("--benchmark_min_time", "abc"),
                                             ("--benchmark_min_time", "0")]]
        rows[program] += [(["--benchmark_filter=("], ["--benchmark_filter", '"("'], False),
                          (["--benchmark_bogus=1"], ['"--benchmark_bogus=1"'], False),
                          (["--benchmark_filter=NoSuchBenchmark"], ["--benchmark_filter", '"NoSuchBenchmark"'], False),
                          (["--benchmark_filter=(.*)+NoSuch"], ["--benchmark_filter", '"(.*)+NoSuch"'], False),
                          (["--benchmark_filter=" + "a" * 20000], ["--benchmark_filter"], False)]
        rows[program] += [([f"{name}={value}"], [name, f'"{value}"'], False)
                          for name, value in [("BENCHMARK_REPETITIONS", "-1"), ("BENCHMARK_REPETITIONS", "abc"),
                                              ("BENCHMARK_MIN_TIME", "abc"), ("BENCHMARK_FILTER", "NoSuch")]]
        rows[program] += [(["BENCHMARK_FORMAT=bogus"], ['"BENCHMARK_FORMAT=bogus"'], False)]
    # A value is shown by the tools' rule: an escape byte as '?', at most 64 bytes and "..." after them.
    rows["bench_noise"] += [(["--size=" + ESCAPED], ["bench_noise: --size ", SHOWN], False),
                            (["BENCHMARK_REPETITIONS=" + ESCAPED], ["bench_noise: BENCHMARK_REPETITIONS ", SHOWN], False)]
    # bench_contention reads its options by the tools' rule: a value that is another of its options
    # is missing (no file named "--host" written), an empty program is refused, a mode is no option.
    rows["bench_contention"] = [
        (["--plume-scene", "--host"], ["bench_contention: --plume-scene needs a file name after it"], False),
        (["--policies", "--host", ""], ['bench_contention: --host needs a program, not ""'], False),
        (["--policies", "--reference", ""], ['bench_contention: --reference needs a program, not ""'], False),
        (["--policies", "--levels", "0", "--plume"], ['bench_contention: unexpected argument "--plume"'], False),
        (["--policies", "--workloads", "--host", "x"], ["bench_contention: --workloads needs a list of workloads"], False),
        (["--policies", "--runs", ESCAPED], ["bench_contention: --runs takes a whole number ", SHOWN], False),
        (["--policies", "--workloads", ESCAPED], ["bench_contention: ", SHOWN], False)]
    for program, repeats in twice_rows().items():
        rows[program] = rows.get(program, []) + repeats
    return rows


def twice_rows():
    """An option given twice, by program: refused by the tools' line naming the option and both
    values (a flag: the option alone), the usage after it."""
    given = [(program, [f"{option}={first}", f"{option}={second}"], option, first, second)
             for program in LIBRARY_FLAG_TAKERS
             for option, first, second in [("--benchmark_filter", "A", "B"), ("--benchmark_repetitions", "1", "2")]]
    given += [("bench_noise", ["--size=8", "--size=16"], "--size", "8", "16"),
              ("bench_contention", ["--policies", "--host", "a", "--host", "b"], "--host", "a", "b")]
    rows = {}
    for program, args, option, first, second in given:
        rows.setdefault(program, []).append((args, [f"{option}: given twice", f'"{first}" and "{second}"'], False))
    # A flag has no values to name: the line ends at "given twice".
    rows["bench_noise"].append((["--benchmark_list_tests", "--benchmark_list_tests"],
                                ["bench_noise: --benchmark_list_tests: given twice\n"], False))
    return rows


def tool_refusals():
    """The tools' refusals whose line must name what is wrong, by program, as named_refusals gives
    them (each followed by the usage): an option whose value is another of the tool's options has
    none; vlxhost given nothing to do, vlxrender's SCENE empty or missing and -o missing have their
    own lines; vlxrender_makefog's N below its range (a '-' before it) has the range line; a value is
    shown with an escape byte as '?', never sent to the terminal."""
    return {
        "vlxhost": [([], ["vlxhost: no info, run or command"], False)],
        "vlxrender": [([""], ['vlxrender: SCENE.json needs a file name, not ""'], False),
                      (["-o", "x.png"], ["vlxrender: no SCENE.json"], False),
                      (["scene.json"], ["vlxrender: no -o IMAGE"], False),
                      (["scene.json", "-o", "-q"], ["vlxrender: -o needs an image file name (.exr or .png) after it"],
                       False),
                      (["scene.json", "-o", "--keep-going", "x.png"], ["vlxrender: -o needs an image file name"], False),
                      (["scene.json", "-o", "x.png", "-t", "-o", "y.png"],
                       ["vlxrender: -t needs a thread count from 0 to 4096 after it"], False),
                      (["scene.json", "-o", "x.png", "-t", "1", "-t", "\x1b[2J"],
                       ['vlxrender: -t: given twice, "1" and "?[2J"'], False),
                      (["scene.json", "\x1b[2J.json"], ['vlxrender: unexpected argument "?[2J.json"'], False)],
        "vlxrender_makefog": [(["fog.vdb", "-1"], ["vlxrender_makefog: N must be from 4 to 2048"], False),
                              (["fog.vdb", "3"], ["vlxrender_makefog: N must be from 4 to 2048"], False),
                              (["fog.vdb", "\x1b[2J"], ['vlxrender_makefog: N must be a whole number, not "?[2J"'],
                               False)],
    }


def write_far_fog(fog, path):
    """The fog `fog` moved 409,600,000 voxels along x into `path`: its root's one child (after the
    root's background 0 and no tiles) placed there."""
    with open(fog, "rb") as f:
        data = bytearray(f.read())
    root = data.index(b"\0" * 8 + struct.pack("<I", 1) + b"\0" * 12)
    data[root + 12:root + 16] = struct.pack("<i", 4096 * 100000)
    with open(path, "wb") as f:
        f.write(data)


def snapshot(root):
    """Every file under root with its size and content digest."""
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return files


def run(command, cwd, settings=()):
    """Runs command in cwd, with the NAME=value `settings` in its environment."""
    env = dict(os.environ, **dict(setting.split("=", 1) for setting in settings))
    try:
        done = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=TIMEOUT)
        return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")
    except subprocess.TimeoutExpired:
        return None, "", ""


def usage_follows(rest, command, cwd):
    """Whether `rest`, what follows a refusal's line, is the program's usage: opened by "usage" or
    the text its --help prints."""
    if rest.startswith("usage"):
        return True
    rc, out, _ = run(command + ["--help"], cwd)
    return rc == 0 and bool(out) and rest.startswith(out)


def check(name, command, cwd, before, root, built, named=()):
    """The faults of one tool over the table of cases, of its bad numbers and of its `named` refusals."""
    faults = []
    cases = [(args, REFUSAL_STATUS.get(name, status) if status else 0, None) for args, status in CASES]
    cases += [(args, 2, None) for args in BAD_NUMBERS.get(name, [])]
    cases += [(args, REFUSAL_STATUS.get(name, 2), (texts, alone)) for args, texts, alone in named]
    for args, status, naming in cases:
        settings = [arg for arg in args[:1] if arg[:1].isupper() and "=" in arg]
        rc, out, err = run(command + args[len(settings):], cwd, settings)
        what = f"{name} {' '.join(args)}"[:300]
        unexpected = f'{name}: unexpected argument "{args[0] if args else ""}"\n'
        line = err.split("\n", 1)[0]
        if rc is None:
            faults.append(f"{what}: still running after {TIMEOUT} s")
        elif rc != status:
            faults.append(f"{what}: exit {rc}, expected {status}")
        elif status == 0 and not out.strip():
            faults.append(f"{what}: printed no usage on stdout")
        elif status != 0 and not err.strip():
            faults.append(f"{what}: refused without the usage on stderr")
        elif built and status != 0 and out:
            faults.append(f"{what}: refused after printing on stdout: {out[:200]!r}")
        elif built and args and args[0].startswith("--no-such") and not err.startswith(unexpected):
            faults.append(f"{what}: refused without the line {unexpected.strip()!r} first: {err[:200]!r}")
        elif built and status != 0 and not err.startswith(f"{name}: "):
            faults.append(f"{what}: refused without a line opened by its name: {err[:200]!r}")
        elif naming and not all(text in line + "\n" for text in naming[0]):
            faults.append(f"{what}: refused with a line that does not name {' and '.join(naming[0])}: {line!r}")
        elif naming and naming[1] and err != line + "\n":
            faults.append(f"{what}: refused with more than its one line: {err[:300]!r}")
        elif naming and not naming[1] and not usage_follows(err[len(line) + 1:], command, cwd):
            faults.append(f"{what}: refused without the usage after its line: {err[:300]!r}")
        after = snapshot(root)
        if after != before:
            changed = sorted(set(after.items()) ^ set(before.items()))
            faults.append(f"{what}: wrote {', '.join(sorted({path for path, _ in changed}))}")
            return faults  # the scratch is no longer clean
    return faults


def check_lacking(name, command, cwd, root):
    """The fault of a benchmark script given the tree's root as its build folder, which holds no
    bin/: it must say which program it lacks."""
    if name not in LACKING:
        return []
    rc, _, err = run(command + [root], cwd)
    what = f"{name} {root}"
    if rc is None:
        return [f"{what}: still running after {TIMEOUT} s"]
    if rc in (0, 127) or LACKING[name] not in err:
        return [f"{what}: exit {rc} without a line naming {LACKING[name]}: {err[:200]!r}"]
    return []


def check_small_tmp(name, command, cwd, build, scratch):
    """The faults of a fog script run with a temporary folder too small for its files."""
    if name not in SMALL_TMP or not shutil.which("vdb_render"):
        return []
    tmp, listing = os.path.join(scratch, "small_tmp"), os.path.join(scratch, "small_tmp.txt")
    os.makedirs(tmp, exist_ok=True)
    rc, _, err = run(SMALL_TMP_RUN + command + [build], cwd, [f"T={tmp}", f"L={listing}", f"TMPDIR={tmp}", "REPEAT=1"])
    if rc == 99 or (rc == 1 and not os.path.exists(listing)):
        return []  # no mount namespace of the user's own here
    what = f"{name} {build} with a 5 MB temporary folder"
    left = open(listing).read().split() if os.path.exists(listing) else []
    last = (err.strip().splitlines() or [""])[-1]
    faults = [f"{what}: left {', '.join(left)}"] if left else []
    if rc in (0, None) or "Traceback" in err or not last:
        faults.append(f"{what}: exit {rc} without its line: {err[-300:]!r}")
    return faults


# A fog script stopped by SIGTERM sent to it alone while its timing script runs the peer renders:
# it ends by the signal, with none of the programs it started left running (they share the session
# the test starts it in) and nothing left in its temporary folder.
STOPPED = ["bench/render_fog.sh"]


def session_members(sid):
    """The processes of session `sid` by pid, with their names (from /proc)."""
    members = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = open(f"/proc/{entry}/stat").read()
            except OSError:
                continue
            name, fields = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
            if int(fields[3]) == sid and fields[0] != "Z":
                members[int(entry)] = name
    return members


def check_stopped(name, command, cwd, build, scratch):
    """The faults of a fog script stopped by SIGTERM while the peer renders."""
    if name not in STOPPED or not shutil.which("vdb_render") or not os.path.isdir("/proc/self"):
        return []
    tmp = os.path.join(scratch, "stopped_tmp")
    os.makedirs(tmp, exist_ok=True)
    env = dict(os.environ, TMPDIR=tmp, REPEAT="3")
    restore = lambda: [signal.signal(s, signal.SIG_DFL) for s in (signal.SIGINT, signal.SIGTERM)]
    run = subprocess.Popen(command + [build], cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, start_new_session=True, preexec_fn=restore)
    what = f"{name} stopped by SIGTERM while vdb_render runs"
    try:
        deadline = time.monotonic() + TIMEOUT
        while run.poll() is None and time.monotonic() < deadline:
            if "vdb_render" in session_members(run.pid).values():
                break
            time.sleep(0.02)
        if run.poll() is not None or "vdb_render" not in session_members(run.pid).values():
            return [f"{what}: no vdb_render seen (exit {run.poll()})"]
        run.send_signal(signal.SIGTERM)
        rc = run.wait(timeout=30)
        left = session_members(run.pid)  # at once: a child left behind fails soon in the removed folder
    except subprocess.TimeoutExpired:
        return [f"{what}: still running 30 s after the signal"]
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
        for pid in session_members(run.pid):
            os.kill(pid, signal.SIGKILL)
    faults = [] if rc == -signal.SIGTERM else [f"{what}: exit {rc}, expected the signal"]
    if left:
        faults.append(f"{what}: left running {', '.join(sorted(set(left.values())))}")
    if os.listdir(tmp):
        faults.append(f"{what}: left {', '.join(os.listdir(tmp))}")
    return faults


def check_help_names(name, command, cwd):
    """The faults of a script whose --help leaves out a stage it runs or a variable it reads."""
    if name not in HELP_NAMES:
        return []
    _, out, _ = run(command + ["--help"], cwd)
    return [f"{name} --help: does not name {word}" for word in HELP_NAMES[name] if word not in out]


def main():
    if len(sys.argv) < 3 or sys.argv[1] != "--source":
        print(__doc__.strip(), file=sys.stderr)
        return 2
    source, programs = sys.argv[2], [p for p in sys.argv[3:] if p]
    build = os.path.dirname(os.path.dirname(os.path.abspath(programs[0])))
    BAD_NUMBERS.update(fog_script_rows(build))
    faults, count = [], 0
    with tempfile.TemporaryDirectory(prefix="vlx_tool_help_") as scratch:
        # The files the named refusals read, outside every run's folder.
        fixtures = os.path.join(scratch, "fixtures")
        os.mkdir(fixtures)
        with open(os.path.join(fixtures, "text.vdb"), "w") as f:
            f.write("a text file, not an OpenVDB file\n")
        shutil.copy(os.path.join(source, "examples", "data", "smoke_ball.vdb"), os.path.join(fixtures, "fog.vdb"))
        write_far_fog(os.path.join(fixtures, "fog.vdb"), os.path.join(fixtures, "far.vdb"))
        named = named_refusals(fixtures)
        named.update(fog_script_named(build))
        named.update(tool_refusals())
        # Built programs: each in an empty folder of its own.
        for program in programs:
            name = os.path.basename(program)
            cwd = os.path.join(scratch, "run_" + name)
            os.mkdir(cwd)
            faults += check(name, [program], cwd, {}, cwd, True, named.get(name, ()))
            count += 1
        faults += check_bench_runs(programs, os.path.join(fixtures, "fog.vdb"), scratch)
        # Scripts: from a copy of the tree's script folders.
        root = os.path.join(scratch, "tree")
        for folder in COPIED:
            os.makedirs(os.path.join(root, folder))
            for name in os.listdir(os.path.join(source, folder)) if os.path.isdir(os.path.join(source, folder)) else []:
                path = os.path.join(source, folder, name)
                if os.path.isfile(path) and not name.endswith((".json", ".cpp", ".h")):
                    shutil.copy2(path, os.path.join(root, folder, name))
        cwd = os.path.join(root, "work")
        os.mkdir(cwd)
        for script in SCRIPTS:
            path = os.path.join(root, script)
            command = [sys.executable, path] if script.endswith(".py") else [path]
            faults += check(script, command, cwd, snapshot(root), root, False, named.get(script, ()))
            faults += check_lacking(script, command, cwd, root)
            faults += check_help_names(script, command, cwd)
            faults += check_small_tmp(script, command, cwd, build, scratch)
            faults += check_stopped(script, command, cwd, build, scratch)
            count += 1
    for fault in faults:
        print(fault)
    print(f"tool help: {count} tools and scripts, {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
