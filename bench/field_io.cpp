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
// Every write and read is checked: a failure (no room, the file-size limit, a file that cannot
// be opened) skips its row with a line naming the file and the reason, and the run ends with 1.
// A read reads a file this run wrote: one whose write the filter left out is written first,
// untimed.
//
// The native field file and the grid conversion are the libraries the plug-ins link. The
// OpenVDB side is built when VLX_BENCH_WITH_OPENVDB is defined and OpenVDB is linked.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <new>
#include <set>
#include <string>

#include "bench/frame/bench_frame.h"
#include "bench/frame/bench_scratch.h"
#include "bench/frame/bench_usage.h"
#include "bench/frame/benchmark_flags.h"
#include "core_system/binary_file.h"
#include "core_system/memory.h"
#include "core_system/shown_text.h"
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
    vlxbench::requireAllocated(field.resize(0.01f, -128, 0, -128, kSize, kSize, kSize, 2));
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

// The program's name in its lines, and whether a row failed.
const char* gProgram = "bench_field_io";
bool gRowFailed = false;

// The system's reason of the call that failed (errno), or `otherwise` when it left none.
std::string reasonOf(int error, const char* otherwise = "no reason given") {
  return error ? std::strerror(error) : otherwise;
}

// Skips the row after its line on stderr: "<doing> the file <path>: <reason>". The run then
// ends with 1.
void failRow(benchmark::State& state, const char* doing, const std::string& path, const std::string& reason) {
  const std::string text = std::string(doing) + " " + dravcore::shownFileText(path) + ": " + reason;
  std::fprintf(stderr, "%s: %s\n", gProgram, text.c_str());
  state.SkipWithError(text.c_str());
  gRowFailed = true;
}

// The files this run wrote whole; a file whose write failed is removed and left out.
std::set<std::string> gWritten;

// Removes what was written of `path` and throws on a failure for want of memory: the frame's
// line names it, as no fault of the file.
[[noreturn]] void outOfMemory(const std::string& path) {
  gWritten.erase(path);
  std::remove(path.c_str());
  throw;
}

// Records the write of `path`: kept when `reason` is empty, else removed (no partial file stays
// to fill the disk). Returns `reason`.
std::string wrote(const std::string& path, const std::string& reason) {
  if (reason.empty()) {
    gWritten.insert(path);
  } else {
    gWritten.erase(path);
    std::remove(path.c_str());
  }
  return reason;
}

void setBytes(benchmark::State& state) { state.SetBytesProcessed(state.iterations() * int64_t(kFieldBytes)); }

// ------------------------------------------------------------------ plain copy of the bytes

// The voxel array written to `path` with fwrite; the reason it failed, empty when it did not.
std::string writeRaw(const Input& in, const std::string& path) {
  errno = 0;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return wrote(path, reasonOf(errno));
  const bool written = std::fwrite(in.field.data.data, 1, size_t(kFieldBytes), f) == size_t(kFieldBytes);
  const int error = errno;
  if (std::fclose(f) != 0 || !written) return wrote(path, reasonOf(written ? errno : error));
  return wrote(path, "");
}

// Times the write of the field to `path` by `write`, every round; a failed write ends the row
// with its line.
void timeWrites(benchmark::State& state, const std::string& path,
                std::string (*write)(const Input&, const std::string&)) {
  const Input& in = input();
  for (auto _ : state) {
    const std::string reason = write(in, path);
    if (!reason.empty()) {
      failRow(state, "cannot write", path, reason);
      break;
    }
  }
}

void BM_Raw_Write(benchmark::State& state) {
  const Input& in = input();
  const std::string path = in.path("raw.bin");
  timeWrites(state, path, writeRaw);
  setBytes(state);
}

// ------------------------------------------------------------------ native field file

