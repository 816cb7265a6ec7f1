// Noise throughput: simplex fBm (4 octaves) and curl noise (4 octaves) filling a 256^3
// field, in voxels per second, the 8-wide path beside the scalar path on the same
// voxels, on one thread and on all threads of the library's pool.
//
// Each benchmark fills the field with both paths, alternating slab by slab, so load from
// other processes falls on both alike; it fails when the two fields differ in any bit.
// Run: bench_noise [--size=N] plus the usual Google Benchmark flags. The summary at the
// end prints each figure (the best of --benchmark_repetitions=K) and the ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "bench/frame/bench_frame.h"
#include "bench/frame/bench_usage.h"
#include "bench/frame/benchmark_flags.h"
#include "core_system/cpu.h"
#include "core_system/memory.h"
#include "core_system/thread_pool.h"
#include "math/avxsf.h"
#include "math/noise_simplex.h"
#include "math/vec.h"

namespace {

using dravcore::avxsf;
using dravcore::SimplexNoiseGenerator;
using dravcore::vec3_t;

int64_t gSize = 256;             // voxels per axis
constexpr float kVoxel = 0.05f;  // world size of a voxel; the field spans about 12.8 units

// One float field of gSize^3 voxels, x fastest, 64-byte aligned.
struct field_t {
  float* v = nullptr;
  field_t() {
    v = static_cast<float*>(dravcore::alignedAlloc(static_cast<size_t>(gSize * gSize * gSize) * sizeof(float)));
    vlxbench::requireAllocated(v);
    std::memset(v, 0, static_cast<size_t>(gSize * gSize * gSize) * sizeof(float));  // no page faults while timed
  }
  ~field_t() { dravcore::alignedFree(v); }
  field_t(const field_t&) = delete;
  field_t& operator=(const field_t&) = delete;
};

struct fields_t {
  field_t scalarOut[3], wideOut[3];
};
fields_t& fields() {
  static fields_t f;
  return f;
}

const SimplexNoiseGenerator& generator() {
  static const SimplexNoiseGenerator g = [] {
    SimplexNoiseGenerator s;
    s.setSeed(4711, true);
    s.octaves = 4;
    s.gain = 0.5f;
    s.lacunarity = 2.0f;
    s.w = 0.25f;
    s.frequencyX = s.frequencyY = s.frequencyZ = 0.8f;
    return s;
  }();
  return g;
}

// World position of voxel (x, y, z); the field is centred on the origin.
inline float coord(int64_t i) { return static_cast<float>(i - gSize / 2) * kVoxel; }

// ---------------------------------------------------------------- row kernels (one x row)

void fbmRowScalar(int64_t row, float* out) {
  const SimplexNoiseGenerator& g = generator();
  const float y = coord(row % gSize), z = coord(row / gSize);
  float* dst = out + row * gSize;
  for (int64_t x = 0; x < gSize; ++x) dst[x] = simplexFbm(g, vec3_t<float>(coord(x), y, z));
}

void fbmRowWide(int64_t row, float* out) {
  const SimplexNoiseGenerator& g = generator();
  const avxsf y(coord(row % gSize)), z(coord(row / gSize));
  const avxsf ramp(0, 1, 2, 3, 4, 5, 6, 7);
  float* dst = out + row * gSize;
  for (int64_t x = 0; x < gSize; x += 8) {
    const avxsf px = (avxsf(static_cast<float>(x - gSize / 2)) + ramp) * avxsf(kVoxel);
    simplexFbm(g, vec3_t<avxsf>(px, y, z)).storeAligned(dst + x);
  }
}

void curlRowScalar(int64_t row, float* out[3]) {
  const SimplexNoiseGenerator& g = generator();
  const float y = coord(row % gSize), z = coord(row / gSize);
  const int64_t base = row * gSize;
  for (int64_t x = 0; x < gSize; ++x) {
    const vec3_t<float> c = curlNoise(g, vec3_t<float>(coord(x), y, z));
    out[0][base + x] = c.x;
    out[1][base + x] = c.y;
    out[2][base + x] = c.z;
  }
}

void curlRowWide(int64_t row, float* out[3]) {
  const SimplexNoiseGenerator& g = generator();
  const avxsf y(coord(row % gSize)), z(coord(row / gSize));
  const avxsf ramp(0, 1, 2, 3, 4, 5, 6, 7);
  const int64_t base = row * gSize;
  for (int64_t x = 0; x < gSize; x += 8) {
    const avxsf px = (avxsf(static_cast<float>(x - gSize / 2)) + ramp) * avxsf(kVoxel);
    const vec3_t<avxsf> c = curlNoise(g, vec3_t<avxsf>(px, y, z));
    c.x.storeAligned(out[0] + base + x);
    c.y.storeAligned(out[1] + base + x);
    c.z.storeAligned(out[2] + base + x);
  }
}

// ---------------------------------------------------------------- drivers

enum class Kind { Fbm, Curl };
enum class Path { Scalar, Wide };

void fillRows(Kind kind, Path path, int64_t begin, int64_t end) {
  fields_t& f = fields();
  field_t* target = path == Path::Scalar ? f.scalarOut : f.wideOut;
  float* out[3] = {target[0].v, target[1].v, target[2].v};
  for (int64_t row = begin; row < end; ++row) {
    if (kind == Kind::Fbm) path == Path::Scalar ? fbmRowScalar(row, out[0]) : fbmRowWide(row, out[0]);
    else path == Path::Scalar ? curlRowScalar(row, out) : curlRowWide(row, out);
  }
}

// Best figures per noise and scope, both paths (--benchmark_repetitions keeps the best
// run, the one least disturbed by other load on the machine).
struct figure_t {
  double scalar = 0.0, wide = 0.0;  // voxels per second
  int64_t threads = 1;
};
std::map<std::string, figure_t>& figures() {
  static std::map<std::string, figure_t> m;
  return m;
}

bool sameField(const float* a, const float* b) {
  return std::memcmp(a, b, static_cast<size_t>(gSize * gSize * gSize) * sizeof(float)) == 0;
}

// Fills the field with both paths, alternating slab by slab (8 z-slices; 32 on all threads,
// so each job is long against its start-up) so that any other load on the machine falls
// on both alike; adds the seconds each path took.
void fillBoth(Kind kind, bool allThreads, double& scalarSeconds, double& wideSeconds) {
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  const int64_t slabRows = (allThreads ? 32 : 8) * gSize;
  for (int64_t first = 0; first < gSize * gSize; first += slabRows) {
    const int64_t last = std::min(first + slabRows, gSize * gSize);
    for (const Path path : {Path::Scalar, Path::Wide}) {
      const auto start = std::chrono::steady_clock::now();
      if (allThreads) {
        pool.runOnAllThreads(
            [&] { pool.parallelFor(first, last, 4, [&](int64_t& b, int64_t& e) { fillRows(kind, path, b, e); }); });
      } else {
        fillRows(kind, path, first, last);
      }
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      (path == Path::Scalar ? scalarSeconds : wideSeconds) += s;
    }
  }
}

void BM_Fill(benchmark::State& state, Kind kind, bool allThreads) {
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  const int64_t threads = allThreads ? pool.workerCount() + 1 : 1;
  double scalarSeconds = 0.0, wideSeconds = 0.0;
  int64_t fills = 0;
  for (auto _ : state) {
    fillBoth(kind, allThreads, scalarSeconds, wideSeconds);
    ++fills;
  }
  const double voxels = static_cast<double>(fills) * static_cast<double>(gSize * gSize * gSize);
  const double scalarRate = voxels / scalarSeconds, wideRate = voxels / wideSeconds;
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["scalar_voxels/s"] = benchmark::Counter(scalarRate);
  state.counters["8wide_voxels/s"] = benchmark::Counter(wideRate);
  state.counters["8wide_voxels/s/thread"] = benchmark::Counter(wideRate / static_cast<double>(threads));
  state.counters["ratio"] = wideRate / scalarRate;

  const fields_t& f = fields();
  const int components = kind == Kind::Fbm ? 1 : 3;
  for (int c = 0; c < components; ++c) {
    if (!sameField(f.scalarOut[c].v, f.wideOut[c].v)) state.SkipWithError("8-wide and scalar fields differ");
  }
  figure_t& best = figures()[std::string(kind == Kind::Fbm ? "fbm" : "curl") + (allThreads ? "/all" : "/one")];
  best.threads = threads;
  best.scalar = std::max(best.scalar, scalarRate);
  best.wide = std::max(best.wide, wideRate);
}

void printSummary() {
  auto& m = figures();
  std::printf(
      "\nnoise fill of a %lldx%lldx%lld field, voxels/s (8-wide against scalar on the same voxels,\n"
      "interleaved slab by slab; the fields of both paths compared bit for bit)\n",
      static_cast<long long>(gSize), static_cast<long long>(gSize), static_cast<long long>(gSize));
  std::printf("%-6s %-9s %12s %12s %12s %12s %8s\n", "noise", "threads", "scalar", "8-wide", "scalar/thr", "8-wide/thr",
              "ratio");
  for (const char* kind : {"fbm", "curl"}) {
    for (const char* scope : {"one", "all"}) {
      const auto it = m.find(std::string(kind) + "/" + scope);
      if (it == m.end()) continue;
      const figure_t& f = it->second;
      const double n = static_cast<double>(f.threads);
      std::printf("%-6s %-9lld %12.4g %12.4g %12.4g %12.4g %7.2fx\n", kind, static_cast<long long>(f.threads), f.scalar,
                  f.wide, f.scalar / n, f.wide / n, f.wide / f.scalar);
    }
  }
}

// --help prints this; anything else it does not take is refused (bench/frame/benchmark_flags.h).
const char kUsage[] =
    "usage: bench_noise [--size=N] [--benchmark_...]\n"
    "  simplex fBm and curl noise filling an N^3 field (N 8 to 1024, down to a multiple of 8; default\n"
    "  256), 8-wide beside scalar, on one thread and on all\n" VLX_BENCHMARK_FLAGS_USAGE;

}  // namespace

