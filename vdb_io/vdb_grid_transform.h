// The check of a read grid's transform, which every reader of a grid makes (the conversion to a
// dense field and the grid shaders), and what the conversion takes from the transform: the size
// of a voxel along each axis and, for a lattice map (scale, translation, axes swapped or mirrored),
// its lattice per axis, as the file stores them (vdb_index_space.h judges them as the field holds
// them); and the words of the refusal of a grid too far from the origin for a field to place.
//
// The refusals are openvdb::ValueError whose text names the grid (see vdbGridOrigin_t).
#pragma once

#include <algorithm>
#include <string>

#include "vdb_io/openvdb_headers.h"

namespace dravcore {

// A grid read from a file as the lines of its refusals name it: the file and the grid's name as
// it was asked for. Without a file, the grid's own name.
struct vdbGridOrigin_t {
  std::string path;
  std::string grid;
};

// What a usable transform gives: the size of a voxel along each index axis, from the map's own
// scale (never from a size the map merely stores beside it, nor from the difference of two far
// positions); and, when the map is a lattice (each world axis taken from one index axis: a scale
// map, a scale and translation map, or an affine map whose 3x3 part is a signed permutation of a
// diagonal, i.e. axes swapped or mirrored), the world position on world axis a of index i on index
// axis axis[a]: i * scale[a] + translation[a], each scale non-zero (negative for a mirrored axis).
// An affine entry off the permutation counts as zero when it is within a relative 1e-12 of the
// largest entry of its row (OpenVDB's own quarter turn leaves 6e-17 there), or when it varies over
// the grid's index box (the entry times half the box's extent on its index axis, plus one) by at
// most kOffAxisReach of a voxel of its world axis (a quarter turn computed in single precision
// leaves 4.4e-8 of the scale there); its value at the box's centre is then part of the translation,
// so a box far out on that axis is a lattice as one at the origin is.
constexpr double kOffAxisReach = 1e-3;

struct vdbGridLattice_t {
  openvdb::Vec3d voxel{1.0};
  bool perAxis = false;
  int axis[3] = {0, 1, 2};
  openvdb::Vec3d scale{1.0};
  openvdb::Vec3d translation{0.0};

  // The smallest of the three sizes, whose float, as the field holds it, is the voxel size of the
  // field the grid becomes (vdb_index_space.h).
  double finest() const { return std::min({voxel[0], voxel[1], voxel[2]}); }
};

// The grid's lattice, its off-axis entries judged over `active`, the grid's active index box (an
// empty box counts as the voxels next to the index origin). Throws openvdb::ValueError naming the grid when its
// transform cannot map between index and world space: a value its map stores is not finite (NaN or infinity in a scale,
// translation, matrix or frustum); the map is damaged (a scale map whose stored voxel size is not
// the magnitude of its scale); or the map is degenerate (a voxel without a positive size, or an
// inverse that does not take an index point back to itself). What OpenVDB throws while the map is
// probed is refused as a degenerate map.
vdbGridLattice_t requireUsableTransform(const openvdb::GridBase& grid, const vdbGridOrigin_t& origin,
                                        const openvdb::CoordBBox& active = openvdb::CoordBBox());

// The grid as a refusal names it, the subject of its line: "the file <path> holds "<name>"", or
// "the grid "<name>"" without a file.
std::string vdbGridNamed(const openvdb::GridBase& grid, const vdbGridOrigin_t& origin);

// The grid as a warning's sentence names it: "the grid "<name>" of <path>", or "the grid "<name>""
// without a file.
std::string vdbGridOfFile(const openvdb::GridBase& grid, const vdbGridOrigin_t& origin);

// What the refusal of a grid too far from the origin says after its distance, and the warning of a
// write whose file a read would refuse.
constexpr const char* kFarFieldReason =
    "where the rounding of a field's single-precision positions would put a value a voxel or more from its "
    "place (a field places each value within half a voxel plus that rounding)";

// Throws openvdb::ValueError naming the grid and `farthest` (the distance from the origin, in field
// voxels, of the farthest field index that takes a grid value) when the field cannot place the
// grid's values (`placed` false: see fieldBoxOfGrid in vdb_index_space.h).
void requireFieldPlacement(const openvdb::GridBase& grid, const vdbGridOrigin_t& origin, bool placed, double farthest);

// That refusal's text: the grid, "<farthest> voxels from the origin, " and kFarFieldReason.
std::string farGridText(const openvdb::GridBase& grid, const vdbGridOrigin_t& origin, double farthest);

}  // namespace dravcore
