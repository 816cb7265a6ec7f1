// ReadVDBGridScalar and ReadVDBGridVector3: one grid of an OpenVDB file, kept sparse and
// sampled trilinearly in the grid's index space.
#include <atomic>
#include <cmath>
#include <cstdint>

#include <openvdb/openvdb.h>
#include <openvdb/tools/Interpolation.h>

#include "core_system/logging.h"
#include "core_system/paths.h"
#include "mray_shaders/mi_frame.h"
#include "mray_shaders/records.h"
#include "vdb_io/vdb_grid.h"

namespace vlxmi {
namespace {

struct GridParams {
  miInteger frame;
  miTag folder;
  miTag file;
  miTag grid;
};

std::atomic<uint64_t> g_nextSerial{1};

template <typename GridT>
struct GridRecord {
  explicit GridRecord(typename GridT::Ptr g)
      : grid(std::move(g)), tree(grid->constTree()), transform(grid->transform()), serial(g_nextSerial++) {}
  typename GridT::Ptr grid;  // keeps the grid alive
  const typename GridT::TreeType& tree;
  const openvdb::math::Transform& transform;
  uint64_t serial;  // tells this record apart from any earlier one at the same address
};

// Each render thread keeps read accessors of the last few grids it sampled. An accessor
// of this kind does not register with its tree, so one left over from a grid that is gone
// is simply replaced (its serial no longer matches) without touching that grid.
template <typename GridT>
class AccessorCache {
 public:
  using Accessor = typename GridT::ConstUnsafeAccessor;
  const Accessor& get(const GridRecord<GridT>& record) {
    for (Entry& e : entries_)
      if (e.serial == record.serial) return *e.accessor;
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % kEntries;
    delete e.accessor;
    e.accessor = new Accessor(record.tree);
    e.serial = record.serial;
    return *e.accessor;
  }
  ~AccessorCache() {
    for (Entry& e : entries_) delete e.accessor;
  }

 private:
  static constexpr int kEntries = 4;
  struct Entry {
    uint64_t serial = 0;
    Accessor* accessor = nullptr;
  };
  Entry entries_[kEntries];
  int next_ = 0;
};

// Trilinear interpolation of the eight voxels around the index-space point q, as OpenVDB's
// box sampler computes it (same corner values, same weights, same order of operations).
// When the eight voxels lie in one 8^3 block the block is looked up once: a leaf is read
// directly, and a block without a leaf holds one tile or background value.
template <typename AccessorT>
typename AccessorT::ValueType sampleTrilinear(const AccessorT& acc, const openvdb::Vec3d& q) {
  using ValueT = typename AccessorT::ValueType;
  const openvdb::Coord ijk(static_cast<int32_t>(std::floor(q[0])), static_cast<int32_t>(std::floor(q[1])),
                           static_cast<int32_t>(std::floor(q[2])));
  const openvdb::Vec3d uvw = q - ijk.asVec3d();
  ValueT d[2][2][2];
  if ((ijk[0] & 7) != 7 && (ijk[1] & 7) != 7 && (ijk[2] & 7) != 7) {
    if (const auto* leaf = acc.probeConstLeaf(ijk)) {
      const openvdb::Index o = leaf->coordToOffset(ijk);
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
          for (int k = 0; k < 2; ++k) d[i][j][k] = leaf->getValue(o + (i << 6) + (j << 3) + k);
    } else {
      return acc.getValue(ijk);
    }
  } else {
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 2; ++k) d[i][j][k] = acc.getValue(ijk.offsetBy(i, j, k));
  }
  auto lerp = [](const ValueT& a, const ValueT& b, double w) { return a + ValueT((b - a) * w); };
  return lerp(lerp(lerp(d[0][0][0], d[0][0][1], uvw[2]), lerp(d[0][1][0], d[0][1][1], uvw[2]), uvw[1]),
              lerp(lerp(d[1][0][0], d[1][0][1], uvw[2]), lerp(d[1][1][0], d[1][1][1], uvw[2]), uvw[1]), uvw[0]);
}

template <typename GridT>
AccessorCache<GridT>& accessorCache() {
  thread_local AccessorCache<GridT> cache;
  return cache;
}

struct ShaderNames {
  const char* tag;
  const char* source;
  int initLine, exitLine;
};
constexpr ShaderNames kScalar = {"ReadVDBGridScalar", "vlxMiShader_readVDBGridScalar", 140, 205};
constexpr ShaderNames kVector = {"ReadVDBGridVector3", "vlxMiShader_readVDBGridVector3", 140, 205};

template <typename GridT>
void gridInit(const ShaderNames& names, miState* state, void* params, miBoolean* request) {
  openvdb::initialize();
  if (!params) {
    if (request) *request = 1;
    return;
  }
  void** slot = userPointerSlot(state);
  if (!slot) {
    reportInitSlotMissing(names.tag, names.source, names.initLine);
    return;
  }
  *slot = nullptr;
  const GridParams* P = static_cast<const GridParams*>(params);
  dravcore::text_t folder = getStringParameter(&P->folder, state);
  dravcore::text_t file = getStringParameter(&P->file, state);
  dravcore::text_t gridName = getStringParameter(&P->grid, state);
  const int32_t frame = evalParam(state, &P->frame);
  dravcore::buildFramedFolder(folder, frame);
  dravcore::text_t extension;
  extension.assign(".vdb");
  dravcore::buildFramePath(extension, file, frame);
  dravcore::substituteFrame(gridName, frame);
  folder.append(file);
  try {
    openvdb::GridBase::Ptr grid = dravcore::readVdbGrid(folder.str(), gridName.str());
    if (!grid) return;
    typename GridT::Ptr typed = openvdb::gridPtrCast<GridT>(grid);
    if (!typed) {
      dravcore::text_t line;
      line.assign("[ERROR][");
      line.append(names.tag).append("]: Grid has invalid data type!");
      dravcore::logError(line);
      return;
    }
    *slot = createRecord<GridRecord<GridT>>(typed);
  } catch (const std::exception& e) {
    dravcore::text_t line;
    line.assign("[ERROR]");
    line.append(e.what());
    dravcore::logError(line);
  }
}

template <typename GridT>
const GridRecord<GridT>* gridMain(const ShaderNames& names, miState* state, openvdb::Vec3d& index, bool& queried) {
  miVector p;
  rtPointToObject(state, &p, &state->point);
  void** slot = userPointerSlot(state);
  queried = slot != nullptr;
  if (!slot) {
    reportMainSlotMissing(names.tag);
    return nullptr;
  }
  const auto* record = static_cast<const GridRecord<GridT>*>(*slot);
  if (record) index = record->transform.worldToIndex(openvdb::Vec3d(p.x, p.y, p.z));
  return record;
}

template <typename GridT>
void gridExit(const ShaderNames& names, miState* state, void* params) {
  if (!params) return;
  void** slot = userPointerSlot(state);
  if (!slot) {
    reportExitSlotMissing(names.tag, names.source, names.exitLine);
    return;
  }
  destroyRecord(static_cast<GridRecord<GridT>*>(*slot));
  *slot = nullptr;
}

}  // namespace
}  // namespace vlxmi

