// Particle stamping and noise fill throughput on all threads, beside an OpenMP peer doing
// the same work on the same input.
//
//  - stamp: 1,000,000 particles of radius 2 voxels added (lock-free) into a 256^3 field of
//    voxel size 1, in particles/s. Ours: stampParticlesScalar on the library's pool. Peer: an
//    OpenMP loop over the particles with the same voxel walk and `omp atomic` adds. The two
//    fields are compared (sums up to rounding order).
//  - noise: NoiseScalar's fill of a 256^3 field with 4 octaves of simplex fBm, in voxels/s.
//    Ours: noiseScalar (8-wide noise, z slabs on the pool). Peer: an OpenMP loop over z slabs
//    calling the scalar simplexFbm per voxel; the two fields must agree bit for bit.
//
// Run: bench_particles_noise [--size=N] [--particles=N] plus the usual Google Benchmark flags.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/frame/bench_frame.h"
#include "bench/frame/bench_usage.h"
#include "bench/frame/benchmark_flags.h"
#include "core_system/cpu.h"
#include "core_system/thread_pool.h"
#include "math/noise_fill.h"
#include "math/particle_stamp.h"

namespace {

using dravcore::CDataField3D;
using dravcore::fieldTopology_t;
using dravcore::vec3_t;
using Field = CDataField3D<float>;

int64_t gSize = 256;
int64_t gParticles = 1000000;
constexpr float kRadius = 2.0f;

Field& makeField(Field& f, float voxel) {
  const int64_t o[3] = {0, 0, 0}, d[3] = {gSize, gSize, gSize};
  vlxbench::requireAllocated(f.resize(voxel, o, d, dravcore::kReallocNever));
  return f;
}

void clear(Field& f) { std::memset(f.data.data, 0, sizeof(float) * static_cast<size_t>(f.topology.count)); }

struct particles_t {
  std::vector<vec3_t<float>> positions;
  std::vector<float> radii, data;
};
const particles_t& particles() {
  static const particles_t p = [] {
    particles_t out;
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> pos(4.0f, static_cast<float>(gSize) - 4.0f), value(0.5f, 1.5f);
    for (int64_t i = 0; i < gParticles; ++i) {
      out.positions.push_back({pos(rng), pos(rng), pos(rng)});
      out.radii.push_back(kRadius);
      out.data.push_back(value(rng));
    }
    return out;
  }();
  return p;
}

struct figure_t {
  double ours = 0.0, peer = 0.0;
  std::string unit;
  std::string check;
};
std::map<std::string, figure_t>& figures() {
  static std::map<std::string, figure_t> m;
  return m;
}

template <typename F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---------------------------------------------------------------- stamping

// The peer: the same sphere (value 1 at every voxel within the radius, times the data),
// visited the same way, added with an OpenMP atomic.
void peerStamp(Field& f, const particles_t& p) {
  const fieldTopology_t& t = f.topology;
  const float v = t.voxel, inv = 1.0f / v;
  float* voxels = f.data.data;
  const int64_t n = static_cast<int64_t>(p.positions.size());
#pragma omp parallel for schedule(dynamic, 32)
  for (int64_t q = 0; q < n; ++q) {
    const vec3_t<float> c = p.positions[q];
    const float r = p.radii[q], rr = r * r, w = p.data[q];
    int64_t lo[3], hi[3];
    const int64_t dims[3] = {t.nx, t.ny, t.nz};
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::max<int64_t>(0, static_cast<int64_t>(std::floor((c[a] - r) * inv)));
      hi[a] = std::min<int64_t>(dims[a], static_cast<int64_t>(std::floor((c[a] + r + v) * inv)));
    }
    for (int64_t k = lo[2]; k < hi[2]; ++k) {
      const float dz = c.z - static_cast<float>(k) * v;
      for (int64_t j = lo[1]; j < hi[1]; ++j) {
        const float dy = c.y - static_cast<float>(j) * v;
        for (int64_t i = lo[0]; i < hi[0]; ++i) {
          const float dx = c.x - static_cast<float>(i) * v;
          if ((dx * dx + dy * dy) + dz * dz > rr) continue;
          float& cell = voxels[i + t.nx * j + t.slice * k];
#pragma omp atomic
          cell += w;
        }
      }
    }
  }
}

