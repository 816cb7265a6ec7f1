// The preview window of a host view: opening, the minimise/maximise mute table, closing,
// several views, and failed creation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "display/preview_display.h"
#include "display/window_list.h"
#include "win32gl/inspect.h"

using namespace dravcore;

namespace {

// Every line logged through the redirected channels, in order; emptied by logScope's constructor
// and again before each notification, so a row sees only its own output.
std::vector<std::string> gLines;
void capture(const char* line) { gLines.push_back(line); }

// Only default handling: the view is needed just as a parent window handle.
LRESULT viewProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

// Registration runs on every call; a second RegisterClassExW with the same class name fails, but
// the class stays registered, so CreateWindowExW still succeeds.
HWND makeView() {
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof(cls);
  cls.lpfnWndProc = viewProc;
  cls.lpszClassName = L"VlxTestView";
  RegisterClassExW(&cls);
  return CreateWindowExW(0, L"VlxTestView", L"view", 0, 0, 0, 500, 400, nullptr, nullptr, nullptr, nullptr);
}

// Routes the info2, error and warning channels into gLines and puts stdout back on destruction, so
// an assertion that leaves a test early still restores the sinks.
struct logScope {
  logScope() {
    gLines.clear();
    logChannelInfo2().sink = capture;
    logChannelError().sink = capture;
    logChannelWarning().sink = capture;
  }
  ~logScope() {
    logChannelInfo2().sink = writeToStdout;
    logChannelError().sink = writeToStdout;
    logChannelWarning().sink = writeToStdout;
  }
  // Substring match over all captured lines, so a check passes even when the line carries a
  // prefix.
  bool saw(const std::string& text) const {
    for (const auto& l : gLines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

}  // namespace

TEST(PreviewDisplay, MuteTableFollowsTheViewAndTheMKey) {
  logScope log;
  HWND view = makeView();
  previewWindowHolder_t* holder = openPreviewWindow(view);
  ASSERT_NE(holder, nullptr);
  COpenGLWindow_win32& w = *holder->window;
  EXPECT_EQ(CWindowsRefArray::instance().find(w.hwnd()), &w);

  // muted and byManager are the expected values of w.muted and holder->mutedByManager after the
  // notification, swaps the frames it presents, and line the expected log text, nullptr meaning
  // nothing may be logged.
  const struct {
    const char* what;
    int32_t code;
    bool keyMute;  // press M first
    uint8_t muted, byManager;
    int swaps;
    const char* line;
  } cases[] = {
      {"minimise", kViewMinimized, false, 1, 1, 0, "Minimizied and muted by win manager!"},
      {"minimise again", kViewMinimized, false, 1, 1, 0, "Minimizied being already muted!"},
      {"maximise", kViewMaximized, false, 0, 0, 1, "Maximized and unmuted by win manager!"},
      {"redraw", kViewRedraw, false, 0, 0, 1, nullptr},
      {"redraw 2", kViewRedraw2, false, 0, 0, 1, nullptr},
      {"other code", 0x20510013, false, 0, 0, 0, nullptr},
      {"maximise after M", kViewMaximized, true, 1, 0, 0, "Maximized being muted not by win manager!"},
  };
  // State carries from row to row: "minimise again" depends on the mute left by the first row, and
  // "maximise after M" mutes through the key, so the manager flag stays 0 and the maximise keeps
  // the window muted.
  for (const auto& c : cases) {
    if (c.keyMute) SendMessageW(w.hwnd(), WM_KEYDOWN, 'M', 0);
    // Cleared after the key press, so anything the M key logs stays out of this row's check.
    gLines.clear();
    // Swap count before the notification; for example, a maximise row expects n + 1 afterwards.
    const uint64_t n = win32gl::swapCount(w.hwnd());
    notifyPreviewWindow(*holder, c.code);
    EXPECT_EQ(w.muted, c.muted) << c.what;
    EXPECT_EQ(holder->mutedByManager, c.byManager) << c.what;
    EXPECT_EQ(win32gl::swapCount(w.hwnd()), n + c.swaps) << c.what;
    if (c.line) {
      EXPECT_TRUE(log.saw(c.line)) << c.what;
    } else {
      EXPECT_TRUE(gLines.empty()) << c.what;
    }
  }
  closePreviewWindow(holder);
  EXPECT_TRUE(CWindowsRefArray::instance().windows.empty());
  DestroyWindow(view);
}

TEST(PreviewDisplay, TwoViewsAreIndependentAndClosingStopsThePool) {
  logScope log;
  HWND v1 = makeView(), v2 = makeView();
  previewWindowHolder_t* a = openPreviewWindow(v1);
  previewWindowHolder_t* b = openPreviewWindow(v2);
  ASSERT_TRUE(a && b);
  // first() is the window opened earlier, not b.
  EXPECT_EQ(CWindowsRefArray::instance().first(), a->window);  // created first
  // Key state is per window: '3' sets a's channel, while F4 on b switches its render mode and
  // leaves b's channel at 1.
  SendMessageW(a->window->hwnd(), WM_KEYDOWN, '3', 0);
  SendMessageW(b->window->hwnd(), WM_KEYDOWN, VK_F4, 0);
  EXPECT_EQ(a->window->drawChannel, 3);
  EXPECT_EQ(b->window->drawChannel, 1);
  EXPECT_EQ(a->window->renderMode, 0);
  EXPECT_EQ(b->window->renderMode, 1);
  const uint64_t na = win32gl::swapCount(a->window->hwnd()), nb = win32gl::swapCount(b->window->hwnd());
  // Both windows present exactly one frame, even though their render modes differ.
  CWindowsRefArray::instance().redrawAll(true, true);
  EXPECT_EQ(win32gl::swapCount(a->window->hwnd()), na + 1);
  EXPECT_EQ(win32gl::swapCount(b->window->hwnd()), nb + 1);

  globalThreadPool().resize(2);
  // Workers must be running before the close, so the drop to 0 below comes from
  // closePreviewWindow.
  ASSERT_GT(globalThreadPool().workerCount(), 0);
  // Closing a stops the global pool's workers even while b is still open.
  closePreviewWindow(a);
  EXPECT_EQ(globalThreadPool().workerCount(), 0);
  EXPECT_EQ(CWindowsRefArray::instance().windows.size(), 1u);
  EXPECT_EQ(CWindowsRefArray::instance().first(), b->window);
  globalThreadPool().resize(2);  // the next evaluation starts the workers again
  EXPECT_GT(globalThreadPool().workerCount(), 0);

  // A window no longer listed is still deleted, with the error line.
  CWindowsRefArray::instance().windows.clear();
  closePreviewWindow(b);
  EXPECT_TRUE(log.saw("[PreviewWindow]: This window is not registered to be destroyed!"));
  DestroyWindow(v1);
  DestroyWindow(v2);
}

// A failure is injected at each of five creation steps; each must return nullptr, list no window
// and show exactly one message box.
TEST(PreviewDisplay, FailedCreationListsNothing) {
  logScope log;
  HWND view = makeView();
  for (auto point : {win32gl::failPoint::createWindow, win32gl::failPoint::getDC, win32gl::failPoint::choosePixelFormat,
                     win32gl::failPoint::setPixelFormat, win32gl::failPoint::createContext}) {
    // Cleared first, so the size check counts only this step's box.
    win32gl::clearMessageBoxes();
    win32gl::failNext(point);
    EXPECT_EQ(openPreviewWindow(view), nullptr);
    EXPECT_TRUE(CWindowsRefArray::instance().windows.empty());
    EXPECT_EQ(win32gl::messageBoxes().size(), 1u);
  }
  win32gl::clearMessageBoxes();
  DestroyWindow(view);
}
