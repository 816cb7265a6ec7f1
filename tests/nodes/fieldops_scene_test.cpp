// The field-operation example scene, end to end through vlxhost: every node of the scene runs
// and the values it prints are the ones the operations must give.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <string>

#include "tests/common/run_command.h"

using vlxtest::runCommand;

TEST(FieldOpsScene, RunsAndPrintsTheExpectedValues) {
  const std::string host = std::string(VLX_BINARY_DIR) + "/bin/vlxhost";
  struct stat info;
  if (stat(host.c_str(), &info) != 0) GTEST_SKIP() << "vlxhost is not built";
  const std::string scene = std::string(VLX_SOURCE_DIR) + "/examples/fieldops.json";
  std::string output;
  ASSERT_EQ(runCommand("'" + host + "' run '" + scene + "' --print-values --frames 1-1", output), 0) << output;
  const char* expected[] = {
      "info.Resolution = (16, 16, 16)",  // the box -2..2 at voxel 0.25
      "info.MinBBoxPos = (-2, -2, -2)",
      "info.Minval = 0.5",                             // the constant
      "info.Maxval = 2.5",                             // sphere 2 + constant 0.5
      "divinfo.VoxelData = [3, 3, 3, 3, 3, 3, 3, 3]",  // divergence of the position field
      "probe.VoxelData = [2.5, 2.5, 0.5, 0]",          // inside, inside, outside, off the grid
      "spareinfo.Name = \"spare\"",                    // swapped content, own name
      "spareinfo.Maxval = 0.5",
  };
  for (const char* line : expected) EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
}
