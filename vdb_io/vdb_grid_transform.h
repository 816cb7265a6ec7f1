// The check of a read grid's transform, which every reader of a grid makes (the conversion to a
// dense field and the grid shaders), and what the conversion takes from the transform: the size
// of a voxel along each axis and, for a map of scale and translation alone, its lattice per axis.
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
// scale (never from a size the map merely stores beside it); and, when the map is scale and
// translation alone (no rotation or shear, linear), the world position of index i on axis a:
// i * scale[a] + translation[a], each scale non-zero (negative for a mirrored axis).
struct vdbGridLattice_t {
  openvdb::Vec3d voxel{1.0};
  bool axisAligned = false;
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

}  // namespace dravcore
