// The list of open preview windows, keyed by window handle (handle order is creation
// order). The window procedure finds its object here, the display nodes redraw every open
// window through it, and the Preview node uses the first window's camera.
#pragma once

#include <map>

#include "display/opengl_window.h"

namespace dravcore {

class CWindowsRefArray {
 public:
  // The process's list, built on first use.
  static CWindowsRefArray& instance();
  virtual ~CWindowsRefArray() = default;

  // Not owned. Only windows with a real handle are listed.
  std::map<HWND, COpenGLWindow*> windows;

  // Calls redraw(drawGL, drawRayMarch) on every listed window, in handle order.
  void redrawAll(bool drawGL, bool drawRayMarch);
  // The window listed under `hwnd`, or null.
  COpenGLWindow* find(HWND hwnd) const;
  // The first window in handle order, or null when none is open.
  COpenGLWindow* first() const;
};

}  // namespace dravcore
