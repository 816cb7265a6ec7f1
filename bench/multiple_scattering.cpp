// The multiple-scattering solve's two kinds of pass on 128^3 and 256^3 maps, on all threads:
//  - the 27-point box pass (the smoothing stages), against OpenVDB's mean filter (width 1, one
//    iteration) on a FloatGrid holding the same values densely, with the interior values of
//    the two compared in the same run;
//  - the spreading pass (mean, maximum and absorption blend).
// Each pass is also set against its memory-bandwidth bound: the bytes it must move (box: the
// source read and the result streamed out, 8 per voxel; spreading: the source, the absorption
// and the result read, the result streamed out, 16 per voxel) over the bandwidth measured here
// with the pass's number of read streams (at least 2, the measuring kernel's least).
// Times in milliseconds, each the best of several runs; the machine's load is printed with them.
// As the bound moves with other work on the machine, each pass is also timed alternately with a
// raw kernel on the same maps that moves the same bytes (box: a streamed copy; spreading: the
// sum of the three maps streamed into the result), and the share of the best times is printed.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>

#include <openvdb/openvdb.h>
#include <openvdb/tools/Dense.h>
#include <openvdb/tools/Filter.h>

#include "bench/bench_bandwidth.h"
#include "bench/bench_load.h"
#include "bench/frame/bench_frame.h"
#include "bench/frame/bench_usage.h"
#include "core_system/thread_pool.h"
#include "mediums/md_scattering.h"

namespace {

using dravcore::fieldGrid_t;
using clock_type = std::chrono::steady_clock;

constexpr int kRepeats = 7;
constexpr int64_t kBandwidthElements = int64_t(1) << 26;  // 256 MB per array, far beyond the caches

double seconds(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

// The best of kRepeats runs of `run`, `setup` (untimed) before each.
double best(const std::function<void()>& setup, const std::function<void()>& run) {
  double t = 1e30;
  for (int r = 0; r < kRepeats; ++r) {
    setup();
    const auto t0 = clock_type::now();
    run();
    t = std::min(t, seconds(t0));
  }
  return t;
}

struct maps_t {
  fieldGrid_t src, absorption, dst;
  int64_t n;

  explicit maps_t(int64_t size) : n(size) {
    for (fieldGrid_t* f : {&src, &absorption, &dst}) vlxbench::requireAllocated(f->resize(1.0f, 0, 0, 0, n, n, n, 2));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int64_t i = 0; i < src.topology.count; ++i) {
      src.data.data[i] = u(rng) + std::sin(0.01f * float(i % 977));
      absorption.data.data[i] = u(rng);
      dst.data.data[i] = 0.0f;
    }
  }
};

void runPass(maps_t& m, const dravcore::mediums::scatterParams_t& p, bool spreading) {
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  pool.runOnAllThreads([&] { dravcore::mediums::scatterPass(m.src, m.absorption, m.dst, p, spreading); });
}

// The raw kernel of a pass over the same planes: the bytes it moves and nothing else.
void runRaw(maps_t& m, bool spreading) {
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  const int64_t first = 2 * m.src.topology.slice, last = m.src.topology.count - first;
  const float* s = m.src.data.data;
  const float* a = m.absorption.data.data;
  float* d = m.dst.data.data;
  pool.runOnAllThreads([&] {
    pool.parallelFor(first, last, 4096, [&](int64_t& lo, int64_t& hi) {
      for (int64_t i = lo; i < hi; i += 8) {
        dravcore::avxsf v = dravcore::avxsf::loadAligned(s + i);
        if (spreading) v = v + dravcore::avxsf::loadAligned(a + i) + dravcore::avxsf::loadAligned(d + i);
        v.stream(d + i);
      }
    });
    _mm_sfence();
  });
}

// Raw kernel and pass timed one after the other, kRepeats times: the best raw time over the
// best pass time.
double alternatingShare(maps_t& m, const dravcore::mediums::scatterParams_t& p, bool spreading) {
  double raw = 1e30, pass = 1e30;
  for (int r = 0; r < kRepeats; ++r) {
    auto t0 = clock_type::now();
    runRaw(m, spreading);
    raw = std::min(raw, seconds(t0));
    t0 = clock_type::now();
    runPass(m, p, spreading);
    pass = std::min(pass, seconds(t0));
  }
  return raw / pass;
}

// --help prints this; anything else it does not take is refused (bench/frame/bench_usage.h).
const char kUsage[] =
    "usage: bench_multiple_scattering\n"
    "  the multiple-scattering solve's box and spreading passes on 128^3 and 256^3 maps, beside\n"
    "  OpenVDB's mean filter and the memory-bandwidth bound\n";

}  // namespace

