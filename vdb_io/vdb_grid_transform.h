// The check of a read grid's transform, which every reader of a grid makes (the conversion to a
// dense field and the grid shaders), and what the conversion takes from the transform: the size
// of a voxel along each axis and, for a lattice map (scale, translation, axes swapped or mirrored),
// its lattice per axis; and the bound on how far from the origin a grid may lie.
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
// scale (never from a size the map merely stores beside it); and, when the map is a lattice (each
// world axis taken from one index axis: a scale map, a scale and translation map, or an affine map
// whose 3x3 part is a signed permutation of a diagonal, i.e. axes swapped or mirrored), the world
// position on world axis a of index i on index axis axis[a]: i * scale[a] + translation[a], each
// scale non-zero (negative for a mirrored axis). An affine entry off the permutation counts as zero
// when it is within a relative 1e-12 of the largest entry of its row (OpenVDB's own rotation by a
// quarter turn leaves 6e-17 there).
struct vdbGridLattice_t {
  openvdb::Vec3d voxel{1.0};
  bool perAxis = false;
  int axis[3] = {0, 1, 2};
  openvdb::Vec3d scale{1.0};
  openvdb::Vec3d translation{0.0};

  // The smallest of the three sizes: the voxel size of the field the grid becomes.
  double finest() const { return std::min({voxel[0], voxel[1], voxel[2]}); }
};

// The grid's lattice. Throws openvdb::ValueError naming the grid when its transform cannot map
// between index and world space: a value its map stores is not finite (NaN or infinity in a scale,
// translation, matrix or frustum); the map is damaged (a scale map whose stored voxel size is not
// the magnitude of its scale); or the map is degenerate (a voxel without a positive size, or an
// inverse that does not take an index point back to itself). What OpenVDB throws while the map is
// probed is refused as a degenerate map.
vdbGridLattice_t requireUsableTransform(const openvdb::GridBase& grid, const vdbGridOrigin_t& origin);

// The voxel size of the field the grid becomes: the smallest of the lattice's three sizes, so
// that no axis is resampled away (a coarser axis repeats its values). Throws openvdb::ValueError
// naming the grid, its size (its three sizes when they differ) and the field's smallest when that
// is one no field holds: below kFieldSmallestVoxel, or beyond single precision.
float requireFieldVoxelSize(const openvdb::GridBase& grid, const vdbGridOrigin_t& origin,
                            const vdbGridLattice_t& lattice);

// The farthest a field index that takes a grid value may lie from the origin, in voxels: up to
// it float(index) is exact, and float(index) * voxel (with the float rounding of the grid's voxel
// size) stays within less than half a voxel of its exact position, so that every value lands
// within half a voxel of where the grid puts it, up to that rounding, never a voxel away.
constexpr double kFieldPlacedReach = 4194304.0;  // 2^22

// Throws openvdb::ValueError naming the grid and `farthest` (the distance from the origin, in field
// voxels, of the farthest field index that takes a grid value) when it is beyond kFieldPlacedReach.
void requireFieldPlacement(const openvdb::GridBase& grid, const vdbGridOrigin_t& origin, double farthest);

}  // namespace dravcore
