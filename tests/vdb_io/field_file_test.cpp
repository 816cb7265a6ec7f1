// The native field file: exact bytes, round trips, and damaged files that must leave the
// field untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

#include "core_system/binary_file.h"
#include "core_system/logging.h"
#include "core_system/memory_budget.h"
#include "math/field_file.h"
#include "tests/common/log_capture.h"
#include "vdb_io_test_util.h"

using dravcore::CBinaryFile;
using dravcore::fieldTopology_t;
using dravcore::text_t;
using namespace vdbiotest;

namespace {

// Lines of the error and warning channels while alive, as "E:" / "W:" + line, with the
// prefix the I/O plug-in gives its channels.
struct LogLines : vlxtest::LogCapture {
  LogLines() : vlxtest::LogCapture({vlxtest::kLogError, vlxtest::kLogWarning}, true) {
    dravcore::setLogPrefix("[VLX][VDB]");
  }
  static std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const entry_t& e : entries()) out.push_back((e.channel == vlxtest::kLogError ? "E:" : "W:") + e.text);
    return out;
  }
};

// The bytes of a field file, assembled from the layout, with every part open to damage.
struct Vlx1 {
  uint64_t label = 1337;
  std::string type = "float";
  std::optional<uint64_t> typeLength;  // the stored length; default: the type's
  std::string name = "density";
  bool terminateName = true;
  uint8_t compression = 0;
  fieldTopology_t header{4, 2, 2, 8, 16, -8, 0, 4, 0.5f, 0};
  std::vector<float> voxels = std::vector<float>(16);
  size_t cutTo = std::string::npos;  // keep only the first bytes

  Vlx1() {
    for (size_t i = 0; i < voxels.size(); ++i) voxels[i] = float(i) - 3.5f;
  }
  std::string bytes() const {
    std::string b;
    auto put = [&b](const void* p, size_t n) { b.append(static_cast<const char*>(p), n); };
    put(&label, 8);
    const uint64_t n = typeLength.value_or(type.size());
    put(&n, 8);
    b += type;
    std::string block(2048, '\0');
    block.replace(0, std::min(name.size(), block.size()), name.substr(0, 2048));
    if (!terminateName) std::fill(block.begin(), block.end(), 'x');
    b += block;
    std::string comp(128, '\0');
    comp[0] = char(compression);
    b += comp;
    put(&header, 72);
    put(voxels.data(), voxels.size() * 4);
    return cutTo == std::string::npos ? b : b.substr(0, cutTo);
  }
};

// A field that a failed read must leave exactly as it was.
struct Snapshot {
  std::string name;
  fieldTopology_t topology;
  const float* storage;
  std::vector<float> values;
  explicit Snapshot(const Field& f)
      : name(f.name), topology(f.topology), storage(f.data.data), values(f.data.begin(), f.data.end()) {}
  void expectSame(const Field& f) const {
    EXPECT_EQ(std::string(f.name), name);
    EXPECT_TRUE(dravcore::topologyEqual(f.topology, topology));
    EXPECT_EQ(f.data.data, storage);
    EXPECT_EQ(std::vector<float>(f.data.begin(), f.data.end()), values);
  }
};

bool readInto(Field& f, const std::string& path, bool report = false) {
  CBinaryFile file;
  file.report = report;
  const bool ok = dravcore::readFieldFile(file, f, text_t(path.c_str()));
  EXPECT_FALSE(file.isOpen());
  return ok;
}

bool writeFrom(const Field& f, const std::string& path, bool report = false) {
  CBinaryFile file;
  file.report = report;
  const bool ok = dravcore::writeFieldFile(file, f, text_t(path.c_str()));
  EXPECT_FALSE(file.isOpen());
  return ok;
}

}  // namespace

