// Sampling a medium graph against OpenVDB's trilinear sampler on the same values at the same
// points: a field reader, and a three-node graph (field reader, look-up, blackbody), 8 points
// per call, beside OpenVDB's BoxSampler through a ValueAccessor on a FloatGrid; 1 and 8
// threads, random and ray-ordered points. Also our 8-wide path against single-point sample.
// Figures in million samples per second and thread. On a shared machine a thread loses its
// core now and then, so every thread times its points in blocks of 4096 over several sweeps
// and keeps each block's least time: the sum of those is the time of a sweep undisturbed.
// The machine's load is printed with them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <openvdb/openvdb.h>
#include <openvdb/tools/Dense.h>
#include <openvdb/tools/Interpolation.h>

#include "bench/frame/bench_frame.h"
#include "bench/frame/bench_usage.h"
#include "math/field_stream.h"
#include "mediums/mediums.h"

namespace {

using namespace dravcore;
using namespace dravcore::mediums;

constexpr int64_t kN = 128;
constexpr size_t kPoints = size_t(1) << 21;  // a multiple of 8 and of the thread count

double loadAverage() {
  double a = -1.0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &a) != 1) a = -1.0;
    std::fclose(f);
  }
  return a;
}

struct points_t {
  std::vector<float> x, y, z;
};

// Random points over the field, or rays through it stepping half a voxel.
points_t makePoints(bool rays) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, float(kN - 1));
  points_t p;
  p.x.resize(kPoints), p.y.resize(kPoints), p.z.resize(kPoints);
  vec3_t<float> o{0, 0, 0}, d{1, 0, 0};
  for (size_t i = 0; i < kPoints; ++i) {
    if (!rays) {
      p.x[i] = u(rng), p.y[i] = u(rng), p.z[i] = u(rng);
      continue;
    }
    if (i % 256 == 0) {
      o = {u(rng), u(rng), u(rng)};
      d = {u(rng) - 63.5f, u(rng) - 63.5f, u(rng) - 63.5f};
      d = d * (0.5f / std::max(1e-3f, length(d)));
    }
    vec3_t<float> q = o + d * float(i % 256);
    for (int a = 0; a < 3; ++a) q[a] = std::min(std::max(q[a], 0.0f), float(kN - 1));
    p.x[i] = q.x, p.y[i] = q.y, p.z[i] = q.z;
  }
  return p;
}

constexpr size_t kBlock = 4096;  // points per timed block
constexpr int kSweeps = 7;

// Million samples per second and thread: the points over the summed least block times.
template <class F>
double msamplesPerSecond(int threads, F body) {
  std::vector<double> least(kPoints / kBlock, 1e30);
  for (int sweep = 0; sweep < kSweeps; ++sweep) {
    std::vector<std::thread> pool;
    const size_t blocks = least.size() / size_t(threads);
    vlxbench::startThreads(
        pool, 0, threads,
        [&](int t) {
          for (size_t b = size_t(t) * blocks; b < size_t(t + 1) * blocks; ++b) {
            const auto t0 = std::chrono::steady_clock::now();
            body(b * kBlock, (b + 1) * kBlock);
            least[b] = std::min(least[b], std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
          }
        },
        [] {});
    for (auto& th : pool) th.join();
  }
  double total = 0.0;
  for (double s : least) total += s;
  return double(kPoints) / total / 1e6;
}

volatile float g_sink;

// --help prints this; anything else it does not take is refused (bench/frame/bench_usage.h).
const char kUsage[] =
    "usage: bench_medium_sampling\n"
    "  sampling a medium graph beside OpenVDB's trilinear sampler on the same values, 1 and 8 threads\n";

}  // namespace

