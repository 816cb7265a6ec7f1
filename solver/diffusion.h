// Implicit diffusion of one scalar voxel field: one backward-Euler step of the heat equation,
//   (1 + 6a) x_i - a (sum of x over the six face neighbours of i) = b_i,
// with b the field before the step, x the field after it and
//   a = (coefficient * dt) / (spaceScale * spaceScale * voxel * voxel),
// solved by conjugate gradients on the voxels between the first and the last z layer. The
// field's outer voxel layer is held at 0. A wall face (face mask bit 1 x-min, 2 x-max, 4 y-min,
// 8 y-max, 16 z-min, 32 z-max) and a solid obstacle voxel lower the diagonal of each neighbour
// by a (no flux through them); solid voxels keep their source values in x and are held out of
// the iteration, and count as 0 in their neighbours' rows, so nothing flows in or out of them. Solid voxels are those
// of SDFMaskStamp; obstacle pools need their border records (cacheSdfBorder) to lower the diagonal.
#pragma once

#include <cstdint>

#include "math/field3d.h"
#include "sdf/sdf_pool.h"
#include "solver/obstacle_border.h"  // SDFDiffCorrector
#include "solver/solver_kernels.h"

namespace dravcore {

struct diffusionStats_t {
  int64_t iterations = 0;  // iterations run
  double residual = 0.0;   // the largest |r| over the solved voxels at the end (not finite when r is not)
  bool breakdown = false;  // stopped because p.q was 0 or a reduction was not finite
};

// Collective: every participant of the running pool job calls it once with the same arguments
// (outside a job the calling thread runs it alone). It ends with a barrier, so on return every
// participant sees the finished fields.
//
// Roles of the fields:
//   source  b on entry. It is the residual's storage during the solve: on return it holds the
//           last residual (0 on its faces and at solid voxels), not the source.
//   result  receives x; its previous content is not read. Its faces are 0 and its solid voxels
//           hold the source's values.
//   q, p    work fields.
//   D       work: the per-voxel diagonal, used when a wall face or an obstacle is given; without
//           them D is neither read nor written.
// All five must be distinct, non-empty fields of the source's grid; otherwise participant 0
// logs "[SolverDiffsuion]: Some of input fields are invalid or have mismatched topology!" and
// nothing changes.
//
// A coefficient, time step or space scale of 0 (or NaN) is no diffusion: participant 0
// exchanges source and result (CDataField3D::swap), so result holds the untouched source and
// source result's former storage; nothing else happens and no line is logged.
//
// The iteration stops when the largest |r| is at most the tolerance (tested after each
// iteration: unless r is 0 from the start, at least one runs when maxIterations > 0 and the
// tolerance is below 1000), after maxIterations iterations, when r.r becomes 0, or cleanly when p.q is 0 or p.q or r.r
// is not finite: x keeps its last finite value and nothing non-finite is applied to it (a non-finite source voxel stays
// where it is). No line is logged.
//
// Obstacles whose voxel size differs from the fields' are left out altogether, with the
// warning of SDFDiffCorrector logged once.
//
// `stats`, when given, is written by participant 0 only.
void solveDiffusion(CDataField3D<float>& source, CDataField3D<float>& result, CDataField3D<float>& q,
                    CDataField3D<float>& p, CDataField3D<float>& D, uint8_t faceMask, const sdfPoolList& obstacles,
                    float coefficient, float dt, float spaceScale, float tolerance, int64_t maxIterations,
                    diffusionStats_t* stats = nullptr);

// ---------------------------------------------------------------------- range kernels
// Callable with one chunk [first, last) of a flat voxel range inside [slice, count - slice); eight
// voxels at a time, the rest one by one, nothing outside the chunk written (the stencil reads the
// neighbours at +-1, +-nx and +-slice).

// The diffusion operator of one grid: (A v)_i = D_i v_i - a (m_v{i-1} + m_v{i+1} + m_v{i-nx} +
// m_v{i+nx} + m_v{i-slice} + m_v{i+slice}), with D_i = diag[i], or the constant d when diag is null
// (then summed as (-a) m_v{i-1} + d v_i + (-a) m_v{i+1} + ... left to right).
struct diffusionOperator_t {
  int64_t nx = 0;
  int64_t slice = 0;
  float a = 0.0f;
  float d = 1.0f;
  const float* diag = nullptr;
};

// r[i] -= (A v)[i].
struct diffusionResidualRange {
  const diffusionOperator_t* op;
  float* const* r;
  const float* const* v;
  void operator()(int64_t& first, int64_t& last) const;
};

// q[i] = (A v)[i]; with lanes, also adds v[i] q[i] into them the way dotProductRange does.
struct diffusionApplyRange {
  const diffusionOperator_t* op;
  float* const* q;
  const float* const* v;
  lanes4_t* lanes;
  void operator()(int64_t& first, int64_t& last) const;
};

}  // namespace dravcore