TEST(FieldFile, WritesTheLayoutByteForByteAndReadsItBack) {
  ScratchDir dir("vlx1");
  Field f;
  makeField(f, "density", 0.5f, -8, 0, 4, 4, 2, 2);
  const std::string path = dir.file("density.vlx1");
  LogLines log;
  ASSERT_TRUE(writeFrom(f, path));

  Vlx1 expected;
  for (int64_t i = 0; i < 16; ++i) expected.voxels[size_t(i)] = f.data[i];
  const std::string bytes = readFile(path);
  EXPECT_EQ(bytes.size(), 2269u + 4u * 16u);
  EXPECT_EQ(bytes, expected.bytes());
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"density.vlx1"});  // no temporary left

  Field back;
  ASSERT_TRUE(readInto(back, path));
  EXPECT_EQ(Snapshot(back).values, Snapshot(f).values);
  EXPECT_STREQ(back.name, "density");
  EXPECT_TRUE(dravcore::topologyEqual(back.topology, f.topology));
  EXPECT_TRUE(log.lines().empty());
}

TEST(FieldFile, ReadingTheSameGridKeepsTheStorageAndOverwritesEveryValue) {
  ScratchDir dir("vlx1");
  Field f;
  makeField(f, "density", 0.5f, -8, 0, 4, 4, 2, 2);
  const std::string path = dir.file("a.vlx1");
  ASSERT_TRUE(writeFrom(f, path));

  Field target;
  makeField(target, "other", 0.5f, -8, 0, 4, 4, 2, 2);
  for (int64_t i = 0; i < 16; ++i) target.data[i] = -1.0f;
  const float* storage = target.data.data;
  ASSERT_TRUE(readInto(target, path));
  EXPECT_EQ(target.data.data, storage);
  EXPECT_EQ(Snapshot(target).values, Snapshot(f).values);
  EXPECT_STREQ(target.name, "density");
}

TEST(FieldFile, EmptyFieldIsAZeroHeaderAndReadsBackEmpty) {
  ScratchDir dir("vlx1");
  Field empty;
  empty.setName("smoke");
  const std::string path = dir.file("e.vlx1");
  ASSERT_TRUE(writeFrom(empty, path));
  const std::string bytes = readFile(path);
  ASSERT_EQ(bytes.size(), 2269u);
  EXPECT_EQ(bytes.substr(2197), std::string(72, '\0'));

  Field target;
  makeField(target, "density", 1.0f, 0, 0, 0, 4, 4, 4);
  ASSERT_TRUE(readInto(target, path));
  EXPECT_TRUE(target.empty());
  EXPECT_STREQ(target.name, "smoke");
}

// A record with three sizes of 0, as an empty field is written, is an empty field whatever voxel
// size it gives.
TEST(FieldFile, ThreeSizesOfZeroEmptyTheFieldAndSucceed) {
  const auto noSizes = [](fieldTopology_t& t) { t.nx = t.ny = t.nz = t.slice = t.count = 0; };
  const std::vector<std::function<void(Vlx1&)>> cases = {
      [](Vlx1& v) { v.header = fieldTopology_t{}; },
      [noSizes](Vlx1& v) {
        noSizes(v.header);
        v.header.voxel = 0.0005f;
      },
      [noSizes](Vlx1& v) {
        noSizes(v.header);
        v.header.voxel = std::nanf("");
      },
  };
  ScratchDir dir("vlx1");
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    Vlx1 v;
    cases[c](v);
    const std::string path = dir.file("t.vlx1");
    writeFile(path, v.bytes());
    Field target;
    makeField(target, "old", 1.0f, 0, 0, 0, 4, 4, 4);
    LogLines log;
    EXPECT_TRUE(readInto(target, path));
    EXPECT_TRUE(target.empty());
    EXPECT_STREQ(target.name, "density");
    EXPECT_TRUE(log.lines().empty());
  }
}

