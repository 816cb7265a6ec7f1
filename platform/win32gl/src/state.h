// The stand-in's process-wide state: windows, classes, device contexts, rendering
// contexts, per-thread message queues. One mutex guards all of it; window procedures and
// OpenGL calls run outside the lock.
#pragma once

#include <GL/osmesa.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32gl/inspect.h"
#include "win32gl/windows.h"

namespace win32gl {

using pixels_t = std::vector<uint8_t>;

struct windowRec_t {
  std::wstring className;
  HWND parent = nullptr;
  DWORD style = 0, exStyle = 0;
  int x = 0, y = 0, width = 0, height = 0;
  std::string title;
  WNDPROC proc = nullptr;
  LONG_PTR userData = 0;
  bool visible = false;
  std::thread::id owner;
  HDC dc = nullptr;
  // The back buffer is shared with the rendering context bound to it, so a resize or a
  // destruction never frees memory a context on another thread still draws into.
  std::shared_ptr<pixels_t> back;
  pixels_t front;
  uint64_t swaps = 0;
};

struct dcRec_t {
  HWND hwnd = nullptr;
  int format = 0;
  BYTE depthBits = 0, stencilBits = 0;
};

struct contextRec_t {
  OSMesaContext mesa = nullptr;
  int format = 0;
  bool current = false;
  std::thread::id thread;
  HDC dc = nullptr;
  std::shared_ptr<pixels_t> bound;
};

struct classRec_t {
  WNDCLASSEXW desc{};
  int windows = 0;
};

struct sentMessage_t {
  MSG msg{};
  LRESULT result = 0;
  bool done = false;
};

struct threadQueue_t {
  std::deque<MSG> posted;
  std::deque<sentMessage_t*> sent;
  bool alive = true;
};

struct state_t {
  std::mutex lock;
  // Woken whenever a message is queued, a sent message is answered or a thread ends.
  std::condition_variable changed;
  uintptr_t nextHandle = 1;
  std::map<std::wstring, classRec_t> classes;
  std::map<uintptr_t, windowRec_t> windows;
  std::map<uintptr_t, dcRec_t> dcs;
  std::map<uintptr_t, contextRec_t> contexts;
  std::map<std::thread::id, std::shared_ptr<threadQueue_t>> queues;
  std::vector<messageBox_t> boxes;
  HWND focus = nullptr;
  bool failing[7] = {};
};

state_t& state();

// The calling thread's queue (created on first use, marked dead when the thread ends).
std::shared_ptr<threadQueue_t> callingQueue(std::unique_lock<std::mutex>& held);
// Consumes a pending forced failure of `point`.
bool takeFailure(failPoint point);
// Handles the messages other threads sent to the calling thread; the lock is released
// around each window procedure.
void handleSentMessages(std::unique_lock<std::mutex>& held, threadQueue_t& queue);

template <typename H>
uintptr_t key(H handle) {
  return reinterpret_cast<uintptr_t>(handle);
}

windowRec_t* findWindow(HWND hwnd);  // lock held
void setLastError(DWORD code);

// Frees a window's surface and device context and releases rendering contexts bound to
// it from the bookkeeping (lock held).
void dropDeviceContext(HDC dc);

// The number of pixels a surface of w x h client pixels holds (at least 1 x 1).
size_t surfaceBytes(int w, int h);

}  // namespace win32gl
