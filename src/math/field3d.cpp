// CDataField3D<float>: life cycle and the operations that give a field a new grid.
#include "math/field3d.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core_system/logging.h"
#include "math/field_limits.h"
#include "math/field_voxel_size.h"

namespace dravcore {
namespace {

// Builds the grid record of (voxel, origin, sizes); false when it cannot be addressed:
// a non-finite voxel size, a size or origin beyond the limits, or a count that overflows or
// exceeds the voxel limit (math/field_limits.h). Sizes must already be >= 1.
bool makeTopology(float voxel, const int64_t o[3], const int64_t n[3], fieldTopology_t& t) {
  if (!std::isfinite(voxel)) return false;
  for (int a = 0; a < 3; ++a) {
    if (n[a] > kMaxFieldAxisVoxels || o[a] > kMaxFieldIndex || o[a] < -kMaxFieldIndex) return false;
  }
  int64_t slice = 0, count = 0;
  if (__builtin_mul_overflow(n[0], n[1], &slice) || __builtin_mul_overflow(slice, n[2], &count)) return false;
  if (count > fieldVoxelLimit()) return false;
  t = fieldTopology_t{n[0], n[1], n[2], slice, count, o[0], o[1], o[2], voxel, 0};
  return true;
}

// Sizes the voxel array to count values, all 0. The storage is given back first when it
// is at least `ratio` times larger than needed; growing allocates exactly count values.
// On failure the array is left with size 0 and its old storage.
bool sizeZeroed(GArray<float>& data, int64_t count, int64_t ratio) {
  if (count <= data.capacity && data.capacity / count >= ratio) data.release();
  data.size = 0;
  return data.resize(count);
}

}  // namespace

bool topologyEqual(const fieldTopology_t& a, const fieldTopology_t& b) {
  return std::memcmp(&a, &b, sizeof(fieldTopology_t)) == 0;
}

bool gridWellFormed(const fieldTopology_t& t) {
  return t.nx >= 1 && t.ny >= 1 && t.nz >= 1 && t.slice == t.nx * t.ny && t.count == t.slice * t.nz &&
         std::isfinite(t.voxel) && t.voxel > 0.0f;
}

bool gridHeld(const fieldTopology_t& t, const void* data, int64_t size) {
  return gridWellFormed(t) && data != nullptr && size >= t.count;
}

void roundDownToFour3(int64_t v[3]) {
  for (int a = 0; a < 3; ++a) v[a] = roundDownTo(v[a], 4);
}
void roundUpToFour3(int64_t v[3]) {
  for (int a = 0; a < 3; ++a) v[a] = roundUpTo(v[a], 4);
}
void roundDownToEven3(int64_t v[3]) {
  for (int a = 0; a < 3; ++a) v[a] = roundDownTo(v[a], 2);
}
void roundUpToEven3(int64_t v[3]) {
  for (int a = 0; a < 3; ++a) v[a] = roundUpTo(v[a], 2);
}

voxelBounds_t gridOverlap(const fieldTopology_t& a, int64_t insetA, const fieldTopology_t& b, int64_t insetB) {
  const int64_t ao[3] = {a.ox, a.oy, a.oz}, an[3] = {a.nx, a.ny, a.nz};
  const int64_t bo[3] = {b.ox, b.oy, b.oz}, bn[3] = {b.nx, b.ny, b.nz};
  voxelBounds_t o;
  for (int k = 0; k < 3; ++k) {
    o.lo[k] = std::max(ao[k] + insetA, bo[k] + insetB);
    o.hi[k] = std::min(ao[k] + an[k] - insetA, bo[k] + bn[k] - insetB);
  }
  return o;
}

// ---------------------------------------------------------------------- life cycle

CDataField3D<float>::CDataField3D() : topology{} {
  std::memset(name, 0, sizeof(name));
  std::memcpy(name, "voxel_grid", sizeof("voxel_grid"));
}

void CDataField3D<float>::free() { reset(true); }

void CDataField3D<float>::release() {
  topology = fieldTopology_t{};
  data.release();
}

void CDataField3D<float>::reset(bool freeStorage) {
  topology = fieldTopology_t{};
  if (data.size > 0) std::memset(data.data, 0, static_cast<size_t>(data.size) * sizeof(float));
  if (freeStorage) data.release();
  data.size = 0;
}

void CDataField3D<float>::resetWithName(const char* newName) {
  reset(false);
  setName(newName);
}

void CDataField3D<float>::setName(const char* newName) {
  // The text may be a piece of our own name: take it out first.
  char copy[kNameBytes] = {};
  if (newName) std::strncpy(copy, newName, kNameBytes - 1);
  std::memcpy(name, copy, sizeof(name));
}

// ---------------------------------------------------------------------- grids

bool CDataField3D<float>::resize(float voxel, int64_t ox, int64_t oy, int64_t oz, int64_t nx, int64_t ny, int64_t nz,
                                 int64_t ratio) {
  const int64_t origin[3] = {ox, oy, oz};
  const int64_t dims[3] = {nx, ny, nz};
  return resize(voxel, origin, dims, ratio);
}

bool CDataField3D<float>::resize(float voxel, const int64_t origin[3], const int64_t dims[3], int64_t ratio) {
  // An empty grid or a voxel below 0.001 is refused: nothing changes, success.
  if (dims[0] < 1 || dims[1] < 1 || dims[2] < 1) return true;
  if (voxel < kFieldSmallestVoxel) return true;

  // A grid that cannot be addressed or allocated leaves the field empty, storage freed.
  fieldTopology_t t;
  if (makeTopology(voxel, origin, dims, t)) {
    topology = t;
    if (sizeZeroed(data, t.count, ratio)) return true;
  }
  topology = fieldTopology_t{};
  data.release();
  return false;
}

bool CDataField3D<float>::resizeToBox(float voxel, const vec3_t<float>& boxMin, const vec3_t<float>& boxMax, bool keep,
                                      CDataField3D* scratch, int64_t alignment, int64_t ratio) {
  // A grid that cannot be addressed fails like an allocation: empty field, storage kept.
  auto fail = [this] {
    topology = fieldTopology_t{};
    data.size = 0;
    return false;
  };
  if (std::isnan(voxel)) return fail();
  if (voxel < kFieldSmallestVoxel) {
    release();
    return true;
  }

  voxelBounds_t b;
  if (!boxToVoxelBounds(voxel, boxMin, boxMax, b, alignment)) return fail();
  const int64_t dims[3] = {b.hi[0] - b.lo[0], b.hi[1] - b.lo[1], b.hi[2] - b.lo[2]};
  fieldTopology_t t;
  if (!makeTopology(voxel, b.lo, dims, t)) return fail();

  // Same grid: keep the content, or clear it.
  const bool voxelChanged = voxel != topology.voxel;
  if (!voxelChanged && t.ox == topology.ox && t.oy == topology.oy && t.oz == topology.oz && t.nx == topology.nx &&
      t.ny == topology.ny && t.nz == topology.nz) {
    if (!keep && data.size > 0) std::memset(data.data, 0, static_cast<size_t>(data.size) * sizeof(float));
    return true;
  }

  if (keep && !empty()) {
    // Through the scratch field: it takes the old grid and content, lends us its storage.
    if (scratch && scratch != this && scratch->topology.count >= t.count && scratch->topology.slice >= t.slice) {
      swap(*this, *scratch);
      topology = t;
      if (!sizeZeroed(data, t.count, ratio)) {
        reset(false);
        return false;
      }
      copyOverlapResampled(*this, *scratch);
      return true;
    }
    // Through a temporary; on failure the field keeps its grid and content.
    CDataField3D tmp;
    if (!tmp.resize(voxel, b.lo, dims, ratio)) return false;
    copyOverlapResampled(tmp, *this);
    swap(*this, tmp);
    return true;
  }

  topology = t;
  if (!sizeZeroed(data, t.count, ratio)) return fail();
  return true;
}

bool CDataField3D<float>::matchTopology(const CDataField3D& other) {
  if (sameTopology(*this, other)) return true;
  const fieldTopology_t ref = other.topology;  // `other` may be this field
  reset(false);
  return resize(ref.voxel, ref.ox, ref.oy, ref.oz, ref.nx, ref.ny, ref.nz, 2);
}

bool CDataField3D<float>::resizeFrom(const fieldTopology_t* refPtr, CDataField3D* scratch, bool keep) {
  if (!refPtr) return false;
  const fieldTopology_t ref = *refPtr;  // the record may belong to the scratch field
  if (topologyEqual(topology, ref)) return true;
  if (ref.nx == 0 && ref.ny == 0 && ref.nz == 0) {
    reset(false);
    topology.voxel = ref.voxel;
    return true;
  }
  if (!keep) {
    reset(false);
    return resize(ref.voxel, ref.ox, ref.oy, ref.oz, ref.nx, ref.ny, ref.nz, 4);
  }

  CDataField3D local;
  CDataField3D& copy = (scratch && scratch != this) ? *scratch : local;
  if (!copy.copyFrom(*this, "voxel_grid_copy")) return false;
  if (!resize(ref.voxel, ref.ox, ref.oy, ref.oz, ref.nx, ref.ny, ref.nz, 2)) return false;
  copyOverlapResampled(*this, copy);
  return true;
}

bool CDataField3D<float>::copyFrom(const CDataField3D& src, const char* newName) {
  if (&src == this) {
    setName(newName);
    return true;
  }
  if (src.empty()) {
    reset(false);
    return true;
  }
  // The old values are about to be overwritten: no need to clear them first.
  topology = fieldTopology_t{};
  data.size = 0;
  setName(newName);
  topology = src.topology;
  if (!data.copyFrom(src.data)) {
    logError("[Field]: Unable to alloc memory on copy resizing!");
    topology = fieldTopology_t{};
    data.size = 0;
    return false;
  }
  return true;
}

bbox_t<float> CDataField3D<float>::worldBounds() const {
  const fieldTopology_t& t = topology;
  const float v = t.voxel;
  return {{static_cast<float>(t.ox) * v, static_cast<float>(t.oy) * v, static_cast<float>(t.oz) * v},
          {static_cast<float>(t.ox + t.nx - 1) * v, static_cast<float>(t.oy + t.ny - 1) * v,
           static_cast<float>(t.oz + t.nz - 1) * v}};
}

bool CDataField3D<float>::sameTopology(const CDataField3D& a, const CDataField3D& b) {
  return a.topology.count != 0 && b.topology.count != 0 && topologyEqual(a.topology, b.topology);
}

void CDataField3D<float>::swap(CDataField3D& a, CDataField3D& b) {
  if (&a == &b) return;
  std::swap(a.topology, b.topology);
  std::swap(a.data.data, b.data.data);
  std::swap(a.data.size, b.data.size);
  std::swap(a.data.capacity, b.data.capacity);
}

}  // namespace dravcore
