// The preview window: creation, context handling, one frame of drawing, the grid, and the
// window procedure with its mouse controls and hotkeys.
#include "display/preview_window.h"

#include <GL/gl.h>

#include <cmath>

#include "core_system/logging.h"
#include "display/draw_registry.h"
#include "display/raymarcher.h"
#include "display/window_list.h"
#include "win32gl/pixel_format.h"

namespace dravcore {

namespace {

// Every preview window uses this class name. It is registered on each creation and unregistered on
// each destruction.
const wchar_t* const kClassName = L"DRAVCOREOglWinClass";
constexpr const char* kClosedLine = "[OGL][START]: Trying to draw scene which should be closed!";

void errorBox(HWND owner, const char* text, UINT icon) { MessageBoxA(owner, text, "ERROR", MB_OK | icon); }

// Returns a zero-length vector unchanged, so that eye == target yields a zero axis instead of NaN.
vec3_t<float> normalizedOrZero(const vec3_t<float>& v) {
  const float len = length(v);
  return len > 0.0f ? v * (1.0f / len) : v;
}

// The ray-march view of a preview window: a frame at the window's camera, drawn with its
// bottom left at the window's bottom left.
void drawRayMarchView(COpenGLWindow_win32& window) {
  CRaymarcher& rm = CRaymarcher::instance();
  rm.render(window.camera);
  // Under begin2D's top-down ortho, y = camera.height is the window's bottom edge. glDrawPixels
  // draws upward from there, so padded rows and columns fall past the top and right edges.
  const float rasterPos[2] = {0.0f, static_cast<float>(window.camera.height)};
  blitRayMarchImage(rm.rgb.data, static_cast<uint64_t>(rm.paddedWidth), static_cast<uint64_t>(rm.paddedHeight),
                    rasterPos);
}

}  // namespace

void blitRayMarchImage(const vec3_t<float>* image, uint64_t width, uint64_t height, const float rasterPos[2]) {
  // A null image, or one with either dimension 0, takes the red clear below instead.
  if (image && width * height != 0) {
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    glRasterPos3f(rasterPos[0], rasterPos[1], 0.0f);
    glDrawPixels(static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGB, GL_FLOAT, image);
    return;
  }
  // This leaves the clear colour red; redraw sets its own background before the next ray-march
  // blit.
  glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
}

// ---------------------------------------------------------------- creation and destruction

COpenGLWindow_win32::COpenGLWindow_win32(WNDPROC procedure, HWND parent) : parentWindow(parent) {
  topLevel = parent == nullptr;
  create(procedure);
}

void COpenGLWindow_win32::create(WNDPROC procedure) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof(cls);
  // CS_OWNDC gives the window a private DC. The hdc kept here and its pixel format therefore stay
  // valid for the window's life.
  cls.style = CS_VREDRAW | CS_HREDRAW | CS_OWNDC;
  cls.lpfnWndProc = procedure;
  cls.hInstance = instance;
  cls.hIcon = LoadIcon(nullptr, topLevel ? IDI_WINLOGO : IDI_APPLICATION);
  cls.hCursor = LoadCursor(nullptr, IDC_ARROW);
  cls.hbrBackground = topLevel ? nullptr : static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  cls.lpszClassName = kClassName;
  // The result is ignored: when another preview window already registered the class, this fails
  // and the existing class is used.
  RegisterClassExW(&cls);  // the class may exist already

