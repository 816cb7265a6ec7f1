// The I/O plug-in as the host sees it: its registrations, its log lines, and the FieldIO
// and PackedVDBIO nodes working on field streams in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <sstream>

#include "vdb_io/io_node_ports.h"
#include "vdb_io/openvdb_headers.h"
#pragma GCC visibility push(default)
#include <openvdb/tools/LevelSetSphere.h>
#include <openvdb/tools/LevelSetUtil.h>
#pragma GCC visibility pop

#include "io_nodes_test_util.h"

using namespace XSI;
using namespace vdbiotest;

namespace fieldIOPorts = vlx::fieldIOPorts;
namespace packedPorts = vlx::packedVdbIOPorts;

namespace {

const std::string kFieldIOUpdate = "[VLX][VDB][Node:FieldIO][WriteNative1]: Updating ";
const std::string kFieldIOUpdateVdb = "[VLX][VDB][Node:FieldIO][WriteVDB]: Updating ";
const std::string kFieldIORead = "[VLX][VDB][Node:FieldIO][Read]:  Updating ";

using IoNodes = IoPluginTest;

openvdb::FloatGrid::ConstPtr gridIn(const std::string& path, const std::string& name) {
  openvdb::io::File file(path);
  file.open(false);
  openvdb::GridBase::Ptr base = file.readGrid(name);
  file.close();
  return openvdb::gridPtrCast<openvdb::FloatGrid>(base);
}

std::vector<std::string> gridNames(const std::string& path) {
  openvdb::io::File file(path);
  file.open(false);
  std::vector<std::string> names;
  for (auto it = file.beginName(); it != file.endName(); ++it) names.push_back(it.gridName());
  file.close();
  return names;
}

}  // namespace

TEST_F(IoNodes, LoadRegistersTwoNodesWithTheirPortsAndUnloadOnlyLogs) {
  const Host::Registrar& reg = plugin_->Registrations();
  EXPECT_EQ(reg.Name(), "VdbPorter");
  EXPECT_EQ(reg.VersionMajor(), 1);
  EXPECT_EQ(reg.VersionMinor(), 0);
  EXPECT_FALSE(reg.Author().empty());
  ASSERT_EQ(reg.Nodes().size(), 2u);
  EXPECT_EQ(reg.Nodes()[0].name, "VLX_FieldIO");
  EXPECT_EQ(reg.Nodes()[1].name, "VLX_PackedVDBIO");

  struct Port {
    uint32_t id;
    const char* name;
    uint32_t type;
    uint32_t structure;
  };
  const std::vector<Port> fieldIO = {
      {0, "IOMode", DataLong, StructSingle},  {1, "Field", DataCustomType, StructAny},
      {2, "Name", DataString, StructSingle},  {3, "FolderPath", DataString, StructSingle},
      {4, "Format", DataLong, StructSingle},  {5, "GridName", DataString, StructSingle},
      {6, "IOFrame", DataLong, StructSingle}, {7, "Flags", DataBool, StructAny}};
  const std::vector<Port> packed = {{0, "Bypass", DataBool, StructSingle},
                                    {1, "FieldsArray", DataCustomType, StructAny},
                                    {2, "FieldsNamesOnStore", DataString, StructAny},
                                    {3, "Name", DataString, StructSingle},
                                    {4, "FolderPath", DataString, StructSingle},
                                    {5, "IOFrame", DataLong, StructSingle}};
  for (const auto& [desc, ports] :
       {std::make_pair(&reg.Nodes()[0], &fieldIO), std::make_pair(&reg.Nodes()[1], &packed)}) {
    SCOPED_TRACE(desc->name);
    EXPECT_EQ(desc->categories, "Vortalis");
    EXPECT_EQ(desc->threadingModel, 1u);
    EXPECT_EQ(desc->color[0], 96);
    ASSERT_EQ(desc->customTypes.size(), 4u);
    EXPECT_EQ(desc->customTypes[0].name, "VLX_Stream_1.4");
    EXPECT_EQ(desc->customTypes[0].description, "VLXField reference");
    EXPECT_EQ(desc->customTypes[3].name, "VLX_ColorMeduim_1.0");
    ASSERT_EQ(desc->inputs.size(), ports->size());
    for (size_t i = 0; i < ports->size(); ++i) {
      const Host::PortDesc& p = desc->inputs[i];
      EXPECT_EQ(p.id, (*ports)[i].id);
      EXPECT_EQ(p.name, (*ports)[i].name);
      EXPECT_EQ(p.uniqueName, (*ports)[i].name);
      EXPECT_EQ(p.dataType, (*ports)[i].type);
      EXPECT_EQ(p.structure, (*ports)[i].structure);
      EXPECT_EQ(p.group, 100u);
    }
    ASSERT_EQ(desc->outputs.size(), 1u);
    EXPECT_EQ(desc->outputs[0].id, 200u);
    EXPECT_EQ(desc->outputs[0].name, "Status");
  }
  EXPECT_EQ(reg.Nodes()[0].inputs[1].customTypes, std::vector<std::string>{"VLX_Stream_1.4"});
  EXPECT_TRUE(reg.Nodes()[0].inputs[7].defaultValue.GetBool());
  EXPECT_FALSE(reg.Nodes()[1].inputs[0].defaultValue.GetBool());
  EXPECT_EQ(Host::GetAssertRecord().failures, 0u);

  ASSERT_TRUE(plugin_->Unload().Succeeded());
  EXPECT_EQ(logSince(), std::vector<std::string>{"16 VdbPorter has been unloaded."});
}

