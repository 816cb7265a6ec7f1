// The abstract preview window: what the window list, the display nodes and the Preview
// node see of an open window. The Win32 implementation, with its procedure and hotkeys,
// is COpenGLWindow_win32.
#pragma once

#include <cstdint>

#include "core_system/garray.h"
#include "display/preview_camera.h"
#include "win32gl/windows.h"

namespace dravcore {

class COpenGLWindow {
 public:
  int32_t renderMode = 0;   // 0 the GL view, 1 the ray-march view
  int64_t drawChannel = 1;  // the channel shown, 0 to 9
  camera_t camera;          // its width and height are the client size
  uint8_t muted = 0;        // a muted window draws nothing
  // Flag k gives bit k of the type mask: 0 grid, 2 vector slices, 3 triangle and segment
  // arrays, 4 (P), 5 scalar slices, 8 help; flags 1, 6 and 7 have no key.
  uint8_t visible[9] = {1, 1, 1, 1, 1, 1, 1, 1, 0};

  virtual HWND hwnd() const = 0;
  virtual HWND parent() const = 0;
  virtual void begin3D() = 0;
  virtual void begin2D() = 0;
  virtual void endFrame() = 0;
  virtual void setTitle(const text_t& text) = 0;
  // Handles one pending message of the calling thread; returns whether the window runs.
  virtual bool pumpMessages() = 0;
  // Draws one frame: the GL view when drawGL, the ray-march view when drawRayMarch (each
  // only in its render mode). Reached through this type by the window list.
  virtual void redraw(bool drawGL, bool drawRayMarch) = 0;

 protected:
  // Deleted only through the implementation, which has the virtual destructor.
  ~COpenGLWindow() = default;
};

}  // namespace dravcore