  if (topLevel) {
    handle = CreateWindowExW(WS_EX_APPWINDOW | WS_EX_WINDOWEDGE, kClassName, L"Window", WS_OVERLAPPEDWINDOW, 800, 200,
                             800, 800, nullptr, nullptr, instance, nullptr);
  } else {
    handle = CreateWindowExW(WS_EX_TOPMOST, kClassName, L"Window", WS_CHILD, 0, 0, 400, 500, parentWindow, nullptr,
                             instance, nullptr);
  }
  // On any failure below, the handles left null make created() false. The destructor still runs
  // normally.
  if (!handle) {
    errorBox(nullptr, "Unable to create window", 0);
    return;
  }
  hdc = GetDC(handle);
  if (!hdc) {
    errorBox(handle, "Unable to get device context", 0);
    return;
  }
  // The pixel format and context failures release what was made so far.
  auto fail = [&](const char* text) {
    if (hdc) ReleaseDC(handle, hdc);
    hdc = nullptr;
    DestroyWindow(handle);
    handle = nullptr;
    errorBox(nullptr, text, MB_ICONEXCLAMATION);
  };
  const PIXELFORMATDESCRIPTOR pfd = win32gl::windowPixelFormat();
  const int format = ChoosePixelFormat(hdc, &pfd);
  if (!format) return fail("Can't Find A Suitable PixelFormat.");
  if (!SetPixelFormat(hdc, format, &pfd)) return fail("Can't Set The PixelFormat.");
  hglrc = wglCreateContext(hdc);
  if (!hglrc) return fail("Can't Create A GL Rendering Context.");
  // A top-level window makes its context current once and keeps it. makeCurrent and restore do
  // nothing for it.
  if (topLevel && !wglMakeCurrent(hdc, hglrc)) {
    wglDeleteContext(hglrc);
    hglrc = nullptr;
    return fail("Can't Activate The GL Rendering Context.");
  }