TEST_F(IoNodes, LifeCycleFaultsAreFatalLinesWithTheirFixedPlaces) {
  struct Case {
    const char* type;
    const char* tag;
    const char* source;
    int eval, init, term;
  };
  const Case cases[] = {{"VLX_FieldIO", "[Node:FieldIO]", "xsivdb_ICENode_FieldIO", 496, 588, 605},
                        {"VLX_PackedVDBIO", "[Node:PacketVdb]", "xsivdb_ICENode_PackedVDBIO", 211, 287, 304}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const Host::NodeDesc* desc = plugin_->Registrations().FindNode(c.type);
    Host::NodeInstance n("n", *desc, plugin_->CallbacksOf(c.type));
    if (std::string(c.type) == "VLX_FieldIO") {
      ASSERT_TRUE(n.SetInput(fieldIOPorts::kPortFlags, Host::Array(std::vector<bool>{true, false, true})).Succeeded());
    }
    const auto where = [&](int line) { return std::string("| file=") + c.source + "; line=" + std::to_string(line); };
    Host::ClearLog();
    EXPECT_EQ(n.Evaluate(200).GetCode(), CStatus::Fail);
    ASSERT_TRUE(n.Init().Succeeded());
    EXPECT_EQ(n.Init().GetCode(), CStatus::Fail);
    ASSERT_TRUE(n.Term().Succeeded());
    EXPECT_EQ(n.Term().GetCode(), CStatus::Fail);
    EXPECT_EQ(logSince(),
              (std::vector<std::string>{
                  std::string("1 [VLX][VDB][FATAL]") + c.tag + ": Unable to find cache data on eval" + where(c.eval),
                  std::string("1 [VLX][VDB][FATAL]") + c.tag + ": Fatal, unknow data is present on initialization" +
                      where(c.init),
                  std::string("1 [VLX][VDB][FATAL]") + c.tag + ": Fatal, no data on termination" + where(c.term),
              }));
  }
}

TEST_F(IoNodes, WritesAreSkippedOnlyWhenThisInstanceAndTheFieldBothNameTheFrame) {
  ScratchDir dir("fieldio");
  auto s = makeStream("density", 0.5f, -8, 0, 4, 4, 4, 4);
  const std::string folder = dir.str() + "/cache/$F3";
  Host::NodeInstance& a = fieldIO(2, 0, folder, "$FIELDNAME_$F4", 7, s.get());
  const std::string path = dir.str() + "/cache/007/density_0007.vlx1";

  ASSERT_TRUE(a.Evaluate(200).Succeeded());
  EXPECT_EQ(status(a), 0);
  EXPECT_EQ(logSince(), std::vector<std::string>{"8 " + kFieldIOUpdate + path});
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(s->frame, 7u);

  ASSERT_TRUE(a.Evaluate(200).Succeeded());  // same instance, same frame: skipped
  EXPECT_EQ(countContaining(kFieldIOUpdate), 1u);

  Host::NodeInstance& b = fieldIO(2, 0, folder, "$FIELDNAME_$F4", 7, s.get());
  ASSERT_TRUE(b.Evaluate(200).Succeeded());  // another instance writes again
  EXPECT_EQ(countContaining(kFieldIOUpdate), 2u);

  setFieldIO(a, 2, 0, folder, "$FIELDNAME_$F4", 7, s.get(), {true, true, true});
  ASSERT_TRUE(a.Evaluate(200).Succeeded());  // force: every evaluation writes
  ASSERT_TRUE(a.Evaluate(200).Succeeded());
  EXPECT_EQ(countContaining(kFieldIOUpdate), 4u);
  EXPECT_EQ(Host::GetLogEntries().size(), 4u);
}

TEST_F(IoNodes, WithoutOverwriteAnExistingFileStaysAndTheFrameCountsAsDone) {
  ScratchDir dir("fieldio");
  auto s = makeStream("density", 1.0f, 0, 0, 0, 4, 4, 4);
  const std::string path = dir.file("density.vlx1");
  writeFile(path, "older content");
  Host::NodeInstance& w = fieldIO(2, 0, dir.str(), "$FIELDNAME", 3, s.get(), {false, false, true});
  ASSERT_TRUE(w.Evaluate(200).Succeeded());
  EXPECT_EQ(readFile(path), "older content");
  EXPECT_EQ(s->frame, 3u);

  // The field's word names frame 3, so a read of frame 3 into it is skipped.
  Host::NodeInstance& r = fieldIO(1, 0, dir.str(), "$FIELDNAME", 3, s.get());
  ASSERT_TRUE(r.Evaluate(200).Succeeded());
  EXPECT_EQ(countContaining(kFieldIORead), 0u);
}

// A write that fails is not remembered: the field's word keeps its value, Status is 1 and
// the next evaluation of the same frame tries again.
TEST_F(IoNodes, AFailedWriteIsTriedAgain) {
  for (int format : {0, 1}) {
    SCOPED_TRACE(format);
    ScratchDir dir("fieldio");
    auto s = makeStream("density", 1.0f, 0, 0, 0, 4, 4, 4);
    const std::string path = dir.file(format == 0 ? "density.vlx1" : "density.vdb");
    fs::create_directories(path + "/in_the_way");
    Host::NodeInstance& w = fieldIO(2, format, dir.str(), "$FIELDNAME", 5, s.get());
    Host::ClearLog();
    ASSERT_TRUE(w.Evaluate(200).Succeeded());
    EXPECT_EQ(status(w), 1);
    ASSERT_TRUE(w.Evaluate(200).Succeeded());
    EXPECT_EQ(status(w), 1);
    EXPECT_EQ(s->frame, 0x80000000u);
    const auto log = logSince();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], "8 " + (format == 0 ? kFieldIOUpdate : kFieldIOUpdateVdb) + path);
    const std::string refused = path + " is a folder; only a regular file is replaced, it is left as it is";
    if (format == 0) EXPECT_EQ(log[1], "2 [VLX][VDB][ERROR][FieldIO]: " + refused);
    else EXPECT_EQ(log[1], "2 [VLX][VDB][ERROR]IoError: " + refused);
    EXPECT_EQ(log[2], log[0]);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{fs::path(path).filename().string()});
    fs::remove_all(path);  // the way cleared: written, Status 0 again
    ASSERT_TRUE(w.Evaluate(200).Succeeded());
    EXPECT_EQ(status(w), 0);
    EXPECT_EQ(s->frame, 5u);
  }
}

