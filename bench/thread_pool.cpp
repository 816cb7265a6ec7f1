// The thread pool against OpenMP and a single thread on the two loops every field kernel
// is made of: a zero fill and a maximum reduction over a dense float grid (256^3 and 512^3).
// All three run the same 8-wide chunk kernels; only the way the chunks are shared differs:
//   ours    one pool job: parallelFor with grain 4096, then reduceMax through scratch entries;
//   OpenMP  one parallel region: `omp parallel for` over the same 4096-voxel chunks (static
//           schedule), reduction(max) for the maximum;
//   single  the chunk loop on the calling thread.
// The machine's memory bandwidth is measured first, STREAM style, on 512 MB arrays with a
// team of plain threads: a copy (memcpy, counting the bytes read and written) and a
// streaming-store fill, each with one contiguous share per thread and with 1 MB blocks
// handed out from a counter (the better of the two counts). The fill rows print their rate
// as a fraction of the better of copy and fill. A 256^3 grid (64 MB) can partly stay in the
// caches of a large machine, so its fraction may exceed 100%.
//
// Figures are the best of several repetitions, taken in turns; voxels/s in billions (Gvox/s).
// "ours GB/s" counts 4 bytes per voxel (written by the fill, read by the maximum). On a
// machine shared with other work, static schedules (OpenMP's, the STREAM team's) lose most
// when one of their threads is descheduled; the load printed first tells how quiet it was.
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/frame/bench_frame.h"
#include "bench/frame/bench_usage.h"
#include "core_system/thread_pool.h"

using namespace dravcore;

namespace {

constexpr int64_t kGrain = 4096;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// OpenMP threads keep spinning for a while after a parallel region, and our workers poll
// briefly after a job; each timing block starts after the other side has gone to sleep.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// Best wall time of `reps` runs of f (after one warm-up run), folded into `best`.
template <typename F>
void timeBlock(double& best, int reps, F&& f) {
  settle();
  f();
  for (int r = 0; r < reps; ++r) {
    const double t0 = now();
    f();
    best = std::min(best, now() - t0);
  }
}

// The three contenders in turns, `rounds` times, so that a busy moment on the machine
// does not fall on one of them only.
struct timings_t {
  double single = 1e30, omp = 1e30, pool = 1e30;
};
template <typename S, typename O, typename P>
timings_t race(int rounds, int reps, S&& single, O&& omp, P&& pool) {
  timings_t t;
  for (int r = 0; r < rounds; ++r) {
    timeBlock(t.single, reps / 2 > 0 ? reps / 2 : 1, single);
    timeBlock(t.omp, reps, omp);
    timeBlock(t.pool, reps, pool);
  }
  return t;
}

float* allocFloats(int64_t n) {
  void* p = nullptr;
  vlxbench::requireAllocated(posix_memalign(&p, 64, static_cast<size_t>(n) * sizeof(float)) == 0);
  return static_cast<float*>(p);
}

// ------------------------------------------------------------------ chunk kernels

// Zero fill with streaming stores on the 32-byte aligned body of the chunk.
void fillChunk(float* data, int64_t b, int64_t e) {
  int64_t i = b;
  for (; i < e && (reinterpret_cast<uintptr_t>(data + i) & 31) != 0; ++i) data[i] = 0.0f;
  const __m256 zero = _mm256_setzero_ps();
  for (; i + 8 <= e; i += 8) _mm256_stream_ps(data + i, zero);
  for (; i < e; ++i) data[i] = 0.0f;
}

float maxChunk(const float* data, int64_t b, int64_t e, float m) {
  __m256 a0 = _mm256_set1_ps(m), a1 = a0, a2 = a0, a3 = a0;
  int64_t i = b;
  for (; i + 32 <= e; i += 32) {
    a0 = _mm256_max_ps(a0, _mm256_loadu_ps(data + i));
    a1 = _mm256_max_ps(a1, _mm256_loadu_ps(data + i + 8));
    a2 = _mm256_max_ps(a2, _mm256_loadu_ps(data + i + 16));
    a3 = _mm256_max_ps(a3, _mm256_loadu_ps(data + i + 24));
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_max_ps(_mm256_max_ps(a0, a1), _mm256_max_ps(a2, a3)));
  for (float v : lanes) m = std::max(m, v);
  for (; i < e; ++i) m = std::max(m, data[i]);
  return m;
}

// ------------------------------------------------------------------ the three ways to share chunks

void fillSingle(float* data, int64_t n) {
  for (int64_t c = 0; c < n; c += kGrain) fillChunk(data, c, std::min(n, c + kGrain));
  _mm_sfence();
}
void fillOmp(float* data, int64_t n) {
  const int64_t chunks = (n + kGrain - 1) / kGrain;
#pragma omp parallel
  {
#pragma omp for schedule(static)
    for (int64_t c = 0; c < chunks; ++c) fillChunk(data, c * kGrain, std::min(n, (c + 1) * kGrain));
    _mm_sfence();
  }
}
void fillPool(CThreadPool& pool, float* data, int64_t n) {
  pool.runOnAllThreads([&] {
    pool.parallelFor(0, n, kGrain, [data](int64_t& b, int64_t& e) { fillChunk(data, b, e); });
    _mm_sfence();
  });
}

float maxSingle(const float* data, int64_t n) {
  float m = -3.4028235e38f;
  for (int64_t c = 0; c < n; c += kGrain) m = maxChunk(data, c, std::min(n, c + kGrain), m);
  return m;
}
float maxOmp(const float* data, int64_t n) {
  const int64_t chunks = (n + kGrain - 1) / kGrain;
  float m = -3.4028235e38f;
#pragma omp parallel for schedule(static) reduction(max : m)
  for (int64_t c = 0; c < chunks; ++c) m = maxChunk(data, c * kGrain, std::min(n, (c + 1) * kGrain), m);
  return m;
}
float maxPool(CThreadPool& pool, const float* data, int64_t n) {
  float result = 0.0f;
  pool.runOnAllThreads([&] {
    float m = -3.4028235e38f;
    pool.parallelFor(0, n, kGrain, [&m, data](int64_t& b, int64_t& e) { m = maxChunk(data, b, e, m); });
    const float all = reduceMax(pool, m);
    if (pool.isOwnerThread()) result = all;
  });
  return result;
}

// ------------------------------------------------------------------ machine bandwidth (bytes/s)

struct bandwidth_t {
  double copy, fill, best;
};

// A minimal team of threads of its own (neither OpenMP nor the pool): every member runs the
// task on its contiguous share of the range, STREAM style.
class CStreamTeam {
 public:
  explicit CStreamTeam(int threads) : m_threads(threads) {
    vlxbench::startThreads(
        m_members, 1, threads, [this](int t) { member(t); }, [this] { quit(); });
  }
  ~CStreamTeam() {
    quit();
    for (std::thread& m : m_members) m.join();
  }
  // Runs task(begin, end) over [0, n) on all members and returns when all are done: each
  // member takes its own contiguous share (static), or 1 MB blocks from a shared counter
  // (dynamic, which evens out members whose path to memory is slower).
  void run(int64_t n, void (*task)(void*, int64_t, int64_t), void* ctx, bool dynamic = false) {
    m_n = n;
    m_task = task;
    m_ctx = ctx;
    m_dynamic = dynamic;
    m_next.store(0);
    m_left.store(m_threads);
    m_round.fetch_add(1);
    share(0);
    while (m_left.load() != 0) _mm_pause();
  }