  // For a child, this saves the host's context and switches to the window's own. The restore call
  // after setup gives it back.
  makeCurrent();
  RECT rect{0, 0, 0, 0};
  if (!GetClientRect(handle, &rect)) errorBox(handle, "Unable to get window sizes", 0);
  ShowWindow(handle, SW_SHOW);
  if (topLevel) SetFocus(handle);
  // The procedure finds windows through the window list, not this pointer. Messages sent before
  // openPreviewWindow lists the window, as from ShowWindow here, get default handling, so the size
  // is read from GetClientRect instead.
  SetWindowLongPtrW(handle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

  camera.reset();
  // A zero-sized client area (or a failed GetClientRect) becomes 1 x 1, so the aspect never
  // divides by zero.
  camera.width = rect.right > 0 ? rect.right : 1;
  camera.height = rect.bottom > 0 ? rect.bottom : 1;
  if (drawable()) {
    glViewport(0, 0, camera.width, camera.height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glShadeModel(GL_SMOOTH);
    // Float RGB rows are 12 x width bytes, always a multiple of 4, so glDrawPixels sees no row
    // padding.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glClearDepth(1.0);
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
    glClearColor(0.9f, 0.5f, 0.5f, 1.0f);
    glClearStencil(0);
  }
  // The context is restored before the first redraw, which switches again itself.
  restore();
  redraw(true, true);
}

COpenGLWindow_win32::~COpenGLWindow_win32() {
  // The calling thread gets back the context and cursor it had (the host's, for a child).
  HGLRC hostContext = wglGetCurrentContext();
  HDC hostDC = wglGetCurrentDC();
  HCURSOR hostCursor = GetCursor();
  if (hglrc) {
    wglDeleteContext(hglrc);  // releases it first when current here
    // The deleted context must not be made current again, so the thread is left with no context
    // instead.
    if (hostContext == hglrc) hostContext = nullptr;
    hglrc = nullptr;
  }
  if (hdc) {
    ReleaseDC(handle, hdc);
    hdc = nullptr;
  }
  if (handle) {
    DestroyWindow(handle);
    handle = nullptr;
  }
  UnregisterClassW(kClassName, GetModuleHandleW(nullptr));  // fails while other windows exist
  if (wglGetCurrentContext() != hostContext) wglMakeCurrent(hostDC, hostContext);
  SetCursor(hostCursor);
}

// ---------------------------------------------------------------- context handling

void COpenGLWindow_win32::makeCurrent() {
  // The contextSwitched flag keeps a second call from saving the window's own context over the
  // host's. For example, in redraw, begin3D and then begin2D both call this, and only the first
  // saves.
  if (topLevel || contextSwitched || !hglrc) return;
  savedContext = wglGetCurrentContext();
  savedDC = wglGetCurrentDC();
  savedCursor = GetCursor();
  wglMakeCurrent(hdc, hglrc);
  contextSwitched = 1;
}

void COpenGLWindow_win32::restore() {
  // This does nothing unless makeCurrent switched, so unpaired calls are harmless.
  if (topLevel || !contextSwitched) return;
  wglMakeCurrent(savedDC, savedContext);
  SetCursor(savedCursor);
  contextSwitched = 0;
}

bool COpenGLWindow_win32::drawable() const { return hglrc && wglGetCurrentContext() == hglrc; }

// For example, visible[0] and visible[3] set give mask 9 (binary 1001).
uint64_t COpenGLWindow_win32::typeMask() const {
  uint64_t mask = 0;
  for (int k = 0; k < 9; ++k)
    if (visible[k]) mask |= uint64_t{1} << k;
  return mask;
}

// ---------------------------------------------------------------- frame operations

void COpenGLWindow_win32::begin3D() {
  // A window that received WM_QUIT only logs; nothing is drawn or swapped.
  if (!running) {
    logError(kClosedLine);
    return;
  }
  makeCurrent();
  if (!drawable()) return;
  glClearColor(0.5f, 0.5f, 0.5f, 1.0f);  // opaque, as every clear here: a window shows no alpha
  glEnable(GL_DEPTH_TEST);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  // The aspect in floating point: windows taller than wide get a finite frustum.
  const float w = camera.nearPlane * std::tan(static_cast<float>(camera.fov) * 0.5f * 3.14159265f / 180.0f);
  const float h = w / (static_cast<float>(camera.width > 0 ? camera.width : 1) / static_cast<float>(camera.height));
  glFrustum(-w, w, -h, h, camera.nearPlane, camera.farPlane);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  const vec3_t<float> eye(static_cast<float>(camera.eye.x), static_cast<float>(camera.eye.y),
                          static_cast<float>(camera.eye.z));
  const vec3_t<float> target(static_cast<float>(camera.target.x), static_cast<float>(camera.target.y),
                             static_cast<float>(camera.target.z));
  const vec3_t<float> up(static_cast<float>(camera.up.x), static_cast<float>(camera.up.y),
                         static_cast<float>(camera.up.z));
  // The view basis is built like gluLookAt: s = f x up and u = s x f. The array is column-major,
  // so it holds s, u and -f as rows. When up is parallel to f, s becomes zero.
  const vec3_t<float> f = normalizedOrZero(target - eye);
  const vec3_t<float> s = normalizedOrZero(cross(f, up));
  const vec3_t<float> u = cross(s, f);
  const float m[16] = {s.x, u.x, -f.x, 0, s.y, u.y, -f.y, 0, s.z, u.z, -f.z, 0, 0, 0, 0, 1};  // rows s, u, -f
  glMultMatrixf(m);
  glTranslatef(-eye.x, -eye.y, -eye.z);
}

void COpenGLWindow_win32::begin2D() {
  if (!running) {
    logError(kClosedLine);
    return;
  }
  makeCurrent();
  if (!drawable()) return;
  glDisable(GL_DEPTH_TEST);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  // The top is 0 and the bottom is the height, so 2D coordinates match window pixels with y
  // growing downward.
  glOrtho(0, camera.width, camera.height, 0, 0, 1);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
}

// The swap happens even when nothing was drawable, and the host's context always comes back.
void COpenGLWindow_win32::endFrame() {
  if (hdc) SwapBuffers(hdc);
  restore();
}

void COpenGLWindow_win32::setTitle(const text_t& text) {
  if (handle) SetWindowTextA(handle, text.c_str());
}

bool COpenGLWindow_win32::pumpMessages() {
  // At most one message is handled per call. The loop continues while this returns nonzero.
  if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return running;
  if (msg.message == WM_QUIT) {
    running = 0;
  } else {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return running;
}

// ---------------------------------------------------------------- drawing

void COpenGLWindow_win32::redraw(bool drawGL, bool drawRayMarch) {
  // A muted window skips the frame and the swap, so the last frame stays on screen.
  if (muted) {
    if (topLevel) setTitle(text_t("MUTED"));
    return;
  }
  // renderMode 0 is the GL view and 1 the ray-march view. The flags let callers skip a view:
  // redraw(true, false) leaves ray-march windows untouched.
  const bool gl = renderMode == 0 && drawGL;
  const bool ray = renderMode == 1 && drawRayMarch;
  if (!gl && !ray) return;
  if (!running) {  // logs the line and draws nothing
    begin3D();
    return;
  }
  // The not-running case is checked first so that it still logs, even with no context.
  if (!hglrc) return;  // creation failed: no OpenGL call without a context
  CGLDrawRegistry& registry = CGLDrawRegistry::instance();
  if (gl) {
    begin3D();
    if (drawable()) {
      if (visible[0]) drawGrid();
      registry.drawAll(typeMask(), drawChannel);
      // The HUD is drawn after the 3D pass, with depth testing off, so it lies over the scene.
      begin2D();
      registry.hudText(typeMask(), drawChannel);
    }
  } else {
    // 2D mode puts the raster position in window pixels for the blit.
    begin2D();
    if (drawable()) {
      glClearColor(0.9f, 0.5f, 0.5f, 1.0f);  // the background the image is drawn over
      drawRayMarchView(*this);
      registry.hudText(typeMask(), drawChannel);
    }
  }
  endFrame();
}

void COpenGLWindow_win32::drawGrid() {
  if (muted || !visible[0]) return;
  // With 20 lines each way and spacing 1, the lines run from -20 to 20, and p equals i.
  const int n = 20;  // max(1, 40 lines / 2)
  const float spacing = 1.0f;
  const float e = n * spacing;
  glLineWidth(1.0f);
  glColor3f(0.3f, 0.3f, 0.3f);
  glBegin(GL_LINES);
  for (int i = -n; i <= n; ++i) {
    const float p = -e + static_cast<float>(i + n) * spacing;
    if (i != 0) {
      glVertex3f(-e, 0, p), glVertex3f(e, 0, p);
      glVertex3f(p, 0, -e), glVertex3f(p, 0, e);
      continue;
    }
    glColor3f(0.0f, 0.0f, 0.0f);  // the negative half axes
    glVertex3f(-e, 0, 0), glVertex3f(0, 0, 0);
    glVertex3f(0, 0, -e), glVertex3f(0, 0, 0);
    glEnd();
    glLineWidth(2.0f);
    glBegin(GL_LINES);
    glColor3f(1, 0, 0), glVertex3f(0, 0, 0), glVertex3f(e, 0, 0);
    glColor3f(0, 1, 0), glVertex3f(0, 0, 0), glVertex3f(0, e, 0);
    glColor3f(0, 0, 1), glVertex3f(0, 0, 0), glVertex3f(0, 0, e);
    glEnd();
    glLineWidth(1.0f);
    glColor3f(0.3f, 0.3f, 0.3f);
    glBegin(GL_LINES);
  }
  glEnd();
}

// ---------------------------------------------------------------- messages

LRESULT COpenGLWindow_win32::windowProcedure(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Handles that are not in the list (not yet listed or already unlisted) get default handling
  // only.
  COpenGLWindow* window = CWindowsRefArray::instance().find(hwnd);
  if (!window) return DefWindowProcW(hwnd, msg, wParam, lParam);
  return static_cast<COpenGLWindow_win32*>(window)->handleMessage(msg, wParam, lParam);
}

LRESULT COpenGLWindow_win32::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  // The macros sign-extend, so drags past the left or top edge give negative coordinates.
  const int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
  switch (message) {
    case WM_LBUTTONDOWN:
      camera.beginOrbit(x, y);
      SetCursor(LoadCursor(nullptr, IDC_ARROW));
      // Focus goes to the window so its hotkeys reach handleMessage.
      SetFocus(handle);
      break;
    case WM_RBUTTONDOWN:
      camera.beginZoom(x, y);
      SetCursor(LoadCursor(nullptr, IDC_ARROW));
      SetFocus(handle);
      break;
    case WM_MBUTTONDOWN:
      SetFocus(handle);
      SetCursor(LoadCursor(nullptr, IDC_SIZEALL));
      camera.beginPan(x, y);
      break;
    case WM_LBUTTONUP:
    // Button releases need no state change but still reach the redraw below.
    case WM_RBUTTONUP: break;
    case WM_MBUTTONUP: SetCursor(LoadCursor(nullptr, IDC_ARROW)); break;
    case WM_MOUSEMOVE:
      // Exactly one button and no modifier.
      if (wParam == MK_LBUTTON) camera.orbit(x, y);
      else if (wParam == MK_RBUTTON) camera.zoom(x, y);
      else if (wParam == MK_MBUTTON) camera.pan(x, y);
      else return 0;
      break;
    case WM_MOUSEWHEEL: {
      // One notch (120) gives a delta of 1.0.
      const float delta = static_cast<float>(GET_WHEEL_DELTA_WPARAM(wParam)) * 0.008333334f;
      if (delta == 0.0f) return 0;
      camera.wheel(delta);
      SetFocus(handle);
      break;
    }
    case WM_SIZE:
      makeCurrent();
      // Minimising gives 0 x 0, stored as width 0 and height 1; begin3D treats width 0 as 1.
      camera.width = LOWORD(lParam);
      camera.height = HIWORD(lParam) ? HIWORD(lParam) : 1;
      if (drawable()) {
        glViewport(0, 0, camera.width, camera.height);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
      }
      restore();
      break;
    case WM_CLOSE:
      // A child runs on the host's UI thread and is closed by the host; only a top-level
      // window ends its own loop.
      if (topLevel) PostQuitMessage(0);
      return 0;
    // key() redraws by itself, so returning here avoids a second frame.
    case WM_KEYDOWN: key(wParam); return 0;
    case WM_KEYUP: return 0;
    // Unhandled messages return the default result without a redraw.
    default: return DefWindowProcW(handle, message, wParam, lParam);
  }
  // Every mouse and size case that breaks out of the switch ends in one redraw.
  redraw(true, true);
  return 0;
}

void COpenGLWindow_win32::key(WPARAM k) {
  auto toggle = [](uint8_t& flag) { flag = flag ? 0 : 1; };
  if (k >= '0' && k <= '9') {
    // The digit becomes the draw channel the registry filters by, 0 to 9.
    drawChannel = static_cast<int64_t>(k - '0');
  } else {
    switch (k) {
      case VK_ESCAPE:
        if (!topLevel) return;  // a child's host closes it
        PostQuitMessage(0);
        break;
      case 'A': camera.reset(); break;
      // Indices 1, 6 and 7 have no key here, so they keep their current values.
      case 'G': toggle(visible[0]); break;
      case 'V': toggle(visible[2]); break;
      case 'T': toggle(visible[3]); break;
      case 'P': toggle(visible[4]); break;
      case 'S': toggle(visible[5]); break;
      case VK_F1: toggle(visible[8]); break;
      case 'M':
        // The window is cleared to black once, only when muting a running window that has a
        // context; unmuting just flips the flag.
        if (!muted && hglrc && running) {  // cleared once before it goes quiet
          begin2D();
          if (drawable()) {
            glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
          }
          endFrame();
          if (topLevel) setTitle(text_t("MUTED"));
        }
        muted = muted ? 0 : 1;
        break;
      // R only triggers the redraw below.
      case 'R': break;
      case 'Z': frameVisible(); break;
      case VK_F4:
      // F4 and F5 both flip between the two render modes.
      case VK_F5: renderMode = renderMode ? 0 : 1; break;
      default: return;  // keys outside the table: nothing, no redraw
    }
  }
  redraw(true, true);
}

void COpenGLWindow_win32::frameVisible() {
  bbox_t<float> box;
  CGLDrawRegistry::instance().boundingBox(box, typeMask(), drawChannel);
  const double dx = static_cast<double>(box.max.x) - box.min.x;
  const double dy = static_cast<double>(box.max.y) - box.min.y;
  const double dz = static_cast<double>(box.max.z) - box.min.z;
  // A box with any zero extent resets the camera. For example, (0,0,0) to (2,2,1) gives centre (1,
  // 1, 0.5), diagonal 3 and distance 4.5.
  if (dx * dy * dz > 0.0) {
    const vec3_t<double> centre((box.min.x + static_cast<double>(box.max.x)) * 0.5,
                                (box.min.y + static_cast<double>(box.max.y)) * 0.5,
                                (box.min.z + static_cast<double>(box.max.z)) * 0.5);
    camera.frame(centre, 1.5 * std::sqrt(dx * dx + dy * dy + dz * dz));
  } else {
    camera.reset();
  }
}

}  // namespace dravcore
