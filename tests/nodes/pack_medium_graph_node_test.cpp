// VLX_PackMediumGraph through the host: what it writes, where (the path rules shared with the
// shader library), and its Status on every failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core_system/paths.h"
#include "math/field_stream.h"
#include "mediums/mediums.h"
#include "node_support/node_helpers.h"
#include "nodes/node_registry.h"
#include "tests/nodes/host_log.h"
#include "xsi/host_runtime.h"

using namespace XSI;
using namespace dravcore::mediums;
using dravcore::mediumStream_t;
namespace fs = std::filesystem;

// The evaluate callback is declared here and handed to the node instance directly; the
// registration function called in SetUp has no declaration in this file, so an included header
// supplies it.
VLX_EXPORT CStatus VLX_PackMediumGraph_Evaluate(ICENodeContext& in_ctxt);

namespace {

using vlxtest::logged;

// Input port ids of the node; params() always sets kInts, kFloats and kStrings, while the graph
// test sets kEmission and kEyeAbs as custom pointers. Output port 200, used by run(), carries the
// Status.
constexpr uint32_t kBypass = 0, kInts = 1, kFloats = 2, kStrings = 3, kEmission = 4, kEyeAbs = 5;

// Each test gets a fresh registrar, a node instance built from the registered description with
// only an Evaluate callback, and a scratch folder named after the process id so that concurrent
// test processes never share files.
class PackMediumGraphNode : public ::testing::Test {
 protected:
  // Log echo is switched off and the log and faults are cleared first, so each test's log checks
  // and the fault check in TearDown see only entries made by this test.
  void SetUp() override {
    Host::SetLogEcho(nullptr);
    Host::ClearLog();
    Host::ClearFaults();
    registrar_ = std::make_unique<Host::Registrar>("/plugins/");
    VLX_PackMediumGraph_Register(registrar_->Sdk());
    node_ = std::make_unique<Host::NodeInstance>("pack", *registrar_->FindNode("VLX_PackMediumGraph"),
                                                 Host::NodeCallbacks{nullptr, VLX_PackMediumGraph_Evaluate, nullptr});
    // The folder is removed before it is made, so files left by an earlier run with the same
    // process id never show up in files().
    root_ = fs::temp_directory_path() / ("vlx_pack_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  // The folder is deleted first, then the test fails if the host recorded any fault during it.
  void TearDown() override {
    fs::remove_all(root_);
    EXPECT_TRUE(Host::GetFaults().empty());
  }
  // The ints are mode then frame; the strings are folder, base name and path template. Floats
  // default to three zeros because a count of two gets the invalid-parameters line.
  void params(std::vector<int32_t> ints, std::vector<std::string> strings, std::vector<float> floats = {0, 0, 0}) {
    node_->SetInput(kInts, Host::Array<int32_t>(ints));
    node_->SetInput(kFloats, Host::Array<float>(floats));
    std::vector<CString> s;
    for (const auto& t : strings) s.push_back(CString(t.c_str()));
    node_->SetInput(kStrings, Host::Array<CString>(s));
  }
  // Evaluate itself must succeed even when the node reports a failure; the failure shows only in
  // the returned Status, element (0, 0) of port 200.
  int32_t run() {
    EXPECT_TRUE(node_->Evaluate(200).Succeeded());
    return Host::ElementOf<int32_t>(node_->GetOutput(200), 0, 0);
  }
  // A file that cannot be opened gives an empty vector, so a missing file fails the size assertion
  // that follows.
  std::vector<uint8_t> read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Lists every regular file under root_, relative to it, so a test can prove that only the
  // expected file, or nothing, was written.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root_).string());
    return out;
  }

  std::unique_ptr<Host::Registrar> registrar_;
  std::unique_ptr<Host::NodeInstance> node_;
  fs::path root_;
};

}  // namespace

// With no medium inputs connected, mode 0 and frame 1 write a 134-byte file named from the folder
// and base name only; the template string "x" plays no part in the name.
TEST_F(PackMediumGraphNode, UnconnectedInputsGiveSixNullGraphs) {
  params({0, 1}, {root_.string(), "smoke", "x"});
  EXPECT_EQ(run(), 0);
  const std::vector<uint8_t> bytes = read(root_ / "smoke.vlx1sh");
  ASSERT_EQ(bytes.size(), 134u);
  EXPECT_EQ(bytes[0], 0xA3);
  EXPECT_EQ(bytes[134 - 8], 1);                                  // the last blob holds kind 1
  EXPECT_EQ(files(), std::vector<std::string>{"smoke.vlx1sh"});  // no temporary left
}

// With Bypass set, Status is 0 and not a single log line appears; the final files() check shows
// nothing was written either.
TEST_F(PackMediumGraphNode, NothingWrittenForBypassOrWrongCounts) {
  params({0, 1}, {root_.string(), "smoke", "x"});
  node_->SetInput(kBypass, Host::Single<bool>(true));
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(Host::GetLogEntries().empty());
  // Bypass goes back to false so the cases below reach the parameter checks.
  node_->SetInput(kBypass, Host::Single<bool>(false));

  // Parameters that name no file: nothing written, an error line, Status 1.
  const std::string invalid = "[Node:MediumPacker]: Invalid parameters passed, nothing written!";
  const std::string empty = "[Node:MediumPacker]: Empty folder, name or path template, nothing written!";
  // line refers to one of the two strings above; both are declared in the same scope as cases and
  // outlive it.
  const struct {
    const char* what;
    std::vector<int32_t> ints;
    std::vector<std::string> strings;
    std::vector<float> floats;
    const std::string& line;
  } cases[] = {
      {"three integers", {0, 1, 2}, {root_.string(), "smoke", "x"}, {0, 0, 0}, invalid},
      {"one integer", {0}, {root_.string(), "smoke", "x"}, {0, 0, 0}, invalid},
      {"two scalars", {0, 1}, {root_.string(), "smoke", "x"}, {0, 0}, invalid},
      {"two strings", {0, 1}, {root_.string(), "smoke"}, {0, 0, 0}, invalid},
      {"empty folder", {0, 1}, {"", "smoke", "x"}, {0, 0, 0}, empty},
      {"empty name", {0, 1}, {root_.string(), "", "x"}, {0, 0, 0}, empty},
      {"empty template", {0, 1}, {root_.string(), "smoke", ""}, {0, 0, 0}, empty},
  };
  // The log is cleared per case so loggedError proves that this case produced the line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Host::ClearLog();
    params(c.ints, c.strings, c.floats);
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(vlxtest::loggedError(c.line));
  }
  // After the bypassed run and all seven failing cases, nothing exists under root_.
  EXPECT_TRUE(files().empty());
}