 private:
  // Ends the members' wait: each returns at the next round.
  void quit() {
    m_quit.store(true);
    m_round.fetch_add(1);
  }
  void share(int t) {
    if (m_dynamic) {
      constexpr int64_t kBlock = int64_t(1) << 18;
      for (int64_t b = m_next.fetch_add(kBlock); b < m_n; b = m_next.fetch_add(kBlock))
        m_task(m_ctx, b, std::min(m_n, b + kBlock));
    } else {
      const int64_t b = m_n * t / m_threads, e = m_n * (t + 1) / m_threads;
      m_task(m_ctx, b & ~int64_t(7), t + 1 == m_threads ? m_n : (e & ~int64_t(7)));
    }
    m_left.fetch_sub(1);
  }
  void member(int t) {
    uint64_t seen = 0;
    for (;;) {
      while (m_round.load() == seen) _mm_pause();
      seen = m_round.load();
      if (m_quit.load()) return;
      share(t);
    }
  }
  int m_threads;
  std::vector<std::thread> m_members;
  std::atomic<uint64_t> m_round{0};
  std::atomic<int> m_left{0};
  std::atomic<bool> m_quit{false};
  std::atomic<int64_t> m_next{0};
  bool m_dynamic = false;
  int64_t m_n = 0;
  void (*m_task)(void*, int64_t, int64_t) = nullptr;
  void* m_ctx = nullptr;
};

bandwidth_t measureBandwidth(int64_t n, int threads) {
  float* a = allocFloats(n);
  float* b = allocFloats(n);
  float* pair[2] = {a, b};
  CStreamTeam team(threads);
  team.run(
      n,
      [](void* ctx, int64_t s, int64_t e) {
        float** p = static_cast<float**>(ctx);
        for (int64_t i = s; i < e; ++i) p[0][i] = p[1][i] = 1.0f;
      },
      pair);
  const double bytes = static_cast<double>(n) * sizeof(float);
  auto copyTask = [](void* ctx, int64_t s, int64_t e) {
    float** p = static_cast<float**>(ctx);
    std::memcpy(p[0] + s, p[1] + s, static_cast<size_t>(e - s) * sizeof(float));
  };
  auto fillTask = [](void* ctx, int64_t s, int64_t e) {
    fillChunk(static_cast<float**>(ctx)[0], s, e);
    _mm_sfence();
  };
  double tCopy = 1e30, tFill = 1e30;
  for (int round = 0; round < 3; ++round) {
    for (bool dynamic : {false, true}) {
      timeBlock(tCopy, 5, [&] { team.run(n, copyTask, pair, dynamic); });
      timeBlock(tFill, 5, [&] { team.run(n, fillTask, pair, dynamic); });
    }
  }
  std::free(a);
  std::free(b);
  bandwidth_t bw{2.0 * bytes / tCopy, bytes / tFill, 0.0};
  bw.best = std::max(bw.copy, bw.fill);
  return bw;
}

void printRow(const char* op, int64_t edge, int64_t n, double tSingle, double tOmp, double tPool, double bytesPerVoxel,
              double bandwidth) {
  const double vox = static_cast<double>(n);
  const double poolBytes = vox * bytesPerVoxel / tPool;
  std::printf("%-6s %4lld^3 %10.2f %10.2f %10.2f %11.3f %10.1f", op, static_cast<long long>(edge), vox / tSingle * 1e-9,
              vox / tOmp * 1e-9, vox / tPool * 1e-9, tOmp / tPool, poolBytes * 1e-9);
  if (bandwidth > 0) std::printf(" %12.1f%%", 100.0 * poolBytes / bandwidth);
  std::printf("\n");
}

// --help prints this; anything else it does not take is refused (bench/frame/bench_usage.h).
const char kUsage[] =
    "usage: bench_thread_pool\n"
    "  the thread pool against OpenMP and one thread on a zero fill and a maximum reduction\n";

}  // namespace

