// The preview ray-marcher's frame time on a fog volume: a .vdb float grid read into a field,
// EyeAbs from its density (extinction 6 per world unit) and an emission in proportion to it,
// so empty space can be skipped. 640x480, step one voxel with growth 1, coarse skip on and
// off, levels 0 to 3, on 1 to 8 threads (the pool takes the threads this process may run
// on, so the thread count is set through the CPU affinity).
//
// usage: bench_preview_raymarch FOG.vdb [GRID] [FOV_DEGREES] [ROUNDS]
// Prints seconds per frame (the least of ROUNDS frames, default 5) and the load average.
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_load.h"
#include "bench/fog_field.h"
#include "core_system/thread_pool.h"
#include "display/raymarcher.h"
#include "mediums/mediums.h"

using namespace dravcore;
using namespace dravcore::mediums;

namespace {

// Lets the process run on the first n CPUs of `all`.
bool useThreads(const cpu_set_t& all, int n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < n; ++c)
    if (CPU_ISSET(c, &all)) CPU_SET(c, &set), ++taken;
  return taken == n && sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOG.vdb [GRID] [FOV_DEGREES] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string gridName = argc > 2 ? argv[2] : "density";
  const double fov = argc > 3 ? std::atof(argv[3]) : 50.0;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;

  const std::shared_ptr<fieldGrid_t> field = vlxbench::readFogField(argv[1], gridName);
  if (!field) return 1;
  const float voxel = field->topology.voxel;

  const md1FieldtoRGB_t eyeAbs(field, {6.0f, 6.0f, 6.0f});
  const md1FieldtoRGB_t emission(field, {2.0f, 1.2f, 0.6f});
  const mdVectorNull_t none;
  CRaymarcher rm;
  const camera_t camera = vlxbench::fogCamera(fov);
  cpu_set_t original;
  sched_getaffinity(0, sizeof original, &original);

  std::printf("preview ray-march of %s (%lld x %lld x %lld voxels) at 640x480, step 1 voxel, growth 1\n", argv[1],
              static_cast<long long>(field->topology.nx), static_cast<long long>(field->topology.ny),
              static_cast<long long>(field->topology.nz));
  std::printf("load average %.2f before (shared machine: other builds run beside)\n", vlxbench::loadAverage());
  std::printf("%-8s %-6s %-7s %12s %10s\n", "threads", "level", "skip", "s/frame", "vs 1 thr");
  for (int skip = 1; skip >= 0; --skip)
    for (int level = 0; level <= 3; ++level) {
      double single = 0.0;
      for (int threads : {1, 2, 4, 8}) {
        if (!useThreads(original, threads)) continue;
        rm.setIntegrator(createIntegrator(&eyeAbs, &emission, &none));
        raymarchSettings_t s;
        s.level = level;
        s.coarseSkip = static_cast<uint8_t>(skip);
        s.step = voxel;
        s.stepGrowth = 1.0f;
        rm.setSettings(s);
        rm.render(camera);  // warm: pool threads, images, preparation
        double best = 1e30;
        for (int r = 0; r < rounds; ++r) {
          const auto t0 = std::chrono::steady_clock::now();
          rm.render(camera);
          best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        if (threads == 1) single = best;
        std::printf("%-8d %-6d %-7s %12.4f %9.2fx   (pool participants %lld)\n", threads, level,
                    skip ? "coarse" : "fine", best, single > 0 ? single / best : 0.0,
                    static_cast<long long>(globalThreadPool().workerCount() + 1));
        std::fflush(stdout);
      }
    }
  sched_setaffinity(0, sizeof original, &original);
  std::printf("load average %.2f after\n", vlxbench::loadAverage());
  rm.setIntegrator(nullptr);
  return 0;
}
