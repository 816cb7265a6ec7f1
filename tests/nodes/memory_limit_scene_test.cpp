// The memory one evaluation plans, checked against VLX_MEMORY_LIMIT before it allocates: a
// scene above the limit ends with the line naming both figures and the exit status of a
// logged error; below it the same scene runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/common/run_command.h"
#include "tests/common/scratch_dir.h"

namespace {

std::string sdfScene(const char* voxel) {
  return std::string(R"({"plugins": ["SoftimageVortalis"], "frames": {"start": 1, "end": 1, "rate": 24},
 "nodes": {"torus": {"type": "VLX_GeometryToSDF", "ports": {"Voxelsize": )") +
         voxel + R"(, "Trimesh": {"obj": ")" + VLX_SOURCE_DIR +
         R"(/examples/meshes/torus.obj", "transform": [1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1]}}}},
 "evaluate": [["torus", "SDF"]]})";
}

}  // namespace

TEST(MemoryLimitScene, AnEvaluationAboveTheLimitAllocatesNothingAndSaysHowMuch) {
  const std::string host = std::string(VLX_BINARY_DIR) + "/bin/vlxhost";
  if (!std::filesystem::exists(host)) GTEST_SKIP() << "vlxhost is not built";
  vlxtest::ScratchDir dir("memory_limit_scene");
  const struct {
    const char* voxel;
    int status;
    bool refused;
  } cases[] = {{"0.005", 4, true}, {"0.1", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.voxel);
    dir.write("scene.json", sdfScene(c.voxel));
    std::string output;
    EXPECT_EQ(vlxtest::runCommand("cd '" + dir.str() + "' && VLX_MEMORY_LIMIT=8 '" + host + "' run scene.json", output),
              c.status)
        << output;
    const size_t line = output.find("[Node:GeoToSolid]: One evaluation needs ");
    EXPECT_EQ(line != std::string::npos, c.refused) << output;
    if (line != std::string::npos) {
      EXPECT_NE(output.find(" MiB, above the memory limit of 8 MiB (VLX_MEMORY_LIMIT)!", line), std::string::npos)
          << output;
    }
  }
}
