// The preview ray-marcher's frame time on a fog volume: a .vdb float grid read into a field,
// EyeAbs from its density (extinction 6 per world unit) and an emission in proportion to it,
// so empty space can be skipped. 640x480, step one voxel with growth 1, coarse skip on and
// off, levels 0 to 3, on 1 to 8 pool participants (set through VLX_THREADS, which the
// ray-marcher's pool reads on every frame).
//
// usage: bench_preview_raymarch FOG.vdb [GRID] [FOV_DEGREES] [ROUNDS]
// Prints seconds per frame (the least of ROUNDS frames, default 5) and the load average, and
// beside them, as means over the rounds, the seconds per frame the pool's threads ran (all
// threads together) and waited runnable for a core. On a loaded machine the wall time of many
// threads says little alone (the scheduler shares the cores between sessions, not threads):
// run time that stays flat from 1 to 8 threads means the work divides without overhead, and
// "free" = mean wall - wait / threads estimates the frame on cores of its own (no waiting for
// a core; time blocked on other participants stays in).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_load.h"
#include "bench/fog_field.h"
#include "bench/frame/bench_frame.h"
#include "bench/frame/bench_usage.h"
#include "core_system/shown_text.h"
#include "core_system/thread_pool.h"
#include "display/raymarcher.h"
#include "mediums/mediums.h"

using namespace dravcore;
using namespace dravcore::mediums;

namespace {

// --help prints this; anything else it does not take is refused (bench/frame/bench_usage.h).
const char kUsage[] =
    "usage: bench_preview_raymarch FOG.vdb [GRID] [FOV_DEGREES] [ROUNDS]\n"
    "  the preview ray-marcher's frame time on a fog volume, levels 0 to 3, 1 to 8 participants;\n"
    "  GRID default density, FOV_DEGREES 1 to 179 (default 50), ROUNDS 1 to 1000 (default 5)\n";

}  // namespace

// The program's own run, in the benchmarks' frame (main below).
static int benchMain(int argc, char** argv) {
  vlxbench::answerCommandLine(argc, argv, kUsage, 4);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOG.vdb [GRID] [FOV_DEGREES] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string gridName = argc > 2 ? argv[2] : "density";
  const double fov = argc > 3 ? vlxbench::decimalNumber(argv[0], "FOV_DEGREES", argv[3], 1.0, 179.0, kUsage) : 50.0;
  const int rounds = argc > 4 ? int(vlxbench::wholeNumber(argv[0], "ROUNDS", argv[4], 1, 1000, kUsage)) : 5;

  const std::shared_ptr<fieldGrid_t> field = vlxbench::readFogField(argv[0], argv[1], gridName);
  if (!field) return 2;
  const float voxel = field->topology.voxel;

  const md1FieldtoRGB_t eyeAbs(field, {6.0f, 6.0f, 6.0f});
  const md1FieldtoRGB_t emission(field, {2.0f, 1.2f, 0.6f});
  const mdVectorNull_t none;
  CRaymarcher rm;
  const camera_t camera = vlxbench::fogCamera(fov);

  std::printf("preview ray-march of %s (%lld x %lld x %lld voxels) at 640x480, step 1 voxel, growth 1\n",
              dravcore::shownText(argv[1]).c_str(), static_cast<long long>(field->topology.nx),
              static_cast<long long>(field->topology.ny), static_cast<long long>(field->topology.nz));
  std::printf("load average %.2f before (shared machine: other builds run beside)\n", vlxbench::loadAverage());
  std::printf("%-8s %-6s %-7s %10s %9s %10s %10s %10s %9s\n", "threads", "level", "skip", "s/frame", "vs 1 thr",
              "run s", "wait s", "free s", "free vs 1");
  for (int skip = 1; skip >= 0; --skip)
    for (int level = 0; level <= 3; ++level) {
      double single = 0.0, singleFree = 0.0;
      for (int threads : {1, 2, 4, 8}) {
        setenv("VLX_THREADS", std::to_string(threads).c_str(), 1);
        rm.setIntegrator(createIntegrator(&eyeAbs, &emission, &none));
        raymarchSettings_t s;
        s.level = level;
        s.coarseSkip = static_cast<uint8_t>(skip);
        s.step = voxel;
        s.stepGrowth = 1.0f;
        rm.setSettings(s);
        rm.render(camera);  // warm: pool threads, images, preparation
        double best = 1e30, total = 0.0;
        const vlxbench::schedTimes_t before = vlxbench::processSchedTimes();
        for (int r = 0; r < rounds; ++r) {
          const auto t0 = std::chrono::steady_clock::now();
          rm.render(camera);
          const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          best = std::min(best, wall);
          total += wall;
        }
        const vlxbench::schedTimes_t after = vlxbench::processSchedTimes();
        const int64_t participants = globalThreadPool().workerCount() + 1;
        const double run = (after.run - before.run) / rounds, wait = (after.wait - before.wait) / rounds;
        const double free = std::max(total / rounds - wait / static_cast<double>(participants), 0.0);
        if (threads == 1) single = best, singleFree = free;
        std::printf("%-8lld %-6d %-7s %10.4f %8.2fx %10.4f %10.4f %10.4f %8.2fx\n",
                    static_cast<long long>(participants), level, skip ? "coarse" : "fine", best,
                    single > 0 ? single / best : 0.0, run, wait, free, free > 0 ? singleFree / free : 0.0);
        std::fflush(stdout);
      }
    }
  std::printf("load average %.2f after\n", vlxbench::loadAverage());
  rm.setIntegrator(nullptr);
  return 0;
}

int main(int argc, char** argv) { return vlxbench::runInFrame(argc, argv, kUsage, benchMain); }