// The field written to `path` as a native field file; the reason it failed, empty when it did not.
std::string writeNative(const Input& in, const std::string& path) {
  dravcore::CBinaryFile file;
  errno = 0;
  if (dravcore::writeFieldFile(file, in.field, dravcore::text_t(path.c_str()))) return wrote(path, "");
  return wrote(path, reasonOf(file.writeFailure().error ? file.writeFailure().error : errno,
                              "the field file's writer refused it"));
}

// A read benchmark's file: written now, untimed, when this run has not written it (the filter
// left its write out); false after the row's failure line when that write fails.
bool haveFile(benchmark::State& state, const std::string& path,
              std::string (*write)(const Input&, const std::string&)) {
  if (gWritten.count(path)) return true;
  const std::string reason = write(input(), path);
  if (reason.empty()) return true;
  failRow(state, "cannot write", path, reason);
  return false;
}

// The voxel bytes of the native file, read as they stand (after its header).
void BM_Raw_Read(benchmark::State& state) {
  const Input& in = input();
  const std::string path = in.path("density.vlx1");
  if (!haveFile(state, path, writeNative)) return;
  Field target;
  vlxbench::requireAllocated(target.resize(0.01f, 0, 0, 0, kSize, kSize, kSize, 2));
  auto read = [&] {
    errno = 0;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return reasonOf(errno);
    const bool ok = std::fseek(f, 2269, SEEK_SET) == 0 &&
                    std::fread(target.data.data, 1, size_t(kFieldBytes), f) == size_t(kFieldBytes);
    const int error = errno;
    std::fclose(f);
    return ok ? std::string() : reasonOf(error, "the file is shorter than the field");
  };
  std::string reason = read();
  if (reason.empty())
    for (auto _ : state)
      if (!(reason = read()).empty()) break;
  if (!reason.empty()) failRow(state, "cannot read", path, reason);
  setBytes(state);
}

// The same into newly allocated memory each time (allocation and first touch included).
void BM_Raw_ReadFresh(benchmark::State& state) {
  const Input& in = input();
  const std::string path = in.path("density.vlx1");
  if (!haveFile(state, path, writeNative)) return;
  for (auto _ : state) {
    void* buffer = dravcore::alignedAlloc(size_t(kFieldBytes));
    errno = 0;
    FILE* f = buffer ? std::fopen(path.c_str(), "rb") : nullptr;
    const bool ok =
        f && std::fseek(f, 2269, SEEK_SET) == 0 && std::fread(buffer, 1, size_t(kFieldBytes), f) == size_t(kFieldBytes);
    const int error = errno;
    if (f) std::fclose(f);
    dravcore::alignedFree(buffer);
    if (!ok) {
      failRow(state, "cannot read", path,
              buffer ? reasonOf(error, "the file is shorter than the field") : "no memory for the field");
      break;
    }
  }
  setBytes(state);
}

// ------------------------------------------------------------------ native field file, timed

void BM_Native_Write(benchmark::State& state) {
  const Input& in = input();
  const std::string path = in.path("density.vlx1");
  timeWrites(state, path, writeNative);
  setBytes(state);
}

// The field-file read of `path` into `target`; the reason it failed, empty when it did not.
std::string readNative(const std::string& path, Field& target) {
  dravcore::CBinaryFile file;
  errno = 0;
  if (dravcore::readFieldFile(file, target, dravcore::text_t(path.c_str()))) return "";
  return reasonOf(errno, "the field file's reader refused it");
}

// Into a field that already has the stored grid (a cache read frame after frame).
void BM_Native_Read(benchmark::State& state) {
  const Input& in = input();
  const std::string path = in.path("density.vlx1");
  if (!haveFile(state, path, writeNative)) return;
  Field target;
  std::string reason = readNative(path, target);  // gives the field its grid
  if (reason.empty())
    for (auto _ : state)
      if (!(reason = readNative(path, target)).empty()) break;
  if (!reason.empty()) failRow(state, "cannot read", path, reason);
  setBytes(state);
}

