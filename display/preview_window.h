// The preview window over Win32 and WGL: a child of a host view (or a top-level window
// with its own message loop), moved by the mouse, switched by hotkeys, drawing the GL view
// (grid, registered items, HUD) or the ray-march view (image, HUD).
//
// A child window has no thread of its own: its procedure runs on the host's UI thread and
// nodes redraw it from the evaluating thread. Each frame, resize and the destruction make
// the window's context current and then give the calling thread back the context and
// cursor it had.
#pragma once

#include "display/opengl_window.h"

namespace dravcore {

class COpenGLWindow_win32;

// Draws an RGB image (row-major, row 0 at the bottom) at the raster position, or clears to red
// when there is none: the ray-march view shows the ray-marcher's image this way.
void blitRayMarchImage(const vec3_t<float>* rgb, uint64_t width, uint64_t height, const float rasterPos[2]);

class COpenGLWindow_win32 : public COpenGLWindow {
 public:
  // Creates the window at once: a child of `parent` (400 x 500) or, with no parent, a
  // top-level window (800 x 800). Failures are shown in message boxes and leave a window
  // without a usable context (created() is false); it is still destroyed normally.
  COpenGLWindow_win32(WNDPROC procedure, HWND parent);
  virtual ~COpenGLWindow_win32();
  COpenGLWindow_win32(const COpenGLWindow_win32&) = delete;
  COpenGLWindow_win32& operator=(const COpenGLWindow_win32&) = delete;

  HWND hwnd() const override { return handle; }
  HWND parent() const override { return parentWindow; }
  void begin3D() override;
  void begin2D() override;
  void endFrame() override;
  void setTitle(const text_t& text) override;
  bool pumpMessages() override;
  void redraw(bool drawGL, bool drawRayMarch) override;

  // Bit k set when visible[k] is set, k = 0 to 8.
  uint64_t typeMask() const;
  bool created() const { return handle && hdc && hglrc; }

  // The procedure every preview window is created with: finds the window in the window
  // list and handles the message there; unlisted handles go to DefWindowProcW.
  static LRESULT windowProcedure(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  LRESULT handleMessage(UINT msg, WPARAM wParam, LPARAM lParam);

  HWND parentWindow = nullptr;
  HWND handle = nullptr;
  HDC hdc = nullptr;
  HGLRC hglrc = nullptr;
  MSG msg{};
  uint8_t running = 1;
  uint8_t topLevel = 0;
  HGLRC savedContext = nullptr;
  HDC savedDC = nullptr;
  HCURSOR savedCursor = nullptr;
  uint8_t contextSwitched = 0;

 private:
  void create(WNDPROC procedure);
  void makeCurrent();
  void restore();
  // Whether the window's context is current on the calling thread.
  bool drawable() const;
  void drawGrid();
  void key(WPARAM key);
  void frameVisible();
};

}  // namespace dravcore
