// Seams of the windowing stand-in for tests and tools: read the front buffer, count
// frames, see recorded message boxes, and make creation calls fail on demand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win32gl/windows.h"

namespace win32gl {

// The largest client width or height a window's surfaces can have; creating or sizing a
// window beyond it fails with ERROR_NOT_ENOUGH_MEMORY, as does a size whose surfaces the
// memory cannot hold.
constexpr int kMaxSurfaceSide = 16384;

// The window's front buffer: width x height RGBA bytes, row 0 at the bottom. False when
// the window does not exist.
WIN32GL_API bool readFrontBuffer(HWND hwnd, std::vector<uint8_t>& rgba, int& width, int& height);
// Frames shown by SwapBuffers on the window's device context since the window was created.
WIN32GL_API uint64_t swapCount(HWND hwnd);

struct messageBox_t {
  HWND owner;
  std::string text;
  std::string caption;
  UINT type;
};
WIN32GL_API std::vector<messageBox_t> messageBoxes();
WIN32GL_API void clearMessageBoxes();

// Calls that can be made to fail once.
enum class failPoint {
  createWindow,
  getDC,
  choosePixelFormat,
  setPixelFormat,
  createContext,
  makeCurrent,
  getClientRect,
};
// The next call of `point` (from any thread) fails as the real call would.
WIN32GL_API void failNext(failPoint point);
// Clears pending forced failures.
WIN32GL_API void clearFailures();

// A count of the thread starts the system refused in the process so far, kept by the program
// (one that sees every thread start). With one set, a rendering context whose creation saw the
// count grow is refused as out of memory, and so is every context made after it: the GL
// library's render threads serve every context of the process, and it waits without end for
// one that did not start. Null (the default): no such check.
using refusedThreadStartsFn = uint64_t (*)();
WIN32GL_API void setRefusedThreadStarts(refusedThreadStartsFn count);

// Windows that exist now, and the number of classes registered.
WIN32GL_API size_t windowCount();
WIN32GL_API bool classRegistered(const wchar_t* name);
// The child windows of `parent`, in creation order.
WIN32GL_API std::vector<HWND> childWindows(HWND parent);
// The thread that owns a window (created it).
WIN32GL_API bool isOwnedByCallingThread(HWND hwnd);

}  // namespace win32gl
