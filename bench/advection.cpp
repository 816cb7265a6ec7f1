// One advection step of a dense 128^3 density along a dense 128^3 velocity (up to about 2 voxels
// per step), on all threads: our linear scheme beside OpenVDB's VolumeAdvection with
// Scheme::SEMI, our MacCormack beside Scheme::MAC with the CLAMP limiter, and our smart
// (Hermite) scheme, which has no peer here. Smart and MacCormack also run along a plume-like
// velocity (a rising column with a slow swirl, up to about 1 voxel per step), where most
// packets of 8 voxels trace into neighbouring cells.
//
// Figures: voxels per second and the ratio to OpenVDB, and our rate as a fraction of the
// memory-bandwidth bound: the bytes a scheme must move per voxel (velocity 12, source 4,
// destination 4 for linear; MacCormack's two passes move 20 + 28; smart reads velocity,
// source and 3 gradients and writes destination and 3 gradients, 44; the velocity advecting its
// own components along one trace reads 3 and writes 3 forward values, then reads the 3
// components and the 3 forward values and writes 3 results, 60 for all three) over the bandwidth this
// machine reaches with the same mix of streams, measured here on arrays far larger than the
// caches. OpenVDB is timed as its API is used: advect() returns a new grid (deep copy and
// dilation included).
//
// The OpenVDB side is built when VLX_BENCH_WITH_OPENVDB is defined and OpenVDB is linked.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_bandwidth.h"
#include "bench/frame/bench_frame.h"
#include "bench/frame/bench_usage.h"
#include "bench/frame/benchmark_flags.h"
#include "core_system/memory.h"
#include "core_system/thread_pool.h"
#include "math/field3d.h"
#include "solver/advection.h"

#ifdef VLX_BENCH_WITH_OPENVDB
// OpenVDB's template statics (tree type names, ...) must be the library's own objects; our
// targets build with hidden visibility, which would give this program private copies.
#pragma GCC visibility push(default)
#include <openvdb/openvdb.h>
#include <openvdb/tools/Dense.h>
#include <openvdb/tools/Interpolation.h>
#include <openvdb/tools/VolumeAdvect.h>
#include <tbb/global_control.h>
#pragma GCC visibility pop
#endif

namespace {

using Field = dravcore::CDataField3D<float>;

constexpr int64_t kN = 128;
constexpr float kDt = 1.0f;
constexpr float kAmplitude = 1.2f;  // per component; |velocity| reaches about 2 voxels per step
constexpr double kLinearBytes = 20.0;
constexpr double kMaccormackBytes = 48.0;
constexpr double kSmartBytes = 44.0;
constexpr double kMaccormackTripleBytes = 60.0;

// Dense inputs: a density that is positive everywhere (so every voxel is active for OpenVDB too)
// with its gradient (for the smart scheme), a smooth swirling velocity and a plume-like one.
struct Input {
  Field vx, vy, vz, density, source, dst, aux1, aux2;
  Field px, py, pz;                           // plume velocity
  Field densityGrad[3], grad[3], gradOut[3];  // exact gradient, the smart scheme's in and out

