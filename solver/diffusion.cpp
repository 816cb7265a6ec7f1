// Implicit diffusion by conjugate gradients, with wall faces and obstacle surfaces.
#include "solver/diffusion.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "math/avxsf.h"
#include "math/field_kernels.h"
#include "sdf/sdf_stamps.h"
#include "solver/row_kernels.h"

namespace dravcore {

using namespace rowkernels;

namespace {

constexpr const char* kFieldsInvalid =
    "[SolverDiffsuion]: Some of input fields are invalid or have mismatched topology!";
constexpr const char* kSpacingMismatch =
    "[SDFDiffCorrector]: SDF spacing and inspacing mismatch! Need to revoxelizate!";
constexpr int64_t kGrain = 4096;

// Participant 0 of a job, or any thread outside one: logs, the field exchange and the stats.
bool leadsCall() { return globalThreadPool().currentWorkerIndex() <= 0; }

// True for 0 and NaN.
bool zeroOrNaN(float v) { return !(v < 0.0f || v > 0.0f); }

bool fieldsUsable(const CDataField3D<float>* const f[5]) {
  if (f[0]->empty() || !f[0]->data.data) return false;
  for (int i = 1; i < 5; ++i) {
    if (!CDataField3D<float>::sameTopology(*f[0], *f[i]) || !f[i]->data.data) return false;
    for (int j = 0; j < i; ++j)
      if (f[i] == f[j]) return false;
  }
  return true;
}

// (A v)_i for one voxel or a packet: field diagonal, or the constant one summed left to right.
template <typename L>
inline typename L::V applyAt(L lane, const diffusionOperator_t& op, const float* v, int64_t i) {
  using V = typename L::V;
  const V na(-op.a);
  if (op.diag) return neighbourSum(lane, v, i, op.nx, op.slice) * na + L::load(op.diag + i) * L::load(v + i);
  return na * L::load(v + i - 1) + V(op.d) * L::load(v + i) + na * L::load(v + i + 1) + na * L::load(v + i - op.nx) +
         na * L::load(v + i + op.nx) + na * L::load(v + i - op.slice) + na * L::load(v + i + op.slice);
}

// Largest |v| over a chunk into four double lanes (NaN when any value is NaN).
struct maxAbsRange {
  const float* const* v;
  lanes4_t* lanes;
  void operator()(int64_t& first, int64_t& last) const {
    const float* d = *v;
    float m = 0.0f;
    bool nan = false;
    for (int64_t i = first; i < last; ++i) {
      const float a = std::fabs(d[i]);
      if (a > m) m = a;
      nan = nan || std::isnan(a);
    }
    const double lane = nan ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(m);
    if (!std::isnan(lanes->v[0]) && (nan || lane > lanes->v[0])) lanes->v[0] = lane;
  }
};

}  // namespace

// ---------------------------------------------------------------------- range kernels

void diffusionResidualRange::operator()(int64_t& first, int64_t& last) const {
  const diffusionOperator_t& o = *op;
  float* rd = *r;
  const float* vd = *v;
  forRange(first, last, [&](auto lane, int64_t i) {
    using L = decltype(lane);
    L::store(rd + i, L::load(rd + i) - applyAt(lane, o, vd, i));
  });
}

void diffusionApplyRange::operator()(int64_t& first, int64_t& last) const {
  const diffusionOperator_t& o = *op;
  float* qd = *q;
  const float* vd = *v;
  if (!lanes) {
    forRange(first, last, [&](auto lane, int64_t i) {
      using L = decltype(lane);
      L::store(qd + i, applyAt(lane, o, vd, i));
    });
    return;
  }
  // The products v q accumulate exactly as dotProductRange adds them: packets into four lanes
  // (elements k and k + 4 into lane k), the lanes into the caller's, then the tail voxel by voxel.
  __m256d acc = _mm256_setzero_pd();
  int64_t i = first;
  for (; i + 8 <= last; i += 8) {
    const avxsf qv = applyAt(packetLane{}, o, vd, i);
    qv.store(qd + i);
    const avxsf pq = avxsf::load(vd + i) * qv;
    acc = _mm256_add_pd(acc, _mm256_cvtps_pd(_mm256_castps256_ps128(pq.v)));
    acc = _mm256_add_pd(acc, _mm256_cvtps_pd(_mm256_extractf128_ps(pq.v, 1)));
  }
  alignas(32) double t[4];
  _mm256_store_pd(t, acc);
  for (int k = 0; k < 4; ++k) lanes->v[k] += t[k];
  for (; i < last; ++i) {
    const float qv = applyAt(scalarLane{}, o, vd, i);
    qd[i] = qv;
    lanes->v[i & 3] += static_cast<double>(vd[i] * qv);
  }
}

// ---------------------------------------------------------------------- the solve

namespace {

// One implicit diffusion solve: the fields' storage, the operator and the obstacles, and the
// steps of the solve. Every step is collective. The row kernels take the addresses of the
// storage pointers, so the solve stays in place while it runs.
struct diffusionSolve_t {
  CThreadPool& tp;
  const fieldTopology_t& t;
  CDataField3D<float>& source;
  CDataField3D<float>& result;
  CDataField3D<float>& q;
  CDataField3D<float>& p;
  CDataField3D<float>& D;
  const sdfPoolList& obstacles;
  bool obstaclesUsable;
  float* rd;
  float* xd;
  float* qd;
  float* pd;
  float* Dd;
  int64_t first, last;
  diffusionOperator_t op;

