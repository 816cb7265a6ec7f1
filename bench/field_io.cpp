// Writing and reading a 256^3 field (64 MiB of voxels) as a native field file (".vlx1") and
// as an OpenVDB file, beside the plain copy of the same bytes to and from a file (fwrite of
// the voxel array to a file, fread of the native file's voxel bytes into a buffer: what the
// disk and page cache give) and, for the OpenVDB files,
// beside OpenVDB's own dense conversion (tools::copyFromDense / copyToDense, threaded with
// TBB) writing and reading the same grid.
//
// Figures: MB/s counting the field's 64 MiB of voxels per pass, whatever the file holds.
// The field is a smoke-like ball: about 38 % of the voxels are above the OpenVDB cut.
//
// The native field file and the grid conversion are the libraries the plug-ins link. The
// OpenVDB side is built when VLX_BENCH_WITH_OPENVDB is defined and OpenVDB is linked.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "bench/bench_scratch.h"
#include "bench/bench_usage.h"
#include "bench/benchmark_flags.h"
#include "core_system/binary_file.h"
#include "core_system/memory.h"
#include "core_system/thread_pool.h"
#include "math/field3d.h"
#include "math/field_file.h"

#ifdef VLX_BENCH_WITH_OPENVDB
#include "vdb_io/openvdb_headers.h"
#include "vdb_io/vdb_grid.h"
#include "vdb_io/vdb_read.h"
#pragma GCC visibility push(default)
#include <openvdb/tools/Dense.h>
#pragma GCC visibility pop
#endif

namespace {

using Field = dravcore::CDataField3D<float>;
namespace fs = std::filesystem;

constexpr int64_t kSize = 256;
constexpr double kFieldBytes = 4.0 * kSize * kSize * kSize;

// The shared input and a scratch folder for the files, removed at the end and on a stop.
struct Input {
  Field field;
  vlxbench::CBenchScratch scratch{"vlx_bench_field_io_", {"raw.bin", "density.vlx1", "density.vdb", "openvdb.vdb"}};
  fs::path folder = scratch.folder();
  double activeFraction = 0;

  Input() {
    if (scratch.folder().empty()) std::exit(1);
    field.setName("density");
    field.resize(0.01f, -128, 0, -128, kSize, kSize, kSize, 2);
    int64_t active = 0;
    for (int64_t k = 0; k < kSize; ++k)
      for (int64_t j = 0; j < kSize; ++j)
        for (int64_t i = 0; i < kSize; ++i) {
          const float x = float(i - 128) / 128.0f, y = float(j - 128) / 128.0f, z = float(k - 128) / 128.0f;
          const float r = std::sqrt(x * x + y * y + z * z);
          const float v = r < 0.9f ? (0.9f - r) * (1.0f + 0.3f * std::sin(13.0f * x) * std::cos(11.0f * y)) : 0.0f;
          field.at(i, j, k) = v;
          active += std::fabs(v) >= 1e-5f;
        }
    activeFraction = double(active) / double(field.topology.count);
  }
  std::string path(const char* name) const { return (folder / name).string(); }
};

Input& input() {
  static Input in;
  return in;
}

void setBytes(benchmark::State& state) { state.SetBytesProcessed(state.iterations() * int64_t(kFieldBytes)); }

// ------------------------------------------------------------------ plain copy of the bytes

void BM_Raw_Write(benchmark::State& state) {
  const Input& in = input();
  const std::string path = in.path("raw.bin");
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(in.field.data.data, 1, size_t(kFieldBytes), f);
    std::fclose(f);
  }
  setBytes(state);
}

// The voxel bytes of the native file, read as they stand (after its header).
void BM_Raw_Read(benchmark::State& state) {
  const Input& in = input();
  const std::string path = in.path("density.vlx1");
  Field target;
  target.resize(0.01f, 0, 0, 0, kSize, kSize, kSize, 2);
  auto read = [&] {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    const bool ok = std::fseek(f, 2269, SEEK_SET) == 0 &&
                    std::fread(target.data.data, 1, size_t(kFieldBytes), f) == size_t(kFieldBytes);
    std::fclose(f);
    return ok;
  };
  read();
  for (auto _ : state)
    if (!read()) state.SkipWithError("read failed");
  setBytes(state);
}

