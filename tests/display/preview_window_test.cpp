// The preview window, driven by messages the way the host drives it: a host view window
// with the host's own context and cursor current on the UI thread (the test thread), the
// preview window as its child, listed in the window list.
#include <gtest/gtest.h>

#include <GL/gl.h>

#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_system/logging.h"
#include "display/bitmap_font.h"
#include "display/draw_registry.h"
#include "display/preview_window.h"
#include "display/window_list.h"
#include "host_view.h"
#include "win32gl/inspect.h"

using namespace dravcore;

namespace {

// Error-channel lines captured by the tests that redirect that channel here.
std::vector<std::string> gErrors;
void captureError(const char* line) { gErrors.push_back(line); }

using vlxtest::hostView;

// Builds a host view whose own context stays current on the test thread, with the preview window
// as its child, listed in the window list so list-wide redraws reach it.
class PreviewWindow : public ::testing::Test {
 protected:
  hostView host;
  std::unique_ptr<COpenGLWindow_win32> window;

  void SetUp() override {
    gErrors.clear();
    logChannelError().sink = captureError;
    window = std::make_unique<COpenGLWindow_win32>(COpenGLWindow_win32::windowProcedure, host.view);
    ASSERT_TRUE(window->created());
    CWindowsRefArray::instance().windows[window->hwnd()] = window.get();
  }
  // The window is unlisted before it is destroyed, so no list walk reaches a deleted window; the
  // registry is emptied because a test registers a CGLBBox that lives on its stack.
  void TearDown() override {
    CWindowsRefArray::instance().windows.clear();
    window.reset();
    // Destroying the window must leave the host's context current again.
    EXPECT_TRUE(host.isCurrent());
    logChannelError().sink = writeToStdout;
    CGLDrawRegistry::instance().items.clear();
  }
  // SendMessageW runs the window procedure synchronously, so effects can be checked right after
  // the call.
  LRESULT send(UINT msg, WPARAM w = 0, LPARAM l = 0) { return SendMessageW(window->hwnd(), msg, w, l); }
  // Frames the preview window has presented so far.
  uint64_t swaps() const { return win32gl::swapCount(window->hwnd()); }
};

}  // namespace

TEST_F(PreviewWindow, CreatedAsASizedChildAndDrawnOnce) {
  EXPECT_EQ(GetParent(window->hwnd()), host.view);
  EXPECT_EQ(window->camera.width, 400);
  EXPECT_EQ(window->camera.height, 500);
  // Creation itself presents exactly one frame.
  EXPECT_EQ(swaps(), 1u);
  EXPECT_TRUE(host.isCurrent());
  EXPECT_EQ(window->typeMask(), 0xFFu);
}

