// The preview window's GL view: redraws per second of a 500 x 400 child window showing a
// wired 100k-triangle array and the HUD (grid off, then on), beside the same registry and
// HUD calls on a bare context made current once (no context switch, no swap copy). The
// ratio is what the window adds. The ray-march view waits for the ray-marcher.
//
// OpenGL is Mesa's off-screen rasteriser; LP_NUM_THREADS sets its threads (unset: all).
// The machine's 1-minute load average is printed beside the figures.
#include <GL/gl.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "bench/bench_load.h"
#include "display/draw_registry.h"
#include "display/preview_window.h"
#include "display/window_list.h"

using namespace dravcore;
using clock_type = std::chrono::steady_clock;

namespace {

// A flat strip of n triangles filling the view around the target.
void fillTriangles(CGLTriangleArray& tris, int n) {
  tris.triangles.resize(n);
  tris.normals.resize(n);
  tris.colours.resize(n);
  const int cols = static_cast<int>(std::sqrt(static_cast<double>(n)));
  for (int i = 0; i < n; ++i) {
    const float x = -20.0f + 40.0f * static_cast<float>(i % cols) / cols;
    const float y = 40.0f * static_cast<float>(i / cols) / cols - 10.0f;
    const float d = 40.0f / cols;
    tris.triangles[i] = {{{x, y, 0}, {x + d, y, 0}, {x, y + d, 0}}};
    tris.normals[i] = {{{0, 0, 1}, {0, 0, 1}, {0, 0, 1}}};
    tris.colours[i] = {{{0.8f, 0.4f, 0.2f}, {0.8f, 0.4f, 0.2f}, {0.8f, 0.4f, 0.2f}}};
  }
  tris.wire = 1;
}

template <typename F>
double framesPerSecond(F frame, int frames) {
  frame();  // warm up
  const auto t0 = clock_type::now();
  for (int i = 0; i < frames; ++i) frame();
  return frames / std::chrono::duration<double>(clock_type::now() - t0).count();
}

}  // namespace

int main() {
  std::printf("load before: %.2f\n", vlxbench::loadAverage());
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof(cls);
  cls.lpfnWndProc = DefWindowProcW;
  cls.lpszClassName = L"VlxBenchView";
  RegisterClassExW(&cls);
  HWND view = CreateWindowExW(0, L"VlxBenchView", L"view", 0, 0, 0, 500, 400, nullptr, nullptr, nullptr, nullptr);
  HDC dc = GetDC(view);
  PIXELFORMATDESCRIPTOR pfd{};
  pfd.nSize = sizeof(pfd);
  pfd.dwFlags = PFD_SUPPORT_OPENGL;
  pfd.cDepthBits = 24;
  SetPixelFormat(dc, ChoosePixelFormat(dc, &pfd), &pfd);
  HGLRC bare = wglCreateContext(dc);

  CGLTriangleArray tris;
  fillTriangles(tris, 100000);
  CGLDrawRegistry& registry = CGLDrawRegistry::instance();
  registry.registerItem(&tris);

  auto* window = new COpenGLWindow_win32(COpenGLWindow_win32::windowProcedure, view);
  CWindowsRefArray::instance().windows[window->hwnd()] = window;
  SetWindowPos(window->hwnd(), nullptr, 0, 0, 500, 400, 0);
  const int frames = 20;
  window->visible[0] = 0;
  const double windowNoGrid = framesPerSecond([&] { window->redraw(true, false); }, frames);
  window->visible[0] = 1;
  const double windowGrid = framesPerSecond([&] { window->redraw(true, false); }, frames);

  wglMakeCurrent(dc, bare);
  glViewport(0, 0, 500, 400);
  glEnable(GL_DEPTH_TEST);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  const uint64_t mask = window->typeMask() & ~uint64_t{1};
  const double bareRate = framesPerSecond(
      [&] {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glFrustum(-0.04, 0.04, -0.032, 0.032, 0.1, 32768);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glTranslatef(0, -10, -80);
        glEnable(GL_DEPTH_TEST);
        registry.drawAll(mask, 1);
        glDisable(GL_DEPTH_TEST);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(0, 500, 400, 0, 0, 1);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        registry.hudText(mask, 1);
        glFinish();
      },
      frames);
  wglMakeCurrent(nullptr, nullptr);

  std::printf("GL view, 500 x 400, 100k wired triangles + HUD, frames per second\n");
  std::printf("  %-34s %10.2f\n", "window, grid off", windowNoGrid);
  std::printf("  %-34s %10.2f\n", "bare context, same calls", bareRate);
  std::printf("  %-34s %10.3f\n", "ratio window / bare", windowNoGrid / bareRate);
  std::printf("  %-34s %10.2f\n", "window, grid on", windowGrid);
  std::printf("load after: %.2f\n", vlxbench::loadAverage());

  CWindowsRefArray::instance().windows.clear();
  delete window;
  registry.unregisterItem(&tris);
  wglDeleteContext(bare);
  DestroyWindow(view);
  return 0;
}
