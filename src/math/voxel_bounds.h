// An integer box of voxel indices, shared by the field type and the grid size limit, and the
// voxel box a world box covers at a voxel size.
#pragma once

#include <cstdint>

#include "math/vec.h"

namespace dravcore {

// The largest |origin| of a grid and |bound| of a voxel box, in voxels; beyond it a grid is
// refused like an allocation failure.
constexpr int64_t kMaxFieldIndex = int64_t(1) << 40;

// Integer voxel box: voxels lo .. hi - 1 per axis (of a world box, or shared by two grids).
struct voxelBounds_t {
  int64_t lo[3];
  int64_t hi[3];
  bool empty() const { return hi[0] <= lo[0] || hi[1] <= lo[1] || hi[2] <= lo[2]; }
  bool contains(int64_t x, int64_t y, int64_t z) const {
    return x >= lo[0] && x < hi[0] && y >= lo[1] && y < hi[1] && z >= lo[2] && z < hi[2];
  }
};

// v rounded down / up to a multiple of a (a >= 1), saturating instead of overflowing at the
// int64 ends.
int64_t roundDownTo(int64_t v, int64_t a);
int64_t roundUpTo(int64_t v, int64_t a);

// Voxel box of a world box with the given alignment (4, 2 or 1): lo = floor(min / v)
// rounded down, hi = ceil(max / v) rounded up to the alignment; an axis spanning fewer
// than 4 voxels gets hi = lo + 4. False when the voxel size or the box is not finite, or
// the bounds leave the addressable range (kMaxFieldIndex).
bool boxToVoxelBounds(float voxel, const vec3_t<float>& boxMin, const vec3_t<float>& boxMax, voxelBounds_t& out,
                      int64_t alignment = 4);

}  // namespace dravcore
