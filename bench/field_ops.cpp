// Field operations on 256^3 (and 512^3) fields, on all threads, against the machine's memory
// bandwidth:
//  - FieldMath's two-field add (d = d + s * 1, the field-field operation at equal voxel sizes);
//  - FieldAnalysis's gradient (source faces cleared, three gradient fields written).
// Beside each: the same work as a plain OpenMP loop (the peer; the gradient peer writes with
// plain stores and skips the face step), and the bandwidth measured here with three kernels
// whose counted bytes are the bytes that really move (a read-only sum, an in-place add, a copy
// with streaming stores) on 0.5 to 1 GB, each run with OpenMP and on our pool; the best of the
// six is the bound. Run it on an otherwise idle machine.
//
// Bytes counted per voxel: add 12 (read d and s, write d in place), gradient 16 (read the
// source, write three fields with streaming stores). The summary prints GB/s, the share of the
// bound, and our speed beside the peer's (each the best of 7 repetitions); then each operation
// timed alternately with a raw kernel that moves the same bytes, which gives its share of the
// bound even while other work runs on the machine.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/frame/bench_frame.h"
#include "bench/frame/bench_usage.h"
#include "bench/frame/benchmark_flags.h"
#include "core_system/thread_pool.h"
#include "math/field3d.h"
#include "math/field_binary_op.h"
#include "math/field_stencils.h"

namespace {

using Field = dravcore::CDataField3D<float>;

constexpr double kAddBytes = 12.0;
constexpr double kGradientBytes = 16.0;
constexpr int64_t kBandwidthGrain = 65536;  // floats per chunk of the raw pool kernels

// The fields of one size: d and s for the add; d and gx, gy, gz for the gradient.
struct Input {
  Field d, s, gx, gy, gz;
  int64_t size, count;

  explicit Input(int64_t n) : size(n), count(n * n * n) {
    for (Field* f : {&d, &s, &gx, &gy, &gz}) vlxbench::requireAllocated(f->resize(1.0f, 0, 0, 0, n, n, n, 2));
    for (int64_t i = 0; i < count; ++i) {
      d.data[i] = std::sin(0.001f * float(i));
      s.data[i] = 0.5f * std::cos(0.002f * float(i));
    }
  }
};

// 256^3 (as the nodes are typically used) and 512^3 (2 GB for the gradient, well beyond any
// cache: the memory-bound figure).
Input& input(int64_t n) {
  static std::map<int64_t, std::unique_ptr<Input>> inputs;
  std::unique_ptr<Input>& in = inputs[n];
  if (!in) in = std::make_unique<Input>(n);
  return *in;
}

dravcore::CThreadPool& pool() {
  static dravcore::CThreadPool& p = []() -> dravcore::CThreadPool& {
    dravcore::globalThreadPool().resize(0);
    return dravcore::globalThreadPool();
  }();
  return p;
}

void setBytes(benchmark::State& state, const Input& in, double bytesPerVoxel) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytesPerVoxel * double(in.count)));
  state.counters["threads"] = double(pool().workerCount() + 1);
}

// ------------------------------------------------------------------ memory bandwidth (OpenMP)
// On the 512^3 fields: every kernel's working set (0.5 to 1 GB) is far beyond the caches.

void BM_Bandwidth_ReadSum(benchmark::State& state) {
  Input& in = input(512);
  const float* a = in.d.data.data;
  for (auto _ : state) {
    float total = 0.0f;
#pragma omp parallel for reduction(+ : total) schedule(static)
    for (int64_t b = 0; b < in.count; b += 64) {
      __m256 acc = _mm256_setzero_ps();
      for (int64_t i = b; i < b + 64; i += 8) acc = _mm256_add_ps(acc, _mm256_load_ps(a + i));
      alignas(32) float t[8];
      _mm256_store_ps(t, acc);
      total += ((t[0] + t[1]) + (t[2] + t[3])) + ((t[4] + t[5]) + (t[6] + t[7]));
    }
    benchmark::DoNotOptimize(total);
  }
  setBytes(state, in, 4.0);
}

void BM_Bandwidth_InPlaceAdd(benchmark::State& state) {
  Input& in = input(512);
  float* a = in.gx.data.data;
  const float* b = in.s.data.data;
  for (auto _ : state) {
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < in.count; i += 8)
      _mm256_store_ps(a + i, _mm256_add_ps(_mm256_load_ps(a + i), _mm256_load_ps(b + i)));
    benchmark::ClobberMemory();
  }
  setBytes(state, in, 12.0);
}

