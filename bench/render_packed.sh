#!/usr/bin/env bash
# Render benchmark of the PackedVolumeShader: render_fog.sh's 128^3 fog .vdb, named by a packed
# medium-graph file in OpenVDB mode whose EyeAbs, LhtAbs and Scatt read the grid, at 640x480
# with one directional light. Runs vlxrender with the PackedVolumeShader, vlxrender with the
# VolumeShader over ReadVDBGridScalar (the same extinction and scattering), and vdb_render
# with render_fog.sh's view, steps and cutoffs, in turn, REPEAT rounds (default 3); prints
# the least wall and CPU seconds of each, the init seconds of ours apart, and the ratios.
#
# usage: bench/render_packed.sh [BUILD_DIR]   (default: build)
# Peer: vdb_render from the openvdb-tools package.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/usage.sh"
usage_answer 1 "$@"
bench_programs="vlxrender"
source "$(dirname "$0")/fog_setup.sh" render_packed "$@"
per_voxel=$(python3 -c "print($sigma*$voxel/2)")

# The packed file: magic, mode 1 (OpenVDB), no smear, the template "fog", then the Emission,
# EyeAbs, LhtAbs, Scatt, Mscattered and Velocity graphs: a colour Null (kind 1) or the field
# "density" times a colour (kind 3: three floats and the field's name).
python3 - "$sigma" <<'PY'
import struct, sys
sigma = float(sys.argv[1])
def text(s):
    b = s.encode() + b"\0"
    return struct.pack("<Q", len(b)) + b
def blob(b):
    return struct.pack("<Q", len(b)) + b
null = struct.pack("<Q", 1)
def field(c):
    return struct.pack("<Qfff", 3, c, c, c) + text("density")
graphs = [null, field(sigma), field(sigma), field(3.0), null, null]
data = struct.pack("<QQfff", 675, 1, 0.0, 0.0, 0.1) + blob(b"fog\0") + b"".join(blob(g) for g in graphs)
open("fog.vlx1sh", "wb").write(data)
PY

scene() {  # $1: the shader entries, $2: the volume instance
  cat <<JSON
{
  "image": {"width": 640, "height": 480, "background": [0, 0, 0, 0]},
  "camera": {"position": [0, 0.4, 4.2], "lookAt": [0, 0, 0], "fov": $fov},
  "shaders": [$1],
  "objects": [{"min": [-1, -1, -1], "max": [1, 1, 1], "volume": "$2"}],
  "lights": [{"type": "directional", "direction": [-0.5, -0.7, -0.4], "color": [1, 1, 1]}]
}
JSON
}
scene '{"name": "fog", "shader": "PackedVolumeShader", "params": {"step": '"$voxel"', "folder": "", "fileName": "fog",
  "mscatteredColor": [0, 0, 0, 0], "emissionColor": [0, 0, 0, 0], "smearWeight": 0}}' fog > packed.json
scene '{"name": "density", "shader": "ReadVDBGridScalar", "params": {"folder": "", "file": "fog", "grid": "density"}},
  {"name": "fog", "shader": "VolumeShader", "params": {"step": '"$voxel"',
   "extinctionWeight": '"$sigma"', "extinction": {"bind": "density"},
   "shadowWeight": '"$sigma"', "shadowExtinction": {"bind": "density"},
   "scatteringWeight": 3.0, "scattering": {"bind": "density"}, "emissionWeight": 0}}' fog > volume.json

peer=(vdb_render fog.vdb peer.exr -res 640x480 -translate 0,0.4,4.2 -lookat 0,0,0 -fov "$peer_fov" -step 1
      -shadowstep 1 -absorb "$per_voxel,$per_voxel,$per_voxel" -scatter "$per_voxel,$per_voxel,$per_voxel"
      -light 0.5,0.7,0.4,1,1,1 -gain 0 -cpus 0)

echo "render 128^3 fog .vdb at 640x480, step 1 voxel, one light, all threads ($(nproc) hardware threads)"
run_job python3 - "$repeat" "$build/bin/vlxrender" "${peer[@]}" <<'PY'
import os, re, subprocess, sys, time
repeat, vlxrender, peer = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
runs = [
    ("vlxrender, PackedVolumeShader (eye rays stop at T = 0.0001)", [vlxrender, "packed.json", "-o", "p.exr"]),
    ("vlxrender, VolumeShader over ReadVDBGridScalar", [vlxrender, "volume.json", "-o", "v.exr"]),
    ("vdb_render -cutoff 0.005 (its default, T = 0.04: looser)", peer + ["-cutoff", "0.005"]),
    ("vdb_render -cutoff 3e-8 (T = 0.0001: equal or stricter)", peer + ["-cutoff", "0.00000003"]),
]
best = [[float("inf"), float("inf"), float("inf")] for _ in runs]
load = [os.getloadavg()[0]]
for _ in range(repeat):
    for i, (_, cmd) in enumerate(runs):
        r0, t0 = os.times(), time.perf_counter()
        p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
        if p.returncode != 0:
            sys.exit(f"{os.path.basename(cmd[0])} failed: {(p.stderr.strip().splitlines() or [f'exit {p.returncode}'])[-1]}")
        t1, r1 = time.perf_counter(), os.times()
        cpu = (r1.children_user - r0.children_user) + (r1.children_system - r0.children_system)
        m = re.search(r"init ([0-9.]+) s", p.stderr)
        init = float(m.group(1)) if m else float("nan")
        best[i] = [min(best[i][0], t1 - t0), min(best[i][1], cpu), min(best[i][2], init)]
load.append(os.getloadavg()[0])
print(f"best of {repeat} rounds; load average {load[0]:.2f} before, {load[1]:.2f} after (a shared machine)")
w0, c0, _ = best[0]
for i, (name, _) in enumerate(runs):
    w, c, init = best[i]
    extra = f"   init {init:.3f} s" if init < float("inf") else ""
    ratio = "" if i == 0 else f"   other/packed {w / w0:.2f} wall, {c / c0:.2f} cpu"
    print(f"  {name:<62} {w:7.3f} s wall {c:7.3f} s cpu{extra}{ratio}")
PY
