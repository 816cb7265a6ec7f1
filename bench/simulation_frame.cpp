// One frame of a smoke plume with the fluid simulator at 64^3, 128^3 and 192^3 (fixed box,
// walls on all sides but the top, a sphere obstacle, smart advection of density and
// temperature, MacCormack advection of the velocity's three components along one trace, coarse
// vorticity confinement): time per frame and per phase, memory used, and each phase beside its
// memory-bandwidth bound.
//
// A phase's bound is the time its compulsory memory traffic takes at the measured bandwidth:
// every field a kernel reads counted once read, every field it writes once written (4 bytes a
// voxel each), over the voxels of the grid; gathers of neighbours and of back-traced samples
// are taken to come from cache. The byte model of each phase is printed beside it.
//
// The peer is the machine itself: the bound is the best a kernel that streams the same fields
// could do. Goal: pressure solve and advection within 2x of their bounds, the frame within 3x
// of the sum of its phases' bounds.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "bench/bench_bandwidth.h"
#include "bench/frame/bench_frame.h"
#include "bench/frame/bench_usage.h"
#include "bench/plume_scene.h"
#include "core_system/logging.h"
#include "solver/multigrid_levels.h"

namespace {

using vlxbench::field_t;

struct phaseModel_t {
  const char* name;
  double seconds;
  double bytesPerVoxel;  // per call of the phase
  double calls;          // calls per frame
  const char* model;
};

void runSize(int64_t n, double bandwidth) {
  const float h = 0.0625f;
  vlxbench::CPlumeScene scene(n, h);

  // Warm-up frames build the plume and the hierarchies; then three frames are timed.
  const int warm = 4, timed = 3;
  std::vector<dravcore::gfsJobContext_t> runs;
  for (int frame = 0; frame < warm + timed; ++frame) {
    dravcore::gfsJobContext_t ctx;
    if (!scene.frame(ctx)) {
      std::printf("%lld^3: the frame did not run (%d)\n", (long long)n, int(ctx.result));
      return;
    }
    if (frame >= warm) runs.push_back(ctx);
  }
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.times.total < b.times.total; });
  const dravcore::gfsJobContext_t& m = runs[runs.size() / 2];
  const std::vector<field_t>& fields = scene.fields();
  const dravcore::fieldTopology_t& t = fields[0].topology;
  const double voxels = double(t.count);
  const double passes = double(m.passes);
  const double substeps = double(m.substeps);
  const double iterations = double(m.pressureIterations);

  uint64_t bytes = 0;
  for (const field_t& f : fields) bytes += uint64_t(f.data.capacity) * 4;
  for (const field_t& f : scene.cache().state.fields) bytes += uint64_t(f.data.capacity) * 4;

  std::printf(
      "%lldx%lldx%lld voxels: frame %.1f ms, %lld passes, %lld substeps, %lld pressure iterations, "
      "%.0f MB of fields\n",
      (long long)t.nx, (long long)t.ny, (long long)t.nz, m.times.total * 1e3, (long long)m.passes,
      (long long)m.substeps, (long long)m.pressureIterations, double(bytes) * 1e-6);
  // With walls and obstacles each level also reads its diagonal in every sweep.
  const double cycleBpv = vlxbench::vCycleBytes(t.nx, t.ny, t.nz, 10.0) / voxels;
  const phaseModel_t phases[] = {
      {"container", m.times.container, 0.0, passes, "grid unchanged: nothing moved"},
      {"forces", m.times.forces, 40.0, passes, "u v w rho T read and written"},
      {"vorticity", m.times.vorticity, 48.0, passes, "3 block means out and back in (r+w each)"},
      {"divergence", m.times.divergence, 20.0, passes, "u v w read, div read and written"},
      {"pressure", m.times.pressure, cycleBpv + 44.0, iterations,
       "per iteration: V-cycle with diagonals, operator, 2 dots, 2 updates"},
      {"projection", m.times.projection, 28.0, passes, "p u v w read, u v w written"},
      {"advection", m.times.advection, 2 * 44.0 + 60.0, substeps,
       "2 smart scalars (7 read, 4 written), MacCormack velocity on one trace (forward 3 + 3, back and correct 6 + 3)"},
      {"diffusion", m.times.diffusion, 0.0, passes, "no diffusion in this plume"},
  };
  std::printf("  %-11s %10s %10s %10s  %s\n", "phase", "ms", "bound ms", "x bound", "bytes model");
  double sumBound = 0.0;
  for (const phaseModel_t& p : phases) {
    const double bound = p.bytesPerVoxel * voxels * p.calls / bandwidth;
    sumBound += bound;
    std::printf("  %-11s %10.2f %10.2f %10s  %s\n", p.name, p.seconds * 1e3, bound * 1e3,
                bound > 0 ? (std::to_string(p.seconds / bound).substr(0, 5) + "x").c_str() : "-", p.model);
  }
  std::printf("  %-11s %10.2f %10.2f %9.2fx  (goal: within 3x)\n", "frame", m.times.total * 1e3, sumBound * 1e3,
              m.times.total / sumBound);
  if (iterations > 0) std::printf("  pressure: %.3f ms per iteration\n", m.times.pressure * 1e3 / iterations);
}

// --help prints this; anything else it does not take is refused (bench/frame/bench_usage.h).
const char kUsage[] =
    "usage: bench_simulation_frame\n"
    "  one frame of a smoke plume at 64^3, 128^3 and 192^3: time per frame and phase, memory, and\n"
    "  each phase beside its memory-bandwidth bound\n";

}  // namespace

// The program's own run, in the benchmarks' frame (main below).
static int benchMain(int argc, char** argv) {
  vlxbench::answerCommandLine(argc, argv, kUsage, 0);
  // The frame's information lines would drown the table; warnings and errors still show.
  dravcore::logChannelInfo2().sink = [](const char*) {};
  // The bandwidth is measured again before each size and the best figure so far is used: on a
  // shared machine a dip in the measurement would otherwise make the bounds look easy.
  double bandwidth = 0.0;
  for (int64_t n : {64, 128, 192}) {
    bandwidth = std::max(bandwidth, vlxbench::measureBandwidth(int64_t(1) << 27, 4));
    std::printf("\nMemory bandwidth (2 streams read, 1 written, 1.5 GB; best so far): %.1f GB/s; %lld participants\n",
                bandwidth * 1e-9, (long long)dravcore::globalThreadPool().workerCount() + 1);
    runSize(n, bandwidth);
  }
  return 0;
}

int main(int argc, char** argv) { return vlxbench::runInFrame(argc, argv, kUsage, benchMain); }