void BM_Bandwidth_StreamCopy(benchmark::State& state) {
  Input& in = input(512);
  float* a = in.gy.data.data;
  const float* b = in.s.data.data;
  for (auto _ : state) {
#pragma omp parallel
    {
#pragma omp for schedule(static)
      for (int64_t i = 0; i < in.count; i += 8) _mm256_stream_ps(a + i, _mm256_load_ps(b + i));
      _mm_sfence();
    }
    benchmark::ClobberMemory();
  }
  setBytes(state, in, 8.0);
}

// The same three kernels on our pool (chunks of 64 Ki floats shared dynamically), so a core that
// the system takes away for a while does not hold the bound down; the bound is the best of all.

void BM_Bandwidth_Pool_ReadSum(benchmark::State& state) {
  Input& in = input(512);
  const float* a = in.d.data.data;
  dravcore::CThreadPool& p = pool();
  for (auto _ : state) {
    p.runOnAllThreads([&] {
      __m256 acc = _mm256_setzero_ps();
      p.parallelFor(0, in.count, kBandwidthGrain, [&](int64_t& first, int64_t& last) {
        for (int64_t i = first; i < last; i += 8) acc = _mm256_add_ps(acc, _mm256_load_ps(a + i));
      });
      benchmark::DoNotOptimize(acc);
    });
  }
  setBytes(state, in, 4.0);
}

void BM_Bandwidth_Pool_InPlaceAdd(benchmark::State& state) {
  Input& in = input(512);
  float* a = in.gx.data.data;
  const float* b = in.s.data.data;
  dravcore::CThreadPool& p = pool();
  for (auto _ : state) {
    p.runOnAllThreads([&] {
      p.parallelFor(0, in.count, kBandwidthGrain, [&](int64_t& first, int64_t& last) {
        for (int64_t i = first; i < last; i += 8)
          _mm256_store_ps(a + i, _mm256_add_ps(_mm256_load_ps(a + i), _mm256_load_ps(b + i)));
      });
    });
    benchmark::ClobberMemory();
  }
  setBytes(state, in, 12.0);
}

void BM_Bandwidth_Pool_StreamCopy(benchmark::State& state) {
  Input& in = input(512);
  float* a = in.gy.data.data;
  const float* b = in.s.data.data;
  dravcore::CThreadPool& p = pool();
  for (auto _ : state) {
    p.runOnAllThreads([&] {
      p.parallelFor(0, in.count, kBandwidthGrain, [&](int64_t& first, int64_t& last) {
        for (int64_t i = first; i < last; i += 8) _mm256_stream_ps(a + i, _mm256_load_ps(b + i));
        _mm_sfence();
      });
    });
    benchmark::ClobberMemory();
  }
  setBytes(state, in, 8.0);
}

// ------------------------------------------------------------------ FieldMath add

void BM_Ours_FieldMathAdd(benchmark::State& state) {
  Input& in = input(state.range(0));
  dravcore::CThreadPool& p = pool();
  for (auto _ : state) {
    p.runOnAllThreads([&] { dravcore::fieldBinaryOp(dravcore::kBinaryAdd, in.d, in.s, 1.0f); });
    benchmark::ClobberMemory();
  }
  setBytes(state, in, kAddBytes);
}

void BM_Peer_OpenMPAdd(benchmark::State& state) {
  Input& in = input(state.range(0));
  float* d = in.d.data.data;
  const float* s = in.s.data.data;
  for (auto _ : state) {
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < in.count; ++i) d[i] = d[i] + s[i] * 1.0f;
    benchmark::ClobberMemory();
  }
  setBytes(state, in, kAddBytes);
}

// ------------------------------------------------------------------ FieldAnalysis gradient

void BM_Ours_Gradient(benchmark::State& state) {
  Input& in = input(state.range(0));
  dravcore::CThreadPool& p = pool();
  for (auto _ : state) {
    p.runOnAllThreads([&] { dravcore::fieldGradient(in.d, in.gx, in.gy, in.gz, 1.0f, false); });
    benchmark::ClobberMemory();
  }
  setBytes(state, in, kGradientBytes);
}

// A plain triple loop over the inner voxels (no face step), plain stores.
void BM_Peer_OpenMPGradient(benchmark::State& state) {
  Input& in = input(state.range(0));
  const float* s = in.d.data.data;
  float* gx = in.gx.data.data;
  float* gy = in.gy.data.data;
  float* gz = in.gz.data.data;
  const int64_t n = in.size, sl = n * n;
  for (auto _ : state) {
#pragma omp parallel for schedule(static)
    for (int64_t k = 1; k < n - 1; ++k)
      for (int64_t j = 0; j < n; ++j)
        for (int64_t i = 0; i < n; ++i) {
          const int64_t v = i + n * j + sl * k;
          gx[v] = 0.5f * (s[v + 1] - s[v - 1]);
          gy[v] = 0.5f * (s[v + n] - s[v - n]);
          gz[v] = 0.5f * (s[v + sl] - s[v - sl]);
        }
    benchmark::ClobberMemory();
  }
  setBytes(state, in, kGradientBytes);
}