// Traced from the cases: "$F" is the bare frame (12), "$F3" pads to three digits (007) and "$F4"
// to four (0007). Backslashes become separators, a trailing slash changes nothing, frame -5 padded
// to three gives "0-5", and in "a$F$F" only the first token is replaced.
TEST_F(PackMediumGraphNode, ModeFrameAndThePathRules) {
  const std::string r = root_.string();
  const struct {
    std::vector<int32_t> ints;
    std::string folder, base, expected;
  } cases[] = {
      {{5, 12}, r + "/cache/$F", "smoke$F", "cache/12/smoke12.vlx1sh"},
      {{0, 7}, r + "/c/$F3/", "smoke", "c/007/smoke.vlx1sh"},
      {{0, 7}, r + "\\d\\$F3", "s_$F4", "d/007/s_0007.vlx1sh"},
      {{0, -5}, r + "/neg", "f$F3", "neg/f0-5.vlx1sh"},
      {{0, 3}, r + "/only", "a$F$F", "only/a3$F.vlx1sh"},
  };
  for (const auto& c : cases) {
    // The path template "$FIELDNAME_$F4.vdb" has no effect on where the packed file goes in these
    // cases.
    params(c.ints, {c.folder, c.base, "$FIELDNAME_$F4.vdb"});
    EXPECT_EQ(run(), 0) << c.expected;
    const std::vector<uint8_t> bytes = read(root_ / c.expected);
    ASSERT_GE(bytes.size(), 16u) << c.expected;
    // Byte 8 is 1 when the mode is above 0 and 0 otherwise; only the first case uses a mode (5)
    // above 0.
    EXPECT_EQ(bytes[8], c.ints[0] > 0 ? 1 : 0) << c.expected;
    // The shader library names the file through the same rules.
    dravcore::text_t folder(c.folder.c_str()), name(c.base.c_str());
    // Both helpers rewrite folder and name in place; joined, they must name the very file the node
    // wrote, which ties the node's path rules to the shader library's.
    ASSERT_TRUE(dravcore::buildFramedFolder(folder, c.ints[1]));
    ASSERT_TRUE(dravcore::buildFramePath(dravcore::text_t(".vlx1sh"), name, c.ints[1]));
    EXPECT_TRUE(fs::exists(folder.str() + name.str())) << c.expected;
  }
}

