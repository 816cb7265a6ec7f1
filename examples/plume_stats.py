#!/usr/bin/env python3
"""Prints where the plume's smoke is in one frame of examples/smoke_plume.json: the density-weighted
centroid and the top height (the highest voxel row holding density above a threshold).

    python3 examples/plume_stats.py [--frame 48] [--folder out/smoke_plume] [--threshold 0.01]

The frame's density_NNNN.vdb is read back by the I/O plug-in (build/bin/vlxhost, a one-frame scene
of a Field node and two FieldIO nodes) and written as a native .vlx1 field file, a flat block of
floats this script reads itself. Run from the repository root after the plume scene has run."""
import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # keep examples/ free of caches
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def io_node(mode, fmt, folder, name, frame):
    return {"type": "VLX_FieldIO",
            "ports": {"IOMode": mode, "Format": fmt, "FolderPath": folder, "Name": name, "GridName": "$FIELDNAME",
                      "IOFrame": frame, "Flags": [True, False, True]}}


def convert(host, folder, frame, scratch):
    """Writes <scratch>/density.vlx1 from <folder>/density_NNNN.vdb; returns its path."""
    scene = {"plugins": ["SoftimageVortalis", "vlx_openvdb_io"],
             "frames": {"start": frame, "end": frame, "rate": 24},
             "nodes": {"density": {"type": "VLX_Field", "ports": {"Field Name": "density", "Reset": False}},
                       "read": io_node(1, 1, folder, "$FIELDNAME_$F4", frame),
                       "write": io_node(2, 0, scratch, "$FIELDNAME", frame)},
             "connections": [["density", "VLX Field", "read", "Field"], ["density", "VLX Field", "write", "Field"]],
             "evaluate": [["read", "Status"], ["write", "Status"]]}
    path = os.path.join(scratch, "stats.json")
    with open(path, "w") as fh:
        json.dump(scene, fh)
    run = subprocess.run([host, "run", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode != 0:
        sys.exit("plume_stats: %s failed:\n%s" % (host, run.stdout))
    out = os.path.join(scratch, "density.vlx1")
    if not os.path.exists(out):
        sys.exit("plume_stats: no density grid was read from %s for frame %d" % (folder, frame))
    return out


def read_vlx1(path):
    """The grid record (nx, ny, nz, ox, oy, oz, voxel) and the voxel values of a .vlx1 file."""
    with open(path, "rb") as fh:
        data = fh.read()
    label, n = struct.unpack_from("<QQ", data, 0)
    if label != 1337:
        sys.exit("plume_stats: %s is not a native field file" % path)
    grid = 16 + n + 2048 + 128
    nx, ny, nz, _, count, ox, oy, oz = struct.unpack_from("<8q", data, grid)
    (voxel,) = struct.unpack_from("<f", data, grid + 64)
    values = memoryview(data)[grid + 72:grid + 72 + 4 * count].cast("f")
    return (nx, ny, nz, ox, oy, oz, voxel), values


def stats(grid, values, threshold):
    nx, ny, nz, ox, oy, oz, voxel = grid
    total = cx = cy = cz = 0.0
    top = None
    for z in range(nz):
        for y in range(ny):
            row = values[(z * ny + y) * nx:(z * ny + y + 1) * nx]
            s = sum(row)
            if s == 0.0:
                continue
            total += s
            cy += s * (oy + y) * voxel
            cz += s * (oz + z) * voxel
            cx += sum(v * (ox + x) for x, v in enumerate(row)) * voxel
            if max(row) > threshold and (top is None or y > top):
                top = y
    if total == 0.0:
        return None
    return (cx / total, cy / total, cz / total), (oy + top) * voxel if top is not None else None, total * voxel ** 3


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--frame", type=int, default=48)
    ap.add_argument("--folder", default=os.path.join(ROOT, "out", "smoke_plume"))
    ap.add_argument("--threshold", type=float, default=0.01, help="density that counts for the top height")
    ap.add_argument("--host", default=os.path.join(ROOT, "build", "bin", "vlxhost"))
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="plume_stats_") as scratch:
        grid, values = read_vlx1(convert(args.host, os.path.abspath(args.folder), args.frame, scratch))
        result = stats(grid, values, args.threshold)
    if result is None:
        print("frame %d: no density" % args.frame)
        return
    (cx, cy, cz), top, mass = result
    print("frame %d: grid %dx%dx%d, voxel %g" % (args.frame, grid[0], grid[1], grid[2], grid[6]))
    print("centroid (%.3f, %.3f, %.3f) m, top %.2f m (density > %g), total density %.4g m^3" %
          (cx, cy, cz, top, args.threshold, mass))


if __name__ == "__main__":
    main()
