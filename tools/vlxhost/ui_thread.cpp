// vlxhost's UI thread: it owns the views and their windows and runs commands and dumps.
#include "ui_thread.h"

#include <system_error>

#include "win32gl/pixel_format.h"
#include "win32gl/windows.h"

namespace vlxhost {
namespace {

const wchar_t* const kHostClass = L"VlxHostMainWindow";

// The host's own window and rendering context, current on the UI thread with the arrow
// cursor; the host checks after each display callback that they are current again.
struct HostContext {
  HWND window = nullptr;
  HDC dc = nullptr;
  HGLRC rc = nullptr;

  bool Make() {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof(cls);
    cls.lpfnWndProc = DefWindowProcW;
    cls.lpszClassName = kHostClass;
    RegisterClassExW(&cls);
    window = CreateWindowExW(0, kHostClass, L"vlxhost", 0, 0, 0, 16, 16, nullptr, nullptr, nullptr,
                             nullptr);
    if (!window) return false;
    dc = GetDC(window);
    const PIXELFORMATDESCRIPTOR pfd = win32gl::windowPixelFormat();
    const int format = dc ? ChoosePixelFormat(dc, &pfd) : 0;
    if (!format || !SetPixelFormat(dc, format, &pfd)) return false;
    rc = wglCreateContext(dc);
    if (!rc || !wglMakeCurrent(dc, rc)) return false;
    SetCursor(LoadCursor(nullptr, IDC_ARROW));
    return true;
  }
  ~HostContext() {
    if (rc) {
      wglMakeCurrent(nullptr, nullptr);
      wglDeleteContext(rc);
    }
    if (window) DestroyWindow(window);
    UnregisterClassW(kHostClass, nullptr);
  }
};

}  // namespace

UiThread::UiThread() {
  // Under the user's thread limit the system may refuse the thread: the run goes on without it.
  try {
    mThread = std::thread([this] { Loop(); });
  } catch (const std::system_error& e) {
    mStartError = e.what();
    return;
  }
  std::unique_lock<std::mutex> lock(mQueueLock);
  mChanged.wait(lock, [this] { return mStarted; });
}

UiThread::~UiThread() {
  if (!mThread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mQueueLock);
    mQuit = true;
  }
  mChanged.notify_all();
  mThread.join();
}

void UiThread::Run(const std::function<void()>& action) {
  std::unique_lock<std::mutex> lock(mQueueLock);
  mAction = action;
  mDone = false;
  mChanged.notify_all();
  mChanged.wait(lock, [this] { return mDone; });
}

void UiThread::Loop() {
  HostContext host;
  const bool ready = host.Make();
  {
    std::lock_guard<std::mutex> lock(mQueueLock);
    mStarted = true;
    mReady = ready;
  }
  mChanged.notify_all();
  std::unique_lock<std::mutex> lock(mQueueLock);
  for (;;) {
    mChanged.wait(lock, [this] { return mQuit || mAction; });
    if (!mAction) return;
    std::function<void()> action = std::move(mAction);
    mAction = nullptr;
    lock.unlock();
    {
      std::lock_guard<std::mutex> hostLock(mHostLock);
      action();
    }
    lock.lock();
    mDone = true;
    mChanged.notify_all();
  }
}

}  // namespace vlxhost
