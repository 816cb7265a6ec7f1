// What the host stands for in display tests: a view window with the host's own rendering
// context current on this thread (the UI thread) and the arrow cursor, the one the preview
// window's button handlers also set.
#pragma once

#include "win32gl/windows.h"

namespace vlxtest {

struct hostView {
  HWND view = nullptr;
  HDC dc = nullptr;
  HGLRC rc = nullptr;
  HCURSOR cursor = LoadCursor(nullptr, IDC_ARROW);

  hostView() {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof(cls);
    cls.lpfnWndProc = DefWindowProcW;
    cls.lpszClassName = L"VlxTestHostView";
    RegisterClassExW(&cls);  // may exist already
    view = CreateWindowExW(0, L"VlxTestHostView", L"view", 0, 0, 0, 500, 400, nullptr, nullptr, nullptr, nullptr);
    dc = GetDC(view);
    PIXELFORMATDESCRIPTOR pfd{};
    pfd.nSize = sizeof(pfd);
    pfd.dwFlags = PFD_SUPPORT_OPENGL;
    pfd.cDepthBits = 24;
    SetPixelFormat(dc, ChoosePixelFormat(dc, &pfd), &pfd);
    rc = wglCreateContext(dc);
    wglMakeCurrent(dc, rc);
    SetCursor(cursor);
  }
  ~hostView() {
    wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(rc);
    DestroyWindow(view);
  }
  hostView(const hostView&) = delete;
  hostView& operator=(const hostView&) = delete;

  bool isCurrent() const { return wglGetCurrentContext() == rc && wglGetCurrentDC() == dc && GetCursor() == cursor; }
};

}  // namespace vlxtest
