// The preview window's cost over what it shows, at 500 x 400 in a child window:
//  - the GL view: redraws per second of a wired 100k-triangle array and the HUD (grid off,
//    then on), beside the same registry and HUD calls on a bare context made current once
//    (no context switch, no swap copy);
//  - the ray-march view (given a fog .vdb): redraws per second at levels 0 to 3 on all
//    threads, beside CRaymarcher::render of the same camera, size, level and threads; then
//    the parts the window adds, timed apart: the blit of the image, the HUD and the swap.
// The ratios are what the window adds.
//
// usage: bench_preview_window [FOG.vdb [GRID]]   (the fog of bench/render_fog.sh:
//        build/bin/vlxrender_makefog fog.vdb 128 density)
// OpenGL is Mesa's off-screen rasteriser; LP_NUM_THREADS sets its threads, read as the library
// reads it (unset, or a value without a number: all, but none under a thread or address-space
// limit that would not hold them, as in vlxhost). Under an address-space limit too small for the
// library and the views, or a thread limit too small for the threads the user set, the program
// ends 1 with a line before it loads the library (whose own allocations, failing, end the
// process, and whose refused threads hang it).
// The machine's 1-minute load average is printed beside the figures.
#include <GL/gl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_load.h"
#include "bench/fog_field.h"
#include "bench/frame/bench_frame.h"
#include "bench/frame/bench_usage.h"
#include "core_system/memory_budget.h"
#include "core_system/process_limits.h"
#include "core_system/thread_pool.h"
#include "display/draw_registry.h"
#include "display/preview_window.h"
#include "display/raymarcher.h"
#include "display/window_list.h"
#include "mediums/mediums.h"

using namespace dravcore;
using namespace dravcore::mediums;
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

// Milliseconds per call, the least of `rounds` calls.
template <typename F>
double leastMs(F call, int rounds) {
  call();
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = clock_type::now();
    call();
    best = std::min(best, std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
  }
  return best;
}

// The ray-march view of `window` (500 x 400, listed, its context not current) against the
// bare render, then blit, HUD and swap apart; `bare` is a context on the host view's DC.
void rayMarchView(COpenGLWindow_win32& window, HDC dc, HGLRC bare, const std::shared_ptr<fieldGrid_t>& field) {
  const fieldGrid_t& fog = *field;
  const md1FieldtoRGB_t eyeAbs(field, {6.0f, 6.0f, 6.0f});
  const md1FieldtoRGB_t emission(field, {2.0f, 1.2f, 0.6f});
  const mdVectorNull_t none;
  CRaymarcher& rm = CRaymarcher::instance();
  rm.setIntegrator(createIntegrator(&eyeAbs, &emission, &none));
  window.renderMode = 1;
  window.camera.eye = {0.0, 0.4, 4.2};
  window.camera.target = {0.0, 0.0, 0.0};
  window.camera.up = {0.0, 1.0, 0.0};
  window.camera.fov = 50.0;
  const camera_t camera = window.camera;

  std::printf(
      "\nray-march view, %d x %d, fog %lld x %lld x %lld, step 1 voxel, coarse skip, %lld threads,"
      " redraws per second (best of 3 x 4)\n",
      camera.width, camera.height, static_cast<long long>(fog.topology.nx), static_cast<long long>(fog.topology.ny),
      static_cast<long long>(fog.topology.nz), static_cast<long long>(globalThreadPool().workerCount() + 1));
  std::printf("  %-6s %12s %12s %8s\n", "level", "window", "bare render", "ratio");
  for (int level = 0; level <= 3; ++level) {
    raymarchSettings_t s;
    s.level = level;
    s.coarseSkip = 1;
    s.step = fog.topology.voxel;
    s.stepGrowth = 1.0f;
    rm.setSettings(s);
    double windowRate = 0.0, bareRate = 0.0;
    for (int round = 0; round < 3; ++round) {  // interleaved, so a change of load falls on both
      windowRate = std::max(windowRate, framesPerSecond([&] { window.redraw(false, true); }, 4));
      bareRate = std::max(bareRate, framesPerSecond([&] { rm.render(camera); }, 4));
    }
    std::printf("  %-6d %12.2f %12.2f %8.3f\n", level, windowRate, bareRate, windowRate / bareRate);
    std::fflush(stdout);
  }

  // The parts apart, on the bare context at the window's size.
  rm.render(camera);
  wglMakeCurrent(dc, bare);
  glViewport(0, 0, camera.width, camera.height);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(0, camera.width, camera.height, 0, 0, 1);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  const float rasterPos[2] = {0.0f, static_cast<float>(camera.height)};
  const double blitMs = leastMs(
      [&] {
        blitRayMarchImage(rm.rgb.data, static_cast<uint64_t>(rm.paddedWidth), static_cast<uint64_t>(rm.paddedHeight),
                          rasterPos);
        glFinish();
      },
      10);
  const double hudMs = leastMs(
      [&] {
        CGLDrawRegistry::instance().hudText(window.typeMask(), window.drawChannel);
        glFinish();
      },
      10);
  wglMakeCurrent(window.hdc, window.hglrc);
  const double swapMs = leastMs([&] { SwapBuffers(window.hdc); }, 10);
  wglMakeCurrent(nullptr, nullptr);
  std::printf("  parts (ms, least of 10): blit of %lld x %lld floats %.2f, HUD %.2f, swap %.3f\n",
              static_cast<long long>(rm.paddedWidth), static_cast<long long>(rm.paddedHeight), blitMs, hudMs, swapMs);
  rm.setIntegrator(nullptr);
}