  Input() {
    for (Field* f : {&vx, &vy, &vz, &density, &source, &dst, &aux1, &aux2, &px, &py, &pz})
      vlxbench::requireAllocated(f->resize(1.0f, 0, 0, 0, kN, kN, kN, 2));
    for (int a = 0; a < 3; ++a)
      for (Field* f : {&densityGrad[a], &grad[a], &gradOut[a]})
        vlxbench::requireAllocated(f->resize(1.0f, 0, 0, 0, kN, kN, kN, 2));
    const float w = 6.2831853f / float(kN), quarter = float(kN) / 4.0f;
    for (int64_t k = 0; k < kN; ++k)
      for (int64_t j = 0; j < kN; ++j)
        for (int64_t i = 0; i < kN; ++i) {
          vx.at(i, j, k) = kAmplitude * std::sin(w * float(j));
          vy.at(i, j, k) = kAmplitude * std::sin(w * float(k));
          vz.at(i, j, k) = kAmplitude * std::sin(w * float(i));
          const float x = float(i) - 0.5f * float(kN), z = float(k) - 0.5f * float(kN);
          const float column = std::exp(-(x * x + z * z) / (quarter * quarter));
          px.at(i, j, k) = 0.35f * std::sin(w * float(j)) * std::cos(w * float(k)) - 0.2f * column * z / quarter;
          py.at(i, j, k) = 0.9f * column * std::sin(0.5f * w * float(j) + 0.3f);
          pz.at(i, j, k) = 0.35f * std::sin(w * float(i)) * std::cos(2.0f * w * float(j)) + 0.2f * column * x / quarter;
          const float si = std::sin(3.0f * w * float(i)), ci = std::cos(3.0f * w * float(i));
          const float sj = std::sin(2.0f * w * float(j)), cj = std::cos(2.0f * w * float(j));
          density.at(i, j, k) = 0.6f + 0.3f * si * cj + 0.05f * std::sin(5.0f * w * float(k));
          densityGrad[0].at(i, j, k) = 0.9f * w * ci * cj;
          densityGrad[1].at(i, j, k) = -0.6f * w * si * sj;
          densityGrad[2].at(i, j, k) = 0.25f * w * std::cos(5.0f * w * float(k));
        }
  }
  // The schemes clear the faces of what they read; every run starts from the same density
  // (and gradient).
  void resetSource() { copy(source, density); }
  void resetSmart() {
    copy(source, density);
    for (int a = 0; a < 3; ++a) copy(grad[a], densityGrad[a]);
  }
  static void copy(Field& to, const Field& from) {
    std::memcpy(to.data.data, from.data.data, sizeof(float) * size_t(from.topology.count));
  }
};

Input& input() {
  static Input in;
  return in;
}

void setCounters(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kN * kN * kN);
  state.counters["threads"] = double(dravcore::hardwareThreadCount());
}

void BM_Ours_Linear(benchmark::State& state) {
  Input& in = input();
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  pool.resize(0);
  for (auto _ : state) {
    state.PauseTiming();
    in.resetSource();
    state.ResumeTiming();
    pool.runOnAllThreads([&] { dravcore::AdvectLinear(in.vx, in.vy, in.vz, in.source, in.dst, kDt, 1.0f); });
    benchmark::DoNotOptimize(in.dst.data.data);
  }
  setCounters(state);
}

void runMaccormack(benchmark::State& state, const Field& u, const Field& v, const Field& w) {
  Input& in = input();
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  pool.resize(0);
  for (auto _ : state) {
    state.PauseTiming();
    in.resetSource();
    state.ResumeTiming();
    pool.runOnAllThreads([&] { dravcore::AdvectMaccormack(u, v, w, in.source, in.dst, in.aux1, in.aux2, kDt, 1.0f); });
    benchmark::DoNotOptimize(in.dst.data.data);
  }
  setCounters(state);
}
void BM_Ours_Maccormack(benchmark::State& state) { runMaccormack(state, input().vx, input().vy, input().vz); }
void BM_Ours_Maccormack_Plume(benchmark::State& state) { runMaccormack(state, input().px, input().py, input().pz); }

// The plume velocity advecting its own three components along one trace, as the simulator moves
// its velocity (the velocity is only read, so every run starts from the same fields).
void BM_Ours_MaccormackTriple_Plume(benchmark::State& state) {
  Input& in = input();
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  pool.resize(0);
  for (auto _ : state) {
    pool.runOnAllThreads([&] {
      dravcore::AdvectMaccormackTriple(in.px, in.py, in.pz, in.px, in.py, in.pz, in.dst, in.aux1, in.aux2,
                                       in.gradOut[0], in.gradOut[1], in.gradOut[2], kDt, 1.0f);
    });
    benchmark::DoNotOptimize(in.dst.data.data);
  }
  setCounters(state);
}

void runSmart(benchmark::State& state, const Field& u, const Field& v, const Field& w) {
  Input& in = input();
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  pool.resize(0);
  for (auto _ : state) {
    state.PauseTiming();
    in.resetSmart();
    state.ResumeTiming();
    pool.runOnAllThreads([&] {
      dravcore::AdvectSmart(u, v, w, in.source, in.grad[0], in.grad[1], in.grad[2], in.dst, in.gradOut[0],
                            in.gradOut[1], in.gradOut[2], kDt, 1.0f);
    });
    benchmark::DoNotOptimize(in.dst.data.data);
  }
  setCounters(state);
}
void BM_Ours_Smart(benchmark::State& state) { runSmart(state, input().vx, input().vy, input().vz); }
void BM_Ours_Smart_Plume(benchmark::State& state) { runSmart(state, input().px, input().py, input().pz); }

