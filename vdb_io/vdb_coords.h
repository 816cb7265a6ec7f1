// The grid coordinates of a dense field's voxels in the float grid made from it: the grid's
// transform and the box of coordinates the field spans (what the conversion's memory estimate
// counts nodes over); and the rounding of an index-space value to a grid coordinate.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>

#include "math/field3d.h"

// Only OpenVDB's coordinates and transforms, between the pragmas of vdb_io/openvdb_headers.h:
// the whole library's headers would double this unit's compile time.
#pragma GCC visibility push(default)
#include <openvdb/Types.h>
#include <openvdb/math/Transform.h>
#pragma GCC visibility pop

namespace dravcore {

// The grid coordinate floor(w + 0.5) of an index-space value; false when it has none.
inline bool roundToCoord(double w, int32_t& out) {
  const double r = std::floor(w + 0.5);
  if (!(r >= double(INT32_MIN) && r <= double(INT32_MAX))) return false;
  out = static_cast<int32_t>(r);
  return true;
}

// The transform of a field's grid: linear, the field's voxel size (1 when it has no usable one).
openvdb::math::Transform::Ptr fieldTransform(const CDataField3D<float>& field);

// The box of grid coordinates a field is written to, index plus origin (in 64 bits), cut to the
// coordinates that have 32 bits: `lo` to `hi`, both included, and the field indices they take
// along each axis, `first[a]` to `first[a] + (hi[a] - lo[a])`. False when the field is empty or
// none of its voxels has a 32-bit coordinate. `whole` says that every voxel has one.
struct gridBoxOfField_t {
  openvdb::Coord lo, hi;
  int64_t first[3] = {0, 0, 0};
  bool whole = false;
};
bool gridBoxOfField(const CDataField3D<float>& field, gridBoxOfField_t& box);

}  // namespace dravcore