void BM_Stamp(benchmark::State& state) {
  static Field ours, peer;
  if (ours.empty()) {
    makeField(ours, 1.0f);
    makeField(peer, 1.0f);
  }
  const particles_t& p = particles();
  const int64_t n = static_cast<int64_t>(p.positions.size());
  dravcore::noiseNodeCache_t cache;
  Field scratch;
  dravcore::scalarStampJob_t job{};
  job.target = &ours;
  job.scratch = &scratch;
  job.positions = {p.positions.data(), n, false};
  job.radii = {p.radii.data(), n, false};
  job.data = {p.data.data(), n, false};
  job.count = n;
  job.valueStart = job.valueEnd = 1.0f;
  job.appMode = dravcore::kStampAdd;
  job.octaves = 1;
  double oursSeconds = 0.0, peerSeconds = 0.0;
  int64_t runs = 0;
  for (auto _ : state) {
    clear(ours);
    clear(peer);
    oursSeconds += seconds([&] { dravcore::stampParticlesScalar(cache, job); });
    peerSeconds += seconds([&] { peerStamp(peer, p); });
    ++runs;
  }
  double sumOurs = 0.0, sumPeer = 0.0, maxDiff = 0.0;
  for (int64_t i = 0; i < ours.topology.count; ++i) {
    sumOurs += ours.data[i];
    sumPeer += peer.data[i];
    maxDiff = std::max(maxDiff, static_cast<double>(std::fabs(ours.data[i] - peer.data[i])));
  }
  if (maxDiff > 1e-3) state.SkipWithError("the two stamped fields differ");
  const double count = static_cast<double>(runs * n);
  figure_t& f = figures()["stamp 1M particles r=2 voxels, Add"];
  f.ours = std::max(f.ours, count / oursSeconds);
  f.peer = std::max(f.peer, count / peerSeconds);
  f.unit = "particles/s";
  char text[128];
  std::snprintf(text, sizeof text, "sums %.6g / %.6g, largest voxel difference %.3g", sumOurs, sumPeer, maxDiff);
  f.check = text;
  state.counters["ours_particles/s"] = count / oursSeconds;
  state.counters["omp_particles/s"] = count / peerSeconds;
  state.counters["ratio"] = peerSeconds / oursSeconds;
}

// ---------------------------------------------------------------- noise fill

dravcore::noiseScalarParams_t noiseParams() { return {4711, 0.8f, 0.0f, 1.0f, 0.25f, 2.0f, 0.5f, 4, 0, 0}; }

// The peer: per voxel the scalar fBm and the same remap, z slabs shared by OpenMP.
void peerNoise(Field& f, const dravcore::SimplexNoiseGenerator& g, float lo, float hi) {
  const fieldTopology_t& t = f.topology;
  const float s = t.voxel, half = (hi - lo) * 0.5f;
  const float oxs = static_cast<float>(t.ox) * s, oys = static_cast<float>(t.oy) * s,
              ozs = static_cast<float>(t.oz) * s;
#pragma omp parallel for schedule(dynamic, 1)
  for (int64_t k = 0; k < t.nz; ++k) {
    for (int64_t j = 0; j < t.ny; ++j) {
      float* row = f.data.data + t.nx * j + t.slice * k;
      for (int64_t i = 0; i < t.nx; ++i) {
        const vec3_t<float> p(static_cast<float>(i) * s + oxs, static_cast<float>(j) * s + oys,
                              static_cast<float>(k) * s + ozs);
        row[i] = ((dravcore::simplexFbm(g, p) + 1.0f) * half) + lo;
      }
    }
  }
}