TEST_F(PreviewWindow, MessagesAndHotkeys) {
  CGLBBox box;
  // Box centre (2, 4, 5); the Z check below expects the eye 9 from that centre, 1.5 times this
  // diagonal.
  box.boxes.push_back({{1, 2, 3}, {3, 6, 7}});  // diagonal sqrt(4 + 16 + 16) = 6
  CGLDrawRegistry::instance().registerItem(&box);

  struct step_t {
    const char* what;
    UINT msg;
    WPARAM w;
    LPARAM l;
    // The swaps field gives the frames the message must present; 0 also means the camera eye must
    // stay unchanged.
    int swaps;  // frames shown by the message
  };
  // Order matters: the silent messages come first, '4' moves the view to channel 4 before Z is
  // tested, and F4 followed by F5 leaves renderMode at 0.
  const step_t steps[] = {
      {"button with shift", WM_MOUSEMOVE, MK_LBUTTON | MK_SHIFT, MAKELPARAM(50, 60), 0},
      {"two buttons", WM_MOUSEMOVE, MK_LBUTTON | MK_RBUTTON, MAKELPARAM(50, 60), 0},
      {"no button", WM_MOUSEMOVE, 0, MAKELPARAM(50, 60), 0},
      {"unknown key", WM_KEYDOWN, 'Q', 0, 0},
      {"key up", WM_KEYUP, 'G', 0, 0},
      {"escape", WM_KEYDOWN, VK_ESCAPE, 0, 0},
      {"close", WM_CLOSE, 0, 0, 0},
      {"wheel 0", WM_MOUSEWHEEL, 0, 0, 0},
      {"channel 4", WM_KEYDOWN, '4', 0, 1},
      {"grid off", WM_KEYDOWN, 'G', 0, 1},
      {"slices off", WM_KEYDOWN, 'S', 0, 1},
      {"help on", WM_KEYDOWN, VK_F1, 0, 1},
      {"F4", WM_KEYDOWN, VK_F4, 0, 1},
      {"F5", WM_KEYDOWN, VK_F5, 0, 1},
      {"redraw", WM_KEYDOWN, 'R', 0, 1},
      {"orbit down", WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 10), 1},
      {"orbit move", WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(30, 10), 1},
      {"size 0 high", WM_SIZE, 0, MAKELPARAM(300, 0), 1},
  };
  const HWND before = GetFocus();
  for (const step_t& s : steps) {
    const uint64_t n = swaps();
    const camera_t cam = window->camera;
    EXPECT_EQ(send(s.msg, s.w, s.l), 0) << s.what;
    EXPECT_EQ(swaps(), n + s.swaps) << s.what;
    EXPECT_TRUE(host.isCurrent()) << s.what;
    if (s.swaps == 0) {
      EXPECT_EQ(cam.eye, window->camera.eye) << s.what;
    }
  }
  // A step in the table moved keyboard focus onto the preview window.
  EXPECT_NE(GetFocus(), before);
  EXPECT_EQ(GetFocus(), window->hwnd());
  EXPECT_EQ(window->drawChannel, 4);
  // 0x1FE with bit 5 cleared is 0x1DE, which differs from the initial 0xFF in three bits: bits 0
  // and 5 cleared and bit 8 set.
  EXPECT_EQ(window->typeMask(), 0x1FEu & ~(1u << 5));
  EXPECT_EQ(window->renderMode, 0);
  EXPECT_EQ(window->camera.width, 300);
  // The zero height sent with WM_SIZE is stored as 1.
  EXPECT_EQ(window->camera.height, 1);
  MSG quit{};
  // Neither Escape nor WM_CLOSE posted anything, such as a quit message, to this thread's queue.
  EXPECT_FALSE(PeekMessageW(&quit, nullptr, 0, 0, PM_REMOVE));  // Esc and close asked nothing of the host

  // Z: nothing visible on channel 4 resets; the box on channel 1 is framed.
  window->camera.eye = {5, 5, 5};
  // On channel 4 nothing is framed, so the eye goes back to its home position.
  send(WM_KEYDOWN, 'Z');
  EXPECT_EQ(window->camera.eye, window->camera.homeEye);
  send(WM_KEYDOWN, '1');
  send(WM_KEYDOWN, 'Z');
  // On channel 1 the box is framed: the target is the box centre and the eye sits 9 from it.
  EXPECT_EQ(window->camera.target, vec3_t<double>(2, 4, 5));
  EXPECT_NEAR(length(window->camera.eye - window->camera.target), 9.0, 1e-9);

  // M: one clear to black, then silence.
  const uint64_t n = swaps();
  // Muting presents one final frame, then no R key or direct redraw presents anything more.
  send(WM_KEYDOWN, 'M');
  EXPECT_EQ(swaps(), n + 1);
  EXPECT_EQ(window->muted, 1);
  send(WM_KEYDOWN, 'R');
  window->redraw(true, true);
  EXPECT_EQ(swaps(), n + 1);
  std::vector<uint8_t> rgba;
  int w = 0, h = 0;
  win32gl::readFrontBuffer(window->hwnd(), rgba, w, h);
  // The last presented frame was cleared to black.
  EXPECT_EQ(rgba[0] + rgba[1] + rgba[2], 0);
  send(WM_KEYDOWN, 'M');
  EXPECT_EQ(window->muted, 0);
  EXPECT_TRUE(host.isCurrent());
}

TEST_F(PreviewWindow, FrustumAspectInFloatingPoint) {
  window->begin3D();  // 400 x 500: taller than wide
  double p[16];
  glGetDoublev(GL_PROJECTION_MATRIX, p);
  window->endFrame();
  // Half-width of the near plane at 0.1 for a 45° field of view, with tan taken in float; the
  // half-height follows from the 500/400 aspect, and a symmetric glFrustum gives p[0] = n/w and
  // p[5] = n/h.
  const double w = 0.1 * std::tan(static_cast<float>(45.0 * 0.5 * 3.14159265 / 180.0));
  const double h = w * 500.0 / 400.0;
  EXPECT_NEAR(p[0], 0.1 / w, 1e-4);
  EXPECT_NEAR(p[5], 0.1 / h, 1e-4);
  EXPECT_TRUE(std::isfinite(p[5]));
  EXPECT_TRUE(host.isCurrent());
}