// Into an empty field each time (allocation included).
void BM_Native_ReadFresh(benchmark::State& state) {
  const Input& in = input();
  const std::string path = in.path("density.vlx1");
  if (!haveFile(state, path, writeNative)) return;
  for (auto _ : state) {
    Field target;
    const std::string reason = readNative(path, target);
    if (!reason.empty()) {
      failRow(state, "cannot read", path, reason);
      break;
    }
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

// The field written to `path` by our OpenVDB writer; the reason it failed, empty when it did not.
std::string writeVdb(const Input& in, const std::string& path) {
  try {
    dravcore::writeVdbFile(path, {dravcore::fieldToFloatGrid(in.field, dravcore::text_t("density"))});
    return wrote(path, "");
  } catch (const std::bad_alloc&) {
    outOfMemory(path);
  } catch (const std::exception& e) {
    return wrote(path, e.what());
  }
}

void BM_Vdb_Write(benchmark::State& state) {
  const Input& in = input();
  openvdb::initialize();
  const std::string path = in.path("density.vdb");
  timeWrites(state, path, writeVdb);
  state.counters["active"] = in.activeFraction;
  setBytes(state);
}

void BM_Vdb_Read(benchmark::State& state) {
  const Input& in = input();
  openvdb::initialize();
  const std::string path = in.path("density.vdb");
  if (!haveFile(state, path, writeVdb)) return;
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  Field target;
  auto read = [&]() -> std::string {
    try {
      const auto base = dravcore::readVdbGrid(path, "density");
      if (base && dravcore::floatGridToField(*openvdb::gridPtrCast<openvdb::FloatGrid>(base), target)) return "";
      return "the grid was not read into the field";
    } catch (const std::bad_alloc&) {
      throw;  // the frame's line: out of memory, no fault of the file
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  std::string reason = read();  // gives the field its grid, as a cache read frame after frame
  if (reason.empty())
    for (auto _ : state)
      if (!(reason = read()).empty()) break;
  if (!reason.empty()) failRow(state, "cannot read", path, reason);
  state.counters["threads"] = double(pool.workerCount() + 1);
  setBytes(state);
}

// OpenVDB's file, written as its File::write writes it (the same stream, the same archive), with
// the stream checked: File::write itself does not see a write that fails.
class CCheckedVdbFile : public openvdb::io::File {
 public:
  using File::File;
  // The reason the write failed, empty when it did not.
  std::string writeChecked(const openvdb::GridCPtrVec& grids) const {
    errno = 0;
    std::ofstream out(filename(), std::ios_base::out | std::ios_base::binary | std::ios_base::trunc);
    if (out.fail()) return reasonOf(errno);
    Archive::write(out, grids, /*seekable=*/true);
    const int error = errno;
    const bool written = !out.fail();
    out.close();
    if (!written || out.fail()) return reasonOf(written ? errno : error, "the stream failed");
    return "";
  }
};

// OpenVDB's dense conversion of the same field (same cut, same transform) and its own file
// writer with the same compression, to `path`; the reason it failed, empty when it did not.
std::string writeOpenVdb(const Input& in, const std::string& path) {
  const dravcore::fieldTopology_t& t = in.field.topology;
  const openvdb::CoordBBox box(openvdb::Coord(int(t.ox), int(t.oy), int(t.oz)),
                               openvdb::Coord(int(t.ox + t.nx - 1), int(t.oy + t.ny - 1), int(t.oz + t.nz - 1)));
  openvdb::tools::Dense<const float, openvdb::tools::LayoutXYZ> dense(box, in.field.data.data);
  try {
    auto grid = openvdb::FloatGrid::create(0.0f);
    grid->setName("density");
    grid->setGridClass(openvdb::GRID_FOG_VOLUME);
    grid->setTransform(openvdb::math::Transform::createLinearTransform(double(t.voxel)));
    openvdb::tools::copyFromDense(dense, *grid, 0.99999e-5f);
    CCheckedVdbFile file(path);
    file.setCompression(dravcore::kVdbFileCompression);
    return wrote(path, file.writeChecked({grid}));
  } catch (const std::bad_alloc&) {
    outOfMemory(path);
  } catch (const std::exception& e) {
    return wrote(path, e.what());
  }
}

void BM_OpenVDB_Write(benchmark::State& state) {
  const Input& in = input();
  openvdb::initialize();
  const std::string path = in.path("openvdb.vdb");
  timeWrites(state, path, writeOpenVdb);
  setBytes(state);
}

void BM_OpenVDB_Read(benchmark::State& state) {
  const Input& in = input();
  openvdb::initialize();
  const std::string path = in.path("openvdb.vdb");
  if (!haveFile(state, path, writeOpenVdb)) return;
  Field target;
  vlxbench::requireAllocated(target.resize(0.01f, -136, -8, -136, kSize + 16, kSize + 16, kSize + 16, 2));
  const dravcore::fieldTopology_t& t = target.topology;
  const openvdb::CoordBBox box(openvdb::Coord(int(t.ox), int(t.oy), int(t.oz)),
                               openvdb::Coord(int(t.ox + t.nx - 1), int(t.oy + t.ny - 1), int(t.oz + t.nz - 1)));
  for (auto _ : state) {
    try {
      openvdb::io::File file(path);
      file.open(false);
      auto grid = openvdb::gridPtrCast<openvdb::FloatGrid>(file.readGrid("density"));
      file.close();
      openvdb::tools::Dense<float, openvdb::tools::LayoutXYZ> dense(box, target.data.data);
      openvdb::tools::copyToDense(*grid, dense);
    } catch (const std::bad_alloc&) {
      throw;  // the frame's line: out of memory, no fault of the file
    } catch (const std::exception& e) {
      failRow(state, "cannot read", path, e.what());
      break;
    }
  }
  setBytes(state);
}

BENCHMARK(BM_Vdb_Write)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OpenVDB_Write)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Vdb_Read)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_OpenVDB_Read)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
#endif

// The real time of an iteration of `prefix` (a failed row has none), in seconds.
double secondsOf(const vlxbench::CFrameReporter& rep, const std::string& prefix) {
  for (const auto& [name, t] : rep.realSeconds())
    if (name == prefix || name.rfind(prefix + "/", 0) == 0) return t;
  return 0;
}

void printRatio(const vlxbench::CFrameReporter& rep, const char* ours, const char* peer) {
  const double a = secondsOf(rep, ours), b = secondsOf(rep, peer);
  if (a <= 0 || b <= 0) return;
  const double mb = kFieldBytes / 1e6;
  std::printf("  %-20s %8.0f MB/s   %-18s %8.0f MB/s   ours/peer %.2f\n", ours, mb / a, peer, mb / b, b / a);
}

// --help prints this; anything else it does not take is refused (bench/frame/benchmark_flags.h).
const char kUsage[] =
    "usage: bench_field_io [--benchmark_...]\n"
    "  writing and reading a 256^3 field as a native field file and as an OpenVDB file, beside\n"
    "  plain copies of the same bytes and OpenVDB's own dense conversion; a write or read that\n"
    "  fails skips its row with a line naming the file and the reason, and the run ends with "
    "1\n" VLX_BENCHMARK_FLAGS_USAGE;

}  // namespace

// The program's own run, in the benchmarks' frame (main below).
static int benchMain(int argc, char** argv) {
  gProgram = vlxbench::programName(argv[0]);
  vlxbench::answerBenchmarkCommandLine(argc, argv, kUsage);
  vlxbench::CFrameReporter reporter;
  return vlxbench::runBenchmarkTable(
      &argc, argv, kUsage, reporter,
      [] {
        std::printf("Field of %lld^3 voxels (%.0f MB), %.0f %% of them at or above the OpenVDB cut; files in %s\n",
                    static_cast<long long>(kSize), kFieldBytes / 1e6, 100.0 * input().activeFraction,
                    input().folder.string().c_str());
      },
      [&] {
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
        return gRowFailed ? 1 : 0;
      });
}

int main(int argc, char** argv) { return vlxbench::runInFrame(argc, argv, kUsage, benchMain); }