void BM_NoiseFill(benchmark::State& state) {
  static Field ours, peer;
  if (ours.empty()) {
    makeField(ours, 0.05f);
    makeField(peer, 0.05f);
  }
  dravcore::noiseScalarCache_t cache;
  const dravcore::noiseScalarParams_t params = noiseParams();
  double oursSeconds = 0.0, peerSeconds = 0.0;
  int64_t runs = 0;
  for (auto _ : state) {
    oursSeconds += seconds([&] { dravcore::noiseScalar(cache, ours, params); });
    peerSeconds += seconds([&] { peerNoise(peer, cache.simplex, params.lo, params.hi); });
    ++runs;
  }
  const bool same =
      std::memcmp(ours.data.data, peer.data.data, sizeof(float) * static_cast<size_t>(ours.topology.count)) == 0;
  if (!same) state.SkipWithError("the two noise fields differ");
  const double voxels = static_cast<double>(runs) * static_cast<double>(ours.topology.count);
  figure_t& f = figures()["NoiseScalar fill 256^3, simplex fBm 4 octaves"];
  f.ours = std::max(f.ours, voxels / oursSeconds);
  f.peer = std::max(f.peer, voxels / peerSeconds);
  f.unit = "voxels/s";
  f.check = same ? "fields equal bit for bit" : "FIELDS DIFFER";
  state.counters["ours_voxels/s"] = voxels / oursSeconds;
  state.counters["omp_voxels/s"] = voxels / peerSeconds;
  state.counters["ratio"] = peerSeconds / oursSeconds;
}

void printSummary() {
  std::printf("\nall threads: pool participants %lld, OpenMP threads %d (best of the repetitions)\n",
              static_cast<long long>(dravcore::globalThreadPool().workerCount() + 1), omp_get_max_threads());
  std::printf("%-48s %14s %14s %8s  %s\n", "case", "ours", "OpenMP peer", "ratio", "unit / check");
  for (const auto& [name, f] : figures())
    std::printf("%-48s %14.4g %14.4g %7.2fx  %s; %s\n", name.c_str(), f.ours, f.peer, f.ours / f.peer, f.unit.c_str(),
                f.check.c_str());
}

// --help prints this; anything else it does not take is refused (bench/frame/benchmark_flags.h).
const char kUsage[] =
    "usage: bench_particles_noise [--size=N] [--particles=N] [--benchmark_...]\n"
    "  particle stamping and the noise fill on all threads beside OpenMP peers, on an N^3 grid (--size,\n"
    "  16 to 1024, default 256) with N particles (--particles, 1 to 100000000, default "
    "1000000)\n" VLX_BENCHMARK_FLAGS_USAGE;

}  // namespace

// The program's own run, in the benchmarks' frame (main below).
static int benchMain(int argc, char** argv) {
  vlxbench::answerBenchmarkCommandLine(argc, argv, kUsage, {"--size=", "--particles="});
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--size=", 7) == 0)
      gSize = vlxbench::wholeNumber(argv[0], "--size", argv[i] + 7, 16, 1024, kUsage);
    if (std::strncmp(argv[i], "--particles=", 12) == 0)
      gParticles = vlxbench::wholeNumber(argv[0], "--particles", argv[i] + 12, 1, 100000000, kUsage);
  }
  // Denormals are flushed on every thread, as on the pool's workers, so both sides compute in
  // one floating-point mode.
  dravcore::CScopedFlushDenormals flushDenormals;
  dravcore::globalThreadPool().resize(0);
  omp_set_num_threads(static_cast<int>(dravcore::globalThreadPool().workerCount() + 1));
#pragma omp parallel
  { dravcore::enableFlushDenormals(); }
  particles();
  benchmark::RegisterBenchmark("StampParticles/all_threads", BM_Stamp)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("NoiseScalarFill/all_threads", BM_NoiseFill)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  vlxbench::CFrameReporter reporter(benchmark::ConsoleReporter::OO_None);
  return vlxbench::runBenchmarkTable(&argc, argv, kUsage, reporter, {}, [] {
    printSummary();
    return 0;
  });
}

int main(int argc, char** argv) { return vlxbench::runInFrame(argc, argv, kUsage, benchMain); }