// The same into newly allocated memory each time (allocation and first touch included).
void BM_Raw_ReadFresh(benchmark::State& state) {
  const Input& in = input();
  const std::string path = in.path("density.vlx1");
  for (auto _ : state) {
    void* buffer = dravcore::alignedAlloc(size_t(kFieldBytes));
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!buffer || !f || std::fseek(f, 2269, SEEK_SET) != 0 ||
        std::fread(buffer, 1, size_t(kFieldBytes), f) != size_t(kFieldBytes))
      state.SkipWithError("read failed");
    if (f) std::fclose(f);
    dravcore::alignedFree(buffer);
  }
  setBytes(state);
}

// ------------------------------------------------------------------ native field file

void BM_Native_Write(benchmark::State& state) {
  const Input& in = input();
  const dravcore::text_t path(in.path("density.vlx1").c_str());
  for (auto _ : state) {
    dravcore::CBinaryFile file;
    if (!dravcore::writeFieldFile(file, in.field, path)) state.SkipWithError("write failed");
  }
  setBytes(state);
}

// Into a field that already has the stored grid (a cache read frame after frame).
void BM_Native_Read(benchmark::State& state) {
  const Input& in = input();
  const dravcore::text_t path(in.path("density.vlx1").c_str());
  Field target;
  dravcore::CBinaryFile first;
  dravcore::readFieldFile(first, target, path);  // gives the field its grid
  for (auto _ : state) {
    dravcore::CBinaryFile file;
    if (!dravcore::readFieldFile(file, target, path)) state.SkipWithError("read failed");
  }
  setBytes(state);
}

// Into an empty field each time (allocation included).
void BM_Native_ReadFresh(benchmark::State& state) {
  const Input& in = input();
  const dravcore::text_t path(in.path("density.vlx1").c_str());
  for (auto _ : state) {
    Field target;
    dravcore::CBinaryFile file;
    if (!dravcore::readFieldFile(file, target, path)) state.SkipWithError("read failed");
  }
  setBytes(state);
}

BENCHMARK(BM_Raw_Write)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();
BENCHMARK(BM_Native_Write)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();
BENCHMARK(BM_Raw_Read)->Unit(benchmark::kMillisecond)->Iterations(16)->UseRealTime();
BENCHMARK(BM_Native_Read)->Unit(benchmark::kMillisecond)->Iterations(16)->UseRealTime();
BENCHMARK(BM_Raw_ReadFresh)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();
BENCHMARK(BM_Native_ReadFresh)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

#ifdef VLX_BENCH_WITH_OPENVDB
// ------------------------------------------------------------------ OpenVDB files

void BM_Vdb_Write(benchmark::State& state) {
  const Input& in = input();
  openvdb::initialize();
  for (auto _ : state)
    dravcore::writeVdbFile(in.path("density.vdb"), {dravcore::fieldToFloatGrid(in.field, dravcore::text_t("density"))});
  state.counters["active"] = in.activeFraction;
  setBytes(state);
}

void BM_Vdb_Read(benchmark::State& state) {
  const Input& in = input();
  openvdb::initialize();
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  Field target;
  auto read = [&] {
    const auto base = dravcore::readVdbGrid(in.path("density.vdb"), "density");
    return base && dravcore::floatGridToField(*openvdb::gridPtrCast<openvdb::FloatGrid>(base), target);
  };
  read();  // gives the field its grid, as a cache read frame after frame
  for (auto _ : state) {
    if (!read()) state.SkipWithError("read failed");
  }
  state.counters["threads"] = double(pool.workerCount() + 1);
  setBytes(state);
}

// OpenVDB's dense conversion of the same field (same cut, same transform) and its own file
// writer with the same compression.
void BM_OpenVDB_Write(benchmark::State& state) {
  const Input& in = input();
  openvdb::initialize();
  const dravcore::fieldTopology_t& t = in.field.topology;
  const openvdb::CoordBBox box(openvdb::Coord(int(t.ox), int(t.oy), int(t.oz)),
                               openvdb::Coord(int(t.ox + t.nx - 1), int(t.oy + t.ny - 1), int(t.oz + t.nz - 1)));
  openvdb::tools::Dense<const float, openvdb::tools::LayoutXYZ> dense(box, in.field.data.data);
  for (auto _ : state) {
    auto grid = openvdb::FloatGrid::create(0.0f);
    grid->setName("density");
    grid->setGridClass(openvdb::GRID_FOG_VOLUME);
    grid->setTransform(openvdb::math::Transform::createLinearTransform(double(t.voxel)));
    openvdb::tools::copyFromDense(dense, *grid, 0.99999e-5f);
    openvdb::io::File file(in.path("openvdb.vdb"));
    file.setCompression(dravcore::kVdbFileCompression);
    file.write({grid});
    file.close();
  }
  setBytes(state);
}

