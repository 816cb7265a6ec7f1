// Trilinear resampling of a dense 256^3 field (voxel 1) onto a finer grid (voxel 0.75,
// 340^3 voxels) covering the same box: our overlap copy, serial and on our thread pool,
// beside OpenVDB's resampling tools on the same input.
//
// Figures: destination voxels per second and GB/s, counting the source read once and the
// destination written once (4 bytes per voxel each). The summary prints the ratios.
//
// The OpenVDB side is built when VLX_BENCH_WITH_OPENVDB is defined and OpenVDB is linked.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/frame/bench_frame.h"
#include "bench/frame/bench_usage.h"
#include "bench/frame/benchmark_flags.h"
#include "core_system/thread_pool.h"
#include "math/field3d.h"
#include "math/field_kernels.h"

#ifdef VLX_BENCH_WITH_OPENVDB
#include <openvdb/openvdb.h>
#include <openvdb/tools/Dense.h>
#include <openvdb/tools/GridTransformer.h>
#include <openvdb/tools/Interpolation.h>
#include <tbb/parallel_for.h>
#endif

namespace {

using Field = dravcore::CDataField3D<float>;

constexpr int64_t kSourceSize = 256;
constexpr float kSourceVoxel = 1.0f;
constexpr float kTargetVoxel = 0.75f;

// The shared input: a smooth field on 256^3 voxels, and the target grid covering its box.
struct Input {
  Field source;
  Field target;
  int64_t targetVoxels = 0;
  double bytesPerPass = 0;

  Input() {
    vlxbench::requireAllocated(source.resize(kSourceVoxel, 0, 0, 0, kSourceSize, kSourceSize, kSourceSize, 2));
    for (int64_t k = 0; k < kSourceSize; ++k)
      for (int64_t j = 0; j < kSourceSize; ++j)
        for (int64_t i = 0; i < kSourceSize; ++i)
          source.at(i, j, k) = std::sin(0.05f * float(i)) * std::cos(0.07f * float(j)) + 0.01f * float(k);
    const float edge = float(kSourceSize - 1) * kSourceVoxel;
    vlxbench::requireAllocated(target.resizeToBox(kTargetVoxel, {0, 0, 0}, {edge, edge, edge}, false, nullptr, 1, 3));
    targetVoxels = target.topology.count;
    bytesPerPass = 4.0 * double(source.topology.count + targetVoxels);
  }
};

Input& input() {
  static Input in;
  return in;
}

void setCounters(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * input().targetVoxels);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input().bytesPerPass));
}

void BM_Ours_Serial(benchmark::State& state) {
  Input& in = input();
  for (auto _ : state) {
    Field::copyOverlapResampled(in.target, in.source);
    benchmark::DoNotOptimize(in.target.data.data);
  }
  setCounters(state);
}

void BM_Ours_Pool(benchmark::State& state) {
  Input& in = input();
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  pool.resize(0);
  for (auto _ : state) {
    pool.runOnAllThreads([&] { dravcore::copyOverlapResampledParallel(in.target, in.source); });
    benchmark::DoNotOptimize(in.target.data.data);
  }
  state.counters["threads"] = double(pool.workerCount() + 1);
  setCounters(state);
}

BENCHMARK(BM_Ours_Serial)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Ours_Pool)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

#ifdef VLX_BENCH_WITH_OPENVDB
// The source as an OpenVDB float grid with the same transform (voxel 1, index = world).
openvdb::FloatGrid::Ptr vdbSource() {
  static openvdb::FloatGrid::Ptr grid = [] {
    openvdb::initialize();
    const Field& src = input().source;
    const openvdb::CoordBBox box(openvdb::Coord(0), openvdb::Coord(int(kSourceSize - 1)));
    openvdb::tools::Dense<const float, openvdb::tools::LayoutXYZ> dense(box, src.data.data);
    auto g = openvdb::FloatGrid::create(0.0f);
    g->setTransform(openvdb::math::Transform::createLinearTransform(kSourceVoxel));
    openvdb::tools::copyFromDense(dense, *g, 0.0f);
    return g;
  }();
  return grid;
}

// OpenVDB's grid transformer (the affine path of resampleToMatch) with its trilinear sampler.
void runVdbTransformer(bool threaded) {
  auto in = vdbSource();
  auto out = openvdb::FloatGrid::create(0.0f);
  out->setTransform(openvdb::math::Transform::createLinearTransform(kTargetVoxel));
  const openvdb::Mat4R mat = in->transform().baseMap()->getAffineMap()->getMat4() *
                             out->transform().baseMap()->getAffineMap()->getMat4().inverse();
  openvdb::tools::GridTransformer transformer(mat);
  transformer.setThreaded(threaded);
  transformer.transformGrid<openvdb::tools::BoxSampler>(*in, *out);
  benchmark::DoNotOptimize(out->activeVoxelCount());
}

void BM_OpenVDB_Transformer_Serial(benchmark::State& state) {
  vdbSource();
  for (auto _ : state) runVdbTransformer(false);
  setCounters(state);
}

void BM_OpenVDB_Transformer_TBB(benchmark::State& state) {
  vdbSource();
  for (auto _ : state) runVdbTransformer(true);
  setCounters(state);
}

