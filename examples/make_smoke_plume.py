#!/usr/bin/env python3
"""Writes examples/smoke_plume.json: a smoke plume rising from a sphere source around a sphere
obstacle, 48 frames, with the parameter arrays of the fluid simulator spelled out.

Edit the settings below and run `python3 examples/make_smoke_plume.py` to regenerate."""
import argparse
import json
import os
import sys

sys.dont_write_bytecode = True  # keep examples/ free of caches

# It takes no arguments: --help prints this text, anything else is refused (exit 2), before
# anything is written.
argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
from simulator_params import CURVE_SAMPLES, gfsFloat, gfsInt

# Simulation settings. The grid is 100 x 150 x 100 voxels of 3.2 cm: at frame 48 the plume shows
# curls a few voxels across, and the 48 frames take about 70 s of CPU time (about 10 s on 8
# cores), so the whole demo stays near two minutes; 2.5 cm would quadruple the solver's time.
VOXEL = 0.032
BOX_MIN = [-1.6, 0.0, -1.6]
BOX_MAX = [1.6, 4.8, 1.6]
FRAMES = int(os.environ.get("VLX_PLUME_FRAMES", "48"))  # a short run for tests
RATE = 24
# The preview pictures: out/smoke_plume/preview/plume_0001.tga ... at the size of the first
# preview window while one is open (500x400, its ray-marched frame saved as it is), at this size
# otherwise; PICTURE_FORMAT 0 is TGA, 1 OpenEXR half, 2 OpenEXR float.
PICTURE_SIZE = [500, 400]
PICTURE_FORMAT = int(os.environ.get("VLX_PLUME_PICTURE_FORMAT", "0"))


def curve(value):
    return [value] * CURVE_SAMPLES


I = gfsInt
F = gfsFloat
ints = [0] * I.kCount
ints[I.kWalls:I.kWalls + 6] = [1, 1, 1, 0, 1, 1]  # walls: closed on all sides but the top
ints[I.kDensity] = 1
ints[I.kTemperature] = 1
ints[I.kFuel] = 0
ints[I.kRest] = 0                                 # rest position
ints[I.kAdaptive] = 0                             # the fixed box: at this size tracking the smoke
                                                  # costs more than solving the whole box (68 s
                                                  # of CPU time against 75 s adaptive)
ints[I.kDensityDrives] = 1                        # density and temperature drive it
ints[I.kTemperatureDrives] = 1
ints[I.kFuelDrives] = 0
ints[I.kVelocityDrives] = 0
ints[I.kPressureIterations] = 60                  # pressure iterations at most
ints[I.kDensityScheme] = 2                        # schemes: smart density/temperature, MacCormack velocity
ints[I.kTemperatureScheme] = 2
ints[I.kFuelScheme] = 0
ints[I.kVelocityScheme] = 1
ints[I.kRestScheme] = 0
ints[I.kDiffusionIterations] = 0                  # no diffusion