using namespace vlxmi;

VLX_SHADER_EXPORT void VLX_ReadVDBGridScalar_mi_init(miState* state, void* params, miBoolean* request) {
  gridInit<openvdb::FloatGrid>(kScalar, state, params, request);
}

VLX_SHADER_EXPORT miBoolean VLX_ReadVDBGridScalar_mi(void* result, miState* state, void* /*params*/) {
  openvdb::Vec3d index;
  bool queried = false;
  const auto* record = gridMain<openvdb::FloatGrid>(kScalar, state, index, queried);
  if (!queried) return 1;
  miScalar* out = static_cast<miScalar*>(result);
  if (!record) {
    *out = 0.0f;
    return 1;
  }
  *out = sampleTrilinear(accessorCache<openvdb::FloatGrid>().get(*record), index);
  return 1;
}

VLX_SHADER_EXPORT void VLX_ReadVDBGridScalar_mi_exit(miState* state, void* params) {
  gridExit<openvdb::FloatGrid>(kScalar, state, params);
}

VLX_SHADER_EXPORT void VLX_ReadVDBGridVector3_mi_init(miState* state, void* params, miBoolean* request) {
  gridInit<openvdb::Vec3SGrid>(kVector, state, params, request);
}

VLX_SHADER_EXPORT miBoolean VLX_ReadVDBGridVector3_mi(void* result, miState* state, void* /*params*/) {
  openvdb::Vec3d index;
  bool queried = false;
  const auto* record = gridMain<openvdb::Vec3SGrid>(kVector, state, index, queried);
  if (!queried) return 1;
  miVector* out = static_cast<miVector*>(result);
  if (!record) {
    // No grid: no vector (not the sample position).
    *out = {0, 0, 0};
    return 1;
  }
  const openvdb::Vec3s v = sampleTrilinear(accessorCache<openvdb::Vec3SGrid>().get(*record), index);
  *out = {v[0], v[1], v[2]};
  return 1;
}

VLX_SHADER_EXPORT void VLX_ReadVDBGridVector3_mi_exit(miState* state, void* params) {
  gridExit<openvdb::Vec3SGrid>(kVector, state, params);
}
