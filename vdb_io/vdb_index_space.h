// Index space, where fields and grids meet: the grid coordinates a field's voxels are written
// to (the write's box and transform), and the read's placement of a grid in a field, decided in
// index space, never by a single-precision position. The read places a grid in these steps, each
// written once here and taken by the read (vdb_grid.h) and by its far check alike:
//
//  1. the grid's active index box (activeBoxOf);
//  2. its transform, usable, a lattice or sampled through its map (requireUsableTransform,
//     vdb_grid_transform.h);
//  3. its scales as the field holds them (heldScale, heldVoxelSize, heldRatio): a scale, a size or
//     a ratio between two axes' sizes that the file's own rounding moved off what the field holds
//     is that;
//  4. the field's voxel size, the smallest of the grid's three (requireFieldVoxelSize);
//  5. where each value goes: the lattice rule (latticeAxisOf, axisCoords_t) or the sampled rule
//     (sampledCoordOf);
//  6. the field's box, and the far check: whether the field's own positions place every value
//     (fieldBoxOfGrid).
// placeGridInField runs steps 1 to 4 and 6.
//
// The lattice rule (see vdbGridLattice_t: scale and translation, axes swapped, mirrored or cycled)
// maps field index to grid index on each world axis: on an axis at the field's voxel size by one
// offset, floor(0.5 - translation / scale), computed exactly once, so that every active voxel
// lands in exactly one field voxel whatever fraction of a voxel the lattice is offset by; on a
// coarser axis by rounding half up the grid index of the field voxel's position (its index times
// the field's voxel size), each grid voxel then repeated over the field voxels it covers. The
// sampled rule, for any other grid: each field voxel takes the grid coordinate floor(w + 0.5) of
// the world-to-index image w of its world position (index times voxel size, in double).
//
// The field covers more than the grid's active box: its box is padded, and a coarse axis reaches
// out to its own half voxel (fieldBoxOfGrid). A grid is refused only where the field's own
// single-precision positions would put a value a voxel or more from its place.
#pragma once

#include <cstdint>
#include <vector>

#include "math/field3d.h"
#include "math/voxel_bounds.h"
#include "vdb_io/vdb_grid_transform.h"

namespace dravcore {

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

// Step 1: the grid's active index box (active tiles included); empty when it holds no value.
openvdb::CoordBBox activeBoxOf(const openvdb::GridBase& grid);

// Step 3. How far the file's own rounding may have moved a scale it stores, relative to the scale:
// OpenVDB stores 0.1 as 0.099999999976716936 (2.3e-10 below), 0.3 as 0.30000000004656613 (1.6e-10
// above), so that the ratio of those two axes is 3 plus 3.9e-10, and 0.001 as 0.0009999999892897904
// (1.1e-8 below, which lies on the rounding boundary between the float 0.001 and the float below).
// Floats lie 6e-8 to 1.2e-7 of themselves apart, so a value this close to a float (or to a size
// whose float a field holds) is off it by the file's rounding, not by its meaning.
constexpr double kStoredScaleRounding = 4e-9;

// A lattice's scale as the field holds it: a decimal of at most six significant digits (which a
// float keeps, as a field's voxel size: 0.01, 0.3) when the scale lies within kStoredScaleRounding
// of one and is no float itself, else the scale itself. OpenVDB stores a scale it takes from a translated matrix as
// (scale + translation) - translation, which a far translation rounds: 0.01 cell-centred 1.343e7
// voxels out as 0.010000000009313226, 0.3 offset 0.15 as 0.29999999999999993. Read as that decimal,
// such a grid places its values, the half-voxel tie included, as the grid with that scale does.
double heldScale(double scale);

// A voxel size as the field holds it: the size itself, or, when the field holds no float of it but
// does hold one of a size within kStoredScaleRounding of it (0.0009999999892897904 is the smallest
// size a field holds, 0.001), that size.
double heldVoxelSize(double size);

// The ratio of an axis's size to the finest as the field holds it: the float within
// kStoredScaleRounding of it when there is one (3.0000000012 is 3), else the ratio itself.
double heldRatio(double ratio);

// Step 4: the voxel size of the field the grid becomes: the smallest of the lattice's three sizes,
// as the field holds it, so that no axis is resampled away (a coarser axis repeats its values).
// Throws openvdb::ValueError naming the grid, its size (its three sizes when they differ) and the
// field's smallest when that is one no field holds: below kFieldSmallestVoxel, or beyond single
// precision.
float requireFieldVoxelSize(const openvdb::GridBase& grid, const vdbGridOrigin_t& origin,
                            const vdbGridLattice_t& lattice);

// Step 5, the lattice rule: one world axis of a lattice map, read into a field of voxel size
// `voxel` (the float of the lattice's finest size as the field holds it).
struct latticeAxis_t {
  int axis = 0;  // the grid index axis the world axis takes
  // The scale as the field holds it (heldScale: where the grid puts a value, and on the field's
  // voxel size what the offset and its tie are judged by); on a coarser axis, the scale as the
  // mapping takes it (step): the field's voxel size times the axis's ratio to the finest as the
  // field holds it (heldRatio); and the field's voxel size (unit), in double.
  double scale = 1.0, step = 1.0, translation = 0.0, unit = 1.0;
  // At the field's voxel size: field index n takes grid index sign * n + offset, the offset
  // floor(0.5 - sign * translation / |scale|) computed exactly (a tie goes up); `known` is false
  // when the offset lies beyond any grid index. On a coarser axis: the grid index of the field
  // voxel's position n * unit, (n * unit - translation) / step rounded half up (see gridIndexOf).
  bool sameSize = false, known = true;
  int64_t sign = 1, offset = 0;