// OpenVDB's trilinear grid sampler writing the same dense target as ours.
void sampleVdbInto(Field& target, int64_t zFirst, int64_t zLast) {
  const openvdb::FloatGrid& grid = *vdbSource();
  openvdb::FloatGrid::ConstAccessor acc = grid.getConstAccessor();
  openvdb::tools::GridSampler<openvdb::FloatGrid::ConstAccessor, openvdb::tools::BoxSampler> sampler(acc,
                                                                                                     grid.transform());
  const dravcore::fieldTopology_t& t = target.topology;
  for (int64_t k = zFirst; k < zLast; ++k)
    for (int64_t j = 0; j < t.ny; ++j) {
      float* row = target.data.data + t.slice * k + t.nx * j;
      const double y = double(float(t.oy + j) * t.voxel), z = double(float(t.oz + k) * t.voxel);
      for (int64_t i = 0; i < t.nx; ++i)
        row[i] = sampler.wsSample(openvdb::Vec3d(double(float(t.ox + i) * t.voxel), y, z));
    }
}

void BM_OpenVDB_DenseSampler_Serial(benchmark::State& state) {
  vdbSource();
  Field& target = input().target;
  for (auto _ : state) sampleVdbInto(target, 0, target.topology.nz);
  setCounters(state);
}

void BM_OpenVDB_DenseSampler_TBB(benchmark::State& state) {
  vdbSource();
  Field& target = input().target;
  for (auto _ : state) {
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, target.topology.nz, 2),
                      [&](const tbb::blocked_range<int64_t>& r) { sampleVdbInto(target, r.begin(), r.end()); });
  }
  setCounters(state);
}

BENCHMARK(BM_OpenVDB_Transformer_Serial)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_OpenVDB_Transformer_TBB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OpenVDB_DenseSampler_Serial)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_OpenVDB_DenseSampler_TBB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Largest difference between our result and OpenVDB's sampler over voxels away from the
// upper faces (where our sampler reads 0 in the last 1.01 voxels of the source).
double largestDifference() {
  Input& in = input();
  Field::copyOverlapResampled(in.target, in.source);
  Field peer;
  vlxbench::requireAllocated(peer.resize(in.target.topology.voxel, in.target.topology.ox, in.target.topology.oy,
                                         in.target.topology.oz, in.target.topology.nx, in.target.topology.ny,
                                         in.target.topology.nz, 2));
  sampleVdbInto(peer, 0, peer.topology.nz);
  const int64_t inner = int64_t(float(kSourceSize - 2) / kTargetVoxel);
  double worst = 0;
  for (int64_t k = 0; k < inner; ++k)
    for (int64_t j = 0; j < inner; ++j)
      for (int64_t i = 0; i < inner; ++i)
        worst = std::max(worst, double(std::fabs(in.target.at(i, j, k) - peer.at(i, j, k))));
  return worst;
}
#endif

// The real time of an iteration of the first benchmark named `prefix`, in milliseconds.
double timeOf(const vlxbench::CFrameReporter& rep, const std::string& prefix) {
  for (const auto& [name, t] : rep.realSeconds())
    if (name.rfind(prefix, 0) == 0) return t * 1e3;
  return 0;
}

void printRatio(const vlxbench::CFrameReporter& rep, const char* ours, const char* peer) {
  const double a = timeOf(rep, ours), b = timeOf(rep, peer);
  if (a > 0 && b > 0)
    std::printf("  %-28s vs %-32s: ours %8.1f ms, peer %8.1f ms, speed-up x%.2f\n", ours, peer, a, b, b / a);
}

// --help prints this; anything else it does not take is refused (bench/frame/benchmark_flags.h).
const char kUsage[] =
    "usage: bench_field_resample [--benchmark_...]\n"
    "  trilinear resampling of 256^3 voxels onto 340^3, serial and on the pool, beside OpenVDB's\n"
    "  resampling tools\n" VLX_BENCHMARK_FLAGS_USAGE;

}  // namespace

// The program's own run, in the benchmarks' frame (main below).
static int benchMain(int argc, char** argv) {
  vlxbench::answerBenchmarkCommandLine(argc, argv, kUsage);
  vlxbench::CFrameReporter reporter;
  return vlxbench::runBenchmarkTable(
      &argc, argv, kUsage, reporter,
      [] {
        std::printf("Resampling %lld^3 voxels (voxel %.2f) onto %lld^3 voxels (voxel %.2f), trilinear.\n",
                    static_cast<long long>(kSourceSize), double(kSourceVoxel),
                    static_cast<long long>(input().target.topology.nx), double(kTargetVoxel));
      },
      [&] {
        std::printf("\nSummary (real time per pass):\n");
#ifdef VLX_BENCH_WITH_OPENVDB
        printRatio(reporter, "BM_Ours_Serial", "BM_OpenVDB_Transformer_Serial");
        printRatio(reporter, "BM_Ours_Serial", "BM_OpenVDB_DenseSampler_Serial");
        printRatio(reporter, "BM_Ours_Pool", "BM_OpenVDB_Transformer_TBB");
        printRatio(reporter, "BM_Ours_Pool", "BM_OpenVDB_DenseSampler_TBB");
        std::printf("  largest |ours - OpenVDB sampler| inside the grid: %.3g\n", largestDifference());
#else
        printRatio(reporter, "BM_Ours_Serial", "BM_Ours_Pool");
        std::printf("  (OpenVDB peer not built: define VLX_BENCH_WITH_OPENVDB and link OpenVDB)\n");
#endif
        return 0;
      });
}

int main(int argc, char** argv) { return vlxbench::runInFrame(argc, argv, kUsage, benchMain); }
