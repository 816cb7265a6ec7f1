// Mesh voxelization: triangle soups into SDF pools.
//
// buildVoxelGrids splits a soup into shells (triangles connected through corners at exactly
// the same position), gives each shell a pool, voxelizes the shells on the thread pool and
// unites the pools that overlap. A closed shell gets a signed distance field (Voxelizator):
// positive inside, exact distances in a band around the surface, the deep interior from a
// coarse proxy grid. An open shell gets a solid sheet around its surface (voxelizatorOpen).
//
// Small shells are voxelized one per participant of the pool job; a large shell (and a mesh
// of one shell) is voxelized by all participants together, split into tiles of rows (and
// blocks of proxy voxels). Every voxel's value is the same either way, and the same for any
// number of threads.
#pragma once

#include <cstdint>

#include "core_system/garray.h"
#include "math/vec.h"
#include "sdf/sdf_pool.h"

namespace dravcore {

// Parameters of one voxelizer call.
struct voxelizerParams_t {
  float exactBand;           // e: inside band, in voxels (>= 2.1)
  float proxyBand;           // p: band of exact values on the proxy grid, in voxels (>= 0)
  float proximityScale;      // s: proxy voxel = s x voxel (>= 1)
  float voxel;               // v: voxel size in world units
  float outsideBand = 2.1f;  // outside band of a closed shell, in voxels
};

// The signed distance field of one closed shell into `pool` (its distance field, one
// nearest-triangle record per voxel and its largest value). `indices` are the shell's
// triangles' indices in the whole mesh (they go into the records). `pools` is not read.
// Runs on the calling thread. False (with its error line) when a grid or buffer cannot be had.
//
// Inside/outside is decided per (y, z) column from the signed crossings of a ray along +x
// (a crossing through a surface facing -x enters, one facing +x leaves; a voxel is inside
// when more crossings below it enter than leave and some crossing lies at or above it). The
// crossing tests are watertight: a column through an edge or a corner shared by two
// triangles crosses exactly one of them, and a ray that only grazes a silhouette crosses
// both or neither.
bool Voxelizator(sdfPoolList& pools, const GArray<triangle_t>& triangles, const GArray<uint32_t>& indices,
                 sdfPool_t& pool, const voxelizerParams_t& params);

// The sheet of one open shell: (dmax - d) - 2.1 v within the reach (e + 2.1) v of the
// surface, -2.1 v beyond, with d the distance to the nearest triangle and dmax the largest
// distance stored. Runs on the calling thread.
bool voxelizatorOpen(sdfPoolList& pools, const GArray<triangle_t>& triangles, const GArray<uint32_t>& indices,
                     sdfPool_t& pool, const voxelizerParams_t& params);

// Clears the stream's pools (fresh stamp), splits `triangles` into shells, voxelizes them
// (closed selects Voxelizator, else voxelizatorOpen; a shell that is not closed is voxelized
// as open, with a warning), unites overlapping pools when `unite` is set and there are at
// least two, and sets every pool's collision offset. On success the stream's triangle count
// becomes the number of triangles. An empty soup: true, no pools, triangle count kept.
// Parameters are clamped: voxel >= 0.0001, offset >= 0, exact band >= 2.1, proxy band >= 0,
// proximity scale >= 1, outside band >= 1 (NaN to the minimum).
// False when a corner is not finite, a shell's voxelizer fails (the other pools stay) or the
// union fails.
bool buildVoxelGrids(sdfStream_t& stream, const GArray<triangle_t>& triangles, bool closed, bool unite, float voxel,
                     float collisionOffset, float exactBand, float proxyBand, float proximityScale,
                     float outsideBand = 2.1f);

}  // namespace dravcore