// A file that cannot even be opened (here a name the file system refuses as too long: more
// than 255 bytes) is an error line naming the reason for both formats, so the host's run
// fails as for any other failed write.
TEST_F(IoNodes, AWriteThatCannotOpenItsFileIsAnError) {
  for (int format : {0, 1}) {
    SCOPED_TRACE(format);
    ScratchDir dir("fieldio");
    auto s = makeStream("density", 1.0f, 0, 0, 0, 4, 4, 4);
    const std::string name = "$FIELDNAME" + std::string(250, 'x');
    const std::string path = dir.file("density" + std::string(250, 'x') + (format == 0 ? ".vlx1" : ".vdb"));
    Host::NodeInstance& w = fieldIO(2, format, dir.str(), name, 5, s.get());
    Host::ClearLog();
    ASSERT_TRUE(w.Evaluate(200).Succeeded());
    EXPECT_EQ(status(w), 1);
    const auto log = logSince();
    ASSERT_EQ(log.size(), 2u);
    if (format == 0) {
      EXPECT_EQ(log[1], "2 [VLX][VDB][ERROR][FieldIO]: Unable to open file for writing!| FILE=" + path +
                            " (File name too long)");
    } else {
      EXPECT_EQ(log[1], "2 [VLX][VDB][ERROR]IoError: could not open " + path + " for writing (File name too long)");
    }
    EXPECT_TRUE(dir.entries().empty());
  }
}

TEST_F(IoNodes, ReadsAreSkippedWhenTheFieldHoldsTheFrameAndRenameTheField) {
  ScratchDir dir("fieldio");
  auto source = makeStream("smoke", 0.5f, 2, 0, 0, 4, 4, 4);
  ASSERT_TRUE(fieldIO(2, 0, dir.str(), "cache_$F", 9, source.get()).Evaluate(200).Succeeded());

  auto s = makeStream("density", 1.0f, 0, 0, 0, 2, 2, 2);
  Host::NodeInstance& r = fieldIO(1, 0, dir.str(), "cache_$F", 9, s.get());
  ASSERT_TRUE(r.Evaluate(200).Succeeded());
  ASSERT_TRUE(r.Evaluate(200).Succeeded());
  EXPECT_EQ(countContaining(kFieldIORead), 1u);
  EXPECT_EQ(countContaining(kFieldIORead + dir.str() + "/cache_9.vlx1"), 1u);
  EXPECT_EQ(s->frame, 9u);
  EXPECT_STREQ(s->field->name, "smoke");
  EXPECT_TRUE(dravcore::topologyEqual(s->field->topology, source->field->topology));
  EXPECT_EQ(s->field->at(3, 2, 1), voxelId(3, 2, 1));

  setFieldIO(r, 1, 0, dir.str(), "cache_$F", 9, s.get(), {true, true, true});
  ASSERT_TRUE(r.Evaluate(200).Succeeded());
  EXPECT_EQ(countContaining(kFieldIORead), 2u);

  // The name token follows the field's new name.
  setFieldIO(r, 2, 0, dir.str(), "$FIELDNAME_copy", 10, s.get(), {});
  ASSERT_TRUE(r.Evaluate(200).Succeeded());
  EXPECT_TRUE(fs::is_regular_file(dir.file("smoke_copy.vlx1")));
}

TEST_F(IoNodes, ADamagedFileLeavesTheFieldAndItsFrameWord) {
  ScratchDir dir("fieldio");
  writeFile(dir.file("bad.vlx1"), std::string("\x39\x05\0\0\0\0\0\0\x06\0\0\0\0\0\0\0double", 22));
  auto s = makeStream("density", 1.0f, 0, 0, 0, 4, 4, 4);
  const float* storage = s->field->data.data;
  Host::NodeInstance& r = fieldIO(1, 0, dir.str(), "bad", 4, s.get());
  ASSERT_TRUE(r.Evaluate(200).Succeeded());
  EXPECT_EQ(status(r), 1);
  EXPECT_EQ(logSince().back(),
            "2 [VLX][VDB][ERROR][FieldIO]: Field data type mismatch! Expected type is: float; "
            "type in file is: double| FILE=" +
                dir.file("bad.vlx1"));
  EXPECT_EQ(s->frame, 0x80000000u);
  EXPECT_STREQ(s->field->name, "density");
  EXPECT_EQ(s->field->data.data, storage);
  EXPECT_EQ(s->field->at(3, 3, 3), voxelId(3, 3, 3));
}

// A read that fails (a missing file, a damaged one, a .vdb file without the grid) gives Status 1
// and leaves the field; the next read that succeeds gives Status 0 again.
TEST_F(IoNodes, ReadStatusIsOneAfterAFailedReadAndZeroAfterTheNextGoodOne) {
  ScratchDir dir("fieldio");
  auto source = makeStream("density", 0.5f, 0, 0, 0, 4, 4, 4);
  ASSERT_TRUE(fieldIO(2, 0, dir.str(), "good", 1, source.get()).Evaluate(200).Succeeded());
  ASSERT_TRUE(fieldIO(2, 1, dir.str(), "good", 1, source.get()).Evaluate(200).Succeeded());
  const std::string vdb = readFile(dir.file("good.vdb"));
  writeFile(dir.file("cut.vdb"), vdb.substr(0, vdb.size() / 2));
  writeFile(dir.file("cut.vlx1"), readFile(dir.file("good.vlx1")).substr(0, 40));
  struct failure_t {
    const char* what;
    int32_t format;
    const char* name;
    const char* grid;
  };
  for (const failure_t& f : {failure_t{"missing .vlx1", 0, "none", ""}, failure_t{"damaged .vlx1", 0, "cut", ""},
                             failure_t{"missing .vdb", 1, "none", ""}, failure_t{"damaged .vdb", 1, "cut", ""},
                             failure_t{"no such grid", 1, "good", "other"}}) {
    SCOPED_TRACE(f.what);
    auto s = makeStream("density", 1.0f, 0, 0, 0, 2, 2, 2);
    Host::NodeInstance& r = fieldIO(1, f.format, dir.str(), f.name, 1, s.get(), {}, f.grid);
    ASSERT_TRUE(r.Evaluate(200).Succeeded());
    EXPECT_EQ(status(r), 1);
    EXPECT_EQ(s->frame, 0x80000000u);
    EXPECT_EQ(s->field->topology.nx, 2);
    setFieldIO(r, 1, f.format, dir.str(), "good", 1, s.get(), {});
    ASSERT_TRUE(r.Evaluate(200).Succeeded());
    EXPECT_EQ(status(r), 0);
    EXPECT_EQ(s->frame, 1u);
  }
}

