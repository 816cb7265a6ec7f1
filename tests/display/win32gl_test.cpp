// The windowing stand-in: handles, classes, messages across threads, contexts current on
// one thread, SwapBuffers, resizing and forced failures.
#include <gtest/gtest.h>

#include <GL/gl.h>

#include <atomic>
#include <thread>
#include <vector>

#include "win32gl/inspect.h"
#include "win32gl/pixel_format.h"
#include "win32gl/windows.h"

namespace {

// Every message recordingProc receives, in arrival order. The tests clear it before the steps
// whose messages they count.
std::vector<MSG> gSeen;
// Window procedure for the test class. It records each message with a zero time and point, and
// returns 7 so a test can tell that a call really reached it.
LRESULT recordingProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  gSeen.push_back(MSG{h, m, w, l, 0, {0, 0}});
  return 7;
}

const wchar_t* kClass = L"VlxStandInTest";

// Registers the test class when constructed and clears gSeen afterwards, so every test starts with
// no recorded messages. The destructor ignores the result of unregistering, which fails while
// windows of the class still exist.
struct classScope {
  classScope() {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof(cls);
    cls.lpfnWndProc = recordingProc;
    cls.lpszClassName = kClass;
    EXPECT_NE(RegisterClassExW(&cls), 0);
    gSeen.clear();
  }
  ~classScope() { UnregisterClassW(kClass, nullptr); }
};

// A window with a parent gets WS_CHILD so the parent link is set. The window is placed at 0,0 with
// size w by h.
HWND makeWindow(int w, int h, HWND parent = nullptr) {
  return CreateWindowExW(0, kClass, L"w", parent ? WS_CHILD : 0, 0, 0, w, h, parent, nullptr, nullptr, nullptr);
}

// Chooses and sets the window pixel format before creating a context, and returns null if either
// step fails. If only wglCreateContext fails, the format stays set on dc, and the forced-failure
// test relies on that.
HGLRC makeContext(HDC dc) {
  const PIXELFORMATDESCRIPTOR pfd = win32gl::windowPixelFormat();
  const int fmt = ChoosePixelFormat(dc, &pfd);
  return fmt && SetPixelFormat(dc, fmt, &pfd) ? wglCreateContext(dc) : nullptr;
}

}  // namespace

