// Pressure solve: convergence of the preconditioned iteration, walls, obstacles, sealed regions,
// clean stops and the allocation-failure fallback.
#include "solver/pressure_solve.h"

#include <gtest/gtest.h>

#include "pressure_test_util.h"
#include "solver/multigrid_dispatch.h"

namespace pressure_test {
namespace {

using dravcore::CMGDispatcher;
using dravcore::CMGDispatcherSDF;
using dravcore::pressureSolveStats_t;

pressureSolveStats_t solvePlain(solveFields_t& f, CMGDispatcher& d, float tol, int64_t maxIt) {
  pressureSolveStats_t stats;
  runOnPool([&] { dravcore::SolverMG(f.r, f.x, f.q, f.p, f.ref, d, tol, maxIt, &stats); });
  return stats;
}

pressureSolveStats_t solveSDF(solveFields_t& f, CMGDispatcherSDF& d, uint8_t mask, const sdfPoolList& pools,
                              uint64_t stamp, float tol, int64_t maxIt) {
  pressureSolveStats_t stats;
  runOnPool([&] { dravcore::SolverMGSDF(f.r, f.x, f.q, f.p, f.ref, d, mask, pools, stamp, tol, maxIt, &stats); });
  return stats;
}

bool allFinite(const Field& f) {
  for (int64_t i = 0; i < f.topology.count; ++i)
    if (!std::isfinite(f.data[i])) return false;
  return true;
}

TEST(PressureSolve, ConvergesAndIterationsStayFlatAsTheGridDoubles) {
  int64_t previous = 0;
  for (int64_t n : {16, 32, 64}) {
    solveFields_t f;
    f.make(n, n, n);
    fillRandomInterior(f.r, 7);
    Field b;
    ASSERT_TRUE(b.copyFrom(f.r, "b"));
    CMGDispatcher d;
    const pressureSolveStats_t s = solvePlain(f, d, 1e-4f, 100);
    EXPECT_TRUE(s.converged) << n;
    EXPECT_LE(residualMax(b, f.x, 0, {}), 1.5e-4) << n;
    EXPECT_LE(s.iterations, 12) << n;
    if (previous) {
      EXPECT_LE(s.iterations, previous + 2) << n;
    }
    previous = s.iterations;
  }
}

// Walls and obstacles: the solution satisfies the operator with zero-gradient walls and
// obstacle surfaces (checked by an independent double-precision rendering of it).
TEST(PressureSolve, WallsAndObstaclesConverge) {
  const int64_t n = 32;
  sdfPoolList sphere;
  const int64_t lo[3] = {8, 8, 8}, size[3] = {17, 17, 17};
  const float c[3] = {16.0f, 16.0f, 16.0f};
  addSpherePool(sphere, 1.0f, lo, size, c, 5.5f);
  const sdfPoolList none;
  struct row {
    const char* what;
    uint8_t mask;
    const sdfPoolList* pools;
  };
  const row rows[] = {
      {"open faces", 0, &none},
      {"three walls", dravcore::kWallXMin | dravcore::kWallYMin | dravcore::kWallZMax, &none},
      {"open top, sphere", dravcore::kWallAll & ~dravcore::kWallYMax, &sphere},
      {"open faces, sphere", 0, &sphere},
  };
  for (const row& r : rows) {
    solveFields_t f;
    f.make(n, n, n);
    fillRandomInterior(f.r, 21);
    fill(f.r, [&](int64_t i, int64_t j, int64_t k) { return solidAt(*r.pools, i, j, k) ? 0.0f : f.r.at(i, j, k); });
    Field b;
    ASSERT_TRUE(b.copyFrom(f.r, "b"));
    CMGDispatcherSDF d;
    const pressureSolveStats_t s = solveSDF(f, d, r.mask, *r.pools, 1, 1e-4f, 100);
    EXPECT_TRUE(s.converged) << r.what;
    EXPECT_LE(s.iterations, 20) << r.what;
    EXPECT_LE(residualMax(b, f.x, r.mask, *r.pools), 1.5e-4) << r.what;
    for (int64_t k = 0; k < n; ++k)
      for (int64_t j = 0; j < n; ++j)
        for (int64_t i = 0; i < n; ++i)
          if (solidAt(*r.pools, i, j, k)) {
            ASSERT_EQ(f.x.at(i, j, k), 0.0f) << r.what;
          }
  }
}

// No open face, or fluid enclosed by an obstacle: the operator is singular there and only a
// right-hand side of zero mean has a solution. The solve removes each such region's mean and
// converges; the open region keeps its right-hand side.
TEST(PressureSolve, SealedRegionsAreMadeConsistent) {
  const int64_t n = 24;
  {
    solveFields_t f;
    f.make(n, n, n);
    fill(f.r, [&](int64_t i, int64_t j, int64_t k) { return interior(f.r, i, j, k) ? 0.3f + 0.01f * float(i) : 0.0f; });
    Field b;
    ASSERT_TRUE(b.copyFrom(f.r, "b"));
    CMGDispatcherSDF d;
    const pressureSolveStats_t s = solveSDF(f, d, dravcore::kWallAll, {}, 0, 1e-4f, 60);
    EXPECT_TRUE(s.converged);
    double mean = 0;
    int64_t cells = 0;
    for (int64_t k = 1; k < n - 1; ++k)
      for (int64_t j = 1; j < n - 1; ++j)
        for (int64_t i = 1; i < n - 1; ++i, ++cells) mean += b.at(i, j, k);
    mean /= double(cells);
    fill(b, [&](int64_t i, int64_t j, int64_t k) { return interior(b, i, j, k) ? b.at(i, j, k) - float(mean) : 0.0f; });
    EXPECT_LE(residualMax(b, f.x, dravcore::kWallAll, {}), 1.5e-4);
  }
  {
    // A constant right-hand side in a closed box has no solution but 0 once made consistent: the
    // solve stops at once, without a non-finite value.
    solveFields_t f;
    f.make(n, n, n);
    fill(f.r, [&](int64_t i, int64_t j, int64_t k) { return interior(f.r, i, j, k) ? 1.0f : 0.0f; });
    CMGDispatcherSDF d;
    const pressureSolveStats_t s = solveSDF(f, d, dravcore::kWallAll, {}, 0, 1e-4f, 60);
    EXPECT_TRUE(s.converged);
    EXPECT_FALSE(s.breakdown);
    EXPECT_EQ(maxAbs(f.x), 0.0f);
  }
  {
    // A hollow shell (radii 5 to 8 around the centre) in an open grid: the fluid inside it is sealed.
    sdfPoolList shell;
    shell.emplace_back();
    ASSERT_TRUE(shell.back().distance.resize(1.0f, 0, 0, 0, n, n, n, 2));
    const float cc = 12.0f;
    auto radius = [&](int64_t i, int64_t j, int64_t k) {
      return std::sqrt((float(i) - cc) * (float(i) - cc) + (float(j) - cc) * (float(j) - cc) +
                       (float(k) - cc) * (float(k) - cc));
    };
    fill(shell.back().distance,
         [&](int64_t i, int64_t j, int64_t k) { return 1.5f - std::fabs(radius(i, j, k) - 6.5f); });
    ASSERT_TRUE(dravcore::cacheSdfBorder(shell.back()));
    solveFields_t f;
    f.make(n, n, n);
    fillRandomInterior(f.r, 5);
    fill(f.r, [&](int64_t i, int64_t j, int64_t k) { return solidAt(shell, i, j, k) ? 0.0f : f.r.at(i, j, k) + 0.5f; });
    Field b;
    ASSERT_TRUE(b.copyFrom(f.r, "b"));
    CMGDispatcherSDF d;
    const pressureSolveStats_t s = solveSDF(f, d, 0, shell, 3, 1e-4f, 60);
    EXPECT_TRUE(s.converged);
    ASSERT_EQ(d.sealedCounts.size, 1);
    double mean = 0;
    int64_t cells = 0;
    for (int64_t k = 0; k < n; ++k)
      for (int64_t j = 0; j < n; ++j)
        for (int64_t i = 0; i < n; ++i)
          if (radius(i, j, k) <= 5.0f && !solidAt(shell, i, j, k)) {
            mean += b.at(i, j, k);
            ++cells;
          }
    EXPECT_EQ(d.sealedCounts[0], cells);
    mean /= double(cells);
    fill(b, [&](int64_t i, int64_t j, int64_t k) {
      return radius(i, j, k) <= 5.0f && !solidAt(shell, i, j, k) ? b.at(i, j, k) - float(mean) : b.at(i, j, k);
    });
    EXPECT_LE(residualMax(b, f.x, 0, shell), 1.5e-4);
  }
}

TEST(PressureSolve, StopsCleanlyWithoutSpreadingNonFiniteValues) {
  const int64_t n = 16;
  struct row {
    const char* what;
    float nanAt;  // 1: a NaN in the right-hand side
    bool zero;    // right-hand side 0
    float tol;
    int64_t maxIt;
    bool converged;
    int64_t iterations;
  };
  const row rows[] = {
      {"zero right-hand side", 0, true, 1e-4f, 50, true, 0},
      {"NaN in the right-hand side", 1, false, 1e-4f, 50, false, 0},
      {"no iterations allowed", 0, false, 1e-4f, 0, false, 0},
      {"tolerance 0 runs every iteration", 0, false, 0.0f, 5, false, 5},
  };
  for (const row& r : rows) {
    solveFields_t f;
    f.make(n, n, n);
    if (!r.zero) fillRandomInterior(f.r, 9);
    if (r.nanAt != 0) f.r.at(5, 6, 7) = std::numeric_limits<float>::quiet_NaN();
    fill(f.x, [](int64_t, int64_t, int64_t) { return 3.0f; });
    LogCapture log;
    CMGDispatcher d;
    const pressureSolveStats_t s = solvePlain(f, d, r.tol, r.maxIt);
    EXPECT_EQ(s.converged, r.converged) << r.what;
    EXPECT_EQ(s.iterations, r.iterations) << r.what;
    EXPECT_TRUE(allFinite(f.x)) << r.what;
    if (r.iterations == 0) {
      EXPECT_EQ(maxAbs(f.x), 0.0f) << r.what;
    }
    EXPECT_EQ(LogCapture::count("[SolverMG]: Conjugate gradients broke down"), r.nanAt != 0 ? 1 : 0) << r.what;
  }
}

// The hierarchy cannot be allocated: one line for the failed set-up, one for the fallback, and
// the solve still converges as plain conjugate gradients, to the same solution.
TEST(PressureSolve, AllocationFailureFallsBackToPlainConjugateGradients) {
  const int64_t n = 24;
  solveFields_t withMG, plain;
  withMG.make(n, n, n);
  plain.make(n, n, n);
  fillRandomInterior(withMG.r, 4);
  fillRandomInterior(plain.r, 4);
  CMGDispatcher d1, d2;
  const pressureSolveStats_t mg = solvePlain(withMG, d1, 1e-5f, 400);
  LogCapture log;
  dravcore::testing::failAllocationsAfter(0);
  const pressureSolveStats_t cg = solvePlain(plain, d2, 1e-5f, 400);
  dravcore::testing::resetAllocationFailures();
  EXPECT_EQ(LogCapture::count("[MG]: Unable to alloc auxilary memory! p1="), 1);
  EXPECT_EQ(LogCapture::count("[MG]: Invalid MG Dispatcher internal state, fallback to CG solver!"), 1);
  EXPECT_FALSE(d2.valid);
  EXPECT_TRUE(cg.converged);
  EXPECT_GT(cg.iterations, 2 * mg.iterations);
  float worst = 0.0f;
  for (int64_t i = 0; i < withMG.x.topology.count; ++i)
    worst = std::max(worst, std::fabs(withMG.x.data[i] - plain.x.data[i]));
  EXPECT_LE(worst, 1e-3f * maxAbs(withMG.x));

  // The same for the obstacle-aware solve, with a failure while building the coarse levels (the
  // thirteenth allocation of its set-up on a grid without walls or obstacles).
  solveFields_t walled;
  walled.make(n, n, n);
  fillRandomInterior(walled.r, 4);
  CMGDispatcherSDF d3;
  LogCapture log2;
  dravcore::testing::failAllocationsAfter(12);
  const pressureSolveStats_t sdf = solveSDF(walled, d3, 0, {}, 0, 1e-5f, 400);
  dravcore::testing::resetAllocationFailures();
  EXPECT_EQ(LogCapture::count("[MG]: std::bad_alloc"), 1);
  EXPECT_EQ(LogCapture::count("[MG]: Invalid MG Dispatcher internal state, fallback to CG solver!"), 1);
  EXPECT_TRUE(sdf.converged);
}

TEST(PressureSolve, MismatchedFieldsAreRefused) {
  solveFields_t f;
  f.make(16, 16, 16);
  makeField(f.q, 16, 16, 12);
  fillRandomInterior(f.r, 1);
  fill(f.x, [](int64_t, int64_t, int64_t) { return 2.0f; });
  LogCapture log;
  CMGDispatcher d;
  solvePlain(f, d, 1e-4f, 10);
  EXPECT_EQ(LogCapture::count("[SolverMG]: Some of input fields are invalid or have mismatched topology!"), 1);
  EXPECT_EQ(f.x.at(3, 3, 3), 2.0f);
  // The same field in two roles is refused too.
  pressureSolveStats_t stats;
  runOnPool([&] { dravcore::SolverMG(f.r, f.x, f.x, f.p, f.ref, d, 1e-4f, 10, &stats); });
  EXPECT_EQ(LogCapture::count("[SolverMG]: Some of input fields are invalid or have mismatched topology!"), 2);
}

TEST(PressureSolve, WallFlagsCloseTheirFaceWhateverTheirValue) {
  const int32_t flags[6] = {2, 0, -1, 0, 0, 7};
  EXPECT_EQ(dravcore::faceMaskFromWallFlags(flags), dravcore::kWallXMin | dravcore::kWallYMin | dravcore::kWallZMax);
  const int32_t none[6] = {0, 0, 0, 0, 0, 0};
  EXPECT_EQ(dravcore::faceMaskFromWallFlags(none), 0);
}

}  // namespace
}  // namespace pressure_test