void BM_OpenVDB_Read(benchmark::State& state) {
  const Input& in = input();
  openvdb::initialize();
  Field target;
  target.resize(0.01f, -136, -8, -136, kSize + 16, kSize + 16, kSize + 16, 2);
  const dravcore::fieldTopology_t& t = target.topology;
  const openvdb::CoordBBox box(openvdb::Coord(int(t.ox), int(t.oy), int(t.oz)),
                               openvdb::Coord(int(t.ox + t.nx - 1), int(t.oy + t.ny - 1), int(t.oz + t.nz - 1)));
  for (auto _ : state) {
    openvdb::io::File file(in.path("openvdb.vdb"));
    file.open(false);
    auto grid = openvdb::gridPtrCast<openvdb::FloatGrid>(file.readGrid("density"));
    file.close();
    openvdb::tools::Dense<float, openvdb::tools::LayoutXYZ> dense(box, target.data.data);
    openvdb::tools::copyToDense(*grid, dense);
  }
  setBytes(state);
}

BENCHMARK(BM_Vdb_Write)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OpenVDB_Write)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Vdb_Read)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_OpenVDB_Read)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
#endif

// Keeps each run's real time per iteration for the summary.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) seconds[r.benchmark_name()] = r.GetAdjustedRealTime() / 1e3;
  }
  std::map<std::string, double> seconds;
};

double secondsOf(const RatioReporter& rep, const std::string& prefix) {
  for (const auto& [name, t] : rep.seconds)
    if (name == prefix || name.rfind(prefix + "/", 0) == 0) return t;
  return 0;
}

void printRatio(const RatioReporter& rep, const char* ours, const char* peer) {
  const double a = secondsOf(rep, ours), b = secondsOf(rep, peer);
  if (a <= 0 || b <= 0) return;
  const double mb = kFieldBytes / 1e6;
  std::printf("  %-20s %8.0f MB/s   %-18s %8.0f MB/s   ours/peer %.2f\n", ours, mb / a, peer, mb / b, b / a);
}

// --help prints this; anything else it does not take is refused (bench/bench_usage.h).
const char kUsage[] =
    "usage: bench_field_io [--benchmark_...]\n"
    "  writing and reading a 256^3 field as a native field file and as an OpenVDB file, beside\n"
    "  plain copies of the same bytes and OpenVDB's own dense conversion\n" VLX_BENCHMARK_FLAGS_USAGE;

}  // namespace

int main(int argc, char** argv) {
  vlxbench::answerBenchmarkCommandLine(argc, argv, kUsage);
  benchmark::Initialize(&argc, argv);
  std::printf("Field of %lld^3 voxels (%.0f MB), %.0f %% of them at or above the OpenVDB cut; files in %s\n",
              static_cast<long long>(kSize), kFieldBytes / 1e6, 100.0 * input().activeFraction,
              input().folder.string().c_str());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nSummary (MB/s of field voxels per pass; ours/peer > 1: ours faster):\n");
  printRatio(reporter, "BM_Native_Write", "BM_Raw_Write");
  printRatio(reporter, "BM_Native_Read", "BM_Raw_Read");
  printRatio(reporter, "BM_Native_ReadFresh", "BM_Raw_ReadFresh");
#ifdef VLX_BENCH_WITH_OPENVDB
  printRatio(reporter, "BM_Vdb_Write", "BM_Raw_Write");
  printRatio(reporter, "BM_Vdb_Read", "BM_Raw_Read");
  printRatio(reporter, "BM_Vdb_Write", "BM_OpenVDB_Write");
  printRatio(reporter, "BM_Vdb_Read", "BM_OpenVDB_Read");
#else
  std::printf("  (OpenVDB files not built: define VLX_BENCH_WITH_OPENVDB and link OpenVDB)\n");
#endif
  benchmark::Shutdown();
  return 0;
}
