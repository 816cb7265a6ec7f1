// The I/O plug-in loaded as the host loads it, and its two nodes driven port by port.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "math/field_stream.h"
#include "tests/common/vdb_fixture.h"
#include "vdb_io/io_node_ports.h"
#include "vdb_io_test_util.h"
#include "xsi/host_runtime.h"

namespace vdbiotest {

using dravcore::fieldStream_t;
using XSI::CStatus;
using XSI::CString;

// Resolves a plug-in name to its shared library in the build tree, e.g. "vlx_openvdb_io" becomes
// VLX_BINARY_DIR + "/lib/libvlx_openvdb_io.so".
inline std::string pluginFile(const std::string& name) {
  return std::string(VLX_BINARY_DIR) + "/lib/lib" + name + ".so";
}

// Flags of the FieldIO node: overwrite, force, report.
struct ioFlags_t {
  // The three fields are sent in declaration order as one bool array by setFieldIO, so their order
  // must match the node's flags port.
  bool overwrite = true;
  bool force = false;
  bool report = true;
};

// Each test gets a freshly opened and loaded plug-in; every node made through node() is owned by
// nodes_ and terminated in TearDown.
class IoPluginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vlxtest::initializeOpenVdb(); }
  void SetUp() override {
    // Echo, log, assert record and faults are reset so nothing from an earlier test leaks into
    // this test's checks.
    XSI::Host::SetLogEcho(nullptr);
    XSI::Host::SetDiagnosticEcho(nullptr);
    XSI::Host::ClearLog();
    XSI::Host::ResetAssertRecord();
    XSI::Host::ClearFaults();
    std::string error;
    plugin_ = XSI::Host::Plugin::Open(pluginFile("vlx_openvdb_io"), error);
    // A fatal failure here ends SetUp, and gtest then skips the test body.
    ASSERT_TRUE(plugin_) << error;
    ASSERT_TRUE(plugin_->Load().Succeeded());
    // Clears the lines written while loading, so logSince(0) and countContaining see only what the
    // test itself causes.
    XSI::Host::ClearLog();
  }
  void TearDown() override {
    // Nodes are terminated before the fixture's members are destroyed, while the plug-in they came
    // from is still loaded.
    for (auto& n : nodes_) n->Term();
    nodes_.clear();
    // Any fault the host recorded during the test fails it, even when every other check passed.
    EXPECT_TRUE(XSI::Host::GetFaults().empty());
  }

  // A node instance of the plug-in, initialised; terminated at the end of the test.
  XSI::Host::NodeInstance& node(const std::string& type, bool init = true) {
    const XSI::Host::NodeDesc* desc = plugin_->Registrations().FindNode(type);
    EXPECT_NE(desc, nullptr);
    // The instance is held through a unique_ptr, so the returned reference stays valid when later
    // calls grow nodes_.
    nodes_.push_back(std::make_unique<XSI::Host::NodeInstance>(type, *desc, plugin_->CallbacksOf(type)));
    // Passing init false leaves Init for the test to call and check itself.
    if (init) {
      EXPECT_TRUE(nodes_.back()->Init().Succeeded());
    }
    return *nodes_.back();
  }

  // A FieldIO node with all its inputs.
  XSI::Host::NodeInstance& fieldIO(int32_t mode, int32_t format, const std::string& folder, const std::string& name,
                                   int32_t frame, const fieldStream_t* stream, ioFlags_t flags = {},
                                   const std::string& grid = "") {
    XSI::Host::NodeInstance& n = node("VLX_FieldIO");
    setFieldIO(n, mode, format, folder, name, frame, stream, flags, grid);
    return n;
  }
  static void setFieldIO(XSI::Host::NodeInstance& n, int32_t mode, int32_t format, const std::string& folder,
                         const std::string& name, int32_t frame, const fieldStream_t* stream, ioFlags_t flags,
                         const std::string& grid = "") {
    using namespace XSI::Host;
    namespace fieldIOPorts = vlx::fieldIOPorts;
    EXPECT_TRUE(n.SetInput(fieldIOPorts::kPortIOMode, Single(mode)).Succeeded());
    // Without a stream the field port is not touched and keeps whatever it held before.
    if (stream) {
      EXPECT_TRUE(n.SetInput(fieldIOPorts::kPortField, CustomPointer(stream)).Succeeded());
    }
    EXPECT_TRUE(n.SetInput(fieldIOPorts::kPortName, Single(CString(name.c_str()))).Succeeded());
    EXPECT_TRUE(n.SetInput(fieldIOPorts::kPortFolderPath, Single(CString(folder.c_str()))).Succeeded());
    EXPECT_TRUE(n.SetInput(fieldIOPorts::kPortFormat, Single(format)).Succeeded());
    EXPECT_TRUE(n.SetInput(fieldIOPorts::kPortGridName, Single(CString(grid.c_str()))).Succeeded());
    EXPECT_TRUE(n.SetInput(fieldIOPorts::kPortIOFrame, Single(frame)).Succeeded());
    EXPECT_TRUE(
        n.SetInput(fieldIOPorts::kPortFlags, Array(std::vector<bool>{flags.overwrite, flags.force, flags.report}))
            .Succeeded());
  }

  // Reads element 0 of the output at index 200 as an int32.
  static int32_t status(const XSI::Host::NodeInstance& n) {
    return XSI::Host::ElementOf<int32_t>(n.GetOutput(200), 0, 0);
  }

  // Texts of the host log lines from position `from` on, as "<severity> <text>".
  static std::vector<std::string> logSince(size_t from = 0) {
    std::vector<std::string> out;
    const auto entries = XSI::Host::GetLogEntries();
    // Entries before `from` are skipped; a `from` at or past the end yields an empty list. An
    // entry of severity 2 with text "x" becomes "2 x".
    for (size_t i = from; i < entries.size(); ++i)
      out.push_back(std::to_string(entries[i].severity) + " " + entries[i].text);
    return out;
  }
  static size_t countContaining(const std::string& piece) {
    size_t n = 0;
    // Counts entries, not occurrences: a line holding `piece` twice adds one.
    for (const auto& e : XSI::Host::GetLogEntries()) n += e.text.find(piece) != std::string::npos;
    return n;
  }

  // Declared before nodes_, so it is destroyed after the node instances.
  std::unique_ptr<XSI::Host::Plugin> plugin_;
  std::vector<std::unique_ptr<XSI::Host::NodeInstance>> nodes_;
};

// A field stream whose field holds a named grid with distinct values.
inline std::unique_ptr<fieldStream_t> makeStream(const char* name, float voxel, int64_t ox, int64_t oy, int64_t oz,
                                                 int64_t nx, int64_t ny, int64_t nz) {
  auto s = std::make_unique<fieldStream_t>();
  // Fills the stream's field with one named grid of the given voxel size, origin and extent.
  makeField(*s->field, name, voxel, ox, oy, oz, nx, ny, nz);
  return s;
}

}  // namespace vdbiotest
