// The pixel format every window of ours asks for: RGBA, 32 colour bits, 24 depth bits,
// double-buffered, drawn by OpenGL into the window.
#pragma once

#include "win32gl/windows.h"

namespace win32gl {

inline PIXELFORMATDESCRIPTOR windowPixelFormat() {
  PIXELFORMATDESCRIPTOR pfd{};
  pfd.nSize = sizeof(pfd);
  pfd.nVersion = 1;
  pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
  pfd.iPixelType = PFD_TYPE_RGBA;
  pfd.cColorBits = 32;
  pfd.cDepthBits = 24;
  pfd.iLayerType = PFD_MAIN_PLANE;
  return pfd;
}

}  // namespace win32gl
