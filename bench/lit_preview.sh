#!/usr/bin/env bash
# Lit preview benchmark: the 128^3 fog volume of render_fog.sh at 640x480, lit by one parallel
# light without an occluder. Ours: the light-map solve of a shadow map at the fog's voxel size
# (reported apart) plus one preview frame (level 0, coarse skip, step one voxel) of the light
# scattered by the density (bench_lit_preview). Peer: vdb_render with the same light, view and
# extinction at -step 1 -shadowstep 1, with render_fog.sh's three cutoffs. All threads. Prints
# seconds (ours: least of REPEAT rounds, default 3; the peer: least wall time of REPEAT runs),
# the ratios and the load average: figures from a shared machine are read beside it.
#
# usage: bench/lit_preview.sh [BUILD_DIR]   (default: build)
# Peer: vdb_render from the openvdb-tools package.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
usage_answer 1 "$@"
bench_programs="bench_lit_preview"
source "$(dirname "$0")/fog_setup.sh" lit_preview "$@"
# vdb_render takes its coefficients per voxel of step, split between absorption and scattering
# (as render_fog.sh does): extinction sigma per world unit, scattering sigma / 2.
per_voxel=$(python3 -c "print($sigma*$voxel/2)")
scatter=$(python3 -c "print($sigma/2)")

peer=(vdb_render fog.vdb peer.exr -res 640x480 -translate 0,0.4,4.2 -lookat 0,0,0 -fov "$peer_fov" -step 1
      -shadowstep 1 -absorb "$per_voxel,$per_voxel,$per_voxel" -scatter "$per_voxel,$per_voxel,$per_voxel"
      -light 0.5,0.7,0.4,1,1,1 -gain 0 -cpus 0)

echo "lit preview of the 128^3 fog at 640x480, step 1 voxel, one parallel light, all threads ($(nproc) hardware threads)"
run_job bash -o pipefail -c '"$@" | tee ours.txt' - "$build/bin/bench_lit_preview" fog.vdb density "$peer_fov" "$sigma" "$scatter" "$repeat" \
  -0.5 -0.7 -0.4
run_job python3 - "$repeat" "${peer[@]}" <<'PY'
import os, re, subprocess, sys, time
repeat, peer = int(sys.argv[1]), sys.argv[2:]
runs = [
    ("vdb_render -cutoff 0.005 (its default, T = 0.04: looser)", peer + ["-cutoff", "0.005"]),
    ("vdb_render -cutoff 3e-6 (T = 0.001)", peer + ["-cutoff", "0.000003"]),
    ("vdb_render -cutoff 3e-8 (T = 0.0001)", peer + ["-cutoff", "0.00000003"]),
]
best = [float("inf")] * len(runs)
load = [os.getloadavg()[0]]
for _ in range(repeat):
    for i, (_, cmd) in enumerate(runs):
        t0 = time.perf_counter()
        done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
        if done.returncode != 0:
            sys.exit(f"{os.path.basename(cmd[0])} failed: {(done.stderr.strip().splitlines() or [f'exit {done.returncode}'])[-1]}")
        best[i] = min(best[i], time.perf_counter() - t0)
load.append(os.getloadavg()[0])
ours = {m[1]: float(m[2]) for m in (re.match(r"(solve|frame) ([\d.]+)", l) for l in open("ours.txt")) if m}
total = ours["solve"] + ours["frame"]
print(f"peer: best of {repeat} runs (whole program: start-up and file read included); "
      f"load average {load[0]:.2f} before, {load[1]:.2f} after")
print(f"  {'ours: light-map solve':<58} {ours['solve']:8.4f} s")
print(f"  {'ours: preview frame':<58} {ours['frame']:8.4f} s")
print(f"  {'ours: solve + frame':<58} {total:8.4f} s")
for i, (name, _) in enumerate(runs):
    print(f"  {name:<58} {best[i]:8.4f} s   vdb_render/ours {best[i] / total:6.1f}x")
PY