TEST_F(PreviewWindow, FrontBufferShowsClearColourAxesAndHudUnderline) {
  window->begin3D();
  double mv[16], pr[16];
  glGetDoublev(GL_MODELVIEW_MATRIX, mv);
  glGetDoublev(GL_PROJECTION_MATRIX, pr);
  window->endFrame();
  // A GL-view redraw puts the frame from begin3D on the front buffer.
  window->redraw(true, false);
  std::vector<uint8_t> rgba;
  int w = 0, h = 0;
  ASSERT_TRUE(win32gl::readFrontBuffer(window->hwnd(), rgba, w, h));
  ASSERT_EQ(w, 400);
  ASSERT_EQ(h, 500);
  // y counts from the bottom, the same direction project uses for window rows.
  auto at = [&](int x, int y) { return &rgba[(static_cast<size_t>(y) * w + x) * 4]; };
  // Window pixel of a world point.
  auto project = [&](double X, double Y, double Z, int& px, int& py) {
    double e[4], c[4];
    // Matrices are column-major as glGetDoublev returns them: e is the point in eye space, c in
    // clip space.
    for (int r = 0; r < 4; ++r) e[r] = mv[r] * X + mv[4 + r] * Y + mv[8 + r] * Z + mv[12 + r];
    for (int r = 0; r < 4; ++r) c[r] = pr[r] * e[0] + pr[4 + r] * e[1] + pr[8 + r] * e[2] + pr[12 + r] * e[3];
    // Perspective divide, then NDC in [-1, 1] mapped to pixels in [0, w).
    px = static_cast<int>(std::floor((c[0] / c[3] * 0.5 + 0.5) * w));
    py = static_cast<int>(std::floor((c[1] / c[3] * 0.5 + 0.5) * h));
  };
  // Rightmost column, a third of the height up: only clear colour is expected there, with R and B
  // at 128 give or take 1.
  const uint8_t* corner = at(w - 1, h / 3);  // clear colour away from grid and HUD
  EXPECT_NEAR(corner[0], 128, 1);
  EXPECT_NEAR(corner[2], 128, 1);
  const struct {
    double x, y, z;
    int channel;
  } axes[] = {{10, 0, 0, 0}, {0, 12, 0, 1}, {0, 0, 10, 2}};
  for (const auto& a : axes) {
    int px, py;
    project(a.x, a.y, a.z, px, py);
    bool found = false;
    // Searches a 5 × 5 neighbourhood so thin lines and rounding of the projected point still
    // match.
    for (int dy = -2; dy <= 2 && !found; ++dy)
      for (int dx = -2; dx <= 2 && !found; ++dx) {
        if (px + dx < 0 || px + dx >= w || py + dy < 0 || py + dy >= h) continue;
        const uint8_t* p = at(px + dx, py + dy);
        // The axis colour must dominate: its channel above 200 and both others below 60.
        found = p[a.channel] > 200 && p[(a.channel + 1) % 3] < 60 && p[(a.channel + 2) % 3] < 60;
      }
    EXPECT_TRUE(found) << "axis " << a.channel << " at " << px << "," << py;
  }
  // The HUD's first line stands on a white underline from x = 10 as long as its advances.
  const std::string line1 = CGLDrawRegistry::instance().hudLabel.lines.front().text.str();
  int span = 0;
  for (char c : line1) span += glyphAdvance(glyphIndex(c));
  // Twenty rows below the top, since y counts from the bottom; the underline's red channel must be
  // 255 across exactly the glyph advances, and green is no longer 255 one pixel past its end.
  const int row = h - 20;
  for (int x = 10; x < 10 + span; ++x) ASSERT_EQ(at(x, row)[0], 255) << x;
  EXPECT_NE(at(10 + span, row)[1], 255);
}

TEST_F(PreviewWindow, RedrawsFromTheEvaluatingThreadLeaveNothingCurrentThere) {
  // The cursor the host expects back after the redraws and the window's deletion.
  host.cursor = LoadCursor(nullptr, IDC_SIZEALL);  // redraws and the deletion give it back
  SetCursor(host.cursor);
  const uint64_t n = swaps();
  // This thread stands in for the evaluating thread: the redraw must still present and must leave
  // no context or DC current there.
  std::thread([&] {
    CWindowsRefArray::instance().redrawAll(true, false);
    EXPECT_EQ(wglGetCurrentContext(), nullptr);
    EXPECT_EQ(wglGetCurrentDC(), nullptr);
  }).join();
  EXPECT_EQ(swaps(), n + 1);
  EXPECT_TRUE(host.isCurrent());
  // A redraw of the other mode does nothing; a ray-march redraw in the ray-march view does.
  CWindowsRefArray::instance().redrawAll(false, true);
  EXPECT_EQ(swaps(), n + 1);
  window->renderMode = 1;
  CWindowsRefArray::instance().redrawAll(false, true);
  EXPECT_EQ(swaps(), n + 2);
  EXPECT_TRUE(host.isCurrent());
}

