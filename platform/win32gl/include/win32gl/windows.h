// The Win32 window and WGL calls the preview window uses, over off-screen OpenGL
// (OSMesa). One shared library holds the state, so the plug-in, the host and the tools
// see the same windows, device contexts and rendering contexts.
//
// Model:
// - Handles are small integers handed out in creation order (one counter for windows,
//   device contexts and rendering contexts), so ordering windows by handle orders them by
//   creation.
// - A window belongs to the thread that created it. SendMessageW from that thread calls the
//   window procedure at once; from another thread it queues the message for the owner and
//   waits until the owner's PeekMessageW / WaitMessage handles it. PostMessageW queues
//   from any thread. DispatchMessageW calls the procedure of the message's window.
// - Every window has one device context (class style CS_OWNDC) and one surface: a back
//   buffer OpenGL draws into and a front buffer, both RGBA 8-bit, row 0 at the bottom.
//   SwapBuffers finishes the drawing, copies back to front and counts the frame.
// - A rendering context is current on at most one thread; wglMakeCurrent refuses a
//   context current on another thread.
// - The OpenGL library is loaded with the first rendering context, not with this library
//   (the VLX_GL_LIBRARY environment variable may name another file). When it cannot be
//   loaded, one line on the standard error says why and wglCreateContext fails
//   (ERROR_MOD_NOT_FOUND); OpenGL calls made before it is loaded do nothing.
// - The cursor is per thread; focus, titles and message boxes are recorded (a message box
//   never blocks and answers IDOK).
// The test and tool seams (front-buffer read-back, forced failures, counters) are in
// win32gl/inspect.h.
#pragma once

#include <cstdint>

#define WIN32GL_API __attribute__((visibility("default")))

struct HWND__;
struct HDC__;
struct HGLRC__;
struct HINSTANCE__;
struct HCURSOR__;
struct HICON__;
struct HBRUSH__;
struct HMENU__;
using HWND = HWND__*;
using HDC = HDC__*;
using HGLRC = HGLRC__*;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
using HCURSOR = HCURSOR__*;
using HICON = HICON__*;
using HBRUSH = HBRUSH__*;
using HMENU = HMENU__*;
using HGDIOBJ = void*;

using BOOL = int;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using ATOM = uint16_t;
using LONG = int32_t;
using LONG_PTR = int64_t;
using WPARAM = uint64_t;
using LPARAM = int64_t;
using LRESULT = int64_t;
using LPCWSTR = const wchar_t*;
using LPCSTR = const char*;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct RECT {
  LONG left, top, right, bottom;
};
struct POINT {
  LONG x, y;
};
struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

struct WNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
};

struct PIXELFORMATDESCRIPTOR {
  WORD nSize;
  WORD nVersion;
  DWORD dwFlags;
  BYTE iPixelType;
  BYTE cColorBits;
  BYTE cRedBits, cRedShift, cGreenBits, cGreenShift, cBlueBits, cBlueShift;
  BYTE cAlphaBits, cAlphaShift;
  BYTE cAccumBits, cAccumRedBits, cAccumGreenBits, cAccumBlueBits, cAccumAlphaBits;
  BYTE cDepthBits;
  BYTE cStencilBits;
  BYTE cAuxBuffers;
  BYTE iLayerType;
  BYTE bReserved;
  DWORD dwLayerMask, dwVisibleMask, dwDamageMask;
};

// ---------------------------------------------------------------- constants
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_SIZE 0x0005
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_LBUTTONDBLCLK 0x0203
#define WM_RBUTTONDOWN 0x0204
#define WM_RBUTTONUP 0x0205
#define WM_RBUTTONDBLCLK 0x0206
#define WM_MBUTTONDOWN 0x0207
#define WM_MBUTTONUP 0x0208
#define WM_MBUTTONDBLCLK 0x0209
#define WM_MOUSEWHEEL 0x020A

#define MK_LBUTTON 0x0001
#define MK_RBUTTON 0x0002
#define MK_SHIFT 0x0004
#define MK_CONTROL 0x0008
#define MK_MBUTTON 0x0010

#define VK_ESCAPE 0x1B
#define VK_F1 0x70
#define VK_F4 0x73
#define VK_F5 0x74

#define WS_OVERLAPPEDWINDOW 0x00CF0000u
#define WS_CHILD 0x40000000u
#define WS_EX_TOPMOST 0x00000008u
#define WS_EX_WINDOWEDGE 0x00000100u
#define WS_EX_APPWINDOW 0x00040000u

#define CS_VREDRAW 0x0001
#define CS_HREDRAW 0x0002
#define CS_OWNDC 0x0020

#define PFD_DOUBLEBUFFER 0x00000001
#define PFD_DRAW_TO_WINDOW 0x00000004
#define PFD_SUPPORT_OPENGL 0x00000020
#define PFD_TYPE_RGBA 0
#define PFD_MAIN_PLANE 0

#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(static_cast<WORD>(i))))
#define IDC_ARROW MAKEINTRESOURCEW(32512)
#define IDC_SIZEALL MAKEINTRESOURCEW(32646)
#define IDI_APPLICATION MAKEINTRESOURCEW(32512)
#define IDI_WINLOGO MAKEINTRESOURCEW(32517)
#define BLACK_BRUSH 4

#define MB_OK 0x0000u
#define MB_ICONEXCLAMATION 0x0030u
#define IDOK 1

#define SW_HIDE 0
#define SW_SHOW 5
#define GWLP_USERDATA (-21)
#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u

#define SWP_NOMOVE 0x0002u
#define SWP_NOZORDER 0x0004u