// The program's own run, in the benchmarks' frame (main below).
static int benchMain(int argc, char** argv) {
  vlxbench::answerCommandLine(argc, argv, kUsage, 0);
  openvdb::initialize();
  auto field = std::make_shared<fieldGrid_t>();
  vlxbench::requireAllocated(field->resize(1.0f, 0, 0, 0, kN, kN, kN, 2));
  for (int64_t k = 0; k < kN; ++k)
    for (int64_t j = 0; j < kN; ++j)
      for (int64_t i = 0; i < kN; ++i)
        field->at(i, j, k) = std::sin(0.11f * float(i)) * std::cos(0.07f * float(j)) + 0.005f * float(k);
  const openvdb::CoordBBox box(openvdb::Coord(0), openvdb::Coord(int(kN - 1)));
  std::vector<float> dense(size_t(kN * kN * kN));
  for (int64_t i = 0; i < kN; ++i)  // OpenVDB's dense layout: z fastest
    for (int64_t j = 0; j < kN; ++j)
      for (int64_t k = 0; k < kN; ++k) dense[size_t((i * kN + j) * kN + k)] = field->at(i, j, k);
  openvdb::tools::Dense<float, openvdb::tools::LayoutZYX> denseGrid(box, dense.data());
  auto grid = openvdb::FloatGrid::create(0.0f);
  openvdb::tools::copyFromDense(denseGrid, *grid, 0.0f);

  std::unique_ptr<mdScalarBase_t, mediumDeleter_t> reader(create<mdFieldSingle_t>(field, 1.0f));
  CScalarGradient t;
  t.resize(128);
  for (int k = 0; k < 128; ++k) t.entries[k] = float(k) / 127.0f;
  t.low = -1.0f;
  t.high = 1.5f;
  std::unique_ptr<mdScalarBase_t, mediumDeleter_t> lut(create<mdScalarLUTFilter>(reader.get(), t, 1.0f));
  std::unique_ptr<mdVectorBase_t, mediumDeleter_t> graph(create<mdBlackbody>(lut.get(), 0.0f, 1.0f, 2.2f, 0.0f, 1.0f));

  std::printf("medium sampling, %lld^3 field, %zu points; load average %.2f before\n", (long long)kN, kPoints,
              loadAverage());
  std::printf("%-12s %7s %12s %12s %12s %8s %12s %8s\n", "points", "threads", "reader8", "openvdb", "graph8", "ratio",
              "reader1", "8w/1p");
  for (bool rays : {false, true}) {
    const points_t P = makePoints(rays);
    for (int threads : {1, 8}) {
      const double ours = msamplesPerSecond(threads, [&](size_t a, size_t b) {
        avxsf acc = avxsf::zero();
        for (size_t i = a; i < b; i += 8)
          acc += reader->sample8({avxsf::load(&P.x[i]), avxsf::load(&P.y[i]), avxsf::load(&P.z[i])});
        g_sink = acc[0];
      });
      const double single = msamplesPerSecond(threads, [&](size_t a, size_t b) {
        float acc = 0.0f;
        for (size_t i = a; i < b; ++i) acc += reader->sample({P.x[i], P.y[i], P.z[i]});
        g_sink = acc;
      });
      const double tree = msamplesPerSecond(threads, [&](size_t a, size_t b) {
        avxsf acc = avxsf::zero();
        for (size_t i = a; i < b; i += 8)
          acc += graph->sample8({avxsf::load(&P.x[i]), avxsf::load(&P.y[i]), avxsf::load(&P.z[i])}).x;
        g_sink = acc[0];
      });
      const double vdb = msamplesPerSecond(threads, [&](size_t a, size_t b) {
        openvdb::FloatGrid::ConstAccessor acc = grid->getConstAccessor();
        float sum = 0.0f;
        for (size_t i = a; i < b; ++i) {
          float v;
          openvdb::tools::BoxSampler::sample(acc, openvdb::Vec3R(P.x[i], P.y[i], P.z[i]), v);
          sum += v;
        }
        g_sink = sum;
      });
      std::printf("%-12s %7d %12.1f %12.1f %12.1f %8.2f %12.1f %8.2f\n", rays ? "ray order" : "random", threads, ours,
                  vdb, tree, ours / vdb, single, ours / single);
    }
  }
  std::printf("load average %.2f after (the machine is shared with other builds)\n", loadAverage());
  return 0;
}

int main(int argc, char** argv) { return vlxbench::runInFrame(argc, argv, kUsage, benchMain); }