TEST(PreviewWindowCreation, FailuresAtEachStepAreShownAndLeaveNoContext) {
  hostView host;
  const struct {
    win32gl::failPoint point;
    const char* box;
    bool ownedBox;
  } cases[] = {
      {win32gl::failPoint::createWindow, "Unable to create window", false},
      {win32gl::failPoint::getDC, "Unable to get device context", true},
      {win32gl::failPoint::choosePixelFormat, "Can't Find A Suitable PixelFormat.", false},
      {win32gl::failPoint::setPixelFormat, "Can't Set The PixelFormat.", false},
      {win32gl::failPoint::createContext, "Can't Create A GL Rendering Context.", false},
  };
  const size_t windowsBefore = win32gl::windowCount();
  for (const auto& c : cases) {
    win32gl::clearMessageBoxes();
    win32gl::failNext(c.point);
    {
      // Scoped so the destructor runs before the window count is compared.
      COpenGLWindow_win32 window(COpenGLWindow_win32::windowProcedure, host.view);
      EXPECT_FALSE(window.created()) << c.box;
      EXPECT_EQ(window.hglrc, nullptr);
      // With no context, a redraw makes no OpenGL call.
      window.redraw(true, true);  // no OpenGL call without a context
      auto boxes = win32gl::messageBoxes();
      ASSERT_EQ(boxes.size(), 1u) << c.box;
      EXPECT_EQ(boxes[0].text, c.box);
      EXPECT_EQ(boxes[0].caption, "ERROR");
      // Only the device-context failure shows a box with an owner window.
      EXPECT_EQ(boxes[0].owner != nullptr, c.ownedBox) << c.box;
      EXPECT_TRUE(host.isCurrent()) << c.box;
    }
    // A failed creation leaves no window behind.
    EXPECT_EQ(win32gl::windowCount(), windowsBefore) << c.box;
    EXPECT_TRUE(host.isCurrent()) << c.box;
  }
  win32gl::clearMessageBoxes();
}

TEST(PreviewWindowTopLevel, RunsItsOwnLoopOnItsOwnThread) {
  gErrors.clear();
  logChannelError().sink = captureError;
  HWND hwnd = nullptr;
  bool ended = false;
  std::string title;
  std::mutex m;
  std::condition_variable cv;
  std::thread ui([&] {
    // A null parent makes this a top-level window, created on this thread.
    COpenGLWindow_win32 window(COpenGLWindow_win32::windowProcedure, nullptr);
    ASSERT_TRUE(window.created());
    // Unlike a child window, it keeps its own context current.
    EXPECT_EQ(wglGetCurrentContext(), window.hglrc);  // a top-level window keeps its context
    CWindowsRefArray::instance().windows[window.hwnd()] = &window;
    {
      std::lock_guard<std::mutex> g(m);
      // The handle is published under the mutex and read by the main thread's wait predicate.
      hwnd = window.hwnd();
    }
    cv.notify_all();
    while (window.pumpMessages()) WaitMessage();
    char text[32] = {};
    GetWindowTextA(window.hwnd(), text, sizeof text);
    title = text;
    // Drawing after the loop has ended logs the one error line checked below.
    window.begin3D();  // after the loop ended
    CWindowsRefArray::instance().windows.erase(window.hwnd());
    ended = true;
  });
  {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return hwnd != nullptr; });
  }
  // Posted messages are handled in order: channel 7, then M mutes and sets the title to "MUTED",
  // then Escape ends the loop.
  PostMessageW(hwnd, WM_KEYDOWN, '7', 0);
  PostMessageW(hwnd, WM_KEYDOWN, 'M', 0);
  PostMessageW(hwnd, WM_KEYDOWN, VK_ESCAPE, 0);
  ui.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(title, "MUTED");
  ASSERT_EQ(gErrors.size(), 1u);
  EXPECT_NE(gErrors[0].find("[OGL][START]: Trying to draw scene which should be closed!"), std::string::npos);
  logChannelError().sink = writeToStdout;
}