// The program's own run, in the benchmarks' frame (main below).
static int benchMain(int argc, char** argv) {
  vlxbench::answerCommandLine(argc, argv, kUsage, 0);
  CThreadPool& pool = globalThreadPool();
  pool.resize(0);
  const int threads = static_cast<int>(pool.workerCount() + 1);
  omp_set_num_threads(threads);
  omp_set_dynamic(0);

  const int64_t bandwidthFloats = int64_t(1) << 27;  // 512 MB per array
  const bandwidth_t bw = measureBandwidth(bandwidthFloats, threads);
  double load = 0.0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0.0;
    std::fclose(f);
  }
  std::printf("threads: %d (pool: caller + %lld workers; OpenMP: %d); machine load before the run: %.2f\n", threads,
              static_cast<long long>(pool.workerCount()), threads, load);
  std::printf("memory bandwidth, all threads: copy %.1f GB/s (read + write), streaming fill %.1f GB/s\n\n",
              bw.copy * 1e-9, bw.fill * 1e-9);
  std::printf("%-6s %6s %10s %10s %10s %11s %10s %13s\n", "loop", "grid", "single", "OpenMP", "ours", "ours/OpenMP",
              "ours GB/s", "of bandwidth");
  std::printf("%-6s %6s %10s %10s %10s %11s %10s %13s\n", "", "", "Gvox/s", "Gvox/s", "Gvox/s", "(speed)", "", "");

  for (int64_t edge : {int64_t(256), int64_t(512)}) {
    const int64_t n = edge * edge * edge;
    const int reps = edge == 256 ? 12 : 4;
    float* data = allocFloats(n);
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) data[i] = 1.0f;  // pages in place before any timing

    const timings_t fill = race(
        6, reps, [&] { fillSingle(data, n); }, [&] { fillOmp(data, n); }, [&] { fillPool(pool, data, n); });
    printRow("fill", edge, n, fill.single, fill.omp, fill.pool, sizeof(float), bw.best);

    for (int64_t i = 0; i < n; ++i) data[i] = static_cast<float>((i * 2654435761u) % 1000003u);
    data[n / 3] = 2e6f;
    float mS = 0, mO = 0, mP = 0;
    const timings_t max = race(
        6, reps, [&] { mS = maxSingle(data, n); }, [&] { mO = maxOmp(data, n); }, [&] { mP = maxPool(pool, data, n); });
    printRow("max", edge, n, max.single, max.omp, max.pool, sizeof(float), 0.0);
    if (mS != mO || mS != mP) std::printf("  results differ: single %g, OpenMP %g, ours %g\n", mS, mO, mP);
    std::free(data);
  }
  return 0;
}

int main(int argc, char** argv) { return vlxbench::runInFrame(argc, argv, kUsage, benchMain); }