// Every damaged file, and every grid at a voxel size no field holds: one error line naming the
// file, a false result, the field untouched.
TEST(FieldFile, DamagedFilesAreRefusedAndLeaveTheFieldAsItWas) {
  struct Case {
    const char* what;
    std::function<void(Vlx1&)> damage;
    std::string message;  // the message before "| FILE=", or the voxel size the refusal shows
    bool voxelSize = false;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  // nx 0 beside 24 x 24, with the count of 24^3 and as many values in the file.
  const auto oneSizeZero = [](Vlx1& v) {
    v.header = fieldTopology_t{0, 24, 24, 0, 13824, 0, 0, 0, 0.1f, 0};
    v.voxels.assign(13824, 1.0f);
  };
  const std::vector<Case> cases = {
      {"label", [](Vlx1& v) { v.label = 1338; }, "[FieldIO]: Field identification label is unknown!"},
      {"empty file", [](Vlx1& v) { v.cutTo = 0; }, "[FieldIO]: Field identification label is unknown!"},
      {"type length wraps", [huge](Vlx1& v) { v.typeLength = huge; }, "[FieldIO]: Unable to read field data type!"},
      {"type length too long", [](Vlx1& v) { v.typeLength = 65; }, "[FieldIO]: Unable to read field data type!"},
      {"cut in type", [](Vlx1& v) { v.cutTo = 18; }, "[FieldIO]: Unable to read field data type!"},
      {"other type", [](Vlx1& v) { v.type = "double"; },
       "[FieldIO]: Field data type mismatch! Expected type is: float; type in file is: double"},
      {"name without end", [](Vlx1& v) { v.terminateName = false; }, "[FieldIO]: Unable to read field name!"},
      {"cut in name", [](Vlx1& v) { v.cutTo = 1000; }, "[FieldIO]: Unable to read field name!"},
      {"compression", [](Vlx1& v) { v.compression = 1; },
       "[FieldIO]: Unable to read compression data or unknow compression used!"},
      {"cut in header", [](Vlx1& v) { v.cutTo = 2230; }, "[FieldIO]: Unable to read field header!"},
      {"negative size", [](Vlx1& v) { v.header.nz = -3; }, "[FieldIO]: Unable to read field header!"},
      {"negative count", [](Vlx1& v) { v.header.count = -16; }, "[FieldIO]: Unable to read field header!"},
      {"one size 0, the others and the count not", oneSizeZero, "[FieldIO]: Unable to read field header!"},
      {"one size 0, the voxel size NaN",
       [oneSizeZero](Vlx1& v) {
         oneSizeZero(v);
         v.header.voxel = std::nanf("");
       },
       "[FieldIO]: Unable to read field header!"},
      {"last size 0 in a record otherwise whole", [](Vlx1& v) { v.header.nz = 0; },
       "[FieldIO]: Unable to read field header!"},
      {"slice not nx * ny", [](Vlx1& v) { v.header.slice = 6; }, "[FieldIO]: Unable to read field header!"},
      {"count below the sizes' product", [](Vlx1& v) { v.header.count = 12; },
       "[FieldIO]: Unable to read field header!"},
      {"slice and count 0 beside sizes", [](Vlx1& v) { v.header.slice = v.header.count = 0; },
       "[FieldIO]: Unable to read field header!"},
      {"three sizes 0 with a count", [](Vlx1& v) { v.header.nx = v.header.ny = v.header.nz = v.header.slice = 0; },
       "[FieldIO]: Unable to read field header!"},
      {"three sizes 0 with a slice",
       [](Vlx1& v) {
         v.header.nx = v.header.ny = v.header.nz = v.header.count = 0;
         v.voxels.clear();
       },
       "[FieldIO]: Unable to read field header!"},
      {"voxel below the smallest", [](Vlx1& v) { v.header.voxel = 0.0005f; }, "0.0005", true},
      {"voxel just below the smallest", [](Vlx1& v) { v.header.voxel = 0.00099f; }, "0.00099", true},
      {"zero voxel", [](Vlx1& v) { v.header.voxel = 0.0f; }, "0", true},
      {"negative voxel", [](Vlx1& v) { v.header.voxel = -0.5f; }, "-0.5", true},
      {"NaN voxel", [](Vlx1& v) { v.header.voxel = -std::nanf(""); }, "nan", true},
      {"infinite voxel", [inf](Vlx1& v) { v.header.voxel = inf; }, "inf", true},
      {"negative infinite voxel", [inf](Vlx1& v) { v.header.voxel = -inf; }, "-inf", true},
      {"size beyond the axis limit", [](Vlx1& v) { v.header.nx = int64_t(1) << 31; },
       "[FieldIO]: Unable to read field header!"},
      {"count wraps to small",
       [](Vlx1& v) {
         v.header.nx = v.header.ny = (int64_t(1) << 31) - 1;
         v.header.nz = 4;
         v.header.slice = v.header.nx * v.header.ny;
         v.header.count = int64_t(uint64_t(v.header.slice) * 4u);  // the product wrapped
       },
       "[FieldIO]: Unable to read field header!"},
      {"origin too far", [](Vlx1& v) { v.header.ox = int64_t(1) << 50; }, "[FieldIO]: Unable to read field header!"},
      {"world position overflows",
       [](Vlx1& v) {
         v.header.voxel = 1e30f;
         v.header.ox = int64_t(1) << 39;
       },
       "[FieldIO]: Unable to read field header!"},
      {"more voxels than bytes",
       [](Vlx1& v) {
         v.header.nx = v.header.ny = v.header.nz = 100000;
         v.header.slice = v.header.nx * v.header.ny;
         v.header.count = v.header.slice * v.header.nz;
       },
       "[FieldIO]: Unable to read field voxels!"},
      {"cut in voxels", [](Vlx1& v) { v.cutTo = 2269 + 4 * 15 + 2; }, "[FieldIO]: Unable to read field voxels!"},
  };
  ScratchDir dir("vlx1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vlx1 v;
    c.damage(v);
    const std::string path = dir.file("bad.vlx1");
    writeFile(path, v.bytes());
    for (bool sameGrid : {false, true}) {
      Field target;
      if (sameGrid) makeField(target, "keep", 0.5f, -8, 0, 4, 4, 2, 2);  // the grid the file would have
      else makeField(target, "keep", 1.0f, 0, 0, 0, 3, 3, 3);
      const Snapshot before(target);
      LogLines log;
      EXPECT_FALSE(readInto(target, path, true));
      const std::string line = c.voxelSize
                                   ? "[FieldIO]: the file " + path + " holds a field at voxel size " + c.message +
                                         ", which no field holds (a field's voxel size is finite and at least 0.001)"
                                   : c.message + "| FILE=" + path;
      EXPECT_EQ(log.lines(), std::vector<std::string>{"E:[VLX][VDB][ERROR]" + line});
      before.expectSame(target);
    }
  }
}

// A read that gives the field new storage asks the memory limit first: above it, the limit's
// line naming the file, a false result and the field untouched. A field that already has the
// grid is read in place, which allocates nothing.
TEST(FieldFile, TheMemoryLimitRefusesNewStorageBeforeItIsAllocated) {
  ScratchDir dir("vlx1");
  Field f;
  makeField(f, "density", 0.5f, 0, 0, 0, 128, 64, 64);  // 2 MiB of values
  const std::string path = dir.file("big.vlx1");
  ASSERT_TRUE(writeFrom(f, path));
  struct Case {
    const char* what;
    int64_t limitMiB;
    bool sameGrid;
    const char* tag;  // the caller's tag for the limit's line; null: the reader's own
  };
  const std::vector<Case> cases = {
      {"above the limit", 1, false, nullptr},
      {"above the limit, in FieldIO", 1, false, "[Node:FieldIO][Read]"},
      {"at the limit", 2, false, nullptr},
      {"in place above the limit", 1, true, nullptr},
  };
  struct Restore {
    int64_t saved;
    ~Restore() { dravcore::setEvaluationMemoryLimit(saved); }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Field target;
    if (c.sameGrid) makeField(target, "keep", 0.5f, 0, 0, 0, 128, 64, 64);
    else makeField(target, "keep", 1.0f, 0, 0, 0, 3, 3, 3);
    const Snapshot before(target);
    const bool refused = c.limitMiB < 2 && !c.sameGrid;
    Restore restore{dravcore::setEvaluationMemoryLimit(c.limitMiB << 20)};
    LogLines log;
    CBinaryFile file;
    const text_t at(path.c_str());
    EXPECT_EQ(c.tag ? dravcore::readFieldFile(file, target, at, c.tag) : dravcore::readFieldFile(file, target, at),
              !refused);
    if (refused) {
      EXPECT_EQ(log.lines(), std::vector<std::string>{"E:[VLX][VDB]" + std::string(c.tag ? c.tag : "[FieldIO]") +
                                                      ": One evaluation needs 2 MiB, above the memory limit of 1 MiB "
                                                      "(VLX_MEMORY_LIMIT)! (the file " +
                                                      path + ")"});
      before.expectSame(target);
    } else {
      EXPECT_TRUE(log.lines().empty());
      EXPECT_EQ(Snapshot(target).values, Snapshot(f).values);
    }
  }
}

// A file that cannot be opened for reading is a warning, and only when reporting (the caller
// may be probing); one that cannot be opened for writing is an error whatever the flag, as a
// write that was asked for did not happen.
TEST(FieldFile, ReadOpenFailuresWarnWhenReportingWriteOpenFailuresAreErrors) {
  ScratchDir dir("vlx1");
  const std::string missing = dir.file("missing.vlx1");
  const std::string noFolder = dir.file("no/such/folder/x.vlx1");
  Field f;
  makeField(f, "density", 1.0f, 0, 0, 0, 4, 4, 4);
  const std::string writeError = "E:[VLX][VDB][ERROR][FieldIO]: Unable to open file for writing!| FILE=" + noFolder +
                                 " (No such file or directory)";
  {
    LogLines log;
    EXPECT_FALSE(readInto(f, missing, false));
    EXPECT_FALSE(writeFrom(f, noFolder, false));
    EXPECT_EQ(log.lines(), std::vector<std::string>{writeError});
  }
  LogLines log;
  EXPECT_FALSE(readInto(f, missing, true));
  EXPECT_FALSE(writeFrom(f, noFolder, true));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "W:[VLX][VDB][WARNING][FieldIO]: Unable to open file for reading!| FILE=" + missing,
                             writeError,
                         }));
}

