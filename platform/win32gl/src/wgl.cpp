// Device contexts, pixel formats, rendering contexts over OSMesa, and SwapBuffers.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "gl_library.h"
#include "state.h"
#include "win32gl/inspect.h"

namespace win32gl {

namespace {

std::atomic<refusedThreadStartsFn> gRefusedThreadStarts{nullptr};
// Set once a context's creation saw a thread start refused. The GL library's render threads
// serve every context of the process, so each later context would wait on the missing ones too.
std::atomic<bool> gRenderThreadsMissing{false};

thread_local HGLRC tContext = nullptr;
thread_local HDC tDC = nullptr;

// Releases the bookkeeping of a context left current by a thread that ended.
struct contextExit_t {
  ~contextExit_t() {
    if (!tContext) return;
    std::lock_guard<std::mutex> g(state().lock);
    auto it = state().contexts.find(key(tContext));
    if (it != state().contexts.end() && it->second.thread == std::this_thread::get_id()) {
      it->second.current = false;
      it->second.bound.reset();
    }
  }
};
thread_local contextExit_t tContextExit;

dcRec_t* findDC(HDC hdc) {
  auto it = state().dcs.find(key(hdc));
  return it == state().dcs.end() ? nullptr : &it->second;
}

contextRec_t* findContext(HGLRC rc) {
  auto it = state().contexts.find(key(rc));
  return it == state().contexts.end() ? nullptr : &it->second;
}

// Releases the calling thread's context (lock held).
void releaseCurrent() {
  if (tContext) {
    if (contextRec_t* c = findContext(tContext)) {
      c->current = false;
      c->bound.reset();
    }
    glLibrary().makeCurrent.load(std::memory_order_acquire)(nullptr, nullptr, 0, 0, 0);
  }
  tContext = nullptr;
  tDC = nullptr;
}

}  // namespace

void dropDeviceContext(HDC dc) {
  state_t& s = state();
  for (auto& [k, c] : s.contexts)
    if (c.dc == dc && !c.current) c.dc = nullptr;
  s.dcs.erase(key(dc));
  for (auto& [k, rec] : s.windows)
    if (rec.dc == dc) rec.dc = nullptr;
}

}  // namespace win32gl

using namespace win32gl;

