// Vorticity confinement and the coarse copies it can run on.
//
//  - Vorticity: curl of a velocity field, its magnitude, and the confinement force added to the
//    velocity (optionally weighted per voxel by a multiplier field).
//  - FieldHWL: every block of f x f x f voxels of a field gives its mean to one voxel of a coarser
//    field, and the mean is taken out of the block (the field keeps only its detail).
//  - FieldHWLCascade: the same block means, the source left as it is.
//  - addCoarseField: a coarser field added back into a finer one, each coarse voxel into the
//    block of fine voxels under it.
//
// Confining at a length scale of several voxels: FieldHWL of each velocity component into its
// coarse field, Vorticity on the coarse fields, addCoarseField of each component. The fine
// velocity then changes only by the coarse confinement force, repeated over each block.
//
// All of them are collective: every participant of the running pool job (globalThreadPool) calls
// them with the same arguments; outside a job the calling thread runs them alone. Blocks start at
// index 0 of both grids; the origins are not compared.
#pragma once

#include <cstdint>

#include "math/avxsf.h"
#include "math/field3d.h"

namespace dravcore {

// Collective; ends with a barrier. Does nothing (no message) when strength, time step or space
// scale is 0 (the time step is only tested for that). When ux .. wm are not all non-empty on one
// grid, participant 0 logs "[Vorticity]: Some of input fields are invalid or have mismatched
// topology!"; a non-empty multiplier on another grid than ux gives "[Vorticity]: Invalid
// multiplicator field!"; either way nothing changes. An empty multiplier means none.
// With c = 0.5 / (spaceScale h), over the voxels outside the first and last z planes:
//  1. w = c curl(u) by central differences, wm = |w|; barrier;
//  2. the six faces of wx, wy, wz set to 0, and the first and last z planes of wm; barrier;
//  3. g = c grad(wm), n = g / |g| (0 where |g|^2 <= 1e-6), K = strength h (times multiplier[i]),
//     u += K (n x w); barrier.
// The confinement carries no time-step factor. Neighbours are taken in the flat array, so on the x
// and y faces they come from the adjacent row or slice and the outer x and y layers of the
// velocity change like interior voxels; the first and last z planes never change.
// `unused` is not read (callers pass 0).
void Vorticity(CDataField3D<float>& ux, CDataField3D<float>& uy, CDataField3D<float>& uz, CDataField3D<float>& wx,
               CDataField3D<float>& wy, CDataField3D<float>& wz, CDataField3D<float>& wm, float strength,
               uint64_t unused, float timeStep, float spaceScale, const CDataField3D<float>& multiplier);

// Block factor used for a source grid: min(factor, smallest dimension / 4) for factor >= 1, else 1;
// 0 when the smallest dimension is below 4 (such a grid has no coarse copy).
int64_t effectiveBlockFactor(int64_t factor, const fieldTopology_t& source);

// The coarse grid of a source: voxel size f h, dimensions 4 floor(n / 4f) per axis, origin
// trunc(origin h (1 / (f h))) per axis (single precision), f the effective factor. False when
// the source has a dimension below 4.
bool coarseGridOf(int64_t factor, const fieldTopology_t& source, fieldTopology_t& coarse);

// Puts `coarse` on the coarse grid of `source` (unchanged when it is already there; its values
// are zeroed otherwise). Calling thread alone, no message. False when the source has a dimension
// below 4 or memory runs out (the coarse field is then empty).
bool fitCoarseField(int64_t factor, const CDataField3D<float>& source, CDataField3D<float>& coarse);

// Collective. Participant 0 puts the destination on the coarse grid of the source, then every
// block of f^3 source voxels gives its mean (sum times 1 / f^3) to its destination voxel and has
// it subtracted. Fine voxels beyond the last whole block of an axis are left alone. False on
// every participant when the source has a dimension below 4 (nothing changes, no message) or
// when the destination cannot be resized (participant 0 logs "[FieldHWL]: Unable to resize
// output field!"; the source is unchanged). Ends with its parallel loop, no barrier.
bool FieldHWL(int64_t factor, CDataField3D<float>& source, CDataField3D<float>& destination);

// FieldHWL without the subtraction: the source is only read.
bool FieldHWLCascade(int64_t factor, const CDataField3D<float>& source, CDataField3D<float>& destination);

// Collective. With r = trunc(H / h) (coarse voxel size over fine, single precision), every fine
// voxel of the r^3 block under each coarse voxel gets that coarse value added. False (nothing
// changes, no message) when r < 1 or when the coarse grid times r reaches beyond the fine grid
// on some axis. Ends with its parallel loop, no barrier.
bool addCoarseField(CDataField3D<float>& fine, const CDataField3D<float>& coarse);

// ---------------------------------------------------------------------- shared pieces
// Building blocks shared with the force kernels of the simulator.
namespace confinement {

// Loads and stores of one packet of eight voxels, or of the first n lanes of the last packet of
// a range (the other lanes read as 0 and are not written).
struct fullLanes {
  static avxsf load(const float* p) { return avxsf::load(p); }
  static void store(float* p, avxsf v) { v.store(p); }
};
struct partialLanes {
  int n;
  avxsf load(const float* p) const { return avxsf::loadPartial(p, n); }
  void store(float* p, avxsf v) const { v.storePartial(p, n); }
};

// body(lanes, i) for packets of eight from `first`, then one partial packet up to `last`:
// nothing outside [first, last) is read or written at offset 0.
template <typename Body>
inline void forPackets(int64_t first, int64_t last, Body&& body) {
  int64_t i = first;
  for (; i + 8 <= last; i += 8) body(fullLanes{}, i);
  if (i < last) body(partialLanes{static_cast<int>(last - i)}, i);
}

// Range kernel: the curl w = c curl(u) by central differences and its magnitude m = |w| (exactly 0
// where |w|^2 is 0) over a chunk; reads the velocity one slice to either side of the chunk.
//   wx = c (uz[i+nx] - uz[i-nx] - uy[i+s] + uy[i-s])
//   wy = c (ux[i+s] - ux[i-s] - uz[i+1] + uz[i-1])
//   wz = c (uy[i+1] - uy[i-1] - ux[i+nx] + ux[i-nx])
struct curlRange {
  const float* ux;
  const float* uy;
  const float* uz;
  float* wx;
  float* wy;
  float* wz;
  float* wm;
  int64_t nx;
  int64_t slice;
  float c;
  void operator()(int64_t& first, int64_t& last) const;
};

// Unit direction of g = c (wm[i+1] - wm[i-1], wm[i+nx] - wm[i-nx], wm[i+s] - wm[i-s]); 0 where
// |g|^2 <= 1e-6. With `fastReciprocal` 1 / |g| is the reciprocal estimate refined by one Newton
// step (r = 2r - r^2 |g|), otherwise a division.
template <typename Lanes>
inline void gradientDirection(const Lanes& l, const float* wm, int64_t i, int64_t nx, int64_t s, avxsf c,
                              bool fastReciprocal, avxsf& m_nx, avxsf& m_ny, avxsf& m_nz) {
  const avxsf gx = c * (l.load(wm + i + 1) - l.load(wm + i - 1));
  const avxsf gy = c * (l.load(wm + i + nx) - l.load(wm + i - nx));
  const avxsf gz = c * (l.load(wm + i + s) - l.load(wm + i - s));
  const avxsf len2 = gx * gx + gy * gy + gz * gz;
  const avxsf flat = cmpLe(len2, avxsf(1e-6f));
  const avxsf len = vsqrt(len2);
  avxsf r;
  if (fastReciprocal) {
    const avxsf e = _mm256_rcp_ps(len.v);
    r = (e + e) - e * e * len;
  } else {
    r = avxsf(1.0f) / len;
  }
  m_nx = select(flat, avxsf::zero(), gx * r);
  m_ny = select(flat, avxsf::zero(), gy * r);
  m_nz = select(flat, avxsf::zero(), gz * r);
}

// Six face tasks per field: task t clears face t (x-min, x-max, y-min, y-max, z-min, z-max) of the
// field. The x faces take their whole layers, the y faces skip the x faces' voxels and the z faces
// both, so tasks on one field never write the same voxel.
void clearOwnedFace(CDataField3D<float>& field, int64_t face);

}  // namespace confinement
}  // namespace dravcore
