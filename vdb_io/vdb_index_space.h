// Index space, where fields and grids meet: the grid coordinates a field's voxels are written
// to (the write's box and transform), and the read's rule, where a grid's values go in the field
// read from it, decided in index space, never by a single-precision position.
//
// A lattice (see vdbGridLattice_t: scale and translation, axes swapped, mirrored or cycled) maps
// field index to grid index on each world axis: on an axis at the field's voxel size by one offset,
// floor(0.5 - translation / scale), computed exactly once, so that every active voxel lands in
// exactly one field voxel whatever fraction of a voxel the lattice is offset by; on a coarser axis
// by rounding half up the index of the field voxel's position, each grid voxel then repeated over
// the field voxels it covers. Any other grid is sampled voxel by voxel at the grid coordinate
// floor(w + 0.5) of the world-to-index image w of the field voxel's world position (index times
// voxel size, in double).
//
// The field covers more than the grid's active box: its box is padded, and a coarse axis reaches
// out to its own half voxel (fieldBoxOfGrid). A grid is refused only where the field's own
// single-precision positions would put a value a voxel or more from its place.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "math/field3d.h"
#include "math/voxel_bounds.h"
#include "vdb_io/vdb_grid_transform.h"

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

// One world axis of a lattice map, read into a field of voxel size `finest` (the lattice's
// finest, whose float is the field's voxel size).
struct latticeAxis_t {
  int axis = 0;  // the grid index axis the world axis takes
  double scale = 1.0, translation = 0.0, finest = 1.0;
  // At the field's voxel size: field index n takes grid index sign * n + offset, the offset
  // floor(0.5 - sign * translation / |scale|) computed exactly (a tie goes up); `known` is false
  // when the offset lies beyond any grid index. On a coarser axis: the grid index of the field
  // voxel's centre rounded half up (see gridIndexOf).
  bool sameSize = false, known = true;
  int64_t sign = 1, offset = 0;

  // The grid index field index n takes, as a whole number in double (it may lie beyond 32 bits).
  double gridIndexOf(int64_t n) const;
};

latticeAxis_t latticeAxisOf(const vdbGridLattice_t& lattice, int worldAxis);

// The grid coordinates of field indices origin .. origin + n - 1 along one world axis: the one
// mapping gridIndexOf gives, for the copy. `valid` is 0 where a coordinate has no 32 bits.
struct axisCoords_t {
  std::vector<int32_t> coord;
  std::vector<uint8_t> valid;

  axisCoords_t(const latticeAxis_t& axis, int64_t n, int64_t origin);
};

// The field a grid becomes: per world axis, the real field-index positions of the active box's end
// voxels' centres padded by 4.1 voxels, floor and ceil, widened so that every field index that
// takes a grid value lies inside (a coarse axis out to its own half voxel at both ends), rounded
// out to multiples of 4 (at least 4 voxels). A grid sampled through its map is boxed by its active
// box's eight corners, its voxels' extent included, in double.
//
// `farthest` is the distance from the origin, in field voxels, of the farthest field index that
// takes a value. `placed` is false, and the bounds are not set, when some value would land a voxel
// or more from its place by the field's own position of the voxel it lands in, float(index) *
// voxel in single precision: on a lattice a voxel beyond half a grid voxel from the grid voxel's
// centre, when sampled half a voxel from the position it was sampled at. Every field index that
// takes a value is judged, by a bound that shows it placed or else one by one (an axis of more
// than 2^24 such indices that the bound does not show placed counts as not placed).
struct fieldBoxOfGrid_t {
  voxelBounds_t bounds{};
  double farthest = 0.0;
  bool placed = true;
};
fieldBoxOfGrid_t fieldBoxOfGrid(const openvdb::math::Transform& xf, const vdbGridLattice_t& lattice,
                                const openvdb::CoordBBox& active, float voxel);

}  // namespace dravcore
