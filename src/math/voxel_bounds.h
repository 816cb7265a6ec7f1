// An integer box of voxel indices, shared by the field type and the grid size limit.
#pragma once

#include <cstdint>

namespace dravcore {

// Integer voxel box: voxels lo .. hi - 1 per axis (of a world box, or shared by two grids).
struct voxelBounds_t {
  int64_t lo[3];
  int64_t hi[3];
  bool empty() const { return hi[0] <= lo[0] || hi[1] <= lo[1] || hi[2] <= lo[2]; }
  bool contains(int64_t x, int64_t y, int64_t z) const {
    return x >= lo[0] && x < hi[0] && y >= lo[1] && y < hi[1] && z >= lo[2] && z < hi[2];
  }
};

}  // namespace dravcore