// Last-error codes the stand-in sets.
#define ERROR_INVALID_WINDOW_HANDLE 1400
#define ERROR_CLASS_HAS_WINDOWS 1412
#define ERROR_CLASS_DOES_NOT_EXIST 1411
#define ERROR_CLASS_ALREADY_EXISTS 1410
#define ERROR_INVALID_PIXEL_FORMAT 2000
#define ERROR_BUSY 170
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_MOD_NOT_FOUND 126

#define LOWORD(l) (static_cast<WORD>(static_cast<uint64_t>(l) & 0xffff))
#define HIWORD(l) (static_cast<WORD>((static_cast<uint64_t>(l) >> 16) & 0xffff))
#define GET_X_LPARAM(lp) (static_cast<int>(static_cast<int16_t>(LOWORD(lp))))
#define GET_Y_LPARAM(lp) (static_cast<int>(static_cast<int16_t>(HIWORD(lp))))
#define GET_WHEEL_DELTA_WPARAM(wp) (static_cast<int16_t>(HIWORD(wp)))
#define MAKELPARAM(lo, hi)                                              \
  (static_cast<LPARAM>((static_cast<uint32_t>(static_cast<WORD>(lo))) | \
                       (static_cast<uint32_t>(static_cast<WORD>(hi)) << 16)))
#define MAKEWPARAM(lo, hi) (static_cast<WPARAM>(static_cast<uint32_t>(MAKELPARAM(lo, hi))))

// ---------------------------------------------------------------- calls
WIN32GL_API HMODULE GetModuleHandleW(LPCWSTR name);
WIN32GL_API DWORD GetLastError();
WIN32GL_API void SetLastError(DWORD code);

WIN32GL_API ATOM RegisterClassExW(const WNDCLASSEXW* cls);
// Fails (ERROR_CLASS_HAS_WINDOWS) while windows of the class exist.
WIN32GL_API BOOL UnregisterClassW(LPCWSTR name, HINSTANCE instance);
WIN32GL_API HICON LoadIcon(HINSTANCE instance, LPCWSTR name);
WIN32GL_API HCURSOR LoadCursor(HINSTANCE instance, LPCWSTR name);
WIN32GL_API HGDIOBJ GetStockObject(int object);

// The client size is w x h; the surface is at least 1 x 1.
WIN32GL_API HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR title, DWORD style, int x, int y, int w,
                                 int h, HWND parent, HMENU menu, HINSTANCE instance, void* param);
// Destroys the window and its child windows (WM_DESTROY is sent to each), their device
// contexts and surfaces. A rendering context keeps existing but draws nowhere.
WIN32GL_API BOOL DestroyWindow(HWND hwnd);
WIN32GL_API BOOL IsWindow(HWND hwnd);
WIN32GL_API HWND GetParent(HWND hwnd);
WIN32GL_API BOOL ShowWindow(HWND hwnd, int cmd);
WIN32GL_API BOOL GetClientRect(HWND hwnd, RECT* rect);
// Sets the client size to w x h (the position is recorded), reallocates the surface and
// sends WM_SIZE; a rendering context current on the window's device context is rebound to
// the new surface on the calling thread.
WIN32GL_API BOOL SetWindowPos(HWND hwnd, HWND after, int x, int y, int w, int h, UINT flags);
WIN32GL_API BOOL MoveWindow(HWND hwnd, int x, int y, int w, int h, BOOL repaint);
WIN32GL_API LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);
WIN32GL_API LONG_PTR GetWindowLongPtrW(HWND hwnd, int index);
WIN32GL_API BOOL SetWindowTextA(HWND hwnd, LPCSTR text);
// Copies at most max - 1 characters and a NUL; returns the number copied.
WIN32GL_API int GetWindowTextA(HWND hwnd, char* text, int max);
WIN32GL_API HWND SetFocus(HWND hwnd);
WIN32GL_API HWND GetFocus();
WIN32GL_API HCURSOR SetCursor(HCURSOR cursor);
WIN32GL_API HCURSOR GetCursor();
WIN32GL_API int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

WIN32GL_API LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
WIN32GL_API BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
WIN32GL_API void PostQuitMessage(int code);
// Handles messages sent from other threads, then takes the first posted message of the
// calling thread (any window; the filter arguments other than PM_REMOVE are ignored).
WIN32GL_API BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT remove);
// Blocks until the calling thread has a posted or sent message (sent ones are handled).
WIN32GL_API BOOL WaitMessage();
WIN32GL_API BOOL TranslateMessage(const MSG* msg);
WIN32GL_API LRESULT DispatchMessageW(const MSG* msg);
// Handles nothing: returns 0.
WIN32GL_API LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

WIN32GL_API HDC GetDC(HWND hwnd);
WIN32GL_API int ReleaseDC(HWND hwnd, HDC hdc);
// Format 1 (RGBA, OpenGL, depth and stencil as asked) for any RGBA request; 0 otherwise.
WIN32GL_API int ChoosePixelFormat(HDC hdc, const PIXELFORMATDESCRIPTOR* pfd);
// A device context's format can be set once.
WIN32GL_API BOOL SetPixelFormat(HDC hdc, int format, const PIXELFORMATDESCRIPTOR* pfd);
WIN32GL_API BOOL SwapBuffers(HDC hdc);

WIN32GL_API HGLRC wglCreateContext(HDC hdc);
// Fails (ERROR_BUSY) for a context current on another thread; a context current on the
// calling thread is released first.
WIN32GL_API BOOL wglDeleteContext(HGLRC hglrc);
// hglrc null releases the calling thread's context. Fails (ERROR_BUSY) when hglrc is
// current on another thread, or when hdc has no surface or another pixel format.
WIN32GL_API BOOL wglMakeCurrent(HDC hdc, HGLRC hglrc);
WIN32GL_API HGLRC wglGetCurrentContext();
WIN32GL_API HDC wglGetCurrentDC();