f = [0.0] * F.kCount
f[F.kBoxMin:F.kBoxMin + 3] = BOX_MIN
f[F.kBoxMax:F.kBoxMax + 3] = BOX_MAX
f[F.kVoxel] = VOXEL
f[F.kDensityThreshold] = 0.01                     # content thresholds
f[F.kTemperatureThreshold] = 0.01
f[F.kFuelThreshold] = 0.01
f[F.kVelocityThreshold] = 0.05
f[F.kMargin] = 0.2                                # container margin
f[F.kCfl] = 3.0                                   # CFL number
f[F.kFrameTime] = 1.0 / RATE
f[F.kSpaceScale] = 1.0
f[F.kRestRelaxation] = 10.0                       # frames
f[F.kGravity] = 9.8
f[F.kDensityBuoyancy] = -0.05
f[F.kTemperatureBuoyancy] = 1.2
f[F.kFuelBuoyancy] = 0.0
# Confinement on the fine grid (a scale below 4 voxels): it pushes by strength x voxel per pass
# with no time-step factor, so 0.15 keeps curls at the voxel scale without holding the plume
# back (frame 48: density centroid at 1.47 m, top at 3.58 m, well above the obstacle's 2 m; on
# a 4 cm grid 0.3 lowered the top from 3.16 m to 2.72 m and 0.6 to 2.12 m). The
# coarse confinement on 4-voxel blocks pushes four times as hard per unit of vorticity and
# leaves a blocky 4-voxel texture in the smoke.
f[F.kVorticityStrength] = 0.15
f[F.kVorticityScale] = VOXEL
f[F.kDensityDissipation:F.kDensityDissipation + CURVE_SAMPLES] = curve(0.02)   # per second
f[F.kTemperatureCooling:F.kTemperatureCooling + CURVE_SAMPLES] = curve(0.25)   # per second
f[F.kFuelDecayRate] = 0.0
f[F.kFuelLimit] = 0.0
f[F.kDrag] = 0.02
f[F.kPressureTolerance] = 1e-3
f[F.kTemperatureCeiling] = 1.0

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
# Density, temperature and velocity of every frame as OpenVDB files, one per field:
# out/smoke_plume/density_0001.vdb, temperature_0001.vdb, vel_x_0001.vdb ...
FIELD_TEMPLATE = "$FIELDNAME_$F4"
# One FieldIO node per field.
WRITERS = {"density": "writeDensity", "temperature": "writeTemperature",
           "vel_x": "writeVelX", "vel_y": "writeVelY", "vel_z": "writeVelZ"}
for writer in WRITERS.values():
    nodes[writer] = {"type": "VLX_FieldIO",
                     "ports": {"IOMode": 2, "Format": 1, "FolderPath": "out/smoke_plume", "Name": FIELD_TEMPLATE,
                               "GridName": "$FIELDNAME", "IOFrame": {"keys": [[1, 1], [FRAMES, FRAMES]]},
                               "Flags": [True, False, True]}}
nodes["sim"] = {"type": "VLX_GeneralFluidSimulator",
                "ports": {"iFactoryParameters": ints, "sFactoryParameters": f,
                          "iUserParameters": [0], "sUserParameters": [0.0]}}

# The colour mediums of each frame for the renderer. Fire: blackbody colours over the
# temperature (1 is about 3500 kelvin); smoke: density times a factor for the
# extinction of eye and light rays and for the scattering (a constant scattering would light
# the empty box around the smoke too); the velocity for the shader's smear.
EXTINCTION = 12.0
SCATTERING = 10.0
nodes["mdTemperature"] = {"type": "VLX_Medium",  # scalar field reader: temperature x 1
                          "ports": {"MediumID": 1, "IntegerParameters": [0], "ScalarParameters": [1.0]}}
nodes["emission"] = {"type": "VLX_Medium",  # blackbody: low, high (1 is about 3500 K), gamma, blend, multiplier
                     "ports": {"MediumID": 6, "IntegerParameters": [0],
                               "ScalarParameters": [0.0, 1.0 / 0.35, 1.0, 0.5, 6.0]}}
for name in ["eyeabs", "lhtabs"]:  # the field times an RGB factor
    nodes[name] = {"type": "VLX_Medium",
                   "ports": {"MediumID": 2, "IntegerParameters": [0], "ScalarParameters": [EXTINCTION] * 3}}
nodes["scatt"] = {"type": "VLX_Medium",  # the density times an RGB factor
                  "ports": {"MediumID": 2, "IntegerParameters": [0], "ScalarParameters": [SCATTERING] * 3}}
nodes["velocity"] = {"type": "VLX_Medium",  # three fields as r, g, b
                     "ports": {"MediumID": 3, "IntegerParameters": [0], "ScalarParameters": [0.0]}}
# out/smoke_plume/plume_0001.vlx1sh ...: OpenVDB mode, the frame, no smear; the fields by
# the template the FieldIO node writes them with.
nodes["pack"] = {"type": "VLX_PackMediumGraph",
                 "ports": {"IntegerParameters": {"keys": [[1, [1, 1]], [FRAMES, [1, FRAMES]]]},
                           "ScalarParameters": [0.0, 0.0, 0.1],
                           "StringParameters": ["out/smoke_plume", "plume_$F4", FIELD_TEMPLATE]}}
