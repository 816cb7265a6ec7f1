// The list of open preview windows.
#include "display/window_list.h"

#include "display/raymarcher.h"

namespace dravcore {

CWindowsRefArray& CWindowsRefArray::instance() {
  static CWindowsRefArray list;
  // The ray-marcher's image turns white when it lets its integrator go: every window redraws.
  static const bool listening =
      (CRaymarcher::setReleaseListener([] { CWindowsRefArray::instance().redrawAll(false, true); }), true);
  (void)listening;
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
