#!/usr/bin/env python3
"""Writes examples/smoke_plume.json: a smoke plume rising from a sphere source around a sphere
obstacle, 48 frames, with the parameter arrays of the fluid simulator spelled out.

Edit the settings below and run `python3 examples/make_smoke_plume.py` to regenerate."""
import json
import os

VOXEL = 0.04
BOX_MIN = [-1.6, 0.0, -1.6]
BOX_MAX = [1.6, 4.8, 1.6]
FRAMES = 48
RATE = 24


def curve(value):
    return [value] * 256


ints = [0] * 23
ints[0:6] = [1, 1, 1, 0, 1, 1]     # walls: closed on all sides but the top
ints[6] = 1                         # density
ints[7] = 1                         # temperature
ints[8] = 0                         # fuel
ints[9] = 0                         # rest position
ints[10] = 1                        # adaptive container
ints[11:15] = [1, 1, 0, 0]          # density and temperature drive it
ints[15] = 60                       # pressure iterations at most
ints[17:22] = [2, 2, 0, 1, 0]       # schemes: smart density/temperature, MacCormack velocity
ints[22] = 0                        # diffusion iterations (no diffusion)

f = [0.0] * 1826
f[0:3] = BOX_MIN
f[3:6] = BOX_MAX
f[6] = VOXEL
f[7:11] = [0.01, 0.01, 0.01, 0.05]  # content thresholds: density, temperature, fuel, velocity
f[11] = 0.2                         # container margin
f[12] = 3.0                         # CFL number
f[13] = 1.0 / RATE                  # frame time
f[14] = 1.0                         # space scale
f[15] = 10.0                        # rest relaxation (frames)
f[16] = 9.8                         # gravity
f[17] = -0.05                       # density buoyancy
f[18] = 1.2                         # temperature buoyancy
f[19] = 0.0                         # fuel buoyancy
f[20] = 0.15                        # vorticity strength (confinement carries no time step: keep it small)
f[21] = 4 * VOXEL                   # vorticity scale: coarse confinement on 4-voxel blocks
f[22:278] = curve(0.02)             # density dissipation per second
f[278:534] = curve(0.25)            # temperature cooling per second
f[534] = 0.0
f[535] = 0.0
f[536] = 0.02                       # drag
f[537] = 1e-3                       # pressure tolerance
f[1825] = 1.0                       # temperature ceiling

source_srt = [0.35, 0, 0, 0, 0, 0.35, 0, 0, 0, 0, 0.35, 0, 0, 0.6, 0, 1]
obstacle_srt = [0.4, 0, 0, 0, 0, 0.4, 0, 0, 0, 0, 0.4, 0, 0.15, 1.6, 0.05, 1]
stamp_box = BOX_MIN + BOX_MAX

factory = ["vel_x", "vel_y", "vel_z", "density", "temperature", "fuel", "target", "pressure",
           "work_a", "work_b", "work_c", "divergence", "rest_x", "rest_y", "rest_z"]

nodes = {}
for name in factory + ["stamp_scratch"]:
    nodes[name] = {"type": "VLX_Field", "ports": {"Field Name": name, "Reset": False}}
nodes["source"] = {"type": "VLX_PrimShapeSDF",
                   "ports": {"ShapeType": 2, "Voxelsize": VOXEL, "SRT": source_srt}}
nodes["obstacle"] = {"type": "VLX_PrimShapeSDF",
                     "ports": {"ShapeType": 2, "Voxelsize": VOXEL, "SRT": obstacle_srt}}
# Max of 1 inside the source sphere (window 0 .. 1 of its depth), the target refitted to cover it.
for stamp in ["stampDensity", "stampTemperature"]:
    nodes[stamp] = {"type": "VLX_StampSDFScalar",
                    "ports": {"IntegerParameters": [6, 1, 2],
                              "ScalarParameters": [0.0, 1.0, 1.0, 1.0, VOXEL] + stamp_box + [0.4, 3.0, 0.0],
                              "StringParameters": ""}}
# The density of every frame as an OpenVDB file: out/smoke_plume/density_0001.vdb ...
nodes["writeDensity"] = {"type": "VLX_FieldIO",
                         "ports": {"IOMode": 2, "Format": 1, "FolderPath": "out/smoke_plume", "Name": "$FIELDNAME_$F4",
                                   "GridName": "$FIELDNAME", "IOFrame": {"keys": [[1, 1], [FRAMES, FRAMES]]},
                                   "Flags": [True, False, True]}}
nodes["sim"] = {"type": "VLX_GeneralFluidSimulator",
                "ports": {"iFactoryParameters": ints, "sFactoryParameters": f,
                          "iUserParameters": [0], "sUserParameters": [0.0]}}

connections = [["density", "VLX Field", "stampDensity", "Fields"],
               ["stamp_scratch", "VLX Field", "stampDensity", "Fields"],
               ["source", "SDF", "stampDensity", "SDF"],
               ["temperature", "VLX Field", "stampTemperature", "Fields"],
               ["stamp_scratch", "VLX Field", "stampTemperature", "Fields"],
               ["source", "SDF", "stampTemperature", "SDF"],
               ["obstacle", "SDF", "sim", "Obstacles"]]
connections += [[name, "VLX Field", "sim", "FactoryFields"] for name in factory]
connections += [["density", "VLX Field", "writeDensity", "Field"]]

scene = {
    "comment": "A smoke plume: a sphere source stamps density and temperature each frame, buoyancy lifts "
               "them around a sphere obstacle, with vorticity confinement and the adaptive container; the "
               "density of each frame is written to out/smoke_plume/density_NNNN.vdb. Run from the repository root. "
               "Generated by examples/make_smoke_plume.py.",
    "plugins": ["SoftimageVortalis", "vlx_openvdb_io"],
    "frames": {"start": 1, "end": FRAMES, "rate": RATE},
    "nodes": nodes,
    "connections": connections,
    "evaluate": [["stampDensity", "Status"], ["stampTemperature", "Status"], ["sim", "Status"],
                 ["writeDensity", "Status"]],
}

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "smoke_plume.json")
# One line per node and connection, so the file stays readable beside its long arrays.
lines = ["{"]
lines.append(' "comment": %s,' % json.dumps(scene["comment"]))
for key in ["plugins", "frames"]:
    lines.append(' "%s": %s,' % (key, json.dumps(scene[key])))
lines.append(' "nodes": {')
items = list(scene["nodes"].items())
for k, (name, node) in enumerate(items):
    lines.append('  %s: %s%s' % (json.dumps(name), json.dumps(node), "," if k + 1 < len(items) else ""))
lines.append(" },")
lines.append(' "connections": [')
for k, c in enumerate(scene["connections"]):
    lines.append("  %s%s" % (json.dumps(c), "," if k + 1 < len(scene["connections"]) else ""))
lines.append(" ],")
lines.append(' "evaluate": %s' % json.dumps(scene["evaluate"]))
lines.append("}")
with open(out, "w") as fh:
    fh.write("\n".join(lines) + "\n")
print(out)
