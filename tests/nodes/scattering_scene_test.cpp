// The multiple-scattering maps exported through vlxhost: a scene whose field writers follow the
// Preview node (which prepares the graph) in "evaluate" writes, at every frame, the maps solved
// at that frame, not those of the frame before.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core_system/binary_file.h"
#include "math/field_file.h"
#include "tests/common/run_command.h"
#include "tests/common/scratch_dir.h"

namespace {

// A filled 8^3 density field gives the absorption its extent; the light is a constant colour
// keyed to (f, 2f, 3f) at frame f and the scattering 0.5, with every distance 0, so each
// result map holds light x scattering: 0.5 f, f and 1.5 f. The map fields keep their content
// from frame to frame (as in the plume scene), so a writer running before the solve would write
// the frame before's values. The Preview node prepares the graph ("prepare now", no picture);
// three FieldIO nodes write the maps as native files after it.
const char* kScene = R"({
 "plugins": ["SoftimageVortalis", "vlx_openvdb_io"],
 "frames": {"start": 1, "end": 3, "rate": 24},
 "nodes": {
  "density": {"type": "VLX_Field", "ports": {"Field Name": "density"}},
  "grid": {"type": "VLX_ResizeField", "ports": {"Voxelsize": 0.25, "Minpos": [-1, -1, -1], "Maxpos": [1, 1, 1]}},
  "fill": {"type": "VLX_FieldMath", "ports": {"Op": 0, "Value": 1.0}},
  "absorb": {"type": "VLX_Medium", "ports": {"MediumID": 2, "IntegerParameters": [0], "ScalarParameters": [1, 1, 1]}},
  "light": {"type": "VLX_Medium", "ports": {"MediumID": 0, "IntegerParameters": [0],
            "ScalarParameters": {"keys": [[1, [1, 2, 3]], [3, [3, 6, 9]]]}}},
  "scatter": {"type": "VLX_Medium", "ports": {"MediumID": 0, "IntegerParameters": [0], "ScalarParameters": [0.5, 0.5, 0.5]}},
  "ms_r": {"type": "VLX_Field", "ports": {"Field Name": "ms_r", "Reset": false}},
  "ms_g": {"type": "VLX_Field", "ports": {"Field Name": "ms_g", "Reset": false}},
  "ms_b": {"type": "VLX_Field", "ports": {"Field Name": "ms_b", "Reset": false}},
  "ms_abs": {"type": "VLX_Field", "ports": {"Field Name": "ms_abs", "Reset": false}},
  "ms_swap": {"type": "VLX_Field", "ports": {"Field Name": "ms_swap", "Reset": false}},
  "solve": {"type": "VLX_SolveMultipleScattering", "ports": {"IntegerParameters": [0],
            "ScalarParameters": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5]}},
  "preview": {"type": "VLX_Preview", "ports": {"IntegerParameters": [0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0],
              "ScalarParameters": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]}},
  "write_r": {"type": "VLX_FieldIO", "ports": {"IOMode": 2, "Format": 0, "FolderPath": "out", "Name": "$FIELDNAME_$F4",
              "IOFrame": {"keys": [[1, 1], [3, 3]]}, "Flags": [true, false, true]}},
  "write_g": {"type": "VLX_FieldIO", "ports": {"IOMode": 2, "Format": 0, "FolderPath": "out", "Name": "$FIELDNAME_$F4",
              "IOFrame": {"keys": [[1, 1], [3, 3]]}, "Flags": [true, false, true]}},
  "write_b": {"type": "VLX_FieldIO", "ports": {"IOMode": 2, "Format": 0, "FolderPath": "out", "Name": "$FIELDNAME_$F4",
              "IOFrame": {"keys": [[1, 1], [3, 3]]}, "Flags": [true, false, true]}}
 },
 "connections": [
  ["density", "VLX Field", "grid", "FieldIn"],
  ["density", "VLX Field", "fill", "Fields"],
  ["density", "VLX Field", "absorb", "Fields"],
  ["absorb", "OutColorMedium", "solve", "AbsorptionMedium"],
  ["light", "OutColorMedium", "solve", "LightMedium"],
  ["scatter", "OutColorMedium", "solve", "ScatteringMedium"],
  ["ms_r", "VLX Field", "solve", "Fields"],
  ["ms_g", "VLX Field", "solve", "Fields"],
  ["ms_b", "VLX Field", "solve", "Fields"],
  ["ms_abs", "VLX Field", "solve", "Fields"],
  ["ms_swap", "VLX Field", "solve", "Fields"],
  ["scatter", "OutColorMedium", "preview", "Scatt"],
  ["solve", "OutLightMedium", "preview", "Mscattered"],
  ["ms_r", "VLX Field", "write_r", "Field"],
  ["ms_g", "VLX Field", "write_g", "Field"],
  ["ms_b", "VLX Field", "write_b", "Field"]
 ],
 "evaluate": [["grid", "Status"], ["fill", "Status"], ["preview", "Status"],
              ["write_r", "Status"], ["write_g", "Status"], ["write_b", "Status"]]
})";

}  // namespace

TEST(ScatteringScene, MapsWrittenAtAFrameAreTheMapsSolvedAtThatFrame) {
  const std::string host = std::string(VLX_BINARY_DIR) + "/bin/vlxhost";
  if (!std::filesystem::exists(host)) GTEST_SKIP() << "vlxhost is not built";
  vlxtest::ScratchDir dir("scattering_scene");
  dir.write("scene.json", kScene);
  std::string output;
  ASSERT_EQ(vlxtest::runCommand("cd '" + dir.str() + "' && '" + host + "' run scene.json", output), 0) << output;

  const struct {
    const char* name;
    float perFrame;  // light x scattering at frame 1
  } maps[] = {{"ms_r", 0.5f}, {"ms_g", 1.0f}, {"ms_b", 1.5f}};
  for (int frame = 1; frame <= 3; ++frame) {
    for (const auto& m : maps) {
      char file[64];
      std::snprintf(file, sizeof file, "out/%s_%04d.vlx1", m.name, frame);
      SCOPED_TRACE(file);
      dravcore::CBinaryFile io;
      dravcore::CDataField3D<float> map;
      ASSERT_TRUE(dravcore::readFieldFile(io, map, dravcore::text_t(dir.file(file).c_str()))) << output;
      ASSERT_GT(map.topology.count, 0);
      const float want = m.perFrame * float(frame);
      int64_t off = 0;
      for (int64_t v = 0; v < map.topology.count; ++v) off += map.data.data[v] != want;
      EXPECT_EQ(off, 0) << "voxel 0 holds " << map.data.data[0] << ", frame " << frame << " gives " << want;
    }
  }
}
