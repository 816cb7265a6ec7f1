#!/usr/bin/env bash
# Render benchmark: the same 128^3 fog volume (.vdb written with the OpenVDB library) at
# 640x480, rendered by vlxrender (VolumeShader over ReadVDBGridScalar, one directional
# light with shadow rays) and by vdb_render, both on all threads, with the same view,
# the same step (one voxel on primary and shadow rays) and the same extinction per unit
# length. Prints the seconds of each program (wall time and the CPU time of all its
# threads, each the least of REPEAT rounds, default 3) and the ratios.
#
# usage: bench/render_fog.sh [BUILD_DIR]   (default: build)
# Peer: vdb_render from the openvdb-tools package.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
usage_answer 1 "$@"
bench_programs="vlxrender"
source "$(dirname "$0")/fog_setup.sh" render_fog "$@"
# vdb_render takes its coefficients per voxel of step, split between absorption and scattering.
per_voxel=$(python3 -c "print($sigma*$voxel/2)")

cat > scene.json <<JSON
{
  "image": {"width": 640, "height": 480, "background": [0, 0, 0, 0]},
  "camera": {"position": [0, 0.4, 4.2], "lookAt": [0, 0, 0], "fov": $fov},
  "shaders": [
    {"name": "density", "shader": "ReadVDBGridScalar", "params": {"folder": "", "file": "fog", "grid": "density"}},
    {"name": "fog", "shader": "VolumeShader", "params": {
      "step": $voxel,
      "extinctionWeight": $sigma, "extinction": {"bind": "density"},
      "shadowWeight": $sigma, "shadowExtinction": {"bind": "density"},
      "scatteringWeight": 3.0, "scattering": {"bind": "density"}, "emissionWeight": 0}}
  ],
  "objects": [{"min": [-1, -1, -1], "max": [1, 1, 1], "volume": "fog"}],
  "lights": [{"type": "directional", "direction": [-0.5, -0.7, -0.4], "color": [1, 1, 1]}]
}
JSON

# -gain 0: no in-scattering gain along shadow rays, so each shadow step attenuates as the
# VolumeShader's does. vdb_render ends a ray when |T|^2 (three equal channels) falls below
# its cutoff, i.e. at T = sqrt(cutoff / 3); it also skips samples of density below it.
peer=(vdb_render fog.vdb peer.exr -res 640x480 -translate 0,0.4,4.2 -lookat 0,0,0 -fov "$peer_fov" -step 1
      -shadowstep 1 -absorb "$per_voxel,$per_voxel,$per_voxel" -scatter "$per_voxel,$per_voxel,$per_voxel"
      -light 0.5,0.7,0.4,1,1,1 -gain 0 -cpus 0)
ours=("$build/bin/vlxrender" scene.json -o ours.exr -q)

echo "render 128^3 fog .vdb at 640x480, step 1 voxel, one light, all threads ($(nproc) hardware threads)"
# The programs run in turn, `repeat` rounds, so that changes of the machine's load touch
# them alike; each keeps its least wall time and least CPU time (all its threads).
run_job python3 - "$repeat" "${#ours[@]}" "${ours[@]}" "${peer[@]}" <<'PY'
import os, subprocess, sys, time
repeat, n = int(sys.argv[1]), int(sys.argv[2])
ours, peer = sys.argv[3:3 + n], sys.argv[3 + n:]
runs = [
    ("vlxrender (stops eye rays at T = 0.0001, shadow rays at 0.001)", ours),
    ("vdb_render -cutoff 0.005 (its default, T = 0.04: looser)", peer + ["-cutoff", "0.005"]),
    ("vdb_render -cutoff 3e-6 (T = 0.001: looser on eye rays)", peer + ["-cutoff", "0.000003"]),
    ("vdb_render -cutoff 3e-8 (T = 0.0001: equal or stricter)", peer + ["-cutoff", "0.00000003"]),
]
best = [[float("inf"), float("inf")] for _ in runs]
load = [os.getloadavg()[0]]
for _ in range(repeat):
    for i, (_, cmd) in enumerate(runs):
        r0, t0 = os.times(), time.perf_counter()
        done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
        if done.returncode != 0:
            sys.exit(f"{os.path.basename(cmd[0])} failed: {(done.stderr.strip().splitlines() or [f'exit {done.returncode}'])[-1]}")
        t1, r1 = time.perf_counter(), os.times()
        cpu = (r1.children_user - r0.children_user) + (r1.children_system - r0.children_system)
        best[i] = [min(best[i][0], t1 - t0), min(best[i][1], cpu)]
load.append(os.getloadavg()[0])
print(f"best of {repeat} rounds; load average {load[0]:.2f} before, {load[1]:.2f} after")
w0, c0 = best[0]
for i, (name, _) in enumerate(runs):
    w, c = best[i]
    ratio = "" if i == 0 else f"   vdb_render/vlxrender {w / w0:.2f} wall, {c / c0:.2f} cpu"
    print(f"  {name:<64} {w:7.3f} s wall {c:7.3f} s cpu{ratio}")
PY
