#!/usr/bin/env bash
# Preview benchmark: the 128^3 fog volume of render_fog.sh at 640x480, our preview ray-marcher
# (bench_preview_raymarch: levels 0 to 3, coarse skip on and off, 1 to 8 threads) beside its
# peers in the same run, all at a step of one voxel and the same view:
#   - vdb_render -cutoff 3e-6 (it stops where we stop, at T = 0.001), -gain 0 and a shadow step
#     that crosses the box in one step, so its light costs one sample per eye step;
#   - vlxrender's VolumeShader with emission only (no light) over the same density.
# Prints seconds per frame (peers: least wall time of REPEAT runs, default 3), the ratios and
# the load average: figures from a shared machine are read beside it.
#
# usage: bench/preview_fog.sh [BUILD_DIR]   (default: build)
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
usage_answer 1 "$@"
bench_programs="vlxrender bench_preview_raymarch"
source "$(dirname "$0")/fog_setup.sh" preview_fog "$@"
per_voxel=$(python3 -c "print($sigma*$voxel)")

cat > scene.json <<JSON
{
  "image": {"width": 640, "height": 480, "background": [0, 0, 0, 0]},
  "camera": {"position": [0, 0.4, 4.2], "lookAt": [0, 0, 0], "fov": $fov},
  "shaders": [
    {"name": "density", "shader": "ReadVDBGridScalar", "params": {"folder": "", "file": "fog", "grid": "density"}},
    {"name": "fog", "shader": "VolumeShader", "params": {
      "step": $voxel,
      "extinctionWeight": $sigma, "extinction": {"bind": "density"},
      "scatteringWeight": 0, "emissionWeight": 1.0, "emission": {"bind": "density"}}}
  ],
  "objects": [{"min": [-1, -1, -1], "max": [1, 1, 1], "volume": "fog"}],
  "lights": []
}
JSON

peer=(vdb_render fog.vdb peer.exr -res 640x480 -translate 0,0.4,4.2 -lookat 0,0,0 -fov "$peer_fov" -step 1
      -shadowstep 256 -absorb "$per_voxel,$per_voxel,$per_voxel" -scatter 0,0,0
      -light 0.5,0.7,0.4,1,1,1 -gain 0 -cutoff 0.000003 -cpus 0)
ours=("$build/bin/vlxrender" scene.json -o ours.exr -q)

run_job bash -o pipefail -c '"$@" | tee preview.txt' - "$build/bin/bench_preview_raymarch" fog.vdb density "$peer_fov" 5
run_job python3 - "$repeat" "${#ours[@]}" "${ours[@]}" "${peer[@]}" <<'PY'
import os, re, subprocess, sys, time
repeat, n = int(sys.argv[1]), int(sys.argv[2])
shader, vdb = sys.argv[3:3 + n], sys.argv[3 + n:]
best = {}
load = [os.getloadavg()[0]]
for _ in range(repeat):
    for name, cmd in (("vdb_render", vdb), ("VolumeShader", shader)):
        t0 = time.perf_counter()
        done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
        if done.returncode != 0:
            sys.exit(f"{os.path.basename(cmd[0])} failed: {(done.stderr.strip().splitlines() or [f'exit {done.returncode}'])[-1]}")
        best[name] = min(best.get(name, float("inf")), time.perf_counter() - t0)
load.append(os.getloadavg()[0])
ours, free = {}, {}
for line in open("preview.txt"):
    m = re.match(r"(\d+)\s+(\d)\s+(\w+)\s+([\d.]+)\s+[\d.]+x\s+[\d.]+\s+[\d.]+\s+([\d.]+)", line)
    if m:
        ours[(int(m[1]), int(m[2]), m[3])] = float(m[4])
        free[(int(m[1]), int(m[2]), m[3])] = float(m[5])
print(f"peers, all threads, best of {repeat}; load average {load[0]:.2f} before, {load[1]:.2f} after")
for name, t in best.items():
    print(f"  {name:<14} {t:8.3f} s/frame (whole program: start-up and file read included)")
top = max(k[0] for k in ours)
for level in range(4):
    t = ours.get((top, level, "coarse"))
    if t:
        print(f"  ours level {level} ({top} threads, coarse skip) {t:8.4f} s/frame: "
              f"vdb_render/ours {best['vdb_render'] / t:6.1f}x, VolumeShader/ours {best['VolumeShader'] / t:6.1f}x")
    one, f1, ft = ours.get((1, level, "coarse")), free.get((1, level, "coarse")), free.get((top, level, "coarse"))
    if t and one and f1 and ft:
        print(f"    {top} threads against 1: {one / t:5.2f}x wall, {f1 / ft:5.2f}x without the waits for a core")
PY