// Mode and format are clamped; Flags must be an array of exactly three; only the first
// field is used; an empty folder or name does nothing.
TEST_F(IoNodes, InputsOutsideTheirRangesAreClampedOrIgnored) {
  ScratchDir dir("fieldio");
  auto s = makeStream("density", 1.0f, 0, 0, 0, 4, 4, 4);
  auto other = makeStream("other", 1.0f, 0, 0, 0, 4, 4, 4);

  Host::NodeInstance& n = fieldIO(5, 7, dir.str(), "$FIELDNAME", 1, nullptr);
  ASSERT_TRUE(n.SetInput(fieldIOPorts::kPortField, Host::CustomPointerArray({s.get(), other.get()})).Succeeded());
  ASSERT_TRUE(n.Evaluate(200).Succeeded());
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"density.vdb"});

  const std::vector<Host::PortValue> badFlags = {Host::Array(std::vector<bool>{true, true}),
                                                 Host::Array(std::vector<bool>{true, true, true, true}),
                                                 Host::Single(true)};
  for (const Host::PortValue& flags : badFlags) {
    Host::NodeInstance& m = fieldIO(2, 0, dir.str(), "flags", 1, s.get());
    ASSERT_TRUE(m.SetInput(fieldIOPorts::kPortFlags, flags).Succeeded());
    ASSERT_TRUE(m.Evaluate(200).Succeeded());
    EXPECT_EQ(status(m), 0);
  }
  for (const auto& [mode, folder, name] :
       {std::make_tuple(-1, dir.str(), std::string("off")), std::make_tuple(2, std::string(), std::string("nofolder")),
        std::make_tuple(2, dir.str(), std::string())}) {
    ASSERT_TRUE(fieldIO(mode, 0, folder, name, 1, s.get()).Evaluate(200).Succeeded());
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"density.vdb"});
  EXPECT_EQ(countContaining("Updating"), 1u);
}

TEST_F(IoNodes, VdbReadsReportWhatTheyCannotUse) {
  ScratchDir dir("fieldio");
  const std::string path = dir.file("mixed.vdb");
  auto vec = openvdb::Vec3SGrid::create();
  vec->setName("velocity");
  vec->tree().setValue(openvdb::Coord(0), openvdb::Vec3s(1, 2, 3));
  openvdb::io::File(path).write({vec});

  auto s = makeStream("density", 1.0f, 0, 0, 0, 4, 4, 4);
  fieldIO(1, 1, dir.str(), "mixed", 2, s.get(), {}, "velocity").Evaluate(200);
  EXPECT_EQ(logSince().back(), "2 [VLX][VDB][ERROR][Node:FieldIO][ReadVDB]: Grid has invalid data type! (the file " +
                                   path + " holds \"velocity\" as a grid of vec3s values)");
  // No grid named "density": one error line naming the file, the grid and the grids it holds,
  // whatever the report flag, and Status 1.
  for (const bool report : {true, false}) {
    SCOPED_TRACE(report ? "reported" : "report flag clear");
    Host::ClearLog();
    Host::NodeInstance& r = fieldIO(1, 1, dir.str(), "mixed", 2, s.get(), {true, false, report});
    r.Evaluate(200);
    EXPECT_EQ(logSince(), (std::vector<std::string>{"8 [VLX][VDB][Node:FieldIO][ReadVDB]:  Updating " + path,
                                                    "2 [VLX][VDB][ERROR]KeyError: the file " + path +
                                                        " holds no grid \"density\" (it holds \"velocity\")"}));
    EXPECT_EQ(status(r), 1);
  }
  Host::ClearLog();
  fieldIO(1, 1, dir.str(), "missing", 2, s.get(), {true, false, false}).Evaluate(200);
  EXPECT_EQ(logSince().size(), 1u);  // the progress line only
  fieldIO(1, 1, dir.str(), "missing", 2, s.get(), {true, false, true}).Evaluate(200);
  ASSERT_EQ(logSince().size(), 3u);
  EXPECT_EQ(logSince()[2].rfind("2 [VLX][VDB][ERROR]IoError: ", 0), 0u) << logSince()[2];
  EXPECT_EQ(s->frame, 0x80000000u);
  EXPECT_EQ(s->field->at(3, 3, 3), voxelId(3, 3, 3));
}

namespace {

// Stores `voxel` as the voxel size of the file's uniform scale map (its second three doubles), as a
// damaged or hand-made file may.
void storeVoxelSize(const std::string& path, double voxel) {
  std::string bytes = readFile(path);
  const size_t map = bytes.find("UniformScaleMap");
  ASSERT_NE(map, std::string::npos);
  for (size_t a = 0; a < 3; ++a) std::memcpy(&bytes[map + 15 + 24 + 8 * a], &voxel, sizeof voxel);
  writeFile(path, bytes);
}

}  // namespace