# The preview absorbs through its own, lighter smoke.
nodes["mdSmoke"] = {"type": "VLX_Medium",
                    "ports": {"MediumID": 2, "IntegerParameters": [0], "ScalarParameters": [6.0, 6.0, 6.0]}}


def preview_ints(frame):
    ints = [0] * 11
    ints[1] = 0                  # level: one ray per pixel
    ints[2] = 1                  # coarse empty-space skip
    ints[3] = 1                  # render and save a picture
    ints[4] = frame              # frame number in the picture name
    ints[7:9] = PICTURE_SIZE
    ints[9] = 0                  # the first window's size: the picture is that window's render
    ints[10] = PICTURE_FORMAT
    return ints


preview_scalars = [0.0] * 21
preview_scalars[0] = VOXEL                   # first step: one voxel
preview_scalars[1] = 1.0                     # constant step
preview_scalars[6] = 1.0                     # blur density (no blur: scale 0)
preview_scalars[7:10] = [0.0, 0.0, 0.0]      # background
preview_scalars[10:13] = [0.0, 2.4, 9.0]     # eye
preview_scalars[13:16] = [0.0, 2.3, 0.0]     # target
preview_scalars[16:19] = [0.0, 1.0, 0.0]     # up
preview_scalars[19] = 45.0                   # horizontal field of view, degrees
preview_scalars[20] = 2.2                    # gamma of the emitted light
nodes["preview"] = {"type": "VLX_Preview",
                    "ports": {"IntegerParameters": {"keys": [[1, preview_ints(1)], [FRAMES, preview_ints(FRAMES)]]},
                              "ScalarParameters": preview_scalars,
                              "PictureFolder": "out/smoke_plume/preview", "PictureName": "plume_$F4"}}

connections = [["density", "VLX Field", "stampDensity", "Fields"],
               ["stamp_scratch", "VLX Field", "stampDensity", "Fields"],
               ["source", "SDF", "stampDensity", "SDF"],
               ["temperature", "VLX Field", "stampTemperature", "Fields"],
               ["stamp_scratch", "VLX Field", "stampTemperature", "Fields"],
               ["source", "SDF", "stampTemperature", "SDF"],
               ["obstacle", "SDF", "sim", "Obstacles"]]
connections += [[name, "VLX Field", "sim", "FactoryFields"] for name in factory]
connections += [[name, "VLX Field", writer, "Field"] for name, writer in WRITERS.items()]
connections += [["temperature", "VLX Field", "mdTemperature", "Fields"],
                ["mdTemperature", "OutScalarMedium", "emission", "InScalarMediums"],
                ["density", "VLX Field", "eyeabs", "Fields"],
                ["density", "VLX Field", "lhtabs", "Fields"],
                ["density", "VLX Field", "scatt", "Fields"],
                ["vel_x", "VLX Field", "velocity", "Fields"],
                ["vel_y", "VLX Field", "velocity", "Fields"],
                ["vel_z", "VLX Field", "velocity", "Fields"],
                ["emission", "OutColorMedium", "pack", "Emission"],
                ["eyeabs", "OutColorMedium", "pack", "EyeAbs"],
                ["lhtabs", "OutColorMedium", "pack", "LhtAbs"],
                ["scatt", "OutColorMedium", "pack", "Scatt"],
                ["velocity", "OutColorMedium", "pack", "Velocity"]]
connections += [["density", "VLX Field", "mdSmoke", "Fields"],
                ["emission", "OutColorMedium", "preview", "Emission"],
                ["mdSmoke", "OutColorMedium", "preview", "EyeAbs"]]

