// The headless OpenGL context of the display tests.
#include "gl_test_context.h"

#include "win32gl/pixel_format.h"

namespace vlxtest {

namespace {

// Forwards every message to DefWindowProcW; the window is never shown.
LRESULT testProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

const wchar_t* kClass = L"VlxDisplayTestClass";

}  // namespace

// Each step runs only if the one before it worked, so ok() is true only when a context was created
// and made current; the destructor frees whatever handles exist.
glTestContext::glTestContext(int width, int height) : width_(width), height_(height) {
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof(cls);
  cls.lpfnWndProc = testProc;
  cls.lpszClassName = kClass;
  // Fails when an earlier context already registered the class; the result is ignored, so that
  // existing class is used.
  RegisterClassExW(&cls);  // may exist already
  hwnd_ = CreateWindowExW(0, kClass, L"test", 0, 0, 0, width, height, nullptr, nullptr, nullptr, nullptr);
  dc_ = hwnd_ ? GetDC(hwnd_) : nullptr;
  const PIXELFORMATDESCRIPTOR pfd = win32gl::windowPixelFormat();
  const int fmt = dc_ ? ChoosePixelFormat(dc_, &pfd) : 0;
  if (fmt && SetPixelFormat(dc_, fmt, &pfd)) rc_ = wglCreateContext(dc_);
  // A context that cannot be made current is deleted, so that ok() reports false.
  if (rc_ && !wglMakeCurrent(dc_, rc_)) {
    wglDeleteContext(rc_);
    rc_ = nullptr;
  }
  if (rc_) {
    glViewport(0, 0, width, height);
    // Mid-grey clear colour with alpha 0, which the pixel tests expect to see as 128 wherever
    // nothing is drawn.
    glClearColor(0.5f, 0.5f, 0.5f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    pixelProjection();
  }
}

glTestContext::~glTestContext() {
  if (rc_) {
    wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(rc_);
  }
  if (hwnd_) DestroyWindow(hwnd_);
}

void glTestContext::pixelProjection() {
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  // Depth range -1000..1000: world z 0 maps to window depth 0.5 and z 1000 to 0, which world() in
  // the tests reverses.
  glOrtho(0, width_, 0, height_, -1000, 1000);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
}

void glTestContext::hudProjection() {
  glDisable(GL_DEPTH_TEST);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  // The y range is flipped so row 0 is at the top, with a depth range of 0..1.
  glOrtho(0, width_, height_, 0, 0, 1);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
}

std::vector<feedbackToken_t> glTestContext::feedback(const std::function<void()>& draw) {
  // The buffer holds 2^20 floats; if a draw overflows it, glRenderMode returns a negative count,
  // so no tokens are read.
  std::vector<GLfloat> buf(1 << 20);
  glFeedbackBuffer(static_cast<GLsizei>(buf.size()), GL_3D_COLOR, buf.data());
  glRenderMode(GL_FEEDBACK);
  draw();
  const GLint n = glRenderMode(GL_RENDER);
  std::vector<feedbackToken_t> out;
  // In GL_3D_COLOR mode with RGBA colour, each vertex is 7 floats: x, y, z, then r, g, b, a.
  auto vertex = [&](GLint& i) {
    std::vector<float> v(buf.begin() + i, buf.begin() + i + 7);
    i += 7;
    return v;
  };
  for (GLint i = 0; i < n;) {
    feedbackToken_t t{static_cast<GLenum>(buf[i++]), {}};
    switch (t.type) {
      case GL_POINT_TOKEN:
      case GL_BITMAP_TOKEN:
      case GL_DRAW_PIXEL_TOKEN:
      case GL_COPY_PIXEL_TOKEN: t.vertices.push_back(vertex(i)); break;
      case GL_LINE_TOKEN:
      case GL_LINE_RESET_TOKEN:
        t.vertices.push_back(vertex(i));
        t.vertices.push_back(vertex(i));
        break;
      case GL_POLYGON_TOKEN: {
        // A polygon token is followed by its vertex count, then that many vertices.
        const int count = static_cast<int>(buf[i++]);
        for (int k = 0; k < count; ++k) t.vertices.push_back(vertex(i));
        break;
      }
      // A pass-through token carries a single float marker.
      case GL_PASS_THROUGH_TOKEN: t.vertices.push_back({buf[i++]}); break;
      default: return out;  // unknown token: stop reading
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<uint8_t> glTestContext::readPixels() {
  std::vector<uint8_t> rgba(static_cast<size_t>(width_) * height_ * 4);
  glFinish();
  // With a pack alignment of 1, rows are read tightly packed, width x 4 bytes each, matching
  // pixel()'s indexing.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  return rgba;
}

std::vector<feedbackToken_t> tokensOf(const std::vector<feedbackToken_t>& all, GLenum type) {
  std::vector<feedbackToken_t> out;
  for (const auto& t : all) {
    // GL reports some segments as line-reset tokens, so asking for lines also returns those.
    const bool line = type == GL_LINE_TOKEN && t.type == GL_LINE_RESET_TOKEN;
    if (t.type == type || line) out.push_back(t);
  }
  return out;
}

}  // namespace vlxtest
