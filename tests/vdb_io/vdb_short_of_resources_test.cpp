// The .vdb transfers of the I/O nodes when memory or threads run short: each case runs in a
// child process (a death test run in a fresh copy of this program) whose limits are lowered
// there, and must end normally with the node's line, its Status and the older file kept.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "io_nodes_test_util.h"

using namespace XSI;
using namespace vdbiotest;

namespace {

constexpr const char* kFolderVariable = "VLX_TEST_VDB_SHORT_FOLDER";

// The folder a test shares with its child, which runs the test again from its start: made by
// the parent and handed on through the environment.
class SharedFolder {
 public:
  SharedFolder() {
    if (const char* given = std::getenv(kFolderVariable)) {
      path_ = given;
      return;
    }
    owned_ = std::make_unique<ScratchDir>("vdb_short");
    path_ = owned_->str();
    setenv(kFolderVariable, path_.c_str(), 1);
  }
  ~SharedFolder() {
    if (owned_) unsetenv(kFolderVariable);
  }
  const std::string& str() const { return path_; }

 private:
  std::unique_ptr<ScratchDir> owned_;
  std::string path_;
};

// Lets the process map only `extra` bytes beyond what it maps now.
void limitAddressSpaceTo(int64_t extra) {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0;
  statm >> pages;
  const rlim_t bytes = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + extra);
  const rlimit limit{bytes, bytes};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
}

// Lets no further thread start: as root (which the process limit does not bind) the process
// first becomes the user "nobody", who may write the shared folder.
void forbidNewThreads(const std::string& folder) {
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    chmod(folder.c_str(), 0777);
    chmod((folder + "/out").c_str(), 0777);
    ASSERT_EQ(setgid(nobody->pw_gid), 0);
    ASSERT_EQ(setuid(nobody->pw_uid), 0);
  }
  const rlimit limit{1, 1};
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &limit), 0);
}

// Ends the child: what it saw goes to its error output, which the parent matches.
[[noreturn]] void report(const std::string& seen) {
  std::fprintf(stderr, "%s\n", seen.c_str());
  std::fflush(stderr);
  std::_Exit(0);
}

class VdbShortOf : public IoPluginTest {
 protected:
  static void SetUpTestSuite() {
    IoPluginTest::SetUpTestSuite();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }

  // The last error line of the log, or "none".
  static std::string lastError() {
    std::string last = "none";
    for (const auto& e : XSI::Host::GetLogEntries())
      if (e.severity == XSI::SeverityError) last = e.text;
    return last;
  }
};

constexpr int64_t kEdge = 160;  // about 17 MiB of grid for a field of 16 MiB

// How a file was written: as the nodes write (the active mask compressed, with OpenVDB's
// statistics), or as other tools may (Blosc, no statistics: a file far smaller than its tree).
enum class fileKind_t { asTheNodesWrite, bloscWithoutStatistics };

// A file holding one dense grid "density" of edge^3 active voxels, all 1, written by OpenVDB
// itself, so that the node under test runs first in the child.
void writeDenseFile(const std::string& path, int32_t edge, fileKind_t kind = fileKind_t::asTheNodesWrite) {
  fs::create_directories(fs::path(path).parent_path());
  vlxtest::vdbFloatGrid_t grid;
  grid.name = "density";
  grid.voxelSize = 0.1;
  grid.hi = {edge, edge, edge};
  grid.voxel = [](int, int, int) -> std::optional<float> { return 1.0f; };
  vlxtest::writeVdbFloatGrids(path, {grid},
                              kind == fileKind_t::asTheNodesWrite ? vlxtest::vdbCompression_t::kActiveMask
                                                                  : vlxtest::vdbCompression_t::kBloscWithoutStatistics);
}

}  // namespace

