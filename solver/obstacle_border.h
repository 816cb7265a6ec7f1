// Obstacles in the pressure projection: the border cache of an SDF pool and the correctors
// that make the divergence, the pressure operator, the multigrid diagonals and the pressure
// respect obstacle surfaces.
//
// A voxel of a pool is solid when its distance exceeds collision offset x voxel size (or is
// not a number: sdfVoxelIsSolid). The border cache of a pool lists its surface records: the
// solid voxels of the pool grid's interior with at least one non-solid face neighbour, with
// fluid bits 1, 2, 4, 8, 16, 32 for the non-solid neighbours x - 1, x + 1, y - 1, y + 1,
// z - 1, z + 1. A record maps to a field's linear index through the two origins; the
// neighbour for bit b is i - 1, i + 1, i - nx, i + nx, i - slice, i + slice.
//
// The correctors are collective (every participant of the pool job calls them with the same
// arguments; outside a job the calling thread runs them alone). Each does nothing for an
// empty pool list. When the field's voxel size differs from the first pool's, it logs its
// spacing warning and changes nothing; a pool whose records are not cached stops it with the
// error "[SDFCorrector]: Border is not cached!" (that pool and the later ones are skipped).
// Lines are logged once per call, by participant 0. A record takes part when its position
// lies inside the field's grid shrunk by the margin each corrector names. Pools are handled
// one after another, with a barrier after each, and the correctors end with that barrier.
#pragma once

#include <cstdint>

#include "math/field3d.h"
#include "sdf/sdf_pool.h"

namespace dravcore {

// Builds the pool's surface records once (nothing when they are cached): interior voxels
// visited z outermost, x innermost. Runs on the calling thread. When a record cannot be
// stored, the records are emptied, the cached flag stays clear, the error
// "[SDFBorder]: Unable to alloc memory for the obstacle border!" is logged and the result is
// false (the correctors then report the pool as not cached).
bool cacheSdfBorder(sdfPool_t& pool);

// The obstacle walls of the divergence (margin 1): at every record the velocity becomes 0, and
// each fluid neighbour j gets, for bit 1 / 2: div[j] -= / += 0.5 ux[j], for 4 / 8 the same
// with uy, for 16 / 32 with uz (atomic adds). Warning "[SDFDivCorrector]: SDF spacing and
// inspacing mismatch! Need to revoxelizate!".
void SDFDivCorrector(const sdfPoolList& obstacles, CDataField3D<float>& div, CDataField3D<float>& ux,
                     CDataField3D<float>& uy, CDataField3D<float>& uz);

// Completes q = A p computed with diagonal 6 (margin 1): q[j] += p[j] at the fluid neighbour
// of every set bit (atomic), barrier, then q = 0 in every solid voxel. Warning
// "[SDFDirCorrector]: SDF spacing and inspacing mismatch! Need to revoxelizate!".
void SDFDirCorrector(const sdfPoolList& obstacles, CDataField3D<float>& q, const CDataField3D<float>& p);

// The obstacle part of a diagonal on a grid t (a field's or a multigrid level's): d -= 1 at
// the fluid neighbour of every set bit of the records inside t's interior (atomic), barrier,
// then d = 0 in every solid voxel. Warning as SDFDirCorrector.
void SDFDirCorrectorLevel(const sdfPoolList& obstacles, const fieldTopology_t& t, float* d);

// Lowers the diagonal next to obstacle surfaces: for every border record of each pool that lies
// inside the grid t without its outer layer, D at the record's neighbour of each fluid bit is
// lowered by a (atomic; several records may share a neighbour). Collective; pool after pool,
// with a barrier after each pool that overlaps the grid. Nothing for an empty list. When t's
// voxel size differs from the first pool's: the warning "[SDFDiffCorrector]: SDF spacing and
// inspacing mismatch! Need to revoxelizate!" and nothing changed. A pool whose records are not
// cached: the error "[SDFCorrector]: Border is not cached!", that pool and the later ones are
// left out. Lines are logged once per call, by participant 0.
void SDFDiffCorrector(const sdfPoolList& obstacles, const fieldTopology_t& t, float* D, float a);

// The solid voxel of every record (margin 1) takes the pressure of its fluid neighbours,
// bits in the order 1, 2, 4, 8, 16, 32 (the last one wins). Warning
// "[SDFPressCorrector]: SDF spacing and inspacing mismatch! Need to revoxelizate!".
void SDFPressCorrector(const sdfPoolList& obstacles, CDataField3D<float>& p);

// On the calling thread: marks[i] = 1 for every voxel i of the grid t's interior that lies in
// the band just outside an obstacle, o h - 2.2 h <= s < o h (h the grid's voxel size). Warning
// "[SDFStampBB]: SDF spacing and inspacing mismatch! Need to revoxelizate!" (nothing marked).
void SDFStampBB(const sdfPoolList& obstacles, uint8_t* marks, const fieldTopology_t& t);

// Fills the voxels inside the obstacles (s >= o h, over each pool's grid without its outer
// layer) with F sampled just outside: at the world position of the voxel moved along the
// outward normal (from central differences of s) by the depth s - o h plus 1.1 voxels. All
// samples of a pool are taken before any voxel is written. Warning "[SDFTrimeshAdvection]:
// SDF spacing and inmask spacing mismatch! Need to revoxelizate!". When the pool's sample
// buffer cannot be allocated the error "[SDFTrimeshAdvection]: Unable to alloc memory!" is
// logged and that pool is skipped.
void SDFTrimeshAdvection(const sdfPoolList& obstacles, CDataField3D<float>& F);

}  // namespace dravcore