scene = {
    "comment": "A smoke plume: a sphere source stamps density and temperature each frame, buoyancy lifts "
               "them around a sphere obstacle in a fixed box, with vorticity confinement on the fine grid; the "
               "density, temperature and velocity of each frame are written to out/smoke_plume/$FIELDNAME_NNNN.vdb "
               "and its colour mediums (blackbody fire over the temperature, smoke from the density) to "
               "out/smoke_plume/plume_NNNN.vlx1sh; a Preview node ray-marches the fire seen through the smoke into "
               "out/smoke_plume/preview/plume_NNNN.tga at the first preview window's size, 500x400. Run from the repository root. "
               "Generated by examples/make_smoke_plume.py.",
    "plugins": ["SoftimageVortalis", "vlx_openvdb_io"],
    "frames": {"start": 1, "end": FRAMES, "rate": RATE},
    "nodes": nodes,
    "connections": connections,
    "evaluate": [["stampDensity", "Status"], ["stampTemperature", "Status"], ["sim", "Status"],
                 ["writeDensity", "Status"]] + [[w, "Status"] for w in list(WRITERS.values())[1:]] +
                [["pack", "Status"], ["preview", "Status"]],
}

# Two preview windows open on frame 1: view 1 in the ray-march view (F4), view 2 in the GL view,
# orbited by left drags and zoomed by right drags and the wheel as the plume rises.
scene["commands"] = [[1, "VLX_openwin"], [1, "VLX_openwin"]]
scene["input"] = [[1, 1, {"key": "F4"}]]
for k, frame in enumerate(range(6, FRAMES + 1, 6)):
    scene["input"].append([frame, 2, {"drag": "left", "from": [250, 200],
                                      "steps": [[250 + (-10 if k % 2 else 10) * s, 200 + (s if k % 2 else -s)] for s in range(1, 5)]}])
scene["input"].append([24, 2, {"drag": "right", "from": [250, 200], "steps": [[250, 190], [250, 180]]}])
scene["input"].append([36, 2, {"wheel": -120}])

# ---- Multiple scattering: the plume lit by its own fire.
# A SolveMultipleScattering node spreads the blackbody emission (LightMedium) through the smoke,
# held back by the light-absorbing density graph (AbsorptionMedium), with a constant
# ScatteringMedium; its five maps (red, green, blue results, the shared absorption and swap maps)
# are Field nodes on twice the simulation's voxel size, to keep the demo quick. The graph is solved
# when a consumer prepares it: the Preview node does so every frame ("prepare now") and adds the
# scattered light (Scatt x Mscattered) to the fire. The FieldIO nodes of the three result maps run
# after the Preview node in "evaluate", so they write the maps of the frame
# (out/smoke_plume/mscatt_r_0001.vdb ...); the packed graph names those files for the renderer.
MSCATTER_VOXEL = 2 * VOXEL
MSCATTER_MAPS = ["mscatt_r", "mscatt_g", "mscatt_b", "mscatt_abs", "mscatt_swap"]
MSCATTER_WRITERS = {"mscatt_r": "writeMscattR", "mscatt_g": "writeMscattG", "mscatt_b": "writeMscattB"}
mscatter_scalars = [0.0] * 11
mscatter_scalars[0:3] = [0.48, 0.4, 0.32]         # spreading distance per channel: red reaches furthest
mscatter_scalars[3:6] = [0.5, 0.5, 0.5]           # maxBlend: halfway between the neighbourhood's maximum and mean
mscatter_scalars[6] = 0.1                         # absorption scale: dense smoke holds the light back
mscatter_scalars[7] = MSCATTER_VOXEL              # pre-smoothing: one pass
mscatter_scalars[8] = 2 * MSCATTER_VOXEL          # post-smoothing: two passes
mscatter_scalars[10] = MSCATTER_VOXEL
for name in MSCATTER_MAPS:
    nodes[name] = {"type": "VLX_Field", "ports": {"Field Name": name, "Reset": False}}
nodes["mscatterScattering"] = {"type": "VLX_Medium",  # constant colour
                               "ports": {"MediumID": 0, "IntegerParameters": [0],
                                         "ScalarParameters": [0.03, 0.03, 0.03]}}
nodes["mscatter"] = {"type": "VLX_SolveMultipleScattering",
                     "ports": {"IntegerParameters": [0], "ScalarParameters": mscatter_scalars}}