BENCHMARK(BM_Bandwidth_ReadSum)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.2)
    ->Repetitions(7)
    ->ReportAggregatesOnly(false);
BENCHMARK(BM_Bandwidth_InPlaceAdd)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.2)
    ->Repetitions(7)
    ->ReportAggregatesOnly(false);
BENCHMARK(BM_Bandwidth_StreamCopy)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.2)
    ->Repetitions(7)
    ->ReportAggregatesOnly(false);
BENCHMARK(BM_Bandwidth_Pool_ReadSum)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.2)
    ->Repetitions(7)
    ->ReportAggregatesOnly(false);
BENCHMARK(BM_Bandwidth_Pool_InPlaceAdd)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.2)
    ->Repetitions(7)
    ->ReportAggregatesOnly(false);
BENCHMARK(BM_Bandwidth_Pool_StreamCopy)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.2)
    ->Repetitions(7)
    ->ReportAggregatesOnly(false);
BENCHMARK(BM_Ours_FieldMathAdd)
    ->Arg(256)
    ->Arg(512)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.2)
    ->Repetitions(7)
    ->ReportAggregatesOnly(false);
BENCHMARK(BM_Peer_OpenMPAdd)
    ->Arg(256)
    ->Arg(512)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.2)
    ->Repetitions(7)
    ->ReportAggregatesOnly(false);
BENCHMARK(BM_Ours_Gradient)
    ->Arg(256)
    ->Arg(512)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.2)
    ->Repetitions(7)
    ->ReportAggregatesOnly(false);
BENCHMARK(BM_Peer_OpenMPGradient)
    ->Arg(256)
    ->Arg(512)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.2)
    ->Repetitions(7)
    ->ReportAggregatesOnly(false);

// ------------------------------------------------------------------ paired share of the bound
// On a shared machine the load changes from one second to the next, so each operation is timed
// alternately with a raw kernel that moves exactly its bytes (the bound for its access pattern):
// the share is the median over rounds of t(raw) / t(ours), both measured under the same load.

double millisecondsOf(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct pairedFigures_t {
  double oursGBs, rawGBs, share;
};

pairedFigures_t pairedShare(const std::function<void()>& raw, const std::function<void()>& ours, double bytes) {
  constexpr int kRounds = 21;
  std::vector<double> shares, oursMs, rawMs;
  raw();
  ours();
  for (int r = 0; r < kRounds; ++r) {
    const double tr = millisecondsOf(raw), to = millisecondsOf(ours);
    rawMs.push_back(tr);
    oursMs.push_back(to);
    shares.push_back(tr / to);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {bytes / median(oursMs) / 1e6, bytes / median(rawMs) / 1e6, median(shares)};
}

// In-place add d = d + s: the add's bytes.
void rawInPlaceAdd(Input& in) {
  float* a = in.d.data.data;
  const float* b = in.s.data.data;
  dravcore::CThreadPool& p = pool();
  p.runOnAllThreads([&] {
    p.parallelFor(0, in.count, kBandwidthGrain, [&](int64_t& first, int64_t& last) {
      for (int64_t i = first; i < last; i += 8)
        _mm256_store_ps(a + i, _mm256_add_ps(_mm256_load_ps(a + i), _mm256_load_ps(b + i)));
    });
  });
}

// One read stream, three streaming write streams: the gradient's bytes.
void rawOneToThree(Input& in) {
  const float* a = in.d.data.data;
  float* x = in.gx.data.data;
  float* y = in.gy.data.data;
  float* z = in.gz.data.data;
  dravcore::CThreadPool& p = pool();
  p.runOnAllThreads([&] {
    p.parallelFor(0, in.count, kBandwidthGrain, [&](int64_t& first, int64_t& last) {
      for (int64_t i = first; i < last; i += 8) {
        const __m256 v = _mm256_load_ps(a + i);
        _mm256_stream_ps(x + i, v);
        _mm256_stream_ps(y + i, v);
        _mm256_stream_ps(z + i, v);
      }
      _mm_sfence();
    });
  });
}

void printPairedShares() {
  std::printf("\nPaired with a raw kernel moving the same bytes (median of 21 alternating rounds):\n");
  for (int64_t n : {256, 512}) {
    Input& in = input(n);
    const pairedFigures_t add = pairedShare(
        [&] { rawInPlaceAdd(in); },
        [&] { pool().runOnAllThreads([&] { dravcore::fieldBinaryOp(dravcore::kBinaryAdd, in.d, in.s, 1.0f); }); },
        kAddBytes * double(in.count));
    const pairedFigures_t grad = pairedShare(
        [&] { rawOneToThree(in); },
        [&] { pool().runOnAllThreads([&] { dravcore::fieldGradient(in.d, in.gx, in.gy, in.gz, 1.0f, false); }); },
        kGradientBytes * double(in.count));
    std::printf("  FieldMath add %lld^3           ours %6.1f GB/s, raw %6.1f GB/s, share %5.1f %%\n",
                static_cast<long long>(n), add.oursGBs, add.rawGBs, 100.0 * add.share);
    std::printf("  FieldAnalysis gradient %lld^3  ours %6.1f GB/s, raw %6.1f GB/s, share %5.1f %%\n",
                static_cast<long long>(n), grad.oursGBs, grad.rawGBs, 100.0 * grad.share);
  }
}

// Keeps the best bytes per second of each benchmark's repetitions for the summary: on a shared
// machine the least disturbed repetition is the one that shows what the code can do.
class RateReporter : public vlxbench::CFrameReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    CFrameReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      double& best = rates[r.run_name.str()];
      best = std::max(best, double(it->second) / 1e9);
    }
  }
  double rate(const std::string& prefix) const {
    for (const auto& [name, gbs] : rates)
      if (name.rfind(prefix, 0) == 0) return gbs;
    return 0.0;
  }
  std::map<std::string, double> rates;
};