// The address space the GL library and the views take beyond what is mapped before the first
// context, with `glThreads` threads of the library, measured under a limit (VmPeak less VmSize
// before) with a margin: about 272 MiB for the library, its context and the GL view; with any
// threads, about 90 MiB more for the scenes they share (at a lower bound the library aborts with
// one thread) and 16 MiB for each thread; the ray-march view about 16 MiB besides its pool's
// stacks.
int64_t glViewsNeed(int64_t glThreads, bool rayMarch) {
  constexpr int64_t MiB = int64_t(1) << 20;
  int64_t need = 290 * MiB + (glThreads > 0 ? 150 * MiB + glThreads * 16 * MiB : 0);
  if (rayMarch) {
    const int64_t cpus = int64_t(std::thread::hardware_concurrency());
    need += 24 * MiB + threadsWithinAddressSpace(cpus) * int64_t(defaultThreadStackBytes());
  }
  return need;
}

// The threads the GL library starts for its first context when its setting gives it `threads`
// render threads: a compute thread beside each and one more (measured on the library in use).
int64_t glLibraryThreadStarts(int64_t threads) { return 2 * threads + 1; }

// The GL library's threads under the process's limits: LP_NUM_THREADS read as the library reads
// it, sized as vlxhost sizes its views' threads (limitGLLibraryThreads), and none where the
// address-space limit holds the views with none but not with the library's default. Returns
// false after a line on stderr when the views do not fit even with none, or the user's count
// does not fit under the address-space limit or the user's thread limit, before the library is
// loaded: its allocations failing end the process, and a thread refused to it hangs it.
bool fitGLLibrary(const char* program, bool rayMarch) {
  const char* limited = limitGLLibraryThreads();
  // The user's own count: a number to the library, not one set for a limit.
  const bool own = !limited && glLibraryReadsNumber(std::getenv("LP_NUM_THREADS"));
  int64_t threads = glLibraryThreads();
  const int64_t left = threadsLeftForUser();
  if (own && left >= 0 && left < glLibraryThreadStarts(threads)) {
    std::fprintf(stderr,
                 "%s: the GL library's %lld threads (LP_NUM_THREADS) do not fit under the user's thread limit "
                 "(ulimit -u): %lld threads left, %lld needed\n",
                 program, static_cast<long long>(threads), static_cast<long long>(left),
                 static_cast<long long>(glLibraryThreadStarts(threads)));
    return false;
  }
  const int64_t limit = addressSpaceLimit();
  if (limit >= 0) {
    const int64_t mapped = processMappedBytes();
    const int64_t room = limit - (mapped < 0 ? 0 : mapped);
    if (room < glViewsNeed(threads, rayMarch)) {
      if (own || room < glViewsNeed(0, rayMarch)) {
        std::fprintf(stderr,
                     "%s: the GL library and its views do not fit in memory under the address-space limit of "
                     "%lld MiB (ulimit -v): %lld MiB left, about %lld MiB needed\n",
                     program, static_cast<long long>(limit >> 20), static_cast<long long>(room >> 20),
                     static_cast<long long>(glViewsNeed(threads, rayMarch) >> 20));
        return false;
      }
      setenv("LP_NUM_THREADS", "0", 1);
      threads = 0;
      limited = "the address-space limit (ulimit -v) holds the views only without the GL library's threads";
    }
  }
  if (limited)
    std::fprintf(stderr, "%s: %s: views render on the thread that draws them (LP_NUM_THREADS=0)\n", program, limited);
  return true;
}

// --help prints this; anything else it does not take is refused (bench/frame/bench_usage.h).
const char kUsage[] =
    "usage: bench_preview_window [FOG.vdb [GRID]]\n"
    "  the preview window's cost over what it shows: the GL view and, given a fog volume, the\n"
    "  ray-march view\n";

}  // namespace

// The program's own run, in the benchmarks' frame (main below).
static int benchMain(int argc, char** argv) {
  vlxbench::answerCommandLine(argc, argv, kUsage, 2);
  // The fog is read before anything runs: a file or grid it cannot read ends the program here.
  std::shared_ptr<fieldGrid_t> fog;
  if (argc > 1 && !(fog = vlxbench::readFogField(argv[0], argv[1], argc > 2 ? argv[2] : "density"))) return 2;
  if (!fitGLLibrary(vlxbench::frameProgram(), fog != nullptr)) return 1;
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
  if (!bare) {
    std::fprintf(stderr, "%s: cannot make an OpenGL context\n", vlxbench::frameProgram());
    return 1;
  }

  CGLTriangleArray tris;
  fillTriangles(tris, 100000);
  CGLDrawRegistry& registry = CGLDrawRegistry::instance();
  registry.registerItem(&tris);

  auto* window = new COpenGLWindow_win32(COpenGLWindow_win32::windowProcedure, view);
  if (!window->created()) {
    std::fprintf(stderr, "%s: cannot open the preview window\n", vlxbench::frameProgram());
    return 1;
  }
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

  if (fog) {
    rayMarchView(*window, dc, bare, fog);
  } else {
    std::printf("(no fog .vdb given: the ray-march view is not measured)\n");
  }
  std::printf("load after: %.2f (a shared machine: other builds run beside)\n", vlxbench::loadAverage());

  CWindowsRefArray::instance().windows.clear();
  delete window;
  registry.unregisterItem(&tris);
  wglDeleteContext(bare);
  DestroyWindow(view);
  return 0;
}

int main(int argc, char** argv) { return vlxbench::runInFrame(argc, argv, kUsage, benchMain); }