BENCHMARK(BM_Ours_Linear)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_Ours_Maccormack)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_Ours_Maccormack_Plume)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_Ours_MaccormackTriple_Plume)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_Ours_Smart)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_Ours_Smart_Plume)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

#ifdef VLX_BENCH_WITH_OPENVDB
struct VdbInput {
  openvdb::FloatGrid::Ptr density;
  openvdb::Vec3SGrid::Ptr velocity;

  VdbInput() {
    openvdb::initialize();
    Input& in = input();
    const openvdb::CoordBBox box(openvdb::Coord(0), openvdb::Coord(int(kN - 1)));
    openvdb::tools::Dense<const float, openvdb::tools::LayoutXYZ> dense(box, in.density.data.data);
    density = openvdb::FloatGrid::create(0.0f);
    openvdb::tools::copyFromDense(dense, *density, 0.0f);
    std::vector<openvdb::Vec3s> v(size_t(kN * kN * kN));
    for (int64_t i = 0; i < kN * kN * kN; ++i)
      v[size_t(i)] = openvdb::Vec3s(in.vx.data[i], in.vy.data[i], in.vz.data[i]);
    openvdb::tools::Dense<const openvdb::Vec3s, openvdb::tools::LayoutXYZ> denseV(box, v.data());
    velocity = openvdb::Vec3SGrid::create(openvdb::Vec3s(0.0f));
    openvdb::tools::copyFromDense(denseV, *velocity, openvdb::Vec3s(0.0f));
  }
};

VdbInput& vdbInput() {
  static VdbInput in;
  return in;
}

openvdb::FloatGrid::Ptr runVdb(openvdb::tools::Scheme::SemiLagrangian integrator) {
  VdbInput& in = vdbInput();
  openvdb::tools::VolumeAdvection<openvdb::Vec3SGrid, false> advection(*in.velocity);
  advection.setIntegrator(integrator);
  advection.setLimiter(openvdb::tools::Scheme::CLAMP);
  advection.setSubSteps(1);
  return advection.advect<openvdb::FloatGrid, openvdb::tools::Sampler<1, false>>(*in.density, double(kDt));
}

void BM_OpenVDB_SEMI(benchmark::State& state) {
  vdbInput();
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, size_t(dravcore::hardwareThreadCount()));
  for (auto _ : state) benchmark::DoNotOptimize(runVdb(openvdb::tools::Scheme::SEMI));
  setCounters(state);
}

void BM_OpenVDB_MAC_Clamp(benchmark::State& state) {
  vdbInput();
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, size_t(dravcore::hardwareThreadCount()));
  for (auto _ : state) benchmark::DoNotOptimize(runVdb(openvdb::tools::Scheme::MAC));
  setCounters(state);
}

BENCHMARK(BM_OpenVDB_SEMI)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_OpenVDB_MAC_Clamp)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// Largest difference between our result and OpenVDB's, over voxels whose traced cells stay off
// the faces (we clamp traced points into the grid and clear the source's faces; OpenVDB reads its
// background outside).
double largestDifference(openvdb::tools::Scheme::SemiLagrangian integrator) {
  Input& in = input();
  in.resetSource();
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  pool.runOnAllThreads([&] {
    if (integrator == openvdb::tools::Scheme::SEMI)
      dravcore::AdvectLinear(in.vx, in.vy, in.vz, in.source, in.dst, kDt, 1.0f);
    else dravcore::AdvectMaccormack(in.vx, in.vy, in.vz, in.source, in.dst, in.aux1, in.aux2, kDt, 1.0f);
  });
  const openvdb::FloatGrid::Ptr peer = runVdb(integrator);
  const openvdb::FloatGrid::ConstAccessor acc = peer->getConstAccessor();
  double worst = 0;
  for (int64_t k = 8; k < kN - 8; ++k)
    for (int64_t j = 8; j < kN - 8; ++j)
      for (int64_t i = 8; i < kN - 8; ++i)
        worst = std::max(worst,
                         double(std::fabs(in.dst.at(i, j, k) - acc.getValue(openvdb::Coord(int(i), int(j), int(k))))));
  return worst;
}
#endif