// A graph that cannot be packed (a freed field, nested deeper than the reader takes)
// becomes a Null graph with Status 1 and an error line; the other graphs are written.
TEST_F(PackMediumGraphNode, AGraphThatCannotBePackedIsANullGraphStatusOneAndTheRestWritten) {
  // The record count traces as one constant, depth - 2 unary-math records and one scalar-to-vector
  // record, depth in all. So 64 is exactly the limit and packs, while 65 and 300 exceed it.
  for (const int depth : {0, 64, 65, 300}) {  // 0: a freed field; else records nested
    SCOPED_TRACE(depth);
    Host::ClearLog();
    // Both streams live for the whole iteration because the node receives only their addresses.
    mediumStream_t emission(mediumStream_t::kColour), eye(mediumStream_t::kColour);
    auto field = std::make_shared<dravcore::fieldGrid_t>();
    if (depth == 0) {
      setColourMedium(emission, create<md1FieldtoRGB_t>(field, dravcore::vec3_t<float>(1.0f)));
    } else {
      scalarInput_t chain(create<mdScalarConstant_t>(0.5f));
      for (int k = 2; k < depth; ++k) chain.reset(create<mdScalarUnaryMath>(chain.get(), 1.0f, 0));
      setColourMedium(emission, create<md1Scalar2Vector>(chain.get()));
    }
    setColourMedium(eye, create<mdVectorConstant_t>(1.0f, 2.0f, 3.0f));
    // The test drops its own reference to the field before evaluating; the depth-0 case then
    // expects the "Invalid medium!" line.
    field.reset();
    node_->SetInput(kEmission, Host::CustomPointer(&emission));
    node_->SetInput(kEyeAbs, Host::CustomPointer(&eye));
    params({0, 1}, {root_.string(), "smoke", "x"});
    // Only the graph at exactly 64 records packs; every other depth gives Status 1 and the
    // Null-graph line.
    const bool packs = depth == 64;
    EXPECT_EQ(run(), packs ? 0 : 1);
    EXPECT_EQ(logged("[MediumPacker]: Invalid medium!"), depth == 0);
    EXPECT_EQ(logged("[MediumPacker]: Medium graph nested deeper than 64 records!"), depth > 64);
    EXPECT_EQ(logged("[MediumPacker]: Unable to pack the Emission graph, written as a Null graph!"), !packs);
    const std::vector<uint8_t> bytes = read(root_ / "smoke.vlx1sh");
    // For the case that packs, the byte layout is not checked.
    if (packs) continue;
    // The file is still written when the Emission graph fails; only that graph is replaced.
    ASSERT_EQ(bytes.size(), 134u + 12);  // Emission a Null, EyeAbs a constant
    EXPECT_EQ(bytes[38], 8);             // the Emission blob: kind 1
    EXPECT_EQ(bytes[46], 1);
    EXPECT_EQ(bytes[54], 20);  // the EyeAbs blob's length
  }
}

// A folder that cannot be made, or a file that cannot be opened, is Status 1 and a line naming
// it with the system's reason (here a file where a folder is asked for).
TEST_F(PackMediumGraphNode, FolderThatCannotBeMadeIsStatusOne) {
  // A regular file named "plain" makes every path through it fail with the system's "Not a
  // directory" reason.
  std::ofstream(root_ / "plain") << "a file";
  const std::string root = root_.string();
  // The reported folder always ends in a slash. In the third case the slash sits in the name, so
  // the folder exists and it is opening the file that fails.
  const struct {
    std::string folder, name, line;
  } cases[] = {
      {root + "/plain/sub", "smoke",
       "[Node:MediumPacker]: Unable to create directory=" + root + "/plain/sub/ (Not a directory)"},
      {root + "/plain", "smoke",
       "[Node:MediumPacker]: Unable to create directory=" + root + "/plain/ (Not a directory)"},
      {root, "plain/smoke",
       "[Node:MediumPacker]: Unable to open file for writing!| FILE=" + root + "/plain/smoke.vlx1sh (Not a directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Host::ClearLog();
    params({0, 1}, {c.folder, c.name, "x"});
    // Each failure is reported through Status 1 and the log line, never through Evaluate failing.
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(logged(c.line));
  }
}