// The program's own run, in the benchmarks' frame (main below).
static int benchMain(int argc, char** argv) {
  vlxbench::answerCommandLine(argc, argv, kUsage, 0);
  openvdb::initialize();
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  pool.resize(0);
  const double loadBefore = vlxbench::loadAverage();
  const double bandwidth2 = vlxbench::measureBandwidth(kBandwidthElements, 5, 2);
  const double bandwidth3 = vlxbench::measureBandwidth(kBandwidthElements, 5, 3);
  std::printf("Multiple-scattering passes, %lld threads (ours; OpenVDB on TBB's default); load average %.2f before\n",
              static_cast<long long>(pool.workerCount() + 1), loadBefore);
  std::printf("Measured bandwidth: %.1f GB/s with 2 read streams, %.1f GB/s with 3\n", bandwidth2 * 1e-9,
              bandwidth3 * 1e-9);
  std::printf("%-6s %-10s %10s %12s %8s %10s %9s %12s %s\n", "size", "pass", "ours ms", "openvdb ms", "ratio",
              "bound ms", "of bound", "alternating", "interior check");

  dravcore::mediums::scatterParams_t params;
  params.maxBlend = 0.3f;
  params.absorptionScale = 0.8f;
  bool agreed = true;
  for (int64_t n : {128, 256}) {
    maps_t m(n);
    const int64_t inner = m.src.topology.count - 4 * m.src.topology.slice;  // the planes a pass writes

    // OpenVDB's peer: the same values as a dense FloatGrid, filtered in place (a fresh copy each run).
    const openvdb::CoordBBox box(openvdb::Coord(0), openvdb::Coord(int(n) - 1));
    openvdb::tools::Dense<float, openvdb::tools::LayoutXYZ> dense(box, m.src.data.data);
    openvdb::FloatGrid::Ptr source = openvdb::FloatGrid::create(0.0f);
    openvdb::tools::copyFromDense(dense, *source, 0.0f);
    openvdb::FloatGrid::Ptr filtered;
    const double vdb = best([&] { filtered = source->deepCopy(); },
                            [&] {
                              openvdb::tools::Filter<openvdb::FloatGrid> filter(*filtered);
                              filter.mean(1, 1);
                            });

    const double box27 = best([] {}, [&] { runPass(m, params, false); });
    // Interior voxels (one voxel from every face, two z planes) against the filtered grid.
    double worst = 0.0, scale = 0.0;
    const openvdb::FloatGrid::ConstAccessor acc = filtered->getConstAccessor();
    for (int64_t z = 2; z < n - 2; ++z)
      for (int64_t y = 1; y < n - 1; ++y)
        for (int64_t x = 1; x < n - 1; ++x) {
          const float ours = m.dst.at(x, y, z);
          const float theirs = acc.getValue(openvdb::Coord(int(x), int(y), int(z)));
          worst = std::max(worst, double(std::fabs(ours - theirs)));
          scale = std::max(scale, double(std::fabs(theirs)));
        }
    const bool agree = worst <= 1e-5 * std::max(1.0, scale);
    agreed = agreed && agree;
    const double boxBound = 8.0 * double(inner) / bandwidth2;
    const double boxShare = alternatingShare(m, params, false);
    std::printf("%-6lld %-10s %10.3f %12.3f %7.1fx %10.3f %8.0f%% %11.0f%% %s (max diff %.2e)\n",
                static_cast<long long>(n), "box", box27 * 1e3, vdb * 1e3, vdb / box27, boxBound * 1e3,
                100.0 * boxBound / box27, 100.0 * boxShare, agree ? "agrees" : "DIFFERS", worst);

    const double spread = best([] {}, [&] { runPass(m, params, true); });
    const double spreadBound = 16.0 * double(inner) / bandwidth3;
    const double spreadShare = alternatingShare(m, params, true);
    std::printf("%-6lld %-10s %10.3f %12s %8s %10.3f %8.0f%% %11.0f%%\n", static_cast<long long>(n), "spreading",
                spread * 1e3, "-", "-", spreadBound * 1e3, 100.0 * spreadBound / spread, 100.0 * spreadShare);
  }
  std::printf("load average %.2f after (the machine is shared with other builds)\n", vlxbench::loadAverage());
  pool.stop();
  return agreed ? 0 : 1;
}

int main(int argc, char** argv) { return vlxbench::runInFrame(argc, argv, kUsage, benchMain); }
