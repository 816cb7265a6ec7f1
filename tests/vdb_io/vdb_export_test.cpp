// Files written by the nodes, checked with OpenVDB's own command-line tool (vdb_print), and
// the example scene run end to end by vlxhost with both plug-ins in one process.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "vdb_io/io_node_ports.h"
#include "vdb_io/openvdb_headers.h"
#pragma GCC visibility push(default)
#include <openvdb/tools/LevelSetSphere.h>
#include <openvdb/tools/LevelSetUtil.h>
#pragma GCC visibility pop

#include "io_nodes_test_util.h"
#include "tests/common/run_command.h"

using namespace XSI;
using namespace vdbiotest;

namespace packedPorts = vlx::packedVdbIOPorts;

namespace {

// What vdb_print -l tells about one grid.
struct printedGrid_t {
  std::string cls, bbox, voxelSize, activeVoxels;
};

// Runs a command, returns its standard output; `status` gets the exit status.
std::string run(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int rc = pclose(pipe);
  status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The grids of a file by name, as vdb_print -l reports them (the tool must succeed).
std::map<std::string, printedGrid_t> vdbPrint(const std::string& path) {
  int status = 0;
  const std::string out = run("vdb_print -l '" + path + "' 2>&1", status);
  EXPECT_EQ(status, 0) << out;
  std::map<std::string, printedGrid_t> grids;
  printedGrid_t* current = nullptr;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::string t = trim(line);
    const size_t colon = t.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = t.substr(0, colon), value = trim(t.substr(colon + 1));
    if (key == "Name") current = &grids[value];
    if (!current) continue;
    if (key == "class") current->cls = value;
    if (key == "Bounding box of active voxels") current->bbox = value;
    if (key == "voxel size") current->voxelSize = value;
    if (key == "Number of active voxels") {
      for (char c : value)
        if (c != ',') current->activeVoxels += c;
    }
  }
  return grids;
}

// How examples/data/smoke_ball.vdb was made: a fog sphere of radius 0.8 at (2, 2, 2) with
// voxel size 0.1, and a temperature of 1800 density^2 on the same voxels.
openvdb::GridPtrVec makeSmokeBall() {
  auto density = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(0.8f, openvdb::Vec3f(2.0f), 0.1f);
  openvdb::tools::sdfToFogVolume(*density);
  density->setName("density");
  auto temperature = density->deepCopy();
  temperature->setName("temperature");
  for (auto it = temperature->beginValueOn(); it; ++it) it.setValue(*it * *it * 1800.0f);
  return {density, temperature};
}

using VdbExport = IoPluginTest;

}  // namespace

TEST_F(VdbExport, FilesWrittenByBothNodesAreWhatVdbPrintReports) {
  ScratchDir dir("export");
  auto density = makeStream("density", 0.5f, -8, 0, 4, 4, 3, 2);
  density->field->at(0, 0, 0) = 0.0f;  // inactive corner; the box still starts there through others
  density->field->at(1, 1, 1) = -2.0f;
  auto heat = makeStream("heat", 0.25f, 3, -5, 0, 2, 2, 2);

  Host::NodeInstance& w = fieldIO(2, 1, dir.str() + "/vdb", "$FIELDNAME_$F4", 7, density.get(), {}, "dens_$F3");
  ASSERT_TRUE(w.Evaluate(200).Succeeded());
  Host::NodeInstance& p = node("VLX_PackedVDBIO");
  ASSERT_TRUE(
      p.SetInput(packedPorts::kPortFieldsArray, Host::CustomPointerArray({density.get(), heat.get()})).Succeeded());
  ASSERT_TRUE(p.SetInput(packedPorts::kPortFieldsNamesOnStore, Host::Array(std::vector<CString>{"$FIELDNAME", "t_$F2"}))
                  .Succeeded());
  ASSERT_TRUE(p.SetInput(packedPorts::kPortName, Host::Single(CString("pack_$F4"))).Succeeded());
  ASSERT_TRUE(
      p.SetInput(packedPorts::kPortFolderPath, Host::Single(CString((dir.str() + "/vdb").c_str()))).Succeeded());
  ASSERT_TRUE(p.SetInput(packedPorts::kPortIOFrame, Host::Single(int32_t(7))).Succeeded());
  ASSERT_TRUE(p.Evaluate(200).Succeeded());

  const auto single = vdbPrint(dir.str() + "/vdb/density_0007.vdb");
  ASSERT_EQ(single.size(), 1u);
  ASSERT_EQ(single.count("dens_007"), 1u);
  const printedGrid_t& g = single.at("dens_007");
  EXPECT_EQ(g.cls, "fog volume");
  EXPECT_EQ(g.voxelSize, "0.5");
  EXPECT_EQ(g.bbox, "[-8, 0, 4] -> [-5, 2, 5]");
  EXPECT_EQ(g.activeVoxels, "23");

  const auto packed = vdbPrint(dir.str() + "/vdb/pack_0007.vdb");
  ASSERT_EQ(packed.size(), 2u);
  EXPECT_EQ(packed.at("density").bbox, "[-8, 0, 4] -> [-5, 2, 5]");
  EXPECT_EQ(packed.at("t_07").cls, "fog volume");
  EXPECT_EQ(packed.at("t_07").voxelSize, "0.25");
  EXPECT_EQ(packed.at("t_07").bbox, "[3, -5, 0] -> [4, -4, 1]");
  EXPECT_EQ(packed.at("t_07").activeVoxels, "8");
}