// The program's own run, in the benchmarks' frame (main below).
static int benchMain(int argc, char** argv) {
  vlxbench::answerBenchmarkCommandLine(argc, argv, kUsage, {"--size="});
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--size=", 7) == 0)
      gSize = vlxbench::wholeNumber(argv[0], "--size", argv[i] + 7, 8, 1024, kUsage) / 8 * 8;
  }
  // The pool's workers flush denormals; the calling thread does the same, so every row
  // is computed in one floating-point mode whichever participant takes it.
  dravcore::CScopedFlushDenormals flushDenormals;
  dravcore::globalThreadPool().resize(0);
  fields();  // allocate before timing

  for (const Kind kind : {Kind::Fbm, Kind::Curl}) {
    for (const bool all : {false, true}) {
      const std::string name =
          std::string(kind == Kind::Fbm ? "SimplexFbm4" : "CurlNoise4") + (all ? "/all_threads" : "/one_thread");
      benchmark::RegisterBenchmark(name.c_str(), BM_Fill, kind, all)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1);
    }
  }
  vlxbench::CFrameReporter reporter(benchmark::ConsoleReporter::OO_None);
  return vlxbench::runBenchmarkTable(&argc, argv, kUsage, reporter, {}, [] {
    printSummary();
    return 0;
  });
}

int main(int argc, char** argv) { return vlxbench::runInFrame(argc, argv, kUsage, benchMain); }
