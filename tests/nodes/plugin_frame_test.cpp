// Loads the built plug-in the way the host does and checks what it registers and logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "xsi/host_runtime.h"

using namespace XSI;

namespace {
// VLX_BINARY_DIR must be defined at compile time; the same path is later passed to Host::FolderOf
// to get the folder the command is expected to return.
std::string pluginPath() { return std::string(VLX_BINARY_DIR) + "/lib/libSoftimageVortalis.so"; }

// SetUp only opens the library; each test calls Load itself, so Load's log lines are captured from
// a cleared log.
class PluginFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    Host::SetLogEcho(nullptr);
    Host::ClearLog();
    // The host's assertion record is reset so the failure count checked after Load covers this
    // test only.
    Host::ResetAssertRecord();
    std::string error;
    plugin_ = Host::Plugin::Open(pluginPath(), error);
    // A failed open stops the test here and prints the loader's error text.
    ASSERT_TRUE(plugin_) << error;
  }
  std::unique_ptr<Host::Plugin> plugin_;
};
}  // namespace

// Load must log these two lines first and in this order, both at severity 8; any later entries are
// not checked.
TEST_F(PluginFrame, LoadRegistersIdentityNodesDisplayAndCommands) {
  ASSERT_TRUE(plugin_->Load().Succeeded());
  const auto log = Host::GetLogEntries();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].text, "[VLX]: Using AVX");
  EXPECT_EQ(log[0].severity, 8);
  EXPECT_EQ(log[1].text, "[VLX][Win64]: Build 1.007");
  EXPECT_EQ(log[1].severity, 8);

  // The plug-in registers under the name "Vortalis" with version 1.0.
  const Host::Registrar& reg = plugin_->Registrations();
  EXPECT_EQ(reg.Name(), "Vortalis");
  EXPECT_EQ(reg.VersionMajor(), 1);
  EXPECT_EQ(reg.VersionMinor(), 0);

  // The 29 nodes come first, in the fixed order, then the display, then the three commands.
  const std::vector<std::string> expectedNodes = {"VLX_Field",
                                                  "VLX_GetFieldData",
                                                  "VLX_GetFieldDataAtPos",
                                                  "VLX_ResizeField",
                                                  "VLX_NoiseScalar",
                                                  "VLX_NoiseVector",
                                                  "VLX_FieldUtility",
                                                  "VLX_AdvectField",
                                                  "VLX_SwapBuffers",
                                                  "VLX_MatchTopology",
                                                  "VLX_StampParticlesScalar",
                                                  "VLX_StampParticlesVector",
                                                  "VLX_StampSDFScalar",
                                                  "VLX_StampSDFVector",
                                                  "VLX_GeometryToSDF",
                                                  "VLX_PrimShapeSDF",
                                                  "VLX_FieldAnalysis",
                                                  "VLX_VorticityCascade",
                                                  "VLX_ScatterParticles",
                                                  "VLX_FieldMath",
                                                  "VLX_Lighter",
                                                  "VLX_Medium",
                                                  "VLX_SolveMultipleScattering",
                                                  "VLX_PackMediumGraph",
                                                  "VLX_GeneralFluidSimulator",
                                                  "VLX_DisplayScalarSlice",
                                                  "VLX_DisplayVectorSlice",
                                                  "VLX_DisplaySDF",
                                                  "VLX_Preview"};
  // Names are compared in registration order, so a new node must be inserted at its place in
  // expectedNodes and the count of 29 below raised with it.
  std::vector<std::string> nodes;
  for (const auto& n : reg.Nodes()) nodes.push_back(n.name);
  EXPECT_EQ(nodes, expectedNodes);
  for (const auto& n : reg.Nodes()) {
    EXPECT_EQ(n.categories, "Vortalis") << n.name;
    // Every node uses threading model 1 except VLX_GetFieldDataAtPos, which uses 2.
    EXPECT_EQ(n.threadingModel, n.name == "VLX_GetFieldDataAtPos" ? 2u : 1u) << n.name;
  }
  ASSERT_EQ(reg.Displays().size(), 1u);
  EXPECT_EQ(reg.Displays()[0].name, "VLX_PreviewWindow");
  std::vector<std::string> commands;
  for (const auto& c : reg.Commands()) commands.push_back(c.name);
  EXPECT_EQ(commands, (std::vector<std::string>{"VLX_openwin", "VLX_printinfo", "VLX_GetPluginFullpath"}));
  // Order() records each registration as its kind and its index within that kind. The expected
  // sequence is nodes 0 to 28, then display 0, then commands 0 to 2, so the display and the
  // commands are registered after all nodes.
  std::vector<std::pair<Host::RegisteredItem::Kind, uint32_t>> order, expectedOrder;
  for (const auto& item : reg.Order()) order.emplace_back(item.kind, item.index);
  for (uint32_t k = 0; k < 29; ++k) expectedOrder.emplace_back(Host::RegisteredItem::Node, k);
  expectedOrder.emplace_back(Host::RegisteredItem::Display, 0);
  for (uint32_t k = 0; k < 3; ++k) expectedOrder.emplace_back(Host::RegisteredItem::Command, k);
  EXPECT_EQ(order, expectedOrder);
  // Loading must not trip any host assertion.
  EXPECT_EQ(Host::GetAssertRecord().failures, 0u);
}

// The log is cleared after Load so the emptiness check covers only running the command.
TEST_F(PluginFrame, PluginFullpathReturnsTheOriginAndLogsNothing) {
  ASSERT_TRUE(plugin_->Load().Succeeded());
  const Host::CommandDesc* cmd = plugin_->Registrations().FindCommand("VLX_GetPluginFullpath");
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->description, "Create an instance of VLX_GetLuginFullPath command");
  EXPECT_TRUE(cmd->returnValueEnabled);
  Host::ClearLog();
  CValue result;
  ASSERT_TRUE(plugin_->RunCommand("VLX_GetPluginFullpath", result).Succeeded());
  // The command returns the folder that holds the loaded library.
  EXPECT_EQ(result.GetString().GetUtf8(), Host::FolderOf(pluginPath()));
  EXPECT_TRUE(Host::GetLogEntries().empty());
}

// Unload logs exactly one line, the plug-in name, at severity 16.
TEST_F(PluginFrame, UnloadLogsTheNameAtSeverity16) {
  ASSERT_TRUE(plugin_->Load().Succeeded());
  Host::ClearLog();
  ASSERT_TRUE(plugin_->Unload().Succeeded());
  const auto log = Host::GetLogEntries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "Vortalis has been unloaded.");
  EXPECT_EQ(log[0].severity, 16);
}
