// The custom display and the command as the host drives them: the built plug-in loaded,
// "VLX_openwin" run, views notified, resized and closed, with the host's own rendering
// context current on the UI thread (this thread).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host_view.h"
#include "win32gl/inspect.h"
#include "win32gl/windows.h"
#include "xsi/host_runtime.h"

using namespace XSI;

namespace {

// Matches any entry of the given severity whose text contains the given text.
bool logged(int32_t severity, const std::string& text) {
  for (const auto& e : Host::GetLogEntries())
    if (e.severity == severity && e.text.find(text) != std::string::npos) return true;
  return false;
}

class CustomDisplay : public ::testing::Test {
 protected:
  std::unique_ptr<Host::Plugin> plugin;
  std::unique_ptr<vlxtest::hostView> host;

  void SetUp() override {
    std::string error;
    // The plug-in is the one built in the build folder, and its Load must succeed before any test
    // runs.
    plugin = Host::Plugin::Open(std::string(VLX_BINARY_DIR) + "/lib/libSoftimageVortalis.so", error);
    ASSERT_TRUE(plugin) << error;
    ASSERT_TRUE(plugin->Load().Succeeded());
    host = std::make_unique<vlxtest::hostView>();
    // The log and the faults are cleared after loading, so each test sees only what its own steps
    // leave.
    Host::ClearLog();
    Host::ClearFaults();
  }
  void TearDown() override {
    Host::CloseAllViews();
    // Every view is closed first, then the host's rendering context must still be current and no
    // fault recorded, before the plug-in is unloaded.
    EXPECT_TRUE(host->isCurrent());
    EXPECT_TRUE(Host::GetFaults().empty());
    plugin.reset();
    host.reset();
  }
  // Runs the command and hands back its output, failing the test if the command does not succeed.
  CValue run() {
    CValue out;
    EXPECT_TRUE(plugin->RunCommand("VLX_openwin", out).Succeeded());
    return out;
  }
};

}  // namespace

TEST_F(CustomDisplay, OpenwinTwiceGivesTwoSizedViewsThatFollowTheHost) {
  // Views are counted beforehand, so views left by earlier tests do not shift the indices checked.
  const size_t before = Host::Views().size();
  run();
  run();
  auto views = Host::Views();
  ASSERT_EQ(views.size(), before + 2);
  for (size_t i = before; i < views.size(); ++i) {
    const auto& v = views[i];
    EXPECT_EQ(v.type, "Custom Display Host");
    EXPECT_EQ(v.name, "VLX_PreviewWindow");
    EXPECT_EQ(v.display, "VLX_PreviewWindow");
    EXPECT_EQ(v.x, 400);
    EXPECT_EQ(v.width, 500);
    EXPECT_EQ(v.height, 400);
    EXPECT_EQ(v.flags, 4);
    auto content = Host::ViewContentWindows(static_cast<uint32_t>(i));
    ASSERT_EQ(content.size(), 1u);
    RECT r{};
    ASSERT_TRUE(GetClientRect(static_cast<HWND>(content[0]), &r));
    EXPECT_EQ(r.right, 500);  // the host sized the 400 x 500 child to its view
    EXPECT_EQ(r.bottom, 400);
  }
  const uint32_t first = static_cast<uint32_t>(before);
  HWND window = static_cast<HWND>(Host::ViewContentWindows(first)[0]);
  EXPECT_TRUE(host->isCurrent());

  // Notifications: the mute table, redraws, and codes that do nothing.
  const struct {
    int32_t code;
    int swaps;
    const char* line;
  } cases[] = {
      {0x20510021, 0, "Minimizied and muted by win manager!"},
      {0x20510012, 0, nullptr},
      {0x20510020, 1, "Maximized and unmuted by win manager!"},
      {0x2051001f, 1, nullptr},
      {0x12345678, 0, nullptr},
  };
  for (const auto& c : cases) {
    Host::ClearLog();
    // The swap count before and after each notification tells how many redraws that notification
    // made.
    const uint64_t n = win32gl::swapCount(window);
    ASSERT_TRUE(Host::NotifyView(first, c.code).Succeeded());
    EXPECT_EQ(win32gl::swapCount(window), n + c.swaps) << std::hex << c.code;
    if (c.line) {
      // The minimize and maximize lines are looked for at severity 8.
      EXPECT_TRUE(logged(8, c.line)) << c.line;
    }
  }

  // Resizing to nothing draws without fault, one row high.
  ASSERT_TRUE(Host::ResizeView(first, 0, 0).Succeeded());
  RECT r{};
  GetClientRect(window, &r);
  EXPECT_EQ(r.bottom, 0);

  // Closing runs Term: the window goes, the other view stays.
  ASSERT_TRUE(Host::CloseView(first).Succeeded());
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(Host::ViewContentWindows(first + 1).size(), 1u);
  // Once the view is closed, a notification to its index fails.
  EXPECT_FALSE(Host::NotifyView(first, 0x20510012).Succeeded());
}

TEST_F(CustomDisplay, CallbacksWithoutAViewContextAreBypassed) {
  using callback_t = void (*)(CRef&);
  // The callbacks are looked up by name in the plug-in and called with an empty reference.
  auto notify = reinterpret_cast<callback_t>(plugin->Symbol("VLX_PreviewWindow_Notify"));
  auto term = reinterpret_cast<callback_t>(plugin->Symbol("VLX_PreviewWindow_Term"));
  ASSERT_TRUE(notify && term);
  CRef none;
  notify(none);
  term(none);
  EXPECT_TRUE(logged(2, "[VLX][PreviewWindow]: Invalid view context on notification, bypassed"));
  // The two calls leave exactly two log entries, and one of them is the notification's bypass line
  // at severity 2.
  EXPECT_EQ(Host::GetLogEntries().size(), 2u);
}

TEST_F(CustomDisplay, AFailedWindowLeavesTheViewEmpty) {
  // With context creation failing, the command leaves the new view without a content window.
  win32gl::failNext(win32gl::failPoint::createContext);
  run();
  const uint32_t last = static_cast<uint32_t>(Host::Views().size() - 1);
  EXPECT_TRUE(Host::ViewContentWindows(last).empty());
  Host::ClearLog();
  // Notify and close still succeed on that view, each logging that no ray-marcher object was found
  // and bypassing.
  ASSERT_TRUE(Host::NotifyView(last, 0x20510012).Succeeded());
  EXPECT_TRUE(logged(2, "[VLX][PreviewWindow]: Unable to find ray-marcher object on notification, bypassed"));
  ASSERT_TRUE(Host::CloseView(last).Succeeded());
  EXPECT_TRUE(logged(2, "[VLX][PreviewWindow]: Unable to find ray-marcher object on termination, bypassed"));
  win32gl::clearMessageBoxes();
}
