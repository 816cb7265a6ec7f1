// Fuzz target of the .vdb reader. Each input is a file's bytes, from which the grids of the seed
// files (tests/fuzz/write_vdb_seeds.cpp) are read as the I/O plug-in and the shaders read them:
// the file's layout and each grid's topology scanned, the read's memory estimate checked, the
// tree read, and "density" copied into a dense field. Any input must give a grid, nothing, or a
// refusal by exception: never a crash, a read or write past a buffer, or undefined behaviour.
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "core_system/logging.h"
#include "math/field3d.h"
#include "memory_file.h"
#include "vdb_io/openvdb_headers.h"
#include "vdb_io/vdb_grid.h"
#include "vdb_io/vdb_read.h"

namespace {

using fuzzutil::require;

void silence(const char*) {}

// Reads one grid; a refusal is an exception, which ends the read. A float grid read for a
// field fills one, which is then empty or whole.
void readGrid(const std::string& path, const char* name, bool toField) {
  try {
    const openvdb::GridBase::Ptr grid = dravcore::readVdbGrid(path, name, "[Fuzz]", toField);
    if (!grid || !toField) return;
    const openvdb::FloatGrid::Ptr floats = openvdb::gridPtrCast<openvdb::FloatGrid>(grid);
    if (!floats) return;
    dravcore::CDataField3D<float> field;
    if (!dravcore::floatGridToField(*floats, field) || field.empty()) return;
    const dravcore::fieldTopology_t& t = field.topology;
    require(t.slice == t.nx * t.ny && t.count == t.slice * t.nz && field.data.size == t.count);
  } catch (const std::exception&) {
  }
}

}  // namespace

// The reads' memory limit and thread count, held small so that one input cannot take the
// machine (a file can describe far more than it holds); both can be set from outside. Under the
// fuzzer's instrumentation the dense copy costs microseconds a voxel: 4 MiB keeps a field to
// about a million voxels, a few seconds at most, where 32 MiB let a few tiles of a 16 KB file
// fill 6 million and run past the fuzzer's 10 s timeout.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("VLX_MEMORY_LIMIT", "4M", 0);
  setenv("VLX_THREADS", "2", 0);
  dravcore::logChannelError().sink = silence;
  dravcore::logChannelWarning().sink = silence;
  openvdb::initialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzutil::CMemoryFile input("vdb_input");
  input.set(data, size);
  readGrid(input.path(), "density", true);
  readGrid(input.path(), "tiles", false);
  readGrid(input.path(), "velocity", false);
  return 0;
}