// A dense field's grid does not fit: the conversion ends in the node's line and Status 1, the
// older file stays as it was and no temporary is left.
TEST_F(VdbShortOf, MemoryInAWriteEndsInTheNodesLineAndKeepsTheOlderFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators end the process when address space runs out";
#endif
  SharedFolder folder;
  const std::string out = folder.str() + "/out", target = out + "/big_0001.vdb";
  fs::create_directories(out);
  writeFile(target, "older");
  EXPECT_EXIT(
      {
        setenv("VLX_MEMORY_LIMIT", "1T", 1);  // the limit passes it: the address space runs out
        auto stream = makeStream("density", 0.1f, 0, 0, 0, kEdge, kEdge, kEdge);
        Host::NodeInstance& w = fieldIO(2, 1, out, "big_$F4", 1, stream.get());
        limitAddressSpaceTo(int64_t(8) << 20);
        w.Evaluate(200);
        report("status=" + std::to_string(status(w)) + " line=" + lastError());
      },
      ::testing::ExitedWithCode(0), "status=1 line=\\[VLX\\]\\[VDB\\]\\[ERROR\\]std::bad_alloc");
  EXPECT_EQ(readFile(target), "older");
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(out)) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"big_0001.vdb"});
}

// A grid read from a file does not fit: the node's line, Status 1, and the field stays as it
// was, however little address space is left, for a file as the nodes write it and for a Blosc
// file without statistics (whose decompressor does not check its own allocations). With 30 MiB
// left the leaves' values (16 MiB) fit, but less than the decompressor's headroom is left after
// them: the read ends in its line before any value is read. The files are written once, by the
// parent, so that the child's heap holds no free room left over from writing them.
TEST_F(VdbShortOf, MemoryInAReadEndsInTheNodesLineAndKeepsTheField) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators end the process when address space runs out";
#endif
  SharedFolder folder;
  const std::string out = folder.str() + "/out";
  if (!fs::exists(out + "/blosc_0001.vdb")) {
    writeDenseFile(out + "/big_0001.vdb", kEdge);
    writeDenseFile(out + "/blosc_0001.vdb", kEdge, fileKind_t::bloscWithoutStatistics);
  }
  for (const char* name : {"big_$F4", "blosc_$F4"})
    for (const int64_t extra : {1, 2, 4, 8, 12, 16, 30}) {
      SCOPED_TRACE(std::string(name) + " with " + std::to_string(extra) + " MiB left");
      EXPECT_EXIT(
          {
            setenv("VLX_MEMORY_LIMIT", "1T", 1);
            auto stream = makeStream("density", 0.5f, 0, 0, 0, 4, 4, 4);
            Host::NodeInstance& r = fieldIO(1, 1, out, name, 1, stream.get());
            limitAddressSpaceTo(extra << 20);
            r.Evaluate(200);
            const bool kept = stream->field->topology.nx == 4 && stream->field->at(3, 3, 3) == voxelId(3, 3, 3);
            report("status=" + std::to_string(status(r)) + " kept=" + std::to_string(kept) + " line=" + lastError());
          },
          ::testing::ExitedWithCode(0),
          "status=1 kept=1 line=\\[VLX\\]\\[VDB\\]\\[ERROR\\]std::bad_alloc \\(the file [^ ]*/out/[a-z]+_0001\\.vdb, "
          "grid \"density\"\\)\n");
    }
}

// No thread can start: the file is written on the calling thread, whole.
TEST_F(VdbShortOf, ThreadsInAWriteStillWritesTheFile) {
  SharedFolder folder;
  const std::string out = folder.str() + "/out", target = out + "/small_0001.vdb";
  fs::create_directories(out);
  EXPECT_EXIT(
      {
        auto stream = makeStream("density", 0.5f, 0, 0, 0, 40, 40, 40);
        Host::NodeInstance& w = fieldIO(2, 1, out, "small_$F4", 1, stream.get());
        forbidNewThreads(folder.str());
        w.Evaluate(200);
        report("status=" + std::to_string(status(w)) + " line=" + lastError());
      },
      ::testing::ExitedWithCode(0), "status=0 line=none");
  std::optional<uint64_t> active;
  ASSERT_NO_THROW(active = vlxtest::vdbActiveVoxelCount(target, "density"));
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, uint64_t(40 * 40 * 40));
}

