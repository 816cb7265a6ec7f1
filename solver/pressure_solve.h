// The pressure solve: conjugate gradients on L x = b, preconditioned by one multigrid V-cycle
// per iteration.
//
// L is the unscaled 7-point Laplacian on the voxels of one grid,
//   (L v)_i = v[i-1] + v[i+1] + v[i-nx] + v[i+nx] + v[i-slice] + v[i+slice] - 6 v[i],
// with no 1/h^2 factor and no time step; the grid's outer voxel layer is outside the system.
// SolverMG is for grids whose faces are all open (the pressure just outside counts as 0);
// SolverMGSDF also makes closed wall faces and obstacle surfaces zero-gradient boundaries.
//
// Both are collective: every participant of the running pool job calls them once with the same
// arguments. The five fields must be distinct, non-empty and of one grid; otherwise participant
// 0 logs "[SolverMG]: Some of input fields are invalid or have mismatched topology!" and nothing
// changes. Roles:
//   r   right-hand side on entry (its six faces are set to 0, and for SolverMGSDF its voxels
//       inside obstacles too); the last residual on return;
//   x   the solution (starts at 0);
//   q   work: the operator product, then the preconditioned residual;
//   p   the search direction;
//   ref scratch whose storage the multigrid hierarchy uses as its finest residual level.
// The iteration stops when the largest |r| over the voxels outside the first and last z planes
// is at most the tolerance, after maxIterations iterations (none when it is 0 or negative: x
// stays 0), or cleanly when a curvature term (r.z or p.Lp) is 0 or not finite: the solution keeps
// its last finite value, nothing non-finite is applied to x. A breakdown with a non-zero
// residual is reported once with the warning "[SolverMG]: Conjugate gradients broke down after
// <n> iterations; the pressure is left as it was then.".
#pragma once

#include <cstdint>

#include "math/field3d.h"
#include "sdf/sdf_pool.h"
#include "solver/multigrid_dispatch.h"

namespace dravcore {

struct pressureSolveStats_t {
  int64_t iterations = 0;  // iterations run (each applies the operator and at most one V-cycle)
  double residual = 0.0;   // the largest |r| at the end
  bool converged = false;  // residual <= tolerance
  bool breakdown = false;  // stopped on a zero or non-finite curvature term with residual > tolerance
};

void SolverMG(CDataField3D<float>& r, CDataField3D<float>& x, CDataField3D<float>& q, CDataField3D<float>& p,
              CDataField3D<float>& ref, CMGDispatcher& dispatcher, float tolerance, int64_t maxIterations,
              pressureSolveStats_t* stats = nullptr);

// faceMask: bit 1 x-min, 2 x-max, 4 y-min, 8 y-max, 16 z-min, 32 z-max closed. obstacles: the
// obstacle pools (their border records cached, see cacheSdfBorder) and obstacleStamp the
// list's change stamp; the hierarchy is rebuilt when either, the face mask or the grid changes.
// When no face is open or fluid is enclosed by obstacles, the mean of r over each fluid region
// that touches no open face is removed first, so that the singular system has a solution.
void SolverMGSDF(CDataField3D<float>& r, CDataField3D<float>& x, CDataField3D<float>& q, CDataField3D<float>& p,
                 CDataField3D<float>& ref, CMGDispatcherSDF& dispatcher, uint8_t faceMask, const sdfPoolList& obstacles,
                 uint64_t obstacleStamp, float tolerance, int64_t maxIterations, pressureSolveStats_t* stats = nullptr);

// q = L p with closed walls (q += p on the layer next to each closed face) over the interior,
// q's faces 0; with `dot`, slot k takes the p q of plane k (dot->size() == nz). Collective, no
// closing barrier. (The obstacle part of the operator is SDFDirCorrector.)
void pressureOperator(const CDataField3D<float>& p, CDataField3D<float>& q, uint8_t faceMask, CChunkSums* dot);

}  // namespace dravcore