// --help prints this; anything else it does not take is refused (bench/frame/benchmark_flags.h).
const char kUsage[] =
    "usage: bench_field_ops [--benchmark_...]\n"
    "  FieldMath's add and FieldAnalysis's gradient on 256^3 and 512^3 fields beside OpenMP loops,\n"
    "  against the memory bandwidth measured here\n" VLX_BENCHMARK_FLAGS_USAGE;

}  // namespace

// The program's own run, in the benchmarks' frame (main below).
static int benchMain(int argc, char** argv) {
  vlxbench::answerBenchmarkCommandLine(argc, argv, kUsage);
  RateReporter reporter;
  return vlxbench::runBenchmarkTable(
      &argc, argv, kUsage, reporter,
      [] {
        omp_set_num_threads(static_cast<int>(pool().workerCount() + 1));
        std::printf("Field operations on 256^3 and 512^3 voxels, %lld threads (ours: thread pool; peer: OpenMP).\n",
                    static_cast<long long>(pool().workerCount() + 1));
      },
      [&] {
        double bound = 0.0;
        for (const char* kernel : {"ReadSum", "InPlaceAdd", "StreamCopy"})
          for (const char* runner : {"BM_Bandwidth_", "BM_Bandwidth_Pool_"}) {
            const double rate = reporter.rate(std::string(runner) + kernel + "/");
            bound = rate > bound ? rate : bound;
          }
        std::printf(
            "\nMemory bandwidth (best of read, in-place add, streaming copy on 0.5-1 GB, OpenMP or pool): %.1f GB/s\n",
            bound);
        auto line = [&](const std::string& what, const std::string& ours, const std::string& peer) {
          const double a = reporter.rate(ours), b = reporter.rate(peer);
          if (a <= 0 || b <= 0 || bound <= 0) return;
          std::printf("  %-30s ours %6.1f GB/s (%5.1f %% of bound), peer %6.1f GB/s (%5.1f %%), speed-up x%.2f\n",
                      what.c_str(), a, 100.0 * a / bound, b, 100.0 * b / bound, a / b);
        };
        for (const char* n : {"256", "512"}) {
          line(std::string("FieldMath add ") + n + "^3", std::string("BM_Ours_FieldMathAdd/") + n,
               std::string("BM_Peer_OpenMPAdd/") + n);
          line(std::string("FieldAnalysis gradient ") + n + "^3", std::string("BM_Ours_Gradient/") + n,
               std::string("BM_Peer_OpenMPGradient/") + n);
        }
        std::printf("  (a 256^3 working set may stay in a large last-level cache; the 512^3 lines are memory-bound)\n");
        printPairedShares();
        return 0;
      });
}

int main(int argc, char** argv) { return vlxbench::runInFrame(argc, argv, kUsage, benchMain); }