TEST_F(VdbExport, TheExampleInputIsTheFogBallItSaysItIs) {
  const std::string path = std::string(VLX_SOURCE_DIR) + "/examples/data/smoke_ball.vdb";
  const openvdb::GridPtrVec expected = makeSmokeBall();
  openvdb::io::File file(path);
  file.open(false);
  for (const auto& base : expected) {
    SCOPED_TRACE(base->getName());
    const auto want = openvdb::gridPtrCast<openvdb::FloatGrid>(base);
    const auto got = openvdb::gridPtrCast<openvdb::FloatGrid>(file.readGrid(base->getName()));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->getGridClass(), openvdb::GRID_FOG_VOLUME);
    EXPECT_EQ(got->activeVoxelCount(), want->activeVoxelCount());
    const auto acc = got->getConstAccessor();
    for (auto it = want->cbeginValueOn(); it; ++it) ASSERT_EQ(acc.getValue(it.getCoord()), *it);
  }
  file.close();
}

// vlxhost loads both plug-ins into one process and runs the example: every frame gives
// one file per field and one packed file, each holding the input's grids. Its small fields are
// read and written under a memory limit of 8 MiB as well.
TEST_F(VdbExport, TheExampleSceneWritesDensityAndTemperatureOfEveryFrame) {
  for (const std::string limit : {"", "VLX_MEMORY_LIMIT=8 "}) {
    SCOPED_TRACE(limit);
    ScratchDir dir("example");
    fs::create_directory_symlink(fs::path(VLX_SOURCE_DIR) / "examples", fs::path(dir.str()) / "examples");
    int status = 0;
    const std::string log = run("cd '" + dir.str() + "' && " + limit + "'" + std::string(VLX_BINARY_DIR) +
                                    "/bin/vlxhost' run examples/vdb_export.json --frames 1-3 2>&1",
                                status);
    ASSERT_EQ(status, 0) << log;
    // The I/O plug-in's lines carry its own prefix beside the main plug-in.
    EXPECT_NE(log.find("[8] [VLX]: Using AVX"), std::string::npos) << log;
    EXPECT_NE(log.find("[8] [VLX][VDB][Node:FieldIO][WriteVDB]: Updating out/vdb_export/temperature_0003.vdb"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("[2]"), std::string::npos) << log;

    const auto input = vdbPrint(std::string(VLX_SOURCE_DIR) + "/examples/data/smoke_ball.vdb");
    const std::string out = dir.str() + "/out/vdb_export/";
    for (const char* f : {"0001", "0002", "0003"})
      for (const char* name : {"density_", "temperature_", "smoke_"})
        EXPECT_TRUE(fs::is_regular_file(out + name + f + ".vdb")) << name << f;
    for (const std::string name : {"density", "temperature"}) {
      const auto single = vdbPrint(out + name + "_0003.vdb");
      ASSERT_EQ(single.count(name), 1u) << name;
      EXPECT_EQ(single.at(name).bbox, input.at(name).bbox);
      EXPECT_EQ(single.at(name).activeVoxels, input.at(name).activeVoxels);
      EXPECT_EQ(single.at(name).voxelSize, "0.1");
      EXPECT_EQ(single.at(name).cls, "fog volume");
    }
    for (const char* f : {"0001", "0003"}) {
      const auto packed = vdbPrint(out + "smoke_" + f + ".vdb");
      ASSERT_EQ(packed.size(), 2u);
      EXPECT_EQ(packed.at("density").bbox, input.at("density").bbox);
      EXPECT_EQ(packed.at("temperature").activeVoxels, input.at("temperature").activeVoxels);
    }
  }
}

// A read of a grid the file does not hold (a typo) fails the run: vlxhost exits 4 after the
// line that names the file, the grid and the grids the file holds.
TEST_F(VdbExport, AGridTheFileDoesNotHoldFailsTheRunWithItsLine) {
  ScratchDir dir("missing_grid");
  const std::string input = std::string(VLX_SOURCE_DIR) + "/examples/data/smoke_ball.vdb";
  writeFile(dir.file("read.json"), R"({"plugins": ["SoftimageVortalis", "vlx_openvdb_io"],
    "frames": {"start": 1, "end": 1, "rate": 24},
    "nodes": {
      "density": {"type": "VLX_Field", "ports": {"Field Name": "density"}},
      "read": {"type": "VLX_FieldIO", "ports": {"IOMode": 1, "Format": 1, "FolderPath": ")" +
                                       std::string(VLX_SOURCE_DIR) + R"(/examples/data",
        "Name": "smoke_ball", "GridName": "dens", "IOFrame": 1, "Flags": [true, false, true]}}},
    "connections": [["density", "VLX Field", "read", "Field"]],
    "evaluate": [["read", "Status"]]})");
  int status = 0;
  const std::string log =
      run("'" + std::string(VLX_BINARY_DIR) + "/bin/vlxhost' run '" + dir.file("read.json") + "' 2>&1", status);
  EXPECT_EQ(status, 4) << log;
  EXPECT_NE(log.find("[2] [VLX][VDB][ERROR]KeyError: the file " + input +
                     " holds no grid \"dens\" (it holds \"density\", \"temperature\")\n"),
            std::string::npos)
      << log;
}