// A write that fails part way (here: a file-size limit, as a full disk) reports the failure
// with the system's reason and leaves neither a partial file nor a changed older file.
TEST(FieldFile, FailedWriteLeavesTheOlderFileAndNoPartialFile) {
  ScratchDir dir("vlx1");
  const std::string path = dir.file("density.vlx1");
  writeFile(path, "older content");
  Field f;
  makeField(f, "density", 1.0f, 0, 0, 0, 16, 16, 16);  // 16 KiB of voxels
  LogLines log;
  {
    FileSizeLimit limit(8192);
    EXPECT_FALSE(writeFrom(f, path));
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{"E:[VLX][VDB][ERROR][FieldIO]: Unable to write field voxels!| FILE=" +
                                                  path + " (File too large)"});
  EXPECT_EQ(readFile(path), "older content");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"density.vlx1"});
}

TEST(FieldFile, AFolderInTheWayIsRefusedWithItsLine) {
  ScratchDir dir("vlx1");
  const std::string path = dir.file("taken.vlx1");
  fs::create_directories(fs::path(path) / "inside");
  Field f;
  makeField(f, "density", 1.0f, 0, 0, 0, 4, 4, 4);
  LogLines log;
  EXPECT_FALSE(writeFrom(f, path));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"E:[VLX][VDB][ERROR][FieldIO]: " + path +
                                     " is a folder; only a regular file is replaced, it is left as it is"});
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"taken.vlx1"});
}

