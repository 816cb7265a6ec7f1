// ReadVDBGridScalar and ReadVDBGridVector3: one grid of an OpenVDB file, kept sparse and
// sampled trilinearly in the grid's index space.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core_system/logging.h"
#include "core_system/paths.h"
#include "mray_shaders/direct_scalar.h"
#include "mray_shaders/grid_sampler.h"
#include "mray_shaders/mi_frame.h"
#include "mray_shaders/records.h"
#include "vdb_io/openvdb_headers.h"
#include "vdb_io/vdb_grid_transform.h"
#include "vdb_io/vdb_read.h"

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
struct GridRecord;
void buildSampler(GridRecord<openvdb::FloatGrid>& record);

template <typename GridT>
struct GridRecord {
  explicit GridRecord(typename GridT::Ptr g)
      : grid(std::move(g)), tree(grid->constTree()), transform(grid->transform()), serial(g_nextSerial++) {
    if constexpr (std::is_same<GridT, openvdb::FloatGrid>::value) buildSampler(*this);
  }
  typename GridT::Ptr grid;  // keeps the grid alive
  const typename GridT::TreeType& tree;
  const openvdb::math::Transform& transform;
  uint64_t serial;               // tells this record apart from any earlier one at the same address
  ScalarGridSampler sampler;     // float grids only
  std::vector<float> constants;  // values of the sampler's blocks that have no leaf
};

// Each render thread keeps read accessors of the last few grids it sampled. An accessor
// of this kind does not register with its tree, so one left over from a grid that is gone
// is simply replaced (its serial no longer matches) without touching that grid.
template <typename GridT>
class AccessorCache {
 public:
  using Accessor = typename GridT::ConstUnsafeAccessor;
  const Accessor& get(const GridRecord<GridT>& record) {
    for (Entry& e : m_entries)
      if (e.serial == record.serial) return *e.accessor;
    Entry& e = m_entries[m_next];
    m_next = (m_next + 1) % kEntries;
    delete e.accessor;
    e.accessor = new Accessor(record.tree);
    e.serial = record.serial;
    return *e.accessor;
  }
  ~AccessorCache() {
    for (Entry& e : m_entries) delete e.accessor;
  }