TEST(Win32Stand_in, HandlesClassesAndDestruction) {
  classScope cls;
  HWND a = makeWindow(10, 10);
  HWND b = makeWindow(10, 10, a);
  ASSERT_TRUE(a && b);
  // Handles compare by creation order, so the later window has the larger handle.
  EXPECT_LT(a, b);  // creation order
  EXPECT_EQ(GetParent(b), a);
  // Unregistering while a and b exist must fail with ERROR_CLASS_HAS_WINDOWS and leave the class
  // registered.
  EXPECT_FALSE(UnregisterClassW(kClass, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
  EXPECT_TRUE(win32gl::classRegistered(kClass));
  // SetFocus returns the previously focused window, and none was focused yet.
  EXPECT_EQ(SetFocus(b), nullptr);
  EXPECT_EQ(GetFocus(), b);

  gSeen.clear();
  // Destroying a also destroys b. Exactly two messages are recorded, and the second is b's
  // WM_DESTROY.
  EXPECT_TRUE(DestroyWindow(a));  // the child goes with it
  EXPECT_FALSE(IsWindow(b));
  // Focus is cleared because the focused window b died with its parent.
  EXPECT_EQ(GetFocus(), nullptr);
  ASSERT_EQ(gSeen.size(), 2u);
  EXPECT_EQ(gSeen[1].hwnd, b);
  EXPECT_EQ(gSeen[1].message, static_cast<UINT>(WM_DESTROY));
  // Only now, with no windows of the class left, does unregistering succeed. A null class
  // description is refused with 0.
  EXPECT_TRUE(UnregisterClassW(kClass, nullptr));
  EXPECT_TRUE(RegisterClassExW(nullptr) == 0);
}

TEST(Win32Stand_in, MessagesReachTheOwningThread) {
  classScope cls;
  HWND w = makeWindow(4, 4);
  ASSERT_TRUE(w);
  // On the owning thread, SendMessageW calls the procedure directly and returns its 7.
  EXPECT_EQ(SendMessageW(w, WM_KEYDOWN, 'A', 0), 7);  // same thread: at once
  ASSERT_EQ(gSeen.size(), 2u);                        // WM_CREATE, then the key

  std::atomic<LRESULT> answer{0};
  std::thread other([&] {
    PostMessageW(w, WM_KEYDOWN, 'B', 0);
    // Runs on another thread, so SendMessageW blocks until the owner handles 'C', and then answer
    // holds recordingProc's 7.
    answer = SendMessageW(w, WM_KEYDOWN, 'C', 0);  // waits for the owner
  });
  // The owner handles the sent message inside PeekMessageW / WaitMessage; the posted one
  // comes out of the queue.
  MSG msg{};
  bool gotPosted = false;
  auto sawSent = [] {
    for (const MSG& m : gSeen)
      if (m.wParam == 'C') return true;
    return false;
  };
  // Loops until the posted 'B' has come out of the queue and the sent 'C' has been recorded. Sent
  // messages are handled inside the waiting calls and never returned by PeekMessageW, which is why
  // every message it returns must be 'B'.
  while (!gotPosted || !sawSent()) {
    WaitMessage();
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      EXPECT_EQ(msg.wParam, static_cast<WPARAM>('B'));
      DispatchMessageW(&msg);
      gotPosted = true;
    }
  }
  // The other thread's SendMessageW could only return after the owner handled 'C' in the loop
  // above.
  other.join();
  EXPECT_EQ(answer.load(), 7);
  // WM_QUIT is queued with the exit code in wParam and comes out of PeekMessageW like any posted
  // message.
  PostQuitMessage(3);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(msg.wParam, 3u);
  DestroyWindow(w);
}

TEST(Win32Stand_in, ContextsSwapAndResize) {
  classScope cls;
  HWND w = makeWindow(8, 6);
  HDC dc = GetDC(w);
  HGLRC rc = makeContext(dc);
  ASSERT_TRUE(rc);
  ASSERT_TRUE(wglMakeCurrent(dc, rc));
  EXPECT_EQ(wglGetCurrentContext(), rc);
  EXPECT_EQ(wglGetCurrentDC(), dc);

  std::thread([&] {
    EXPECT_FALSE(wglMakeCurrent(dc, rc));  // current on the test thread
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
    // Deleting a context that is current on another thread fails too, and this thread still has no
    // current context.
    EXPECT_FALSE(wglDeleteContext(rc));
    EXPECT_EQ(wglGetCurrentContext(), nullptr);
  }).join();

  glClearColor(1, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  std::vector<uint8_t> front;
  int fw = 0, fh = 0;
  // readFrontBuffer copies the window's front buffer at 4 bytes per pixel and reports its width
  // and height.
  ASSERT_TRUE(win32gl::readFrontBuffer(w, front, fw, fh));
  EXPECT_EQ(front[0], 0);  // not shown before the swap
  EXPECT_TRUE(SwapBuffers(dc));
  win32gl::readFrontBuffer(w, front, fw, fh);
  EXPECT_EQ(fw, 8);
  EXPECT_EQ(fh, 6);
  EXPECT_EQ(front[0], 255);
  // (6 * 8 - 1) * 4 + 3 = 191 is the alpha byte of pixel 47, the last pixel of the 8 by 6 surface.
  EXPECT_EQ(front[(6 * 8 - 1) * 4 + 3], 255);
  // swapCount counts the SwapBuffers calls made for this window.
  EXPECT_EQ(win32gl::swapCount(w), 1u);

  // Resizing reallocates the surface, rebinds the current context to it and sends WM_SIZE.
  gSeen.clear();
  // Requests width 20 and height 0. The only message recorded is WM_SIZE, with 20 and 0 packed
  // into lParam.
  EXPECT_TRUE(SetWindowPos(w, nullptr, 0, 0, 20, 0, 0));
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0].message, static_cast<UINT>(WM_SIZE));
  EXPECT_EQ(gSeen[0].lParam, MAKELPARAM(20, 0));
  // The viewport matches the 20 by 1 surface that the zero height gives.
  glViewport(0, 0, 20, 1);
  glClearColor(0, 1, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  SwapBuffers(dc);
  win32gl::readFrontBuffer(w, front, fw, fh);
  EXPECT_EQ(fw, 20);
  EXPECT_EQ(fh, 1);  // a zero height keeps a one-row surface
  // 19 * 4 + 1 is the green byte of the last pixel in the row of 20.
  EXPECT_EQ(front[19 * 4 + 1], 255);

  // The cursor belongs to the thread.
  HCURSOR arrow = LoadCursor(nullptr, IDC_ARROW);
  SetCursor(arrow);
  // A fresh thread has no cursor set, whatever the test thread set.
  std::thread([] { EXPECT_EQ(GetCursor(), nullptr); }).join();
  EXPECT_EQ(GetCursor(), arrow);

  EXPECT_TRUE(wglDeleteContext(rc));  // current here: released first
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
  DestroyWindow(w);
}

TEST(Win32Stand_in, ForcedFailuresHitOnlyTheNextCall) {
  classScope cls;
  // failNext makes only the next call at that point fail, so the retry on the line after it
  // succeeds.
  win32gl::failNext(win32gl::failPoint::createWindow);
  EXPECT_EQ(makeWindow(4, 4), nullptr);
  HWND w = makeWindow(4, 4);
  ASSERT_TRUE(w);
  win32gl::failNext(win32gl::failPoint::getDC);
  EXPECT_EQ(GetDC(w), nullptr);
  HDC dc = GetDC(w);
  ASSERT_TRUE(dc);
  win32gl::failNext(win32gl::failPoint::createContext);
  EXPECT_EQ(makeContext(dc), nullptr);
  HGLRC rc = wglCreateContext(dc);  // the format was set by the failed attempt
  ASSERT_TRUE(rc);
  win32gl::failNext(win32gl::failPoint::getClientRect);
  RECT r{};
  EXPECT_FALSE(GetClientRect(w, &r));
  EXPECT_TRUE(GetClientRect(w, &r));
  EXPECT_EQ(r.right, 4);
  // MessageBoxA returns IDOK and records the box. The test reads its text through messageBoxes and
  // then empties the record with clearMessageBoxes.
  EXPECT_EQ(MessageBoxA(w, "text", "ERROR", MB_OK), IDOK);
  auto boxes = win32gl::messageBoxes();
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back().text, "text");
  win32gl::clearMessageBoxes();
  wglDeleteContext(rc);
  DestroyWindow(w);
}