// The seed files of the reader's fuzz target: valid, with the grids their names tell, but for the
// one at a voxel size no field holds, which is refused with its line.
TEST(FieldFile, SeedCorpusFilesAreValid) {
  const fs::path corpus = fs::path(VLX_TEST_DATA_DIR) / "vlx1";
  ASSERT_TRUE(fs::is_directory(corpus));
  int files = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    SCOPED_TRACE(entry.path().string());
    const bool refused = entry.path().filename() == "tiny_voxel.vlx1";
    Field f;
    LogLines log;
    EXPECT_EQ(readInto(f, entry.path().string()), !refused);
    EXPECT_EQ(log.lines().size(), refused ? 1u : 0u);
    ++files;
  }
  EXPECT_GE(files, 3);

  Field ball;
  ASSERT_TRUE(readInto(ball, (corpus / "ball_8x8x8.vlx1").string()));
  EXPECT_STREQ(ball.name, "density");
  EXPECT_EQ(ball.topology.nx, 8);
  EXPECT_EQ(ball.topology.ox, -4);
  EXPECT_EQ(ball.topology.voxel, 0.25f);
  // The file's bytes are what the writer makes of the field it holds.
  ScratchDir dir("vlx1");
  ASSERT_TRUE(writeFrom(ball, dir.file("again.vlx1")));
  EXPECT_EQ(readFile(dir.file("again.vlx1")), readFile((corpus / "ball_8x8x8.vlx1").string()));
}