// A 16^3 grid at a voxel size no field holds on any of its axes (written so by OpenVDB), lying where
// the field's single-precision positions would put a value a voxel from its place, or with a transform stored into a
// grid written at 0.05 that is not finite, degenerate or whose voxel size is not its scale, fails the read with one
// line naming the file and the grid (and for the size, the size and the smallest a field holds), whatever the report
// flag: Status 1, the field and its frame word as they were. From 0.001 on the grid reads at its smallest size, every
// value in it, 5e6 voxels of 0.1 out too.
TEST_F(IoNodes, AVoxelSizeNoFieldHoldsFailsTheReadWithOneLine) {
  ScratchDir dir("fieldio");
  const std::string path = dir.file("tiny.vdb");
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const std::string limit = ", which no field holds (a field's voxel size is finite and at least 0.001)";
  const std::string notFinite = "with a transform that is not finite";
  const std::string degenerate = "with a degenerate transform (it cannot be inverted)";
  const struct {
    std::array<double, 3> written;
    std::optional<double> stored;
    std::string refusal;  // what the line says after the grid; empty: the grid is read
    int64_t nx;           // the field's x size when read, 0: not checked
    int lo;               // the grid's 16^3 voxels start here on each axis
  } cases[] = {
      {{0.0005, 0.0005, 0.0005}, {}, "at voxel size 0.0005" + limit, 0, 0},
      {{0.00099, 0.00099, 0.00099}, {}, "at voxel size 0.00099" + limit, 0, 0},
      {{0.05, 0.0005, 0.0005}, {}, "at voxel sizes (0.05, 0.0005, 0.0005)" + limit, 0, 0},
      {{0.05, 0.05, 0.05}, 0.0, degenerate, 0, 0},
      {{0.05, 0.05, 0.05}, -0.05, degenerate, 0, 0},
      {{0.05, 0.05, 0.05}, 1e-300, "with a damaged transform (its map stores voxel size 1e-300 at scale 0.05)", 0, 0},
      {{0.0005, 0.0005, 0.0005},
       0.05,
       "with a damaged transform (its map stores voxel size 0.05 at scale 0.0005)",
       0,
       0},
      {{0.05, 0.05, 0.05}, nan, notFinite, 0, 0},
      {{0.05, 0.05, 0.05}, inf, notFinite, 0, 0},
      {{0.001, 0.001, 0.001}, {}, "", 28, 0},
      {{0.25, 0.25, 0.25}, {}, "", 28, 0},  // -4.1 .. 19.1 voxels, widened to multiples of 4
      {{0.2, 0.1, 0.1}, {}, "", 44, 0},
      {{0.05, 0.005, 0.005}, {}, "", 0, 0},
      {{0.1, 0.1, 0.1}, {}, "", 0, 5000000},
      {{0.1, 0.1, 0.1},
       {},
       "50000015 voxels from the origin, where the rounding of a field's single-precision positions would put a "
       "value a voxel or more from its place (a field places each value within half a voxel plus that rounding)",
       0,
       50000000},
  };
  for (const auto& c : cases) {
    std::ostringstream trace;
    trace << c.written[0] << ", " << c.written[1] << ", " << c.written[2];
    if (c.stored) trace << " stored as " << *c.stored;
    SCOPED_TRACE(trace.str());
    vlxtest::vdbFloatGrid_t grid;
    grid.name = "density";
    if (c.written[0] == c.written[1] && c.written[0] == c.written[2]) grid.voxelSize = c.written[0];
    else grid.scale = c.written;
    grid.lo = {c.lo, c.lo, c.lo};
    grid.hi = {c.lo + 16, c.lo + 16, c.lo + 16};
    // A value of its own for each of the 16^3 voxels, wherever they lie.
    grid.voxel = [lo = c.lo](int i, int j, int k) {
      return std::optional<float>(static_cast<float>(1 + (i - lo) + 16 * (j - lo) + 256 * (k - lo)));
    };
    vlxtest::writeVdbFloatGrids(path, {grid});
    if (c.stored) storeVoxelSize(path, *c.stored);
    auto s = makeStream("density", 1.0f, 0, 0, 0, 4, 4, 4);
    const float* storage = s->field->data.data;
    Host::ClearLog();
    Host::NodeInstance& r = fieldIO(1, 1, dir.str(), "tiny", 3, s.get(), {true, false, false});
    ASSERT_TRUE(r.Evaluate(200).Succeeded());
    if (c.refusal.empty()) {
      EXPECT_EQ(logSince().size(), 1u);  // the progress line only
      EXPECT_EQ(status(r), 0);
      EXPECT_EQ(s->frame, 3u);
      EXPECT_EQ(s->field->topology.voxel, static_cast<float>(std::min({c.written[0], c.written[1], c.written[2]})));
      if (c.nx) {
        EXPECT_EQ(s->field->topology.nx, c.nx);
      }
      std::set<float> arrived;
      for (float v : s->field->data)
        if (v != 0.0f) arrived.insert(v);
      EXPECT_EQ(arrived.size(), 4096u);
      continue;
    }
    EXPECT_EQ(logSince(), (std::vector<std::string>{
                              "8 [VLX][VDB][Node:FieldIO][ReadVDB]:  Updating " + path,
                              "2 [VLX][VDB][ERROR]ValueError: the file " + path + " holds \"density\" " + c.refusal}));
    EXPECT_EQ(status(r), 1);
    EXPECT_EQ(s->frame, 0x80000000u);
    EXPECT_EQ(s->field->topology.voxel, 1.0f);
    EXPECT_EQ(s->field->data.data, storage);
  }
}

