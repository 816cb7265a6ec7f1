// Reading a field back: its smallest and largest value, and lists of voxel values or voxel
// world positions thinned by a value filter and a step.
#pragma once

#include <cstdint>

#include "core_system/garray.h"
#include "math/field3d.h"
#include "math/vec.h"

namespace dravcore {

// The smallest and the largest voxel value, NaN values skipped; {FLT_MAX, -FLT_MAX} for a field
// without voxels (or only NaN). Collective: every participant of a running pool job calls it and
// gets the same pair (parallel chunks of 4096 voxels, then a reduction in participant order).
vec2_t<float> fieldMinMax(const CDataField3D<float>& field);

// The voxel lists visit z = 0, s, 2s, ... below nz, inside that y, inside that x, with the same
// step s on every axis, and select a voxel unless `filter` > its value (NaN values are selected).
struct voxelListQuery_t {
  float filter;
  int64_t step;      // raised to 1 when below 1
  int64_t maxCount;  // the list stops at this many entries
};

// What a collection gave: `cut` when more voxels were selected than the list holds, `ok` false
// when memory ran out (the list is then empty).
struct voxelListResult_t {
  bool ok;
  bool cut;
};

// The unfiltered whole-field listing: filter below -99999 and step 1.
inline bool isRawVoxelList(float filter, int64_t step) { return filter < -99999.0f && step == 1; }

// Values or world positions ((o + index) * v per axis) of the selected voxels, in visiting
// order, at most query.maxCount of them. The list is reserved count / 100 + 1 entries up front.
voxelListResult_t collectVoxelValues(const CDataField3D<float>& field, const voxelListQuery_t& query,
                                     GArray<float>& out);
voxelListResult_t collectVoxelPositions(const CDataField3D<float>& field, const voxelListQuery_t& query,
                                        GArray<vec3_t<float>>& out);

// World position of voxel (i, j, k).
inline vec3_t<float> voxelWorldPosition(const fieldTopology_t& t, int64_t i, int64_t j, int64_t k) {
  return {static_cast<float>(t.ox + i) * t.voxel, static_cast<float>(t.oy + j) * t.voxel,
          static_cast<float>(t.oz + k) * t.voxel};
}

}  // namespace dravcore
