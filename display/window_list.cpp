// The list of open preview windows.
#include "display/window_list.h"

namespace dravcore {

CWindowsRefArray& CWindowsRefArray::instance() {
  static CWindowsRefArray list;
  return list;
}

void CWindowsRefArray::redrawAll(bool drawGL, bool drawRayMarch) {
  // A redraw never opens or closes windows, so iterating the map directly is safe.
  for (auto& [hwnd, window] : windows)
    if (window) window->redraw(drawGL, drawRayMarch);
}

COpenGLWindow* CWindowsRefArray::find(HWND hwnd) const {
  auto it = windows.find(hwnd);
  return it == windows.end() ? nullptr : it->second;
}

COpenGLWindow* CWindowsRefArray::first() const { return windows.empty() ? nullptr : windows.begin()->second; }

}  // namespace dravcore