// With the report flag clear only a file that cannot be opened (a frame not written yet) fails
// without a line; a file that opens and is refused says why in one error line naming it, as a file
// without the grid does. Each failure gives Status 1.
TEST_F(IoNodes, WithTheReportFlagClearOnlyAFileThatCannotBeOpenedFailsInSilence) {
  ScratchDir dir("fieldio");
  auto source = makeStream("density", 0.5f, 0, 0, 0, 4, 4, 4);
  ASSERT_TRUE(fieldIO(2, 1, dir.str(), "good", 1, source.get()).Evaluate(200).Succeeded());
  const std::string vdb = readFile(dir.file("good.vdb"));
  writeFile(dir.file("cut.vdb"), vdb.substr(0, vdb.size() / 2));
  auto density = openvdb::FloatGrid::create(0.0f);
  density->setName("density");
  density->tree().setValue(openvdb::Coord(0), 1.0f);
  const openvdb::GridBase::Ptr copy = density->copyGrid();  // shares the tree: written as an instance
  copy->setName("copy");
  openvdb::io::File(dir.file("instance.vdb")).write({density, copy});
  fs::create_directory(dir.file("folder.vdb"));

  const struct {
    const char* what;
    const char* file;
    const char* grid;
    bool said;
  } cases[] = {
      {"missing file", "missing", "density", false}, {"a folder in its place", "folder", "density", false},
      {"damaged file", "cut", "density", true},      {"instance grid", "instance", "copy", true},
      {"no such grid", "good", "other", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = makeStream("density", 1.0f, 0, 0, 0, 2, 2, 2);
    Host::ClearLog();
    Host::NodeInstance& r = fieldIO(1, 1, dir.str(), c.file, 2, s.get(), {true, false, false}, c.grid);
    ASSERT_TRUE(r.Evaluate(200).Succeeded());
    EXPECT_EQ(status(r), 1);
    const std::vector<std::string> lines = logSince();
    EXPECT_EQ(lines.size(), c.said ? 2u : 1u);
    if (c.said && lines.size() == 2) {
      EXPECT_EQ(lines[1].rfind("2 [VLX][VDB][ERROR]", 0), 0u) << lines[1];
      EXPECT_NE(lines[1].find(dir.file(std::string(c.file) + ".vdb")), std::string::npos) << lines[1];
    }
  }
}

// Whatever the report flag, a write that fails says why in one error line naming the file: a folder
// that cannot be made, a folder in the file's place, in either format; a field whose grid
// coordinates leave 32 bits, as .vdb. Each gives Status 1.
TEST_F(IoNodes, WithTheReportFlagClearAFailedWriteStillHasItsLine) {
  ScratchDir dir("fieldio");
  writeFile(dir.file("plain"), "a file, not a folder");
  fs::create_directory(dir.file("taken.vdb"));
  fs::create_directory(dir.file("taken.vlx1"));
  const struct {
    const char* what;
    std::string folder;
    const char* named;  // in the line
    int64_t ox;         // the field's x origin
    int32_t firstFormat;
  } cases[] = {
      {"a folder that cannot be made", dir.file("plain/sub"), "plain/sub/ (Not a directory)", 0, 0},
      {"a file in the folder's place", dir.file("plain"), "plain/ (Not a directory)", 0, 0},
      {"a folder in the file's place", dir.str(), "taken.", 0, 0},
      {"beyond 32-bit grid coordinates", dir.file("far"), "far/taken.vdb (field voxel outside the 32-bit",
       INT32_MAX - 2, 1},
  };
  for (const auto& c : cases)
    for (int32_t format = c.firstFormat; format <= 1; ++format) {
      SCOPED_TRACE(std::string(c.what) + (format ? ", .vdb" : ", .vlx1"));
      auto s = makeStream("density", 0.5f, c.ox, 0, 0, 4, 4, 4);
      Host::ClearLog();
      Host::NodeInstance& w = fieldIO(2, format, c.folder, "taken", 1, s.get(), {true, true, false});
      ASSERT_TRUE(w.Evaluate(200).Succeeded());
      EXPECT_EQ(status(w), 1);
      std::vector<std::string> errors;
      for (const std::string& line : logSince())
        if (line.rfind("2 [VLX][VDB][ERROR]", 0) == 0) errors.push_back(line);
      EXPECT_EQ(errors.size(), 1u);
      for (const std::string& line : errors) EXPECT_NE(line.find(c.named), std::string::npos) << line;
    }
}

// What FieldIO writes as .vdb it reads back whole, each value at its index, far out too (1e7 voxels
// of 0.1, 5e6 of 1). A field beyond where a read places its values (5e7 voxels of 0.1) is written
// all the same, for other tools, with a warning line that says FieldIO will not read it back; the
// read is then refused with its line.
TEST_F(IoNodes, WhatVdbWritesPlaceIsReadBackAndAFartherFieldIsWrittenWithAWarning) {
  ScratchDir dir("fieldio");
  const std::string far =
      " voxels from the origin, where the rounding of a field's single-precision positions would put a value a "
      "voxel or more from its place (a field places each value within half a voxel plus that rounding)";
  const struct {
    const char* name;
    float voxel;
    int64_t ox;
    std::string refusal;  // after the grid; empty: read back
  } cases[] = {
      {"1e7 voxels of 0.1", 0.1f, 10000000, ""},
      {"5e6 voxels of 1", 1.0f, -5000000, ""},
      {"5e7 voxels of 0.1", 0.1f, 50000000, "50000015" + far},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("far.vdb"), packedPath = dir.file("packed.vdb");
    const std::string named = "the file " + path + " holds \"density\" ";
    auto written = makeStream("density", c.voxel, c.ox, 0, 0, 16, 8, 8);
    Host::ClearLog();
    Host::NodeInstance& w = fieldIO(2, 1, dir.str(), "far", 1, written.get(), {true, true, true});
    ASSERT_TRUE(w.Evaluate(200).Succeeded());
    EXPECT_EQ(status(w), 0);
    const std::vector<std::string> writeLines = logSince();
    if (c.refusal.empty()) {
      EXPECT_EQ(writeLines.size(), 1u);  // the progress line only
    } else {
      EXPECT_EQ(writeLines.back(), "4 [VLX][VDB][WARNING][Node:FieldIO][WriteVDB]: " + named + c.refusal +
                                       "; the file is written for other tools, FieldIO will not read it back");
    }

    auto back = makeStream("density", 1.0f, 0, 0, 0, 4, 4, 4);
    Host::ClearLog();
    Host::NodeInstance& r = fieldIO(1, 1, dir.str(), "far", 1, back.get(), {true, true, true});
    ASSERT_TRUE(r.Evaluate(200).Succeeded());
    if (!c.refusal.empty()) {
      EXPECT_EQ(status(r), 1);
      EXPECT_EQ(logSince().back(), "2 [VLX][VDB][ERROR]ValueError: " + named + c.refusal);
      continue;
    }
    EXPECT_EQ(status(r), 0);
    const auto& t = back->field->topology;
    EXPECT_EQ(t.voxel, c.voxel);
    if (status(r) != 0 || t.voxel != c.voxel) continue;
    int64_t misplaced = 0;
    for (int64_t k = 0; k < 8; ++k)
      for (int64_t j = 0; j < 8; ++j)
        for (int64_t i = 0; i < 16; ++i)
          misplaced += back->field->at(i + c.ox - t.ox, j - t.oy, k - t.oz) != written->field->at(i, j, k);
    EXPECT_EQ(misplaced, 0);
  }
}

// A grid of a type the reader does not read (neither float nor Vec3s) is refused with the line
// for a grid of the wrong type, naming the file, the grid and its values' type (a mask grid holds
// none: its line says so), before OpenVDB
// reads any of it: a transform OpenVDB could not
// read does not matter, and the field keeps its voxels. The grids come from OpenVDB's registry
// of grid types, so that this test compiles none of their trees.
TEST_F(IoNodes, AGridOfATypeNotReadIsRefusedBeforeOpenVdbReadsIt) {
  ScratchDir dir("fieldio");
  auto s = makeStream("density", 1.0f, 0, 0, 0, 4, 4, 4);
  const std::string path = dir.file("typed.vdb");
  // Each grid type, and what the line says it is.
  for (const auto& [type, what] : {std::pair<const char*, const char*>{"Tree_int32_5_4_3", "a grid of int32 values"},
                                   {"Tree_bool_5_4_3", "a grid of bool values"},
                                   {"Tree_double_5_4_3", "a grid of double values"},
                                   {"Tree_vec3d_5_4_3", "a grid of vec3d values"},
                                   {"Tree_mask_5_4_3", "a mask grid, which holds no values"}}) {
    SCOPED_TRACE(type);
    const openvdb::GridBase::Ptr grid = openvdb::GridBase::createGrid(type);
    grid->setName("density");
    openvdb::io::File(path).write(openvdb::GridCPtrVec{grid});
    std::string bytes = readFile(path);
    const size_t map = bytes.find("UniformScaleMap");
    ASSERT_NE(map, std::string::npos);
    bytes[map] = 'X';  // a map type OpenVDB does not know
    writeFile(path, bytes);
    Host::ClearLog();
    Host::NodeInstance& r = fieldIO(1, 1, dir.str(), "typed", 2, s.get(), {true, false, true});
    r.Evaluate(200);
    EXPECT_EQ(logSince(), (std::vector<std::string>{"8 [VLX][VDB][Node:FieldIO][ReadVDB]:  Updating " + path,
                                                    "2 [VLX][VDB][ERROR][Node:FieldIO][ReadVDB]: Grid has invalid "
                                                    "data type! (the file " +
                                                        path + " holds \"density\" as " + what + ")"}));
    EXPECT_EQ(status(r), 1);
    EXPECT_EQ(s->field->at(3, 3, 3), voxelId(3, 3, 3));
  }
}

// A fog volume made by OpenVDB itself (a sphere with active tiles inside) read through the
// node: every active value lands at its place, and nothing else is non-zero.
TEST_F(IoNodes, AFogSphereMadeByOpenVdbReadsBackValueForValue) {
  ScratchDir dir("fieldio");
  auto fog = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(1.0f, openvdb::Vec3f(0.3f, -0.2f, 0.1f), 0.05f);
  openvdb::tools::sdfToFogVolume(*fog);
  fog->setName("fog");
  ASSERT_GT(fog->tree().activeTileCount(), 0u);
  openvdb::io::File(dir.file("sphere.vdb")).write({fog});

  auto s = makeStream("density", 1.0f, 0, 0, 0, 4, 4, 4);
  Host::NodeInstance& r = fieldIO(1, 1, dir.str(), "sphere", 1, s.get(), {}, "fog");
  ASSERT_TRUE(r.Evaluate(200).Succeeded());
  EXPECT_EQ(s->frame, 1u);
  const dravcore::fieldGrid_t& f = *s->field;
  EXPECT_STREQ(f.name, "density");
  EXPECT_EQ(f.topology.voxel, 0.05f);

  double gridSum = 0;
  uint64_t checked = 0;
  for (auto it = fog->cbeginValueOn(); it; ++it) {
    openvdb::CoordBBox box;
    it.getBoundingBox(box);
    for (auto c = box.begin(); c; ++c) {
      const int64_t i = (*c).x() - f.topology.ox, j = (*c).y() - f.topology.oy, k = (*c).z() - f.topology.oz;
      ASSERT_TRUE(i >= 0 && j >= 0 && k >= 0 && i < f.topology.nx && j < f.topology.ny && k < f.topology.nz);
      ASSERT_EQ(f.at(i, j, k), *it);
      gridSum += *it;
      ++checked;
    }
  }
  EXPECT_EQ(checked, fog->activeVoxelCount());
  double fieldSum = 0;
  for (float v : f.data) fieldSum += v;
  EXPECT_NEAR(fieldSum, gridSum, 1e-6 * gridSum);
}

// PackedVDBIO writes one file per frame, a grid per named field; a field too far out for FieldIO to
// read back is written with a warning line.
TEST_F(IoNodes, PackedWritesOneFileWithAGridPerNamedField) {
  ScratchDir dir("packed");
  auto density = makeStream("density", 0.5f, 0, 0, 0, 4, 4, 4);
  auto velx = makeStream("velx", 0.5f, -4, 0, 0, 4, 4, 4);
  auto temp = makeStream("temperature", 0.5f, 0, 0, 0, 4, 4, 4);
  auto packed = [&](std::vector<const void*> streams, std::vector<CString> names, int32_t frame,
                    const std::string& name = "pack_$F2") -> Host::NodeInstance& {
    Host::NodeInstance& n = node("VLX_PackedVDBIO");
    EXPECT_TRUE(n.SetInput(packedPorts::kPortFieldsArray, Host::CustomPointerArray(streams)).Succeeded());
    EXPECT_TRUE(n.SetInput(packedPorts::kPortFieldsNamesOnStore, Host::Array(names)).Succeeded());
    EXPECT_TRUE(n.SetInput(packedPorts::kPortName, Host::Single(CString(name.c_str()))).Succeeded());
    EXPECT_TRUE(
        n.SetInput(packedPorts::kPortFolderPath, Host::Single(CString((dir.str() + "/out").c_str()))).Succeeded());
    EXPECT_TRUE(n.SetInput(packedPorts::kPortIOFrame, Host::Single(frame)).Succeeded());
    EXPECT_TRUE(n.Evaluate(200).Succeeded());
    EXPECT_EQ(status(n), 0);
    return n;
  };

  // Three fields and two names: nothing at all.
  packed({density.get(), velx.get(), temp.get()}, {"a", "b"}, 3);
  EXPECT_FALSE(fs::exists(dir.str() + "/out"));
  EXPECT_TRUE(logSince().empty());

  // Names with the field-name and frame tokens; an empty name leaves its field out.
  packed({density.get(), velx.get(), temp.get()}, {"$FIELDNAME", "vel_$F2", ""}, 3);
  const std::string path = dir.str() + "/out/pack_03.vdb";
  EXPECT_EQ(gridNames(path), (std::vector<std::string>{"density", "vel_03"}));
  EXPECT_EQ(density->frame, 3u);
  EXPECT_EQ(velx->frame, 3u);
  EXPECT_EQ(temp->frame, 0x80000000u);
  const auto vel = gridIn(path, "vel_03");
  EXPECT_EQ(vel->getGridClass(), openvdb::GRID_FOG_VOLUME);
  EXPECT_EQ(vel->evalActiveVoxelBoundingBox(), openvdb::CoordBBox(openvdb::Coord(-4, 0, 0), openvdb::Coord(-1, 3, 3)));
  EXPECT_TRUE(logSince().empty());

  // The same frame again replaces the file; a name taken twice keeps both fields, which
  // OpenVDB tells apart as "same[0]" and "same[1]".
  packed({density.get(), velx.get()}, {"same", "same"}, 3);
  EXPECT_EQ(gridNames(path), (std::vector<std::string>{"same[0]", "same[1]"}));
  EXPECT_EQ(gridIn(path, "same[0]")->evalActiveVoxelBoundingBox().min(), openvdb::Coord(0));
  EXPECT_EQ(gridIn(path, "same[1]")->evalActiveVoxelBoundingBox().min(), openvdb::Coord(-4, 0, 0));
  EXPECT_EQ(velx->frame, 3u);
  EXPECT_TRUE(logSince().empty());

  // The field-name token is not replaced in the file name: "$F" takes its first two characters.
  packed({density.get()}, {"d"}, 12, "$FIELDNAME");
  EXPECT_TRUE(fs::is_regular_file(dir.str() + "/out/12IELDNAME.vdb"));

  // A field too far out for a read to place is written all the same, with a warning line for its
  // grid alone.
  auto far = makeStream("far", 0.1f, 50000000, 0, 0, 16, 4, 4);
  Host::ClearLog();
  packed({density.get(), far.get()}, {"d", "f"}, 4);
  EXPECT_EQ(gridNames(dir.str() + "/out/pack_04.vdb"), (std::vector<std::string>{"d", "f"}));
  EXPECT_EQ(logSince(), std::vector<std::string>{
                            "4 [VLX][VDB][WARNING][Node:PacketVdb]: the file " + dir.str() +
                            "/out/pack_04.vdb holds \"f\" 50000015 voxels from the origin, where the rounding of a "
                            "field's single-precision positions would put a value a voxel or more from its place (a "
                            "field places each value within half a voxel plus that rounding); the file is written for "
                            "other tools, FieldIO will not read it back"});

  // Bypass: nothing.
  Host::NodeInstance& by = node("VLX_PackedVDBIO");
  ASSERT_TRUE(by.SetInput(packedPorts::kPortBypass, Host::Single(true)).Succeeded());
  ASSERT_TRUE(by.Evaluate(200).Succeeded());
}

// A write that fails, for a folder it cannot make or a folder standing at the file's name,
// is its error line and Status 1; the next write that succeeds gives Status 0 again.
TEST_F(IoNodes, PackedStatusIsOneAfterAFailedWriteAndZeroAfterTheNextGoodOne) {
  ScratchDir dir("packed");
  writeFile(dir.file("file"), "x");
  const std::string path = dir.file("pack.vdb");
  fs::create_directories(path + "/in_the_way");
  auto density = makeStream("density", 0.5f, 0, 0, 0, 4, 4, 4);
  Host::NodeInstance& n = node("VLX_PackedVDBIO");
  ASSERT_TRUE(n.SetInput(packedPorts::kPortFieldsArray, Host::CustomPointer(density.get())).Succeeded());
  ASSERT_TRUE(
      n.SetInput(packedPorts::kPortFieldsNamesOnStore, Host::Array(std::vector<CString>{"density"})).Succeeded());
  ASSERT_TRUE(n.SetInput(packedPorts::kPortName, Host::Single(CString("pack"))).Succeeded());
  const auto writeTo = [&](const std::string& folder) {
    EXPECT_TRUE(n.SetInput(packedPorts::kPortFolderPath, Host::Single(CString(folder.c_str()))).Succeeded());
    EXPECT_TRUE(n.Evaluate(200).Succeeded());
    return status(n);
  };
  EXPECT_EQ(writeTo(dir.file("file/sub")), 1);
  EXPECT_EQ(logSince(), std::vector<std::string>{"2 [VLX][VDB][ERROR][Node:PacketVdb]: Unable to create directory=" +
                                                 dir.file("file/sub/") + " (Not a directory)"});
  Host::ClearLog();
  EXPECT_EQ(writeTo(dir.str()), 1);
  EXPECT_EQ(logSince(), std::vector<std::string>{"2 [VLX][VDB][ERROR]IoError: " + path +
                                                 " is a folder; only a regular file is replaced, it is left as it is"});
  EXPECT_EQ(density->frame, 0x80000000u);
  fs::remove_all(path);
  EXPECT_EQ(writeTo(dir.str()), 0);
  EXPECT_EQ(gridNames(path), std::vector<std::string>{"density"});
  EXPECT_EQ(density->frame, 0u);
}
