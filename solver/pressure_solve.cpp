// Conjugate gradients preconditioned by the multigrid V-cycle, for open and walled grids.
#include "solver/pressure_solve.h"

#include <cmath>
#include <cstdio>

#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "math/field_kernels.h"
#include "sdf/sdf_stamps.h"
#include "solver/obstacle_border.h"
#include "solver/row_kernels.h"
#include "solver/solver_kernels.h"

namespace dravcore {

using namespace rowkernels;

namespace {

constexpr const char* kFieldsInvalid = "[SolverMG]: Some of input fields are invalid or have mismatched topology!";

bool fieldsUsable(const CDataField3D<float>* const f[5]) {
  if (f[0]->empty() || !f[0]->data.data) return false;
  for (int a = 0; a < 5; ++a) {
    if (a > 0 && (!CDataField3D<float>::sameTopology(*f[0], *f[a]) || !f[a]->data.data)) return false;
    for (int b = 0; b < a; ++b)
      if (f[a] == f[b]) return false;
  }
  return true;
}

// The conjugate-gradient iteration over the interior range [slice, count - slice).
// precondition(z, r, sums) writes z = M r and the z r of plane k into slot k of the sums;
// applyOperator(p, q, sums) writes q = A p and the p q of each plane the same way. Both are
// collective and end with a barrier. The inner products are added plane by plane in plane order,
// so a solve gives the same bits on every run.
template <typename Precondition, typename Operator>
void conjugateGradients(CDataField3D<float>& r, CDataField3D<float>& x, CDataField3D<float>& q, CDataField3D<float>& p,
                        float tolerance, int64_t maxIterations, pressureSolveStats_t* stats,
                        Precondition&& precondition, Operator&& applyOperator) {
  CThreadPool& tp = globalThreadPool();
  const bool leader = tp.currentWorkerIndex() <= 0;
  const fieldTopology_t& t = r.topology;
  const int64_t first = t.slice, last = t.count - t.slice;
  float* rd = r.data.data;
  float* xd = x.data.data;
  float* qd = q.data.data;
  float* pd = p.data.data;
  const double tol = static_cast<double>(tolerance);

  pressureSolveStats_t result;
  CChunkSums sums(tp, t.nz);
  lanes4_t lanes{};
  precondition(pd, rd, &sums);
  double rho = sums.total();
  bool breakdown = !std::isfinite(rho) || rho == 0.0;
  double alpha = 0.0, beta = 0.0;

  if (!breakdown) {
    for (int64_t k = 0; k < maxIterations; ++k) {
      applyOperator(pd, qd, &sums);
      const double sigma = sums.total();
      alpha = rho / sigma;
      if (!std::isfinite(sigma) || sigma == 0.0 || !std::isfinite(alpha)) {
        breakdown = true;
        break;
      }
      lanes = lanes4_t{};
      tp.parallelFor(first, last, 4096, residualUpdateRange{&alpha, &rd, &qd, &lanes});
      const double m = reduceLanesMax(tp, lanes);
      result.iterations = k + 1;
      result.residual = m;
      if (std::isnan(m)) {
        breakdown = true;
        break;
      }
      if (m <= tol) {
        const double zero = 0.0;
        tp.parallelFor(first, last, 4096, cgUpdateRange{&xd, &alpha, &pd, &pd, &zero});
        result.converged = true;
        break;
      }
      precondition(qd, rd, &sums);
      const double rhoNext = sums.total();
      if (!std::isfinite(rhoNext) || rhoNext == 0.0) {
        const double zero = 0.0;
        tp.parallelFor(first, last, 4096, cgUpdateRange{&xd, &alpha, &pd, &pd, &zero});
        breakdown = true;
        break;
      }
      beta = rhoNext / rho;
      rho = rhoNext;
      tp.parallelFor(first, last, 4096, cgUpdateRange{&xd, &alpha, &pd, &qd, &beta});
    }
  }
  if (result.iterations == 0) {
    // Not one iteration ran: the residual is the right-hand side.
    lanes = lanes4_t{};
    const double zero = 0.0;
    tp.parallelFor(first, last, 4096, residualUpdateRange{&zero, &rd, &rd, &lanes});
    result.residual = reduceLanesMax(tp, lanes);
  }
  result.converged = result.residual <= tol;
  result.breakdown = breakdown && !result.converged;
  tp.barrier();
  if (leader) {
    if (result.breakdown) {
      char line[160];
      std::snprintf(
          line, sizeof(line),
          "[SolverMG]: Conjugate gradients broke down after %lld iterations; the pressure is left as it was then.",
          static_cast<long long>(result.iterations));
      logWarning(line);
    }
    if (stats) *stats = result;
  }
}

}  // namespace

namespace {

// The loop of the operators: rowFn(first, last, acc) computes the interior voxels
// [first, last) of one row of q (whose faces are set to 0) and adds p q into acc; with `dot`,
// slot k takes the sum of plane k. Collective, no closing barrier.
template <typename RowFn>
void operatorRows(const CDataField3D<float>& pf, CDataField3D<float>& qf, CChunkSums* dot, RowFn&& rowFn) {
  const fieldTopology_t& t = pf.topology;
  float* q = qf.data.data;
  globalThreadPool().parallelFor(0, t.nz, 1, [&](int64_t& kb, int64_t& ke) {
    for (int64_t k = kb; k < ke; ++k) {
      dotAccum acc;
      forInteriorRows(t, q, k, k + 1, [&](int64_t f, int64_t l) { rowFn(f, l, acc); });
      if (dot) acc.storeInto(dot->at(k));
    }
  });
}

// q = S(p) - d p over the interior (0 where d is -0.0, the obstacle voxels), faces 0; with `dot`,
// slot k takes the p q of plane k. With d the finest diagonal of the obstacle-aware hierarchy this is the
// operator with walls and obstacles in one pass (p is 0 inside the obstacles). Collective, no
// closing barrier.
void diagonalOperator(const CDataField3D<float>& pf, CDataField3D<float>& qf, const float* d, CChunkSums* dot) {
  const fieldTopology_t& t = pf.topology;
  const float* p = pf.data.data;
  float* q = qf.data.data;
  const int64_t nx = t.nx, s = t.slice;
  operatorRows(pf, qf, dot, [&](int64_t f, int64_t l, dotAccum& acc) {
    forRange(f, l, [&](auto lane, int64_t i) {
      using L = decltype(lane);
      const auto pi = L::load(p + i);
      const auto di = L::load(d + i);
      const auto v = zeroWhereNegativeZero(di, neighbourSum(lane, p, i, nx, s) - di * pi);
      L::store(q + i, v);
      if (dot) acc.add(pi * v, i);
    });
  });
}

}  // namespace

void pressureOperator(const CDataField3D<float>& pf, CDataField3D<float>& qf, uint8_t faceMask, CChunkSums* dot) {
  const fieldTopology_t& t = pf.topology;
  const float* p = pf.data.data;
  float* q = qf.data.data;
  const int64_t nx = t.nx, s = t.slice;
  operatorRows(pf, qf, dot, [&](int64_t f, int64_t l, dotAccum& acc) {
    forRange(f, l, [&](auto lane, int64_t i) {
      using L = decltype(lane);
      using V = typename L::V;
      const V pi = L::load(p + i);
      L::store(q + i, neighbourSum(lane, p, i, nx, s) - V(6.0f) * pi);
    });
    if (faceMask) {
      // A closed face: the neighbour beyond it counts as equal to the voxel.
      const int64_t row = f - 1;
      const int64_t k = row / s, j = (row - s * k) / nx;
      const int yz = ((faceMask & kWallYMin) && j == 1) + ((faceMask & kWallYMax) && j == t.ny - 2) +
                     ((faceMask & kWallZMin) && k == 1) + ((faceMask & kWallZMax) && k == t.nz - 2);
      for (int w = 0; w < yz; ++w)
        for (int64_t i = f; i < l; ++i) q[i] += p[i];
      if (faceMask & kWallXMin) q[f] += p[f];
      if (faceMask & kWallXMax) q[l - 1] += p[l - 1];
    }
    if (dot)
      forRange(f, l, [&](auto lane, int64_t i) {
        using L = decltype(lane);
        acc.add(L::load(p + i) * L::load(q + i), i);
      });
  });
}

void SolverMG(CDataField3D<float>& r, CDataField3D<float>& x, CDataField3D<float>& q, CDataField3D<float>& p,
              CDataField3D<float>& ref, CMGDispatcher& dispatcher, float tolerance, int64_t maxIterations,
              pressureSolveStats_t* stats) {
  CThreadPool& tp = globalThreadPool();
  const CDataField3D<float>* fields[5] = {&r, &x, &q, &p, &ref};
  if (!fieldsUsable(fields)) {
    if (tp.currentWorkerIndex() <= 0) {
      logWarning(kFieldsInvalid);
      if (stats) *stats = pressureSolveStats_t{};
    }
    return;
  }
  fillBordersParallel(r);
  fieldOpParallel(x);
  tp.barrier();
  if (tp.currentWorkerIndex() <= 0) dispatcher.setupLevels(ref);
  tp.barrier();
  const int64_t count = r.topology.count;
  conjugateGradients(
      r, x, q, p, tolerance, maxIterations, stats,
      [&](float* z, const float* rr, CChunkSums* sums) {
        if (dispatcher.valid) dispatcher.vCycleFacesZero(z, rr, sums);
        else dispatcher.fallback(z, rr, count, r.topology.slice, sums);
      },
      [&](float*, float*, CChunkSums* sums) {
        pressureOperator(p, q, 0, sums);
        tp.barrier();
      });
}

void SolverMGSDF(CDataField3D<float>& r, CDataField3D<float>& x, CDataField3D<float>& q, CDataField3D<float>& p,
                 CDataField3D<float>& ref, CMGDispatcherSDF& dispatcher, uint8_t faceMask, const sdfPoolList& obstacles,
                 uint64_t obstacleStamp, float tolerance, int64_t maxIterations, pressureSolveStats_t* stats) {
  CThreadPool& tp = globalThreadPool();
  const CDataField3D<float>* fields[5] = {&r, &x, &q, &p, &ref};
  if (!fieldsUsable(fields)) {
    if (tp.currentWorkerIndex() <= 0) {
      logWarning(kFieldsInvalid);
      if (stats) *stats = pressureSolveStats_t{};
    }
    return;
  }
  faceMask = static_cast<uint8_t>(faceMask & kWallAll);
  fillBordersParallel(r);
  fieldOpParallel(x);
  SDFMaskStamp(obstacles, r, 0.0f);
  tp.barrier();
  if (tp.currentWorkerIndex() <= 0) dispatcher.setupLevels(ref, obstacles, obstacleStamp, faceMask);
  tp.barrier();
  dispatcher.makeConsistent(r.data.data);
  tp.barrier();
  const int64_t count = r.topology.count;
  const bool hasObstacles = !obstacles.empty();
  const int64_t slice = r.topology.slice, first = slice, last = count - slice;
  conjugateGradients(
      r, x, q, p, tolerance, maxIterations, stats,
      [&](float* z, const float* rr, CChunkSums* sums) {
        if (dispatcher.valid) dispatcher.vCycleDot(z, rr, sums);
        else dispatcher.fallback(z, rr, count, r.topology.slice, sums);
      },
      [&](float*, float*, CChunkSums* sums) {
        const float* diagonal = dispatcher.valid ? dispatcher.finestDiagonalData() : nullptr;
        if (!hasObstacles) {
          pressureOperator(p, q, faceMask, sums);
        } else if (diagonal) {
          diagonalOperator(p, q, diagonal, sums);
        } else {
          pressureOperator(p, q, faceMask, nullptr);
          SDFDirCorrector(obstacles, q, p);
          const float* pd = p.data.data;
          const float* qd = q.data.data;
          // p q over the interior planes, one slot per plane (the face planes' slots 0).
          tp.parallelFor(0, r.topology.nz, 1, [&](int64_t& kb, int64_t& ke) {
            for (int64_t k = kb; k < ke; ++k) {
              lanes4_t& slot = sums->at(k);
              slot = lanes4_t{};
              int64_t b = k * slice, e = b + slice;
              if (b >= first && b < last) dotProductRange{&slot, &pd, &qd}(b, e);
            }
          });
        }
        tp.barrier();
      });
}

}  // namespace dravcore
