// Loads the built plug-in the way the host does and checks what it registers and logs.
#include <gtest/gtest.h>

#include <algorithm>

#include "xsi/host_runtime.h"

using namespace XSI;

namespace {
std::string pluginPath() { return std::string(VLX_BINARY_DIR) + "/lib/libSoftimageVortalis.so"; }

class PluginFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    Host::SetLogEcho(nullptr);
    Host::ClearLog();
    Host::ResetAssertRecord();
    std::string error;
    plugin_ = Host::Plugin::Open(pluginPath(), error);
    ASSERT_TRUE(plugin_) << error;
  }
  std::unique_ptr<Host::Plugin> plugin_;
};
}  // namespace

TEST_F(PluginFrame, LoadRegistersIdentityNodesDisplayAndCommands) {
  ASSERT_TRUE(plugin_->Load().Succeeded());
  const auto log = Host::GetLogEntries();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].text, "[VLX]: Using AVX");
  EXPECT_EQ(log[0].severity, 8);
  EXPECT_EQ(log[1].text, "[VLX][Win64]: Build 1.007");
  EXPECT_EQ(log[1].severity, 8);

  const Host::Registrar& reg = plugin_->Registrations();
  EXPECT_EQ(reg.Name(), "Vortalis");
  EXPECT_EQ(reg.VersionMajor(), 1);
  EXPECT_EQ(reg.VersionMinor(), 0);

  // Nodes come first, in the fixed order, then the display, then the three commands.
  std::vector<std::string> nodes;
  for (const auto& n : reg.Nodes()) nodes.push_back(n.name);
  ASSERT_FALSE(nodes.empty());
  EXPECT_EQ(nodes.front(), "VLX_Field");
  for (const auto& n : reg.Nodes()) {
    EXPECT_EQ(n.categories, "Vortalis") << n.name;
    EXPECT_EQ(n.threadingModel, n.name == "VLX_GetFieldDataAtPos" ? 2u : 1u) << n.name;
  }
  ASSERT_EQ(reg.Displays().size(), 1u);
  EXPECT_EQ(reg.Displays()[0].name, "VLX_PreviewWindow");
  ASSERT_EQ(reg.Commands().size(), 3u);
  EXPECT_EQ(reg.Commands()[0].name, "VLX_openwin");
  EXPECT_EQ(reg.Commands()[1].name, "VLX_printinfo");
  EXPECT_EQ(reg.Commands()[2].name, "VLX_GetPluginFullpath");
  const auto& order = reg.Order();
  ASSERT_EQ(order.size(), nodes.size() + 4);
  EXPECT_EQ(order[nodes.size()].kind, Host::RegisteredItem::Display);
  EXPECT_EQ(Host::GetAssertRecord().failures, 0u);
}

TEST_F(PluginFrame, PluginFullpathReturnsTheOriginAndLogsNothing) {
  ASSERT_TRUE(plugin_->Load().Succeeded());
  const Host::CommandDesc* cmd = plugin_->Registrations().FindCommand("VLX_GetPluginFullpath");
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->description, "Create an instance of VLX_GetLuginFullPath command");
  EXPECT_TRUE(cmd->returnValueEnabled);
  Host::ClearLog();
  CValue result;
  ASSERT_TRUE(plugin_->RunCommand("VLX_GetPluginFullpath", result).Succeeded());
  EXPECT_EQ(result.GetString().GetUtf8(), Host::FolderOf(pluginPath()));
  EXPECT_TRUE(Host::GetLogEntries().empty());
}

TEST_F(PluginFrame, UnloadLogsTheNameAtSeverity16) {
  ASSERT_TRUE(plugin_->Load().Succeeded());
  Host::ClearLog();
  ASSERT_TRUE(plugin_->Unload().Succeeded());
  const auto log = Host::GetLogEntries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "Vortalis has been unloaded.");
  EXPECT_EQ(log[0].severity, 16);
}
