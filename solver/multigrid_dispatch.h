// The multigrid preconditioners of the pressure solve: one V(1,1) cycle per call that
// approximates z = A^-1 r for the unit-spacing 7-point pressure operator of a grid whose
// outer voxel layer is held at 0.
//
//  - CMGDispatcher: every face open, no obstacles (diagonal 6).
//  - CMGDispatcherSDF: closed walls and SDF obstacles. The diagonal counts the neighbours
//    that are fluid or lie beyond an open face (0 inside obstacles); each coarse level keeps
//    its diagonal, derived at set-up from a coarsened fluid mask; a band of voxels along the
//    walls and around the obstacles gets four extra Jacobi sweeps on every level visit.
//
// Both keep a level hierarchy (finest first): level 0 has the field's grid, each coarser one
// n' = ceil((n - 2) / 2) + 2 voxels per axis while the smallest n' is at least 5. Restriction
// is full weighting with (1, 3, 3, 1)/8 per axis, prolongation its transpose times 32,
// smoothing weighted Jacobi (2/3), the coarsest solve one sweep.
//
// setupLevels runs on one thread (the pool's owner inside a job, followed by a barrier): it
// builds the hierarchy, or reuses it while its inputs are unchanged, and takes the storage of
// the given scratch field (the pressure grid) as the finest residual level. When memory runs
// out it logs "[MG]: Unable to alloc auxilary memory! p1=" (or p2=, p3=) followed by the
// failure's text and releases the hierarchy, or "[MG]: " and the text for a coarse level and
// leaves it invalid; the result is false. vCycle is collective and ends with a barrier. On an
// invalid dispatcher it copies r into z (the solve becomes plain conjugate gradients) and
// participant 0 logs "[MG]: Invalid MG Dispatcher internal state, fallback to CG solver!"
// once per set-up.
#pragma once

#include <cstdint>

#include "core_system/garray.h"
#include "math/field3d.h"
#include "sdf/sdf_pool.h"
#include "solver/multigrid_levels.h"

namespace dravcore {

// What both dispatchers share: the plain conjugate-gradient fallback of an invalid hierarchy.
class CMGDispatcherBase {
 public:
  // Copies r into z over [0, count) in chunks of `grain` (with `dot`, slot c takes the z r of
  // chunk c) and reports the fallback (once per set-up, on participant 0). Collective; ends
  // with a barrier.
  void fallback(float* z, const float* r, int64_t count, int64_t grain, CChunkSums* dot);

 protected:
  bool m_fallbackReported = false;  // cleared by each set-up
};

class CMGDispatcher : public CMGDispatcherBase {
 public:
  GArray<mgLevel_t> X;  // correction per level (entry 0 unused: the finest correction is the caller's z)
  GArray<mgLevel_t> B;  // right-hand side per level (entry 0: the caller's r)
  GArray<mgLevel_t> R;  // residual and scratch per level (entry 0 wraps the scratch field)
  bool valid = false;

  CMGDispatcher() = default;
  ~CMGDispatcher() { release(); }
  CMGDispatcher(const CMGDispatcher&) = delete;
  CMGDispatcher& operator=(const CMGDispatcher&) = delete;

  // Builds the hierarchy for the field's dimensions, or reuses it (then only the finest
  // entries are re-aimed at the field and take its grid).
  bool setupLevels(CDataField3D<float>& field);
  // z = M r for arrays of the grid given to the last setupLevels; r is only read (its six
  // faces are treated as 0) and z's six faces come out 0. count is used by the fallback.
  void vCycle(float* z, const float* r, int64_t count);
  // Frees the coarse levels, empties the sequences, valid = false.
  void release();
  // Bytes of the coarse levels (the memory report).
  int64_t bytes() const;

  // The same cycle for an r whose six faces hold 0, without the copy the general form makes;
  // with `dot`, slot k takes the z r of plane k (over the interior; dot->size() == nz).
  void vCycleFacesZero(float* z, const float* r, CChunkSums* dot);
};

// A run of voxels r[start .. start + length - 1] along x belonging to sealed fluid region `region`.
struct sealedRun_t {
  int64_t start;
  int64_t length;
  int64_t region;
};

class CMGDispatcherSDF : public CMGDispatcherBase {
 public:
  GArray<mgLevel_t> X, B, R;
  GArray<mgLevel_t> D;  // per-level diagonal; entry 0 carries the finest grid (its data is the scratch field)
  GArray<GArray<int64_t>> bandIndices;  // per level, the band voxels (unique, ascending)
  GArray<bandPlan_t> bandPlans;         // per level, the band laid out for the sweeps
  bool valid = false;
  const sdfPoolList* obstacles = nullptr;  // the list given to the last set-up
  uint64_t obstacleStamp = 0;              // its change stamp then
  uint8_t faceMask = 0;                    // the face mask then

  // Fluid regions that touch no open face (the operator is singular there): runs along x, and
  // each region's voxel count. Found at set-up.
  GArray<sealedRun_t> sealedRuns;
  GArray<int64_t> sealedCounts;
  GArray<double> sealedSums;     // scratch of makeConsistent: per region
  GArray<double> sealedRunSums;  // and per run

  CMGDispatcherSDF() = default;
  ~CMGDispatcherSDF() { release(); }
  CMGDispatcherSDF(const CMGDispatcherSDF&) = delete;
  CMGDispatcherSDF& operator=(const CMGDispatcherSDF&) = delete;

  // Rebuilds when the grid (dimensions, origin, voxel size), the face mask, the obstacle list
  // or its change stamp differ from the last set-up; otherwise re-aims the finest entries.
  bool setupLevels(CDataField3D<float>& field, const sdfPoolList& obstacleList, uint64_t stamp, uint8_t mask);
  // z = M r (collective). r is only read; its faces and its values inside obstacles do not
  // matter. z's faces and obstacle voxels come out 0.
  void vCycle(float* z, const float* r, int64_t count);
  void release();
  // Bytes of the coarse levels, the bands and the kept finest diagonal (the memory report).
  int64_t bytes() const;

  // The cycle, with `dot` taking the z r of plane k (over the interior) in slot k.
  void vCycleDot(float* z, const float* r, CChunkSums* dot);
  // Collective: removes from r the mean of r over each sealed fluid region, so that the
  // singular system stays consistent. No closing barrier.
  void makeConsistent(float* r);
  // The finest diagonal with walls and obstacles (-0.0 at the obstacle voxels), once a cycle
  // has worked it out for the current hierarchy; null before that.
  const float* finestDiagonalData() const { return m_finestDiagReady ? m_finestDiag.data : nullptr; }

 private:
  // The finest diagonal, worked out by the first cycle after a build and kept while the
  // hierarchy is reused (it depends only on the grid, the face mask and the obstacles).
  mgLevel_t m_finestDiag;
  bool m_finestDiagReady = false;
  // The finest band's ring: the finest level's copies for the band sweeps are written there
  // only (empty when it could not be had: the copies are then whole).
  ringPlan_t m_finestRing;
  void finestDiagonal(float* d);
  bool buildSealedRegions(GArray<uint8_t>& state, const float* mask);
  // The steps of setupLevels: the finest level's mask, band and sealed regions (its marks
  // left in `marks`), then the coarse levels' masks and bands. False on a failed allocation,
  // logged.
  bool setupFinestLevel(CDataField3D<float>& field, GArray<uint8_t>& marks);
  bool setupCoarseLevels(GArray<uint8_t>& marks);
};

}  // namespace dravcore