// The memory limit refuses the grids of a write (one field, or all of a packed file at once)
// and of a read before they are built (a read by what the file's topology describes): the
// limit's line, Status 1 for FieldIO, nothing written and the field unchanged.
TEST_F(VdbShortOf, TheMemoryLimitRefusesVdbGridsBeforeTheyAreBuilt) {
  SharedFolder folder;
  const std::string out = folder.str() + "/out";
  writeDenseFile(out + "/read_0001.vdb", 64);
  const char* need = "One evaluation needs [0-9]+ MiB, above the memory limit of 1 MiB \\(VLX_MEMORY_LIMIT\\)!";
  // A read's line ends naming the file and the grid.
  auto fileNamed = [](const char* name) {
    return std::string(" \\(the file [^ ]*/out/") + name + "_0001\\.vdb, grid \"density\"\\)\n";
  };
  EXPECT_EXIT(
      {
        setenv("VLX_MEMORY_LIMIT", "1", 1);
        auto stream = makeStream("density", 0.1f, 0, 0, 0, 64, 64, 64);
        Host::NodeInstance& w = fieldIO(2, 1, out, "refused_$F4", 1, stream.get());
        w.Evaluate(200);
        report("write status=" + std::to_string(status(w)) + " line=" + lastError());
      },
      ::testing::ExitedWithCode(0),
      std::string("write status=1 line=\\[VLX\\]\\[VDB\\]\\[Node:FieldIO\\]\\[WriteVDB\\]: ") + need);
  EXPECT_FALSE(fs::exists(out + "/refused_0001.vdb"));
  EXPECT_EXIT(
      {
        setenv("VLX_MEMORY_LIMIT", "1", 1);
        auto a = makeStream("a", 0.1f, 0, 0, 0, 48, 48, 48);
        auto b = makeStream("b", 0.1f, 0, 0, 0, 48, 48, 48);
        Host::NodeInstance& p = node("VLX_PackedVDBIO");
        namespace ports = vlx::packedVdbIOPorts;
        p.SetInput(ports::kPortFieldsArray, Host::CustomPointerArray({a.get(), b.get()}));
        p.SetInput(ports::kPortFieldsNamesOnStore, Host::Array(std::vector<CString>{"a", "b"}));
        p.SetInput(ports::kPortName, Host::Single(CString("packed_$F4")));
        p.SetInput(ports::kPortFolderPath, Host::Single(CString(out.c_str())));
        p.SetInput(ports::kPortIOFrame, Host::Single(int32_t(1)));
        p.Evaluate(200);
        report("packed line=" + lastError());
      },
      ::testing::ExitedWithCode(0), std::string("packed line=\\[VLX\\]\\[VDB\\]\\[Node:PacketVdb\\]: ") + need);
  EXPECT_FALSE(fs::exists(out + "/packed_0001.vdb"));
  EXPECT_EXIT(
      {
        setenv("VLX_MEMORY_LIMIT", "1", 1);
        auto stream = makeStream("density", 0.5f, 0, 0, 0, 4, 4, 4);
        Host::NodeInstance& r = fieldIO(1, 1, out, "read_$F4", 1, stream.get());
        r.Evaluate(200);
        const bool kept = stream->field->topology.nx == 4 && stream->field->at(3, 3, 3) == voxelId(3, 3, 3);
        report("read status=" + std::to_string(status(r)) + " kept=" + std::to_string(kept) + " line=" + lastError());
      },
      ::testing::ExitedWithCode(0),
      std::string("read status=1 kept=1 line=\\[VLX\\]\\[VDB\\]\\[Node:FieldIO\\]\\[ReadVDB\\]: ") + need +
          fileNamed("read"));
  // A Blosc file without statistics is a tenth of its tree: the tree its topology describes is
  // what is checked.
  writeDenseFile(out + "/small_0001.vdb", 64, fileKind_t::bloscWithoutStatistics);
  ASSERT_LT(fs::file_size(out + "/small_0001.vdb"), uintmax_t(1) << 19);
  EXPECT_EXIT(
      {
        setenv("VLX_MEMORY_LIMIT", "1", 1);
        auto stream = makeStream("density", 0.5f, 0, 0, 0, 4, 4, 4);
        Host::NodeInstance& r = fieldIO(1, 1, out, "small_$F4", 1, stream.get());
        r.Evaluate(200);
        report("read status=" + std::to_string(status(r)) + " line=" + lastError());
      },
      ::testing::ExitedWithCode(0),
      std::string("read status=1 line=\\[VLX\\]\\[VDB\\]\\[Node:FieldIO\\]\\[ReadVDB\\]: ") + need +
          fileNamed("small"));
}