 private:
  static constexpr int kEntries = 4;
  struct Entry {
    uint64_t serial = 0;
    Accessor* accessor = nullptr;
  };
  Entry m_entries[kEntries];
  int m_next = 0;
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

using FloatRecord = GridRecord<openvdb::FloatGrid>;

void mapThroughTransform(const void* context, const double in[3], double out[3]) {
  const openvdb::Vec3d q =
      static_cast<const FloatRecord*>(context)->transform.worldToIndex(openvdb::Vec3d(in[0], in[1], in[2]));
  out[0] = q[0], out[1] = q[1], out[2] = q[2];
}

float sampleThroughTree(const void* context, const double q[3]) {
  const FloatRecord& record = *static_cast<const FloatRecord*>(context);
  return sampleTrilinear(accessorCache<openvdb::FloatGrid>().get(record), openvdb::Vec3d(q[0], q[1], q[2]));
}

// Block tables larger than this (8 bytes an entry) are not built; such grids, and grids
// whose table cannot be had, are sampled through the tree.
constexpr int64_t kMaxTableEntries = int64_t(1) << 22;

// The value a uniform block gives: eight zeros of either sign interpolate to +0.
float uniformValue(float v) { return v == 0.0f ? 0.0f : v; }

void buildTable(FloatRecord& record);

// The object-space box outside which the grid samples exactly 0: with a background of 0,
// only leaf voxels (active or not) and tiles of another value can be non-zero, and a
// trilinear sample at index point q reads voxels floor(q) .. floor(q) + 1. Their index box
// is widened by two voxels (one for the interpolation, one for rounding) and mapped by a
// linear transform; other maps give no box.
void setZeroBox(FloatRecord& record) {
  const auto& tree = record.tree;
  if (!(tree.background() == 0.0f) || !record.transform.isLinear()) return;
  openvdb::CoordBBox nonZero;
  openvdb::CoordBBox leaves;
  if (tree.evalLeafBoundingBox(leaves)) nonZero.expand(leaves);
  auto tiles = tree.cbeginValueAll();
  tiles.setMaxDepth(tree.treeDepth() - 2);  // tiles only, not the voxels of leaves
  for (; tiles; ++tiles) {
    if (*tiles == 0.0f) continue;
    openvdb::CoordBBox box;
    tiles.getBoundingBox(box);
    nonZero.expand(box);
  }
  double lo[3], hi[3];
  if (nonZero.empty()) {
    for (int a = 0; a < 3; ++a) lo[a] = 1.0, hi[a] = -1.0;
    record.sampler.setZeroOutside(lo, hi);
    return;
  }
  for (int a = 0; a < 3; ++a) lo[a] = HUGE_VAL, hi[a] = -HUGE_VAL;
  for (int c = 0; c < 8; ++c) {
    const openvdb::Vec3d corner((c & 1 ? nonZero.max()[0] + 2.0 : nonZero.min()[0] - 2.0),
                                (c & 2 ? nonZero.max()[1] + 2.0 : nonZero.min()[1] - 2.0),
                                (c & 4 ? nonZero.max()[2] + 2.0 : nonZero.min()[2] - 2.0));
    const openvdb::Vec3d p = record.transform.indexToWorld(corner);
    for (int a = 0; a < 3; ++a) {
      if (!std::isfinite(p[a])) return;
      lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
    }
  }
  record.sampler.setZeroOutside(lo, hi);
}

void buildSampler(FloatRecord& record) {
  namespace m = openvdb::math;
  const m::MapBase::ConstPtr map = record.transform.baseMap();
  double translate[3] = {0, 0, 0}, invScale[3] = {1, 1, 1};
  bool simple = true;
  // Maps whose inverse is (p - t) * s per axis, computed here as OpenVDB computes it.
  if (map->isType<m::ScaleMap>() || map->isType<m::UniformScaleMap>()) {
    const openvdb::Vec3d& s = static_cast<const m::ScaleMap&>(*map).getInvScale();
    for (int a = 0; a < 3; ++a) invScale[a] = s[a];
  } else if (map->isType<m::ScaleTranslateMap>() || map->isType<m::UniformScaleTranslateMap>()) {
    const auto& st = static_cast<const m::ScaleTranslateMap&>(*map);
    for (int a = 0; a < 3; ++a) translate[a] = st.getTranslation()[a], invScale[a] = st.getInvScale()[a];
  } else if (map->isType<m::TranslationMap>()) {
    const openvdb::Vec3d& t = static_cast<const m::TranslationMap&>(*map).getTranslation();
    for (int a = 0; a < 3; ++a) translate[a] = t[a];
  } else {
    simple = false;
  }
  record.sampler.setMap(simple, translate, invScale, &mapThroughTransform, &sampleThroughTree, &record);
  setZeroBox(record);
  try {
    buildTable(record);
  } catch (const std::bad_alloc&) {
    record.constants.clear();
  }
}

// The table over the grid's leaves and one block around them.
void buildTable(FloatRecord& record) {
  openvdb::CoordBBox leaves;
  if (!record.tree.evalLeafBoundingBox(leaves)) return;
  int32_t lo[3], dim[3];
  int64_t count = 1;
  for (int a = 0; a < 3; ++a) {
    lo[a] = (leaves.min()[a] >> 3) - 1;
    const int64_t n = static_cast<int64_t>(leaves.max()[a] >> 3) + 2 - lo[a];
    if (n > kMaxTableEntries) return;
    dim[a] = static_cast<int32_t>(n);
    count *= n;
    if (count > kMaxTableEntries) return;
  }
  using S = ScalarGridSampler;
  std::vector<uintptr_t> entries(static_cast<size_t>(count));
  // Uniform leaves and blocks without a leaf (wholly in one tile or the background) point
  // at one value each, kept in record.constants; the addresses are set once it is complete.
  std::vector<float>& constants = record.constants;
  std::vector<uintptr_t> tags(static_cast<size_t>(count));  // tag of each constant entry
  constexpr uintptr_t kLeaf = ~uintptr_t(0);
  std::unordered_map<uint32_t, uintptr_t> constantOf;  // value bits -> index
  const auto constantIndex = [&](float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    const auto it = constantOf.emplace(bits, constants.size());
    if (it.second) constants.push_back(v);
    return it.first->second;
  };
  const auto& tree = record.tree;
  size_t e = 0;
  for (int32_t x = 0; x < dim[0]; ++x)
    for (int32_t y = 0; y < dim[1]; ++y)
      for (int32_t z = 0; z < dim[2]; ++z, ++e) {
        const openvdb::Coord origin((lo[0] + x) * 8, (lo[1] + y) * 8, (lo[2] + z) * 8);
        float v;
        if (const auto* leaf = tree.probeConstLeaf(origin)) {
          const float* values = leaf->buffer().data();
          if (!values) return;  // a leaf without its values: no table
          bool uniform = std::isfinite(values[0]);
          for (int i = 1; i < 512 && uniform; ++i) uniform = values[i] == values[0];
          if (!uniform) {
            entries[e] = reinterpret_cast<uintptr_t>(values);
            tags[e] = kLeaf;
            continue;
          }
          v = values[0];
        } else {
          v = tree.getValue(origin);
        }
        const bool finite = std::isfinite(v);
        entries[e] = constantIndex(uniformValue(v));
        tags[e] = finite ? S::kUniform : S::kConstant;
      }
  for (size_t n = 0; n < entries.size(); ++n)
    if (tags[n] != kLeaf) entries[n] = reinterpret_cast<uintptr_t>(&constants[entries[n]]) | tags[n];
  record.sampler.setTable(lo, dim, std::move(entries));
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
  // The grid is sampled as it is read: its tree is checked against the memory limit, with no
  // dense field.
  const std::string memoryTag = std::string("[") + names.tag + "]";
  const std::string path = folder.str(), name = gridName.str();
  try {
    openvdb::GridBase::Ptr grid = dravcore::readVdbGrid(path, name, memoryTag.c_str(), false);
    if (!grid) return;
    typename GridT::Ptr typed = dravcore::vdbGridAs<GridT>(grid, path, name);
    // A transform that is not finite or cannot be inverted would sample nothing meaningful (the
    // field readers refuse it too): refused with the line that names the file and the grid.
    dravcore::requireUsableTransform(*typed, {path, name});
    *slot = createRecord<GridRecord<GridT>>(typed);
  } catch (const dravcore::CVdbGridOfOtherType& e) {
    // Refused before it was read, or read as a grid of another type: the same line.
    dravcore::logError(
        ("[ERROR][" + std::string(names.tag) + "]: Grid has invalid data type! (" + e.text() + ")").c_str());
  } catch (const std::exception& e) {
    dravcore::logError(("[ERROR]" + dravcore::vdbReadFailureText(e, path, name)).c_str());
  }
}

// The object-space point of the state's current point, then the instance's record.
template <typename GridT>
const GridRecord<GridT>* gridMain(const ShaderNames& names, miState* state, miVector& p, bool& queried) {
  rtPointToObject(state, &p, &state->point);
  void** slot = userPointerSlot(state);
  queried = slot != nullptr;
  if (!slot) {
    reportMainSlotMissing(names.tag);
    return nullptr;
  }
  return static_cast<const GridRecord<GridT>*>(*slot);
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
  miVector p;
  bool queried = false;
  const auto* record = gridMain<openvdb::FloatGrid>(kScalar, state, p, queried);
  if (!queried) return 1;
  miScalar* out = static_cast<miScalar*>(result);
  *out = record ? record->sampler.sampleObject(p) : 0.0f;
  return 1;
}

VLX_SHADER_EXPORT void VLX_ReadVDBGridScalar_mi_exit(miState* state, void* params) {
  gridExit<openvdb::FloatGrid>(kScalar, state, params);
}

VLX_SHADER_EXPORT void VLX_ReadVDBGridVector3_mi_init(miState* state, void* params, miBoolean* request) {
  gridInit<openvdb::Vec3SGrid>(kVector, state, params, request);
}

VLX_SHADER_EXPORT miBoolean VLX_ReadVDBGridVector3_mi(void* result, miState* state, void* /*params*/) {
  miVector p;
  bool queried = false;
  const auto* record = gridMain<openvdb::Vec3SGrid>(kVector, state, p, queried);
  if (!queried) return 1;
  miVector* out = static_cast<miVector*>(result);
  if (!record) {
    // No grid: no vector (not the sample position).
    *out = {0, 0, 0};
    return 1;
  }
  const openvdb::Vec3d index = record->transform.worldToIndex(openvdb::Vec3d(p.x, p.y, p.z));
  const openvdb::Vec3s v = sampleTrilinear(accessorCache<openvdb::Vec3SGrid>().get(*record), index);
  *out = {v[0], v[1], v[2]};
  return 1;
}

VLX_SHADER_EXPORT void VLX_ReadVDBGridVector3_mi_exit(miState* state, void* params) {
  gridExit<openvdb::Vec3SGrid>(kVector, state, params);
}

bool vlxmi::vdbScalarSource(miState* state, const miParamSource& source, DirectScalar& out) {
  if (source.main != &VLX_ReadVDBGridScalar_mi) return false;
  void* data = nullptr;
  if (!instanceDataOf(state, source.function, data)) {
    out.kind = DirectScalar::kCall;  // its main reports the refused slot
  } else if (!data) {
    out.kind = DirectScalar::kZero;
  } else {
    out.kind = DirectScalar::kGrid;
    out.grid = &static_cast<const FloatRecord*>(data)->sampler;
  }
  return true;
}