for writer in MSCATTER_WRITERS.values():
    nodes[writer] = {"type": "VLX_FieldIO", "ports": dict(nodes["writeDensity"]["ports"])}
for key in nodes["preview"]["ports"]["IntegerParameters"]["keys"]:
    key[1][6] = 1                                 # prepare now: solve the scattering every frame
connections += [["emission", "OutColorMedium", "mscatter", "LightMedium"],
                ["lhtabs", "OutColorMedium", "mscatter", "AbsorptionMedium"],
                ["mscatterScattering", "OutColorMedium", "mscatter", "ScatteringMedium"]]
connections += [[name, "VLX Field", "mscatter", "Fields"] for name in MSCATTER_MAPS]
connections += [[name, "VLX Field", writer, "Field"] for name, writer in MSCATTER_WRITERS.items()]
connections += [["scatt", "OutColorMedium", "preview", "Scatt"],
                ["mscatter", "OutLightMedium", "preview", "Mscattered"],
                ["mscatter", "OutLightMedium", "pack", "Mscattered"]]
scene["evaluate"] += [[w, "Status"] for w in MSCATTER_WRITERS.values()]
scene["comment"] += (" The fire lights the smoke around it: a SolveMultipleScattering node spreads its light "
                     "through the density, the preview shows it and the result maps are written to "
                     "out/smoke_plume/mscatt_{r,g,b}_NNNN.vdb after the preview has solved them.")

# ---- Display nodes after the simulation, each on its own draw channel: a scalar slice of the
# density through the plume's middle (channel 1, with its statistics, voxel ruler and box), a
# vector slice of the velocity (channel 2) and the obstacle's iso-surface (channel 3). Two more
# views open on frame 1; views 2, 3 and 4 show channels 1, 2 and 3 and frame what they show
# (Z) on frames 2 and 24.
DENSITY_RAMP = [[0.25, 0.3, 0.55, 1], [0.1, 0.5, 0.95, 1], [0.1, 0.8, 0.4, 1], [0.95, 0.85, 0.1, 1],
                [0.9, 0.2, 0.1, 1]]
SPEED_RAMP = [[0.1, 0.2, 0.9, 1], [0.1, 0.8, 0.8, 1], [0.3, 0.9, 0.2, 1], [0.95, 0.8, 0.1, 1],
              [0.9, 0.1, 0.1, 1]]
nodes["densitySlice"] = {"type": "VLX_DisplayScalarSlice",
                         "ports": {"ColorGrad": DENSITY_RAMP, "ExpectedStartVal": 0.0, "ExpectedEndVal": 1.0,
                                   "AlongAxis": 2, "Position": 0.5, "ShowStat": True, "ShowRuler": True,
                                   "ShowBBox": True, "DrawChannel": 1}}
nodes["velocitySlice"] = {"type": "VLX_DisplayVectorSlice",
                          "ports": {"ColorGrad": SPEED_RAMP, "ExpectedStartVal": 0.0, "ExpectedEndVal": 4.0,
                                    "LengthScale": 0.05, "AlongAxis": 2, "Position": 0.5, "DrawChannel": 2}}
nodes["obstacleDisplay"] = {"type": "VLX_DisplaySDF", "ports": {"Iso": 0.0, "DrawChannel": 3}}
scene["connections"] += [["density", "VLX Field", "densitySlice", "FieldIn"],
                         ["vel_x", "VLX Field", "velocitySlice", "FieldInX"],
                         ["vel_y", "VLX Field", "velocitySlice", "FieldInY"],
                         ["vel_z", "VLX Field", "velocitySlice", "FieldInZ"],
                         ["obstacle", "SDF", "obstacleDisplay", "SDF"]]