HDC GetDC(HWND hwnd) {
  std::lock_guard<std::mutex> g(state().lock);
  windowRec_t* w = findWindow(hwnd);
  if (!w || takeFailure(failPoint::getDC)) {
    setLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (!w->dc) {
    w->dc = reinterpret_cast<HDC>(state().nextHandle++);
    state().dcs[key(w->dc)].hwnd = hwnd;
  }
  return w->dc;
}

int ReleaseDC(HWND hwnd, HDC hdc) {
  std::lock_guard<std::mutex> g(state().lock);
  windowRec_t* w = findWindow(hwnd);
  return w && w->dc == hdc ? 1 : 0;  // an own device context stays with its window
}

int ChoosePixelFormat(HDC hdc, const PIXELFORMATDESCRIPTOR* pfd) {
  std::lock_guard<std::mutex> g(state().lock);
  if (!findDC(hdc) || !pfd || takeFailure(failPoint::choosePixelFormat)) {
    setLastError(ERROR_INVALID_PIXEL_FORMAT);
    return 0;
  }
  if (pfd->iPixelType != PFD_TYPE_RGBA || !(pfd->dwFlags & PFD_SUPPORT_OPENGL)) {
    setLastError(ERROR_INVALID_PIXEL_FORMAT);
    return 0;
  }
  // Format 1: depth 24, no stencil; format 2: depth 24 with an 8-bit stencil.
  return pfd->cStencilBits > 0 ? 2 : 1;
}

BOOL SetPixelFormat(HDC hdc, int format, const PIXELFORMATDESCRIPTOR*) {
  std::lock_guard<std::mutex> g(state().lock);
  dcRec_t* dc = findDC(hdc);
  if (!dc || (format != 1 && format != 2) || takeFailure(failPoint::setPixelFormat) ||
      (dc->format != 0 && dc->format != format)) {
    setLastError(ERROR_INVALID_PIXEL_FORMAT);
    return FALSE;
  }
  dc->format = format;
  dc->depthBits = 24;
  dc->stencilBits = format == 2 ? 8 : 0;
  return TRUE;
}

HGLRC wglCreateContext(HDC hdc) {
  BYTE depth = 0, stencil = 0;
  int format = 0;
  {
    std::lock_guard<std::mutex> g(state().lock);
    dcRec_t* dc = findDC(hdc);
    if (!dc || dc->format == 0 || takeFailure(failPoint::createContext)) {
      setLastError(ERROR_INVALID_PIXEL_FORMAT);
      return nullptr;
    }
    depth = dc->depthBits;
    stencil = dc->stencilBits;
    format = dc->format;
  }
  // The OpenGL library is loaded with the first context (it says why when it cannot be).
  if (!loadGL()) {
    setLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const refusedThreadStartsFn refused = gRefusedThreadStarts.load(std::memory_order_acquire);
  if (refused && gRenderThreadsMissing.load(std::memory_order_acquire)) {
    setLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const uint64_t refusedBefore = refused ? refused() : 0;
  OSMesaContext mesa =
      glLibrary().createContextExt.load(std::memory_order_acquire)(OSMESA_RGBA, depth, stencil, 0, nullptr);
  // A context whose threads did not all start would hang its first draw; it is left as it is
  // (its threads wait for the missing ones, so destroying it could wait too) and refused, and
  // so is every context made after it.
  if (refused && refused() != refusedBefore) gRenderThreadsMissing.store(true, std::memory_order_release);
  if (!mesa || gRenderThreadsMissing.load(std::memory_order_acquire)) {
    setLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(state().lock);
  HGLRC rc = reinterpret_cast<HGLRC>(state().nextHandle++);
  contextRec_t& c = state().contexts[key(rc)];
  c.mesa = mesa;
  c.format = format;
  return rc;
}

BOOL wglDeleteContext(HGLRC rc) {
  OSMesaContext mesa = nullptr;
  {
    std::lock_guard<std::mutex> g(state().lock);
    contextRec_t* c = findContext(rc);
    if (!c) {
      setLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (c->current && c->thread != std::this_thread::get_id()) {
      setLastError(ERROR_BUSY);
      return FALSE;
    }
    if (c->current) releaseCurrent();
    mesa = c->mesa;
    state().contexts.erase(key(rc));
  }
  glLibrary().destroyContext.load(std::memory_order_acquire)(mesa);
  return TRUE;
}

BOOL wglMakeCurrent(HDC hdc, HGLRC rc) {
  std::lock_guard<std::mutex> g(state().lock);
  if (!rc) {
    releaseCurrent();
    return TRUE;
  }
  contextRec_t* c = findContext(rc);
  dcRec_t* dc = findDC(hdc);
  if (takeFailure(failPoint::makeCurrent) || !c || !dc) {
    setLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (c->current && c->thread != std::this_thread::get_id()) {
    setLastError(ERROR_BUSY);
    return FALSE;
  }
  if (dc->format != c->format) {
    setLastError(ERROR_INVALID_PIXEL_FORMAT);
    return FALSE;
  }
  windowRec_t* w = findWindow(dc->hwnd);
  if (!w || !w->back) {
    setLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (tContext && tContext != rc) {
    if (contextRec_t* old = findContext(tContext)) {
      old->current = false;
      old->bound.reset();
    }
  }
  (void)&tContextExit;  // constructs the thread's exit hook
  std::shared_ptr<pixels_t> surface = w->back;
  if (!glLibrary().makeCurrent.load(std::memory_order_acquire)(c->mesa, surface->data(), GL_UNSIGNED_BYTE,
                                                               std::max(w->width, 1), std::max(w->height, 1))) {
    tContext = nullptr;
    tDC = nullptr;
    setLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  c->current = true;
  c->thread = std::this_thread::get_id();
  c->dc = hdc;
  c->bound = surface;
  tContext = rc;
  tDC = hdc;
  return TRUE;
}

HGLRC wglGetCurrentContext() { return tContext; }
HDC wglGetCurrentDC() { return tDC; }

BOOL SwapBuffers(HDC hdc) {
  {
    std::lock_guard<std::mutex> g(state().lock);
    if (!findDC(hdc)) return FALSE;
  }
  // Drawing made on this thread into this device context is finished before the copy.
  if (tDC == hdc && tContext) glFinish();
  std::lock_guard<std::mutex> g(state().lock);
  dcRec_t* dc = findDC(hdc);
  windowRec_t* w = dc ? findWindow(dc->hwnd) : nullptr;
  if (!w) return FALSE;
  w->front = *w->back;
  ++w->swaps;
  return TRUE;
}

namespace win32gl {

void setRefusedThreadStarts(refusedThreadStartsFn count) {
  gRefusedThreadStarts.store(count, std::memory_order_release);
}

bool readFrontBuffer(HWND hwnd, std::vector<uint8_t>& rgba, int& width, int& height) {
  std::lock_guard<std::mutex> g(state().lock);
  windowRec_t* w = findWindow(hwnd);
  if (!w) return false;
  rgba = w->front;
  width = std::max(w->width, 1);
  height = std::max(w->height, 1);
  return true;
}

uint64_t swapCount(HWND hwnd) {
  std::lock_guard<std::mutex> g(state().lock);
  windowRec_t* w = findWindow(hwnd);
  return w ? w->swaps : 0;
}

}  // namespace win32gl