  diffusionSolve_t(CThreadPool& pool, CDataField3D<float>& b, CDataField3D<float>& x, CDataField3D<float>& qf,
                   CDataField3D<float>& pf, CDataField3D<float>& Df, const sdfPoolList& obstacleList, bool usable)
      : tp(pool),
        t(b.topology),
        source(b),
        result(x),
        q(qf),
        p(pf),
        D(Df),
        obstacles(obstacleList),
        obstaclesUsable(usable),
        rd(b.data.data),
        xd(x.data.data),
        qd(qf.data.data),
        pd(pf.data.data),
        Dd(Df.data.data),
        first(b.topology.slice),
        last(b.topology.count - b.topology.slice) {}

  // Every parallel loop opens with a barrier, so a loop sees what the previous ones wrote.
  void maskSolids(CDataField3D<float>& f) {
    if (obstaclesUsable) SDFMaskStamp(obstacles, f, 0.0f);
  }
  void setUpOperator(float a, float d, uint8_t faceMask, bool walled);
  void initialResidual();
  diffusionStats_t iterate(float tolerance, int64_t maxIterations);
};

// x0 = b with zero faces; the operator with a field diagonal that loses a for each wall face
// and obstacle surface next to a voxel, when there are walls or obstacles.
void diffusionSolve_t::setUpOperator(float a, float d, uint8_t faceMask, bool walled) {
  fillBordersParallel(source);
  copyFieldParallel(result, source);
  op.nx = t.nx;
  op.slice = t.slice;
  op.a = a;
  op.d = d;
  if (!walled) return;
  fillFieldParallel(D, d);
  const int64_t n[3] = {t.nx, t.ny, t.nz};
  for (int axis = 0; axis < 3; ++axis) {
    // With three voxels along the axis both walls lower the same layer: one chunk does both.
    tp.parallelFor(0, 2, n[axis] == 3 ? 2 : 1, [&](int64_t& b, int64_t& e) {
      for (int64_t side = b; side < e; ++side) {
        const int face = 2 * axis + static_cast<int>(side);
        if (faceMask & (1u << face)) addToBorderLayer(face, t, Dd, -a);
      }
    });
  }
  if (obstaclesUsable) {
    SDFDiffCorrector(obstacles, t, Dd, a);
    SDFMaskStamp(obstacles, D, 0.0f);
  }
  op.diag = Dd;
}

// r = b - A x0, then 0 at solid voxels and on the faces; p = r. A solid voxel counts as 0 in
// its neighbours' rows, as a wall face does (their diagonal already lost a for it), so the
// value it keeps in x does not flow into the fluid: x0 is taken from p with the solids cleared.
void diffusionSolve_t::initialResidual() {
  const float* x0 = xd;
  if (obstaclesUsable) {
    copyFieldParallel(p, result);
    maskSolids(p);
    x0 = pd;
  }
  tp.parallelFor(first, last, kGrain, diffusionResidualRange{&op, &rd, &x0});
  maskSolids(source);
  fillBordersParallel(source);
  copyFieldParallel(p, source);
}

// Conjugate gradients from the initial residual until the largest residual is at most
// `tolerance`, `maxIterations` ran or the iteration broke down.
diffusionStats_t diffusionSolve_t::iterate(float tolerance, int64_t maxIterations) {
  diffusionStats_t out;
  // Inner products are kept per chunk and added in chunk order: the same bits on every run.
  CChunkSums sums(tp, (last - first + kGrain - 1) / kGrain);
  lanes4_t lanes{};
  sumChunks(tp, first, last, kGrain, sums, dotProductRange{nullptr, &rd, &rd});
  double delta = sums.total();
  bool done = !(delta > 0.0) || !std::isfinite(delta);  // r = 0: nothing to solve; NaN or inf: stop
  out.breakdown = !std::isfinite(delta);
  float e = 1000.0f;
  double alpha = 0.0, beta = 0.0;
  while (!done && out.iterations < maxIterations && e > tolerance) {
    // q = A p (0 on the faces and at solid voxels), pi = p.q.
    sumChunks(tp, first, last, kGrain, sums, diffusionApplyRange{&op, &qd, &pd, nullptr});
    fillBordersParallel(q);
    maskSolids(q);
    const double pi = sums.total();
    alpha = delta / pi;
    if (pi == 0.0 || !std::isfinite(pi) || !std::isfinite(alpha)) {
      out.breakdown = true;
      break;
    }
    // r -= alpha q, e = max |r|; delta' = r.r.
    lanes = lanes4_t{};
    tp.parallelFor(first, last, kGrain, residualUpdateRange{&alpha, &rd, &qd, &lanes});
    e = static_cast<float>(reduceLanesMax(tp, lanes));
    sumChunks(tp, first, last, kGrain, sums, dotProductRange{nullptr, &rd, &rd});
    const double deltaNext = sums.total();
    ++out.iterations;
    // x += alpha p and p = r + beta p in one pass; when r.r is 0 or not finite only x moves.
    const bool finalStep = !(deltaNext > 0.0) || !std::isfinite(deltaNext);
    beta = finalStep ? 0.0 : deltaNext / delta;
    const float* z = finalStep ? pd : rd;
    tp.parallelFor(first, last, kGrain, cgUpdateRange{&xd, &alpha, &pd, &z, &beta});
    if (finalStep) {
      out.breakdown = !std::isfinite(deltaNext);
      break;
    }
    delta = deltaNext;
  }
  if (out.iterations == 0) {
    // No iteration ran: the residual is r0.
    lanes = lanes4_t{};
    const float* rc = rd;
    tp.parallelFor(first, last, kGrain, maxAbsRange{&rc, &lanes});
    e = static_cast<float>(reduceLanesMax(tp, lanes));
  }
  out.residual = static_cast<double>(e);
  return out;
}

}  // namespace

void solveDiffusion(CDataField3D<float>& source, CDataField3D<float>& result, CDataField3D<float>& q,
                    CDataField3D<float>& p, CDataField3D<float>& D, uint8_t faceMask, const sdfPoolList& obstacles,
                    float coefficient, float dt, float spaceScale, float tolerance, int64_t maxIterations,
                    diffusionStats_t* stats) {
  CThreadPool& tp = globalThreadPool();
  const bool lead = leadsCall();

  if (zeroOrNaN(coefficient) || zeroOrNaN(dt) || zeroOrNaN(spaceScale)) {
    if (lead) {
      CDataField3D<float>::swap(source, result);
      if (stats) *stats = diffusionStats_t{};
    }
    tp.barrier();
    return;
  }
  const CDataField3D<float>* fields[5] = {&source, &result, &q, &p, &D};
  if (!fieldsUsable(fields)) {
    if (lead) {
      logWarning(kFieldsInvalid);
      if (stats) *stats = diffusionStats_t{};
    }
    tp.barrier();
    return;
  }

  const fieldTopology_t& t = source.topology;
  faceMask = static_cast<uint8_t>(faceMask & kWallAll);
  const float h = t.voxel;
  const float a = (coefficient * dt) / (spaceScale * spaceScale * h * h);
  const float d = 6.0f * a + 1.0f;
  // Obstacles of another voxel size cannot be placed on the grid: warn once and leave them out.
  const bool obstaclesUsable = !obstacles.empty() && obstacles.front().distance.topology.voxel == h;
  if (!obstacles.empty() && !obstaclesUsable && lead) logWarning(kSpacingMismatch);
  const bool walled = faceMask != 0 || !obstacles.empty();

  diffusionSolve_t solve(tp, source, result, q, p, D, obstacles, obstaclesUsable);
  solve.setUpOperator(a, d, faceMask, walled);
  solve.initialResidual();
  const diffusionStats_t out = solve.iterate(tolerance, maxIterations);
  tp.barrier();
  if (lead && stats) *stats = out;
}

}  // namespace dravcore
