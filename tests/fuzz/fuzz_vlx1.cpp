// Fuzz target of the native field file reader. Each input is a file's bytes; it is read
// into a fresh field, then into a field that already has a grid (the grid the file gave, so
// the in-place path runs too). A successful read must give a consistent field holding the
// file's values; a refused file must leave the field exactly as it was.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core_system/binary_file.h"
#include "core_system/logging.h"
#include "math/field_file.h"
#include "memory_file.h"

namespace {

using Field = dravcore::CDataField3D<float>;

using fuzzutil::require;

// The input as a file with a path, in memory.
const fuzzutil::CMemoryFile& input() {
  static const fuzzutil::CMemoryFile file("vlx1_input");
  return file;
}
const std::string& inputPath() { return input().path(); }

struct snapshot_t {
  std::string nameBytes;
  dravcore::fieldTopology_t topology;
  const float* storage;
  std::vector<float> values;
  explicit snapshot_t(const Field& f)
      : nameBytes(f.name, sizeof f.name),
        topology(f.topology),
        storage(f.data.data),
        values(f.data.begin(), f.data.end()) {}
  bool same(const Field& f) const {
    return nameBytes == std::string(f.name, sizeof f.name) && dravcore::topologyEqual(topology, f.topology) &&
           storage == f.data.data && values.size() == size_t(f.data.size) &&
           (values.empty() || std::memcmp(values.data(), f.data.data, values.size() * sizeof(float)) == 0);
  }
};

// Reads the input into `f` and checks the outcome against the input bytes.
void readAndCheck(Field& f, const uint8_t* data, size_t size) {
  const snapshot_t before(f);
  dravcore::CBinaryFile file;
  file.report = 1;
  const bool ok = dravcore::readFieldFile(file, f, dravcore::text_t(inputPath().c_str()));
  require(!file.isOpen());
  if (!ok) {
    require(before.same(f));
    return;
  }
  require(std::memchr(f.name, 0, sizeof f.name) != nullptr);
  const dravcore::fieldTopology_t& t = f.topology;
  if (f.empty()) {
    require(t.nx == 0 && t.ny == 0 && t.nz == 0 && t.count == 0);
    return;
  }
  require(t.nx >= 1 && t.ny >= 1 && t.nz >= 1 && t.slice == t.nx * t.ny && t.count == t.slice * t.nz);
  require(f.data.size == t.count && t.voxel >= 0.001f);
  // A readable file holds "float" as its type, so the values start at byte 2269.
  const size_t bytes = size_t(t.count) * sizeof(float);
  require(size >= 2269 + bytes && std::memcmp(f.data.data, data + 2269, bytes) == 0);
}

void silence(const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    dravcore::logChannelError().sink = silence;
    dravcore::logChannelWarning().sink = silence;
    return true;
  }();
  (void)quiet;
  input().set(data, size);

  Field fresh;
  readAndCheck(fresh, data, size);

  Field shaped;
  if (!shaped.resize(0.5f, 0, 0, 0, 2, 2, 2, 2)) return 0;
  if (!fresh.empty()) dravcore::CDataField3D<float>::swap(shaped, fresh);
  readAndCheck(shaped, data, size);
  return 0;
}