// vlxhost stopped by SIGTERM, SIGINT, SIGHUP or SIGQUIT while the I/O plug-in writes the
// first frame's file (held at the rename): the write's temporary goes and vlxhost ends by the
// signal; started under nohup it keeps SIGHUP ignored.
TEST_F(VdbExport, ARunStoppedMidWriteLeavesNoTemporaryAndEndsByTheSignal) {
  for (const vlxtest::stopCase_t& c : vlxtest::stopCases()) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("stopped");
    fs::create_directory_symlink(fs::path(VLX_SOURCE_DIR) / "examples", fs::path(dir.str()) / "examples");
    const vlxtest::heldRun_t r =
        vlxtest::runHeldAtRename("cd '" + dir.str() + "' && exec " + c.before + "'" + std::string(VLX_BINARY_DIR) +
                                     "/bin/vlxhost' run examples/vdb_export.json --frames 1-1",
                                 VLX_RENAME_HOLD, c.signals);
    ASSERT_TRUE(r.held) << r.output;
    ASSERT_TRUE(r.ended) << r.output;
    EXPECT_EQ(r.hangupIgnored, *c.before != '\0');
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == c.endsBy) << "status " << r.status << "\n" << r.output;
    EXPECT_TRUE(fs::is_empty(dir.str() + "/out/vdb_export")) << r.output;
  }
}

namespace {

// Every active voxel of a float grid: its coordinate and the bits of its value, in the tree's order.
std::vector<std::pair<openvdb::Coord, uint32_t>> voxelsOf(const std::string& path, const std::string& grid) {
  std::vector<std::pair<openvdb::Coord, uint32_t>> voxels;
  openvdb::io::File file(path);
  file.open(false);
  const auto g = openvdb::gridPtrCast<openvdb::FloatGrid>(file.readGrid(grid));
  EXPECT_TRUE(g) << path;
  if (!g) return voxels;
  for (auto it = g->cbeginValueOn(); it; ++it) {
    uint32_t bits;
    const float v = *it;
    std::memcpy(&bits, &v, sizeof bits);
    voxels.emplace_back(it.getCoord(), bits);
  }
  file.close();
  return voxels;
}

}  // namespace

// The plume example's first frames, run twice with the same number of threads, write the same
// density voxels: the simulator's sums do not depend on which thread finishes first, nor on
// how many threads take part (a crowded machine runs jobs on fewer threads than asked for).
TEST_F(VdbExport, ThePlumeExampleRepeatsItsVoxelsAtAnyThreadCount) {
  const int kFrames = 4;
  std::vector<std::vector<std::pair<openvdb::Coord, uint32_t>>> firstCount;
  for (int threads : {8, 3}) {
    std::vector<std::vector<std::pair<openvdb::Coord, uint32_t>>> runs[2];
    for (auto& frames : runs) {
      ScratchDir dir("plume");
      fs::create_directory_symlink(fs::path(VLX_SOURCE_DIR) / "examples", fs::path(dir.str()) / "examples");
      int status = 0;
      const std::string log =
          run("cd '" + dir.str() + "' && VLX_THREADS=" + std::to_string(threads) + " '" + std::string(VLX_BINARY_DIR) +
                  "/bin/vlxhost' run examples/smoke_plume.json --frames 1-" + std::to_string(kFrames) + " 2>&1",
              status);
      ASSERT_EQ(status, 0) << log;
      for (int f = 1; f <= kFrames; ++f) {
        char name[64];
        std::snprintf(name, sizeof name, "/out/smoke_plume/density_%04d.vdb", f);
        frames.push_back(voxelsOf(dir.str() + name, "density"));
      }
    }
    for (int f = 0; f < kFrames; ++f) {
      EXPECT_FALSE(runs[0][f].empty()) << threads << " threads, frame " << f + 1;
      EXPECT_TRUE(runs[0][f] == runs[1][f]) << threads << " threads, frame " << f + 1;
      if (!firstCount.empty()) {
        EXPECT_TRUE(runs[0][f] == firstCount[f]) << "8 and 3 threads differ, frame " << f + 1;
      }
    }
    if (firstCount.empty()) firstCount = runs[0];
  }
}