scene["evaluate"] += [["densitySlice", "Status"], ["velocitySlice", "Status"], ["obstacleDisplay", "Status"]]
scene["commands"] += [[1, "VLX_openwin"], [1, "VLX_openwin"]]
# View 2 turns to look from above the front right, so the slice lies in front of the ruler on
# the field's lower faces; the framing comes before the frame's other input.
# The frame holds the label 5 units off the slice: two wheel steps bring view 2 closer.
display_input = [[1, 2, {"drag": "left", "from": [250, 200], "steps": [[230, 215], [210, 230]]}]]
for view, channel in [(2, "1"), (3, "2"), (4, "3")]:
    display_input.append([1, view, {"key": channel}])
    for frame in (2, 24):
        display_input.append([frame, view, {"key": "Z"}])
        display_input += [[frame, view, {"wheel": 120}]] * (2 if view == 2 else 0)
scene["input"] = display_input + scene["input"]

# ---- Shadowed light: a point light left of the plume, a tilted plate between them (its shadow
# a band across the smoke), a dim blue sky light from above. A coloured Lighter solves one light
# map per channel at twice the simulation's voxel size, the preview smoke's density graph as
# absorption; the preview shows the scattered light (Scatt x Lht) beside the fire.
import math  # noqa: E402

PLATE_TILT = math.radians(25.0)                   # about z
PLATE_AT = [-2.3, 1.9, 0.2]
LIGHT_AT = [-6.0, 2.0, 0.6]


def light_matrix(vector, colour, kind):
    """A light for "LightsArray": position (kind 0) or direction (kind 1), then the colour."""
    return list(vector) + [0.0] + list(colour) + [0.0] + [0.0] * 7 + [float(kind)]


plate_transform = [math.cos(PLATE_TILT), math.sin(PLATE_TILT), 0, 0,
                   -math.sin(PLATE_TILT), math.cos(PLATE_TILT), 0, 0,
                   0, 0, 1, 0] + PLATE_AT + [1]
LIGHT_FIELDS = ["light_aux", "light_r", "light_g", "light_b"]
for name in LIGHT_FIELDS:
    nodes[name] = {"type": "VLX_Field", "ports": {"Field Name": name, "Reset": False}}
# Mesh paths are relative to the scene file, wherever VLX_PLUME_SCENE puts it.
_here = os.path.dirname(os.path.abspath(__file__))
_scene_dir = os.path.dirname(os.path.abspath(os.environ.get("VLX_PLUME_SCENE") or
                                             os.path.join(_here, "smoke_plume.json")))
PLATE_OBJ = os.path.relpath(os.path.join(_here, "meshes", "plate.obj"), _scene_dir)
nodes["lighter"] = {"type": "VLX_Lighter",
                    "ports": {"IntegerParameters": [1], "ScalarParameters": [2 * VOXEL],
                              "Geometry": {"obj": PLATE_OBJ, "transform": plate_transform},
                              "LightsArray": [light_matrix(LIGHT_AT, [1.3, 1.05, 0.75], 0),
                                              light_matrix([0.0, -1.0, 0.0], [0.08, 0.1, 0.16], 1)]}}
connections += [["mdSmoke", "OutColorMedium", "lighter", "AbsorptionMedium"]]
connections += [[name, "VLX Field", "lighter", "Fields"] for name in LIGHT_FIELDS]
connections += [["lighter", "OutIllminationMedium", "preview", "Lht"]]
if ["scatt", "OutColorMedium", "preview", "Scatt"] not in connections:  # shared with the scattered glow
    connections.append(["scatt", "OutColorMedium", "preview", "Scatt"])
scene["comment"] += (" A coloured Lighter lights the smoke from a point light on the left, through a tilted "
                     "plate (examples/meshes/plate.obj) whose shadow falls across the plume in the preview.")
# ---- end of the shadowed light

out = os.environ.get("VLX_PLUME_SCENE") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                       "smoke_plume.json")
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
lines.append(' "evaluate": %s,' % json.dumps(scene["evaluate"]))
lines.append(' "commands": %s,' % json.dumps(scene["commands"]))
lines.append(' "input": [')
for k, e in enumerate(scene["input"]):
    lines.append("  %s%s" % (json.dumps(e), "," if k + 1 < len(scene["input"]) else ""))
lines.append(" ]")
lines.append("}")
with open(out, "w") as fh:
    fh.write("\n".join(lines) + "\n")
print(out)