// The median over the repetitions (robust against a participant descheduled by other load) of
// the benchmark named `prefix` (its name then goes on with '/', so BM_X does not match BM_X_Y).
double secondsOf(const vlxbench::CFrameReporter& rep, const std::string& prefix) {
  const std::string median = "_median";
  for (const auto& [name, t] : rep.realSeconds())
    if (name.rfind(prefix, 0) == 0 && name.size() > prefix.size() && name[prefix.size()] == '/' &&
        name.size() > median.size() && name.compare(name.size() - median.size(), median.size(), median) == 0)
      return t;
  return 0;
}

// --help prints this; anything else it does not take is refused (bench/frame/benchmark_flags.h).
const char kUsage[] =
    "usage: bench_advection [--benchmark_...]\n"
    "  one advection step of 128^3 voxels: our schemes beside OpenVDB's VolumeAdvection, and each\n"
    "  against the memory-bandwidth bound\n" VLX_BENCHMARK_FLAGS_USAGE;

// The program's input and the table's heading.
void heading() {
  input();
  std::printf("One advection step of %lld^3 voxels, up to %.1f voxels per step, %lld threads.\n",
              static_cast<long long>(kN), double(kAmplitude) * std::sqrt(3.0),
              static_cast<long long>(dravcore::hardwareThreadCount()));
}

// The summary drawn from the table: each scheme against the bandwidth bound, beside its peer.
int summary(const vlxbench::CFrameReporter& reporter) {
  const double voxels = double(kN * kN * kN);
  const double bandwidth = vlxbench::measureBandwidth(int64_t(1) << 26, 5, 4);     // 5 x 256 MB
  const double cachedBandwidth = vlxbench::measureBandwidth(kN * kN * kN, 20, 4);  // 5 x 8 MB, the fields' size
  std::printf("\nMeasured bandwidth (4 streams read, 1 written): %.1f GB/s on 1.3 GB, %.1f GB/s on 40 MB\n",
              bandwidth * 1e-9, cachedBandwidth * 1e-9);
  const auto line = [&](const char* ours, const char* peer, double bytesPerVoxel) {
    const double a = secondsOf(reporter, ours), b = peer ? secondsOf(reporter, peer) : 0.0;
    if (a <= 0) return;
    const double rate = voxels / a, bound = bandwidth / bytesPerVoxel;
    std::printf("  %-30s %8.0f Mvoxels/s = %.2f of the bandwidth bound (%.0f B/voxel: %.0f Mvoxels/s)", ours,
                rate * 1e-6, rate / bound, bytesPerVoxel, bound * 1e-6);
    if (b > 0) std::printf("; %s %.0f Mvoxels/s; ratio x%.1f", peer, voxels / b * 1e-6, b / a);
    if (!peer) std::printf("; no peer for this scheme here");
    std::printf("\n");
  };
  std::printf("Summary (median real time per step over 5 repetitions):\n");
  line("BM_Ours_Linear", "BM_OpenVDB_SEMI", kLinearBytes);
  line("BM_Ours_Maccormack", "BM_OpenVDB_MAC_Clamp", kMaccormackBytes);
  line("BM_Ours_Maccormack_Plume", nullptr, kMaccormackBytes);
  line("BM_Ours_MaccormackTriple_Plume", nullptr, kMaccormackTripleBytes);
  line("BM_Ours_Smart", nullptr, kSmartBytes);
  line("BM_Ours_Smart_Plume", nullptr, kSmartBytes);
#ifdef VLX_BENCH_WITH_OPENVDB
  std::printf("  largest |ours - OpenVDB| 8 voxels off the faces: linear %.3g, MacCormack %.3g\n",
              largestDifference(openvdb::tools::Scheme::SEMI), largestDifference(openvdb::tools::Scheme::MAC));
#else
  std::printf("  (OpenVDB peer not built: define VLX_BENCH_WITH_OPENVDB and link OpenVDB)\n");
#endif
  return 0;
}

}  // namespace

// The program's own run, in the benchmarks' frame (main below).
static int benchMain(int argc, char** argv) {
  vlxbench::answerBenchmarkCommandLine(argc, argv, kUsage);
  vlxbench::CFrameReporter reporter;
  return vlxbench::runBenchmarkTable(&argc, argv, kUsage, reporter, heading, [&] { return summary(reporter); });
}

int main(int argc, char** argv) { return vlxbench::runInFrame(argc, argv, kUsage, benchMain); }