  // The grid index field index n takes, as a whole number in double (it may lie beyond 32 bits).
  double gridIndexOf(int64_t n) const;
  // Where the grid puts the value of grid index c on the world axis: c * scale + translation.
  double placeOf(double c) const { return c * scale + translation; }
};

latticeAxis_t latticeAxisOf(const vdbGridLattice_t& lattice, int worldAxis, float voxel);

// The grid coordinates of field indices origin .. origin + n - 1 along one world axis: the one
// mapping gridIndexOf gives, for the copy. `valid` is 0 where a coordinate has no 32 bits.
struct axisCoords_t {
  std::vector<int32_t> coord;
  std::vector<uint8_t> valid;

  axisCoords_t(const latticeAxis_t& axis, int64_t n, int64_t origin);
};

// Step 5, the sampled rule: the world position of field index n (on any axis) at voxel size `voxel`,
// n * voxel in double, and the grid coordinate a field voxel at `position` takes, floor(w + 0.5) of
// its world-to-index image w; false when it has none.
inline double sampledPosition(int64_t n, float voxel) { return double(n) * double(voxel); }
bool sampledCoordOf(const openvdb::math::Transform& xf, const openvdb::Vec3d& position, openvdb::Coord& c);

// The extent of grid voxel c (its eight corners, c +- 0.5 on each index axis) in field-index units,
// world / voxel: `lo` to `hi` per world axis. The field voxels that may take c by the sampled rule
// lie within it.
void gridVoxelReach(const openvdb::math::Transform& xf, double voxel, const openvdb::Vec3d& c, openvdb::Vec3d& lo,
                    openvdb::Vec3d& hi);

// Step 6: the field a grid becomes: per world axis, the real field-index positions of the active
// box's end voxels' centres padded by 4.1 voxels, floor and ceil, widened so that every field index
// that takes a grid value lies inside (a coarse axis out to its own half voxel at both ends), rounded
// out to multiples of 4 (at least 4 voxels). A grid sampled through its map is boxed by its active
// box's eight corners, its voxels' extent included, in double.
//
// `farthest` is the distance from the origin, in field voxels, of the farthest field index that
// takes a value. `placed` is false, and the bounds are not set, when some value would land a voxel
// or more from its place by the field's own position of the voxel it lands in, float(index) *
// voxel in single precision: on a lattice a voxel beyond half a grid voxel from the grid voxel's
// centre where the file puts it, when sampled half a voxel from the position it was sampled at.
// Every field index that takes a value is judged, by a bound that shows it placed or else one by
// one (an axis of more than 2^24 such indices that the bound does not show placed counts as not
// placed).
struct fieldBoxOfGrid_t {
  voxelBounds_t bounds{};
  double farthest = 0.0;
  bool placed = true;
};
fieldBoxOfGrid_t fieldBoxOfGrid(const openvdb::math::Transform& xf, const vdbGridLattice_t& lattice,
                                const openvdb::CoordBBox& active, float voxel);

// Steps 1 to 4 and 6 for one grid: its active box, lattice, field voxel size and field box (left
// unset for a grid without values, `active` empty). Throws the refusals of steps 2 and 4
// (openvdb::ValueError naming the grid), whatever the grid holds; a grid the field cannot place is
// not refused here (field.placed says so: requireFieldPlacement refuses it).
struct gridInField_t {
  openvdb::CoordBBox active;
  vdbGridLattice_t lattice;
  float voxel = 1.0f;
  fieldBoxOfGrid_t field;
};
gridInField_t placeGridInField(const openvdb::GridBase& grid, const vdbGridOrigin_t& origin);

}  // namespace dravcore
