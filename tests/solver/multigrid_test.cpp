// Multigrid preconditioners: hierarchy, the obstacle-free V-cycle against a plain scalar
// rendering of its definition, what the cycles do to smooth and rough errors, the
// obstacle-aware set-up (diagonals, coarse masks, bands, rebuilds) and allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "pressure_test_util.h"
#include "solver/multigrid_dispatch.h"

namespace pressure_test {
namespace {

using dravcore::CMGDispatcher;
using dravcore::CMGDispatcherSDF;
using dravcore::mgLevel_t;

// ---------------------------------------------------------------------- reference V-cycle
// The obstacle-free cycle step by step as defined (every intermediate stored, scatter
// prolongation, flat indices with the four-voxel clamp at the array end), one thread, f32.
struct refLevel {
  int64_t nx, ny, nz, s, count, guard;
  std::vector<float> X, B, R;
  refLevel(int64_t a, int64_t b, int64_t c)
      : nx(a), ny(b), nz(c), s(a * b), count(a * b * c), guard(8 * ((a * b + 7) / 8)) {
    for (auto* v : {&X, &B, &R}) v->assign(static_cast<size_t>(count + 2 * guard), 0.0f);
  }
  float* x() { return X.data() + guard; }
  float* b() { return B.data() + guard; }
  float* r() { return R.data() + guard; }
  void clearFaces(float* d) const {
    for (int64_t k = 0; k < nz; ++k)
      for (int64_t j = 0; j < ny; ++j)
        for (int64_t i = 0; i < nx; ++i)
          if (i == 0 || j == 0 || k == 0 || i == nx - 1 || j == ny - 1 || k == nz - 1) d[i + nx * j + s * k] = 0.0f;
  }
  float sum6(const float* d, int64_t i) const {
    return d[i - 1] + d[i + 1] + d[i - nx] + d[i + nx] + d[i - s] + d[i + s];
  }
};

std::vector<float> referenceVCycle(const Field& rhs) {
  const auto& t = rhs.topology;
  std::vector<refLevel> L;
  L.emplace_back(t.nx, t.ny, t.nz);
  int64_t dims[3] = {t.nx, t.ny, t.nz}, next[3];
  while (dravcore::mgCoarserDims(dims, next)) {
    L.emplace_back(next[0], next[1], next[2]);
    std::copy(next, next + 3, dims);
  }
  const float w[4] = {1.0f / 8, 3.0f / 8, 3.0f / 8, 1.0f / 8};
  refLevel& f0 = L[0];
  std::copy(rhs.data.data, rhs.data.data + t.count, f0.b());
  const int64_t c = int64_t(L.size()) - 1;
  // Down.
  for (int64_t i = f0.s; i < f0.count - f0.s; ++i) f0.x()[i] = f0.b()[i] * -0.11111112f;
  f0.clearFaces(f0.x());
  if (c > 0) {
    for (int64_t i = f0.s; i < f0.count - f0.s; ++i) f0.r()[i] = f0.b()[i] - (f0.sum6(f0.x(), i) - 6.0f * f0.x()[i]);
    f0.clearFaces(f0.r());
  }
  for (int64_t l = 1; l <= c; ++l) {
    refLevel& fl = L[size_t(l - 1)];
    refLevel& cl = L[size_t(l)];
    for (int64_t k = 1; k < cl.nz - 1; ++k)
      for (int64_t j = 1; j < cl.ny - 1; ++j)
        for (int64_t i = 1; i < cl.nx - 1; ++i) {
          float sum = 0.0f;
          for (int cc = 0; cc < 4; ++cc)
            for (int bb = 0; bb < 4; ++bb) {
              int64_t s0 = (2 * i - 2) + fl.nx * (2 * j - 2 + bb) + fl.s * (2 * k - 2 + cc);
              if (s0 + 3 >= fl.count) s0 = fl.count - 4;
              for (int a = 0; a < 4; ++a) sum += w[a] * w[bb] * w[cc] * fl.r()[s0 + a];
            }
          cl.b()[i + cl.nx * j + cl.s * k] = sum;
        }
    cl.clearFaces(cl.b());
    for (int64_t i = 0; i < cl.count; ++i) cl.x()[i] = cl.b()[i] * -0.11111112f;
    cl.clearFaces(cl.x());
    for (int64_t i = 0; i < cl.count; ++i) cl.r()[i] = cl.b()[i] - (cl.sum6(cl.x(), i) - 6.0f * cl.x()[i]);
  }
  // Coarsest sweep (interior only on the finest level).
  {
    refLevel& cl = L[size_t(c)];
    const int64_t lo = c == 0 ? cl.s : 0, hi = c == 0 ? cl.count - cl.s : cl.count;
    for (int64_t i = lo; i < hi; ++i)
      cl.r()[i] = (cl.sum6(cl.x(), i) - cl.b()[i]) * 0.11111111f + cl.x()[i] * 0.33333334f;
    cl.clearFaces(cl.r());
    for (int64_t i = lo; i < hi; ++i) cl.x()[i] = cl.r()[i];
  }
  // Up.
  for (int64_t l = c; l >= 1; --l) {
    refLevel& cl = L[size_t(l)];
    refLevel& fl = L[size_t(l - 1)];
    for (int64_t k = 1; k < cl.nz - 1; ++k)
      for (int64_t j = 1; j < cl.ny - 1; ++j)
        for (int64_t i = 1; i < cl.nx - 1; ++i) {
          const float v = cl.x()[i + cl.nx * j + cl.s * k];
          for (int cc = 0; cc < 4; ++cc)
            for (int bb = 0; bb < 4; ++bb) {
              int64_t s0 = (2 * i - 2) + fl.nx * (2 * j - 2 + bb) + fl.s * (2 * k - 2 + cc);
              if (s0 + 3 >= fl.count) s0 = fl.count - 4;
              for (int a = 0; a < 4; ++a) fl.x()[s0 + a] += 32.0f * w[a] * w[bb] * w[cc] * v;
            }
        }
    fl.clearFaces(fl.x());
    if (l - 1 >= 1) {
      for (int64_t i = 0; i < fl.count; ++i)
        fl.r()[i] = fl.x()[i] * 0.33333334f + (fl.sum6(fl.x(), i) - fl.b()[i]) * 0.11111111f;
      fl.clearFaces(fl.r());
      for (int64_t i = fl.s; i < fl.count - fl.s; ++i) fl.x()[i] = fl.r()[i];
    }
  }
  for (int64_t i = f0.s; i < f0.count - f0.s; ++i)
    f0.r()[i] = f0.x()[i] * 0.33333334f + (f0.sum6(f0.x(), i) - f0.b()[i]) * 0.11111111f;
  for (int64_t i = f0.s; i < f0.count - f0.s; ++i) f0.x()[i] = f0.r()[i];
  f0.clearFaces(f0.x());
  return std::vector<float>(f0.x(), f0.x() + f0.count);
}

std::vector<float> ourVCycle(const Field& rhs, int64_t participants) {
  const auto& t = rhs.topology;
  Field ref, z;
  makeField(ref, t.nx, t.ny, t.nz);
  makeField(z, t.nx, t.ny, t.nz);
  CMGDispatcher d;
  EXPECT_TRUE(d.setupLevels(ref));
  runOnPool([&] { d.vCycle(z.data.data, rhs.data.data, t.count); }, participants);
  return std::vector<float>(z.data.data, z.data.data + t.count);
}

TEST(Multigrid, HierarchyFollowsTheCoarseningRule) {
  struct row {
    int64_t n[3];
    std::vector<std::vector<int64_t>> levels;
  };
  const row rows[] = {
      {{64, 64, 64}, {{64, 64, 64}, {33, 33, 33}, {18, 18, 18}, {10, 10, 10}, {6, 6, 6}}},
      {{128, 64, 32}, {{128, 64, 32}, {65, 33, 17}, {34, 18, 10}, {18, 10, 6}}},
      {{40, 40, 6}, {{40, 40, 6}}},
  };
  for (const row& r : rows) {
    Field ref;
    makeField(ref, r.n[0], r.n[1], r.n[2]);
    CMGDispatcher d;
    ASSERT_TRUE(d.setupLevels(ref));
    ASSERT_EQ(d.R.size, int64_t(r.levels.size()));
    for (size_t l = 0; l < r.levels.size(); ++l) {
      const auto& t = d.R[int64_t(l)].topology;
      EXPECT_EQ((std::vector<int64_t>{t.nx, t.ny, t.nz}), r.levels[l]);
    }
    EXPECT_EQ(d.R[0].data, ref.data.data);
    // Same dimensions again: nothing is allocated (every allocation would fail), the hierarchy stays.
    dravcore::testing::failAllocationsAfter(0);
    const bool again = d.setupLevels(ref);
    dravcore::testing::resetAllocationFailures();
    EXPECT_TRUE(again);
    EXPECT_TRUE(d.valid);
  }
}

TEST(Multigrid, VCycleMatchesItsDefinitionOnEvenOddAndSingleLevelGrids) {
  // 20 x 18 x 22 coarsens to odd levels (11 x 10 x 12, 7 x 6 x 7): rows past the end wrap and the
  // last run is clamped; 9 x 7 x 8 has a single level; 33^3 has an odd finest level.
  const int64_t grids[][3] = {{20, 18, 22}, {9, 7, 8}, {33, 33, 33}};
  for (const auto& g : grids) {
    Field rhs;
    makeField(rhs, g[0], g[1], g[2]);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int64_t i = 0; i < rhs.topology.count; ++i) rhs.data[i] = u(rng);  // faces too: they must not matter
    const std::vector<float> want = referenceVCycle(rhs);
    const std::vector<float> one = ourVCycle(rhs, 1), four = ourVCycle(rhs, 4);
    float scale = 0.0f, worst = 0.0f;
    for (size_t i = 0; i < want.size(); ++i) {
      scale = std::max(scale, std::fabs(want[i]));
      worst = std::max(worst, std::fabs(want[i] - one[i]));
    }
    EXPECT_LE(worst, 2e-6f * scale) << g[0] << "x" << g[1] << "x" << g[2];
    EXPECT_EQ(one, four) << "the cycle has no reductions: any thread count gives the same bits";
  }
}

// Error left by repeated cycles used as a stationary iteration x += M (b - A x), relative to
// the first error, for a smooth and a rough solution x* (b = A x*).
template <typename Cycle>
double errorReduction(Field& xstar, uint8_t faceMask, const sdfPoolList& pools, int cycles, Cycle&& cycle) {
  const auto& t = xstar.topology;
  Field b, x, r, z;
  for (Field* f : {&b, &x, &r, &z}) makeField(*f, t.nx, t.ny, t.nz);
  const std::vector<double> ax = applyOperator(xstar, faceMask, pools);
  for (int64_t i = 0; i < t.count; ++i) b.data[i] = float(ax[size_t(i)]);
  auto errorNorm = [&] {
    double e = 0;
    for (int64_t i = 0; i < t.count; ++i) e = std::max(e, double(std::fabs(x.data[i] - xstar.data[i])));
    return e;
  };
  const double first = errorNorm();
  for (int c = 0; c < cycles; ++c) {
    const std::vector<double> axk = applyOperator(x, faceMask, pools);
    for (int64_t i = 0; i < t.count; ++i) r.data[i] = b.data[i] - float(axk[size_t(i)]);
    cycle(z, r);
    for (int64_t i = 0; i < t.count; ++i) x.data[i] += z.data[i];
  }
  return errorNorm() / first;
}

TEST(Multigrid, CyclesReduceSmoothAndRoughErrors) {
  const int64_t n = 24;
  sdfPoolList none;
  sdfPoolList sphere;
  const int64_t lo[3] = {6, 6, 6}, size[3] = {13, 13, 13};
  const float centre[3] = {12.0f, 12.0f, 12.0f};
  addSpherePool(sphere, 1.0f, lo, size, centre, 4.0f);
  for (const bool smooth : {true, false}) {
    Field xs;
    makeField(xs, n, n, n);
    if (smooth) fillSmoothInterior(xs);
    else fillRandomInterior(xs, 11);
    Field ref;
    makeField(ref, n, n, n);
    CMGDispatcher plain;
    ASSERT_TRUE(plain.setupLevels(ref));
    const double e1 = errorReduction(xs, 0, none, 3, [&](Field& z, Field& r) {
      runOnPool([&] { plain.vCycle(z.data.data, r.data.data, r.topology.count); });
    });
    // The coarsest level gets a single sweep, so the cycle alone leaves the longest waves slowly
    // (conjugate gradients takes care of those); smoothing without the coarse correction would
    // leave a smooth error almost untouched.
    EXPECT_LT(e1, 0.3) << (smooth ? "smooth" : "rough") << ", open faces";

    // Walls on three faces and an obstacle: the solution is 0 inside the obstacle.
    const uint8_t walls = dravcore::kWallXMin | dravcore::kWallYMin | dravcore::kWallZMax;
    fill(xs, [&](int64_t i, int64_t j, int64_t k) { return solidAt(sphere, i, j, k) ? 0.0f : xs.at(i, j, k); });
    CMGDispatcherSDF sdf;
    ASSERT_TRUE(sdf.setupLevels(ref, sphere, 1, walls));
    const double e2 = errorReduction(xs, walls, sphere, 3, [&](Field& z, Field& r) {
      runOnPool([&] { sdf.vCycle(z.data.data, r.data.data, r.topology.count); });
    });
    EXPECT_LT(e2, 0.3) << (smooth ? "smooth" : "rough") << ", walls and obstacle";
  }
}

TEST(Multigrid, VCycleOfZeroIsZeroAndFacesStayZero) {
  Field ref, z, r;
  for (Field* f : {&ref, &z, &r}) makeField(*f, 16, 12, 20);
  fill(z, [](int64_t, int64_t, int64_t) { return 5.0f; });
  CMGDispatcher d;
  ASSERT_TRUE(d.setupLevels(ref));
  runOnPool([&] { d.vCycle(z.data.data, r.data.data, r.topology.count); });
  EXPECT_EQ(maxAbs(z), 0.0f);
  fillRandomInterior(r, 5);
  CMGDispatcherSDF s;
  const sdfPoolList none;
  ASSERT_TRUE(s.setupLevels(ref, none, 0, dravcore::kWallAll));
  runOnPool([&] { s.vCycle(z.data.data, r.data.data, r.topology.count); });
  fill(r, [&](int64_t i, int64_t j, int64_t k) { return interior(z, i, j, k) ? 0.0f : z.at(i, j, k); });
  EXPECT_EQ(maxAbs(r), 0.0f) << "faces of the result";
  EXPECT_GT(maxAbs(z), 0.0f);
}

// ---------------------------------------------------------------------- obstacle-aware set-up

// The finest diagonal as the cycle works it out: walls, then the obstacle records.
float finestDiagonalAt(const CMGDispatcherSDF& d, const Field& ref, int64_t i, int64_t j, int64_t k) {
  Field z;
  makeField(z, ref.topology.nx, ref.topology.ny, ref.topology.nz);
  runOnPool([&] {
    dravcore::wallDiagonal(z.data.data, ref.topology, d.faceMask, false);
    dravcore::SDFDirCorrectorLevel(*d.obstacles, ref.topology, z.data.data);
  });
  return z.at(i, j, k);
}

TEST(MultigridSDF, DiagonalsCountFluidNeighbours) {
  Field ref;
  makeField(ref, 16, 16, 16);
  sdfPoolList pools;
  // A solid 2 x 2 x 2 block at x, y, z in {7, 8} inside a pool grid of 16^3 voxels.
  pools.emplace_back();
  ASSERT_TRUE(pools.back().distance.resize(1.0f, 0, 0, 0, 16, 16, 16, 2));
  // Inside 1, outside minus the distance (in voxels, largest per axis) to the block.
  fill(pools.back().distance, [](int64_t i, int64_t j, int64_t k) {
    auto gap = [](int64_t v) { return v < 7 ? 7 - v : v > 8 ? v - 8 : int64_t(0); };
    const int64_t g = std::max(gap(i), std::max(gap(j), gap(k)));
    return g == 0 ? 1.0f : -float(g);
  });
  ASSERT_TRUE(dravcore::cacheSdfBorder(pools.back()));
  CMGDispatcherSDF d;
  ASSERT_TRUE(d.setupLevels(ref, pools, 1, dravcore::kWallXMin | dravcore::kWallYMin));
  struct probe {
    int64_t x, y, z;
    float d;
  };
  const probe probes[] = {
      {5, 5, 5, 6.0f},   // fluid, away from everything
      {1, 5, 5, 5.0f},   // next to the closed x-min face
      {1, 1, 5, 4.0f},   // next to the x-min / y-min wall edge
      {14, 5, 5, 6.0f},  // next to the open x-max face
      {6, 7, 7, 5.0f},   // next to the block
      {7, 7, 7, 0.0f},   // inside the block
  };
  for (const probe& p : probes)
    EXPECT_EQ(finestDiagonalAt(d, ref, p.x, p.y, p.z), p.d) << p.x << "," << p.y << "," << p.z;
  // Level 1: the block covers fine x, y, z in {7, 8} = coarse 4 (fine 7, 8): solid there.
  const mgLevel_t& c1 = d.D[1];
  auto at = [&](const mgLevel_t& l, int64_t i, int64_t j, int64_t k) {
    return l.data[i + l.topology.nx * j + l.topology.slice * k];
  };
  EXPECT_EQ(at(c1, 4, 4, 4), 0.0f);
  EXPECT_EQ(at(c1, 3, 4, 4), 5.0f);
  EXPECT_EQ(at(c1, 1, 4, 4), 5.0f);  // closed x-min face
  EXPECT_EQ(at(c1, 2, 2, 2), 6.0f);
  // The band holds the two layers inside each face and the fluid just outside the block, once each.
  const auto& band = d.bandIndices[0];
  EXPECT_TRUE(std::is_sorted(band.begin(), band.end()));
  EXPECT_TRUE(std::adjacent_find(band.begin(), band.end()) == band.end());
  auto inBand = [&](int64_t i, int64_t j, int64_t k) {
    return std::binary_search(band.begin(), band.end(), ref.index(i, j, k));
  };
  EXPECT_TRUE(inBand(1, 7, 7) && inBand(2, 7, 7) && inBand(13, 7, 7));
  EXPECT_FALSE(inBand(3, 5, 5));
  EXPECT_TRUE(inBand(6, 7, 7));   // distance -1: within 2.2 voxels outside
  EXPECT_FALSE(inBand(7, 7, 7));  // solid
}

TEST(MultigridSDF, OneVoxelThinObstacleVanishesFromCoarseMasks) {
  Field ref;
  makeField(ref, 16, 16, 16);
  sdfPoolList pools;
  pools.emplace_back();
  ASSERT_TRUE(pools.back().distance.resize(1.0f, 0, 0, 0, 16, 16, 16, 2));
  fill(pools.back().distance, [](int64_t i, int64_t, int64_t) { return i == 8 ? 1.0f : -1.0f; });  // a plane x = 8
  ASSERT_TRUE(dravcore::cacheSdfBorder(pools.back()));
  CMGDispatcherSDF d;
  ASSERT_TRUE(d.setupLevels(ref, pools, 1, 0));
  const mgLevel_t& c1 = d.D[1];
  for (int64_t i = 1; i < c1.topology.nx - 1; ++i)
    EXPECT_EQ(c1.data[i + c1.topology.nx * 4 + c1.topology.slice * 4], 6.0f);
}

// The obstacle-aware cycle step by step as defined, one thread, f32: every sweep over the whole
// interior or band as written (band values first, then into x; the finest diagonal into scratch,
// obstacles stamped in x before each band pass; x *= min(D, 1) before every coarse band sweep and
// residual), scatter prolongation. Set-up results (coarse diagonals, bands) come from `d`.
std::vector<float> referenceSdfCycle(const CMGDispatcherSDF& d, const Field& rhs, const sdfPoolList& pools) {
  const auto& t = rhs.topology;
  const int64_t levels = d.X.size;
  std::vector<refLevel> L;
  std::vector<std::vector<float>> D;
  for (int64_t l = 0; l < levels; ++l) {
    const auto& lt = d.X[l].topology;
    L.emplace_back(lt.nx, lt.ny, lt.nz);
    D.emplace_back(size_t(lt.count), 0.0f);
    if (l > 0) std::copy(d.D[l].data, d.D[l].data + lt.count, D.back().begin());
  }
  {  // Finest diagonal: 6, one less per wall next to the voxel, then the obstacle correction.
    Field d0;
    makeField(d0, t.nx, t.ny, t.nz);
    for (int64_t k = 1; k < t.nz - 1; ++k)
      for (int64_t j = 1; j < t.ny - 1; ++j)
        for (int64_t i = 1; i < t.nx - 1; ++i)
          d0.at(i, j, k) = 6.0f - float(dravcore::wallNeighbourCount(t, d.faceMask, i, j, k));
    dravcore::SDFDirCorrectorLevel(pools, t, d0.data.data);
    std::copy(d0.data.data, d0.data.data + t.count, D[0].begin());
  }
  const bool obstacles = !pools.empty();
  auto interiorDo = [](refLevel& v, const std::function<void(int64_t)>& fn) {
    for (int64_t k = 1; k < v.nz - 1; ++k)
      for (int64_t j = 1; j < v.ny - 1; ++j)
        for (int64_t i = 1; i < v.nx - 1; ++i) fn(i + v.nx * j + v.s * k);
  };
  auto stampSolids = [&](float* a) {
    for (int64_t k = 0; k < t.nz; ++k)
      for (int64_t j = 0; j < t.ny; ++j)
        for (int64_t i = 0; i < t.nx; ++i)
          if (solidAt(pools, i, j, k)) a[i + t.nx * j + t.slice * k] = 0.0f;
  };
  auto jacobi = [&](refLevel& v, const std::vector<float>& dl, int64_t i, float w) {
    const float di = dl[size_t(i)];
    return di == 0.0f ? 0.0f : ((v.sum6(v.x(), i) - v.b()[i]) / di) * w + v.x()[i] * 0.33333334f;
  };
  auto clampByD = [&](int64_t l) {
    if (!obstacles) return;
    for (int64_t i = 0; i < L[size_t(l)].count; ++i) L[size_t(l)].x()[i] *= std::min(D[size_t(l)][size_t(i)], 1.0f);
  };
  auto relax = [&](int64_t l) {
    refLevel& v = L[size_t(l)];
    const dravcore::GArray<int64_t>& band = d.bandIndices[l];
    std::vector<float> values(size_t(band.size));
    for (int sweep = 0; sweep < 4; ++sweep) {
      if (l == 0) stampSolids(v.x());
      else clampByD(l);
      for (int64_t e = 0; e < band.size; ++e) values[size_t(e)] = jacobi(v, D[size_t(l)], band[e], 0.6666666f);
      for (int64_t e = 0; e < band.size; ++e) v.x()[band[e]] = values[size_t(e)];
    }
  };
  auto postSmooth = [&](int64_t l) {
    refLevel& v = L[size_t(l)];
    interiorDo(v, [&](int64_t i) { v.r()[i] = jacobi(v, D[size_t(l)], i, 0.6666667f); });
    interiorDo(v, [&](int64_t i) { v.x()[i] = v.r()[i]; });
  };
  const float w[4] = {1.0f / 8, 3.0f / 8, 3.0f / 8, 1.0f / 8};
  refLevel& f0 = L[0];
  std::copy(rhs.data.data, rhs.data.data + t.count, f0.b());
  interiorDo(
      f0, [&](int64_t i) { f0.x()[i] = D[0][size_t(i)] == 0.0f ? 0.0f : (f0.b()[i] / D[0][size_t(i)]) * -0.6666667f; });
  relax(0);
  if (levels > 1) {
    interiorDo(f0, [&](int64_t i) { f0.r()[i] = D[0][size_t(i)] * f0.x()[i] - f0.sum6(f0.x(), i) + f0.b()[i]; });
    stampSolids(f0.r());
  }
  for (int64_t l = 1; l < levels; ++l) {
    refLevel& fl = L[size_t(l - 1)];
    refLevel& cl = L[size_t(l)];
    interiorDo(cl, [&](int64_t c) {
      const int64_t i = c % cl.nx, j = (c / cl.nx) % cl.ny, k = c / cl.s;
      float sum = 0.0f;
      for (int cc = 0; cc < 4; ++cc)
        for (int bb = 0; bb < 4; ++bb) {
          int64_t s0 = (2 * i - 2) + fl.nx * (2 * j - 2 + bb) + fl.s * (2 * k - 2 + cc);
          if (s0 + 3 >= fl.count) s0 = fl.count - 4;
          for (int a = 0; a < 4; ++a) sum += w[a] * w[bb] * w[cc] * fl.r()[s0 + a];
        }
      cl.b()[c] = sum;
    });
    const std::vector<float>& dl = D[size_t(l)];
    interiorDo(
        cl, [&](int64_t i) { cl.x()[i] = dl[size_t(i)] == 0.0f ? 0.0f : (cl.b()[i] / dl[size_t(i)]) * -0.6666667f; });
    relax(l);
    clampByD(l);
    interiorDo(cl, [&](int64_t i) {
      cl.r()[i] = (dl[size_t(i)] * cl.x()[i] - cl.sum6(cl.x(), i) + cl.b()[i]) * std::min(dl[size_t(i)], 1.0f);
    });
  }
  if (levels > 1) postSmooth(levels - 1);
  for (int64_t l = levels - 1; l >= 1; --l) {
    refLevel& cl = L[size_t(l)];
    refLevel& fl = L[size_t(l - 1)];
    interiorDo(cl, [&](int64_t c) {
      const int64_t i = c % cl.nx, j = (c / cl.nx) % cl.ny, k = c / cl.s;
      for (int cc = 0; cc < 4; ++cc)
        for (int bb = 0; bb < 4; ++bb) {
          int64_t s0 = (2 * i - 2) + fl.nx * (2 * j - 2 + bb) + fl.s * (2 * k - 2 + cc);
          if (s0 + 3 >= fl.count) s0 = fl.count - 4;
          for (int a = 0; a < 4; ++a) fl.x()[s0 + a] += 32.0f * w[a] * w[bb] * w[cc] * cl.x()[c];
        }
    });
    fl.clearFaces(fl.x());
    if (l - 1 >= 1) {
      relax(l - 1);
      postSmooth(l - 1);
    }
  }
  if (levels == 1) postSmooth(0);
  relax(0);
  stampSolids(f0.x());
  postSmooth(0);
  return std::vector<float>(f0.x(), f0.x() + f0.count);
}

// The obstacle-aware cycle against its definition, with walls and an obstacle (and without the
// obstacle, where no masking by D happens), on grids with odd levels and on a single level.
TEST(MultigridSDF, VCycleMatchesItsDefinition) {
  struct caseDef {
    int64_t nx, ny, nz;
    uint8_t walls;
    bool sphere;
  };
  // The tall grid gives the finest band sweeps 8 planes per thread on 4 threads (slabs).
  const caseDef cases[] = {
      {26, 22, 30, 0x2F, true}, {21, 19, 23, 0x05, false}, {9, 8, 10, 0x3F, true}, {18, 16, 40, 0x2F, true}};
  for (const caseDef& c : cases) {
    Field ref, z, r;
    for (Field* f : {&ref, &z, &r}) makeField(*f, c.nx, c.ny, c.nz);
    sdfPoolList pools;
    if (c.sphere) {
      const int64_t lo[3] = {1, 1, 1}, size[3] = {c.nx - 2, c.ny - 2, c.nz - 2};
      const float centre[3] = {float(c.nx) * 0.5f, float(c.ny) * 0.45f, float(c.nz) * 0.55f};
      addSpherePool(pools, 1.0f, lo, size, centre, float(c.nx) * 0.2f);
    }
    fillRandomInterior(r, 5);
    CMGDispatcherSDF d;
    ASSERT_TRUE(d.setupLevels(ref, pools, 1, c.walls));
    const std::vector<float> want = referenceSdfCycle(d, r, pools);
    for (const int64_t participants : {1, 4}) {
      runOnPool([&] { d.vCycle(z.data.data, r.data.data, r.topology.count); }, participants);
      float scale = 0.0f, worst = 0.0f;
      for (size_t i = 0; i < want.size(); ++i) {
        scale = std::max(scale, std::fabs(want[i]));
        worst = std::max(worst, std::fabs(want[i] - z.data[int64_t(i)]));
      }
      EXPECT_LE(worst, 2e-6f * scale) << c.nx << "x" << c.ny << "x" << c.nz << ", " << participants << " threads";
    }
  }
}

// A band sweep gives what the formula gives voxel by voxel, on runs of every length (whole
// packets, pairs across rows, single voxels, a last packet of pairs padded), and writes nothing
// off the band.
TEST(MultigridSDF, BandSweepFollowsItsFormulaOnRunsOfAnyLength) {
  Field x, b, d, out;
  for (Field* f : {&x, &b, &d, &out}) makeField(*f, 24, 6, 6);
  fillRandomInterior(x, 1);
  fillRandomInterior(b, 2);
  fill(d, [](int64_t i, int64_t j, int64_t) { return float((i + j) % 7); });  // 0 on some voxels
  fill(out, [](int64_t, int64_t, int64_t) { return -7.0f; });
  dravcore::GArray<int64_t> idx;
  for (int64_t i : {1, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 20}) idx.push_back(x.index(i, 2, 3));
  for (int64_t i = 1; i < 23; ++i) idx.push_back(x.index(i, 3, 3));
  for (int64_t i : {2, 3, 21, 22}) idx.push_back(x.index(i, 4, 3));
  dravcore::bandPlan_t plan;
  ASSERT_TRUE(dravcore::bandPlanOf(idx, x.topology, plan));
  runOnPool(
      [&] { dravcore::bandJacobi(plan, x.data.data, out.data.data, b.data.data, d.data.data, x.topology, false); });
  std::vector<bool> inBand(static_cast<size_t>(x.topology.count), false);
  for (int64_t k = 0; k < idx.size; ++k) inBand[size_t(idx[k])] = true;
  const float* xv = x.data.data;
  for (int64_t u = 0; u < x.topology.count; ++u) {
    if (!inBand[size_t(u)]) {
      EXPECT_EQ(out.data[u], -7.0f) << u;
      continue;
    }
    const float sum = xv[u - 1] + xv[u + 1] + xv[u - 24] + xv[u + 24] + xv[u - 144] + xv[u + 144];
    const float want = d.data[u] == 0.0f ? 0.0f : ((sum - b.data[u]) / d.data[u]) * 0.6666666f + xv[u] * 0.33333334f;
    EXPECT_EQ(out.data[u], want) << u;
  }
}

// The four sweeps of a group in one step equal four bandJacobi calls bit for bit, on a band of
// the face layers and an obstacle box (diagonal 0 in its core): serially, and on 1, 3 and 8
// threads, on a tall grid (slabs) and a thin one (too few planes per thread on 3 and 8).
TEST(MultigridSDF, BandSweepGroupEqualsFourSweeps) {
  for (const int64_t nz : {70, 20}) {
    Field x, other, b, d;
    for (Field* f : {&x, &other, &b, &d}) makeField(*f, 21, 18, nz);
    const auto& t = x.topology;
    fillRandomInterior(x, 3);
    fillRandomInterior(b, 4);
    auto inBox = [&](int64_t i, int64_t j, int64_t k) {
      return i >= 5 && i <= 15 && j >= 6 && j <= 11 && k >= nz / 4 && k <= nz / 2 + 2;
    };
    fill(d, [&](int64_t i, int64_t j, int64_t k) {
      const bool core = inBox(i, j, k) && i > 7 && i < 13 && j > 7 && j < 10;
      return core ? 0.0f : float(3 + (i + 2 * j + k) % 4);
    });
    dravcore::GArray<int64_t> idx;
    for (int64_t k = 1; k < nz - 1; ++k)
      for (int64_t j = 1; j < t.ny - 1; ++j)
        for (int64_t i = 1; i < t.nx - 1; ++i) {
          const bool layer = i < 3 || i >= t.nx - 3 || j < 3 || j >= t.ny - 3 || k < 3 || k >= nz - 3;
          if (layer || inBox(i, j, k)) idx.push_back(x.index(i, j, k));
        }
    dravcore::bandPlan_t plan;
    ASSERT_TRUE(dravcore::bandPlanOf(idx, t, plan));
    // The two arrays agree off the band; on it, other holds values the first sweep overwrites.
    std::copy(x.data.data, x.data.data + t.count, other.data.data);
    for (int64_t k = 0; k < idx.size; ++k) other.data[idx[k]] = 100.0f;
    std::vector<float> wantX(x.data.data, x.data.data + t.count), wantO(other.data.data, other.data.data + t.count);
    for (int sweep = 0; sweep < 4; ++sweep) {
      float* in = sweep % 2 ? wantO.data() : wantX.data();
      float* out = sweep % 2 ? wantX.data() : wantO.data();
      dravcore::bandJacobi(plan, in, out, b.data.data, d.data.data, t, true);
    }
    for (const int64_t participants : {0, 1, 3, 8}) {  // 0: serial, on this thread
      std::vector<float> gx(x.data.data, x.data.data + t.count), go(other.data.data, other.data.data + t.count);
      auto group = [&](bool serial) {
        dravcore::bandJacobiGroup(plan, gx.data(), go.data(), b.data.data, d.data.data, t, serial);
      };
      if (participants == 0) group(true);
      else runOnPool([&] { group(false); }, participants);
      const bool same = std::memcmp(gx.data(), wantX.data(), gx.size() * 4) == 0 &&
                        std::memcmp(go.data(), wantO.data(), go.size() * 4) == 0;
      EXPECT_TRUE(same) << "nz " << nz << ", " << participants << " threads";
    }
  }
}

// The band of a 16^3 grid holds the two layers inside each face, 14^3 - 10^3 voxels: more than a
// reservation of ((nx + ny) nz + nx ny) 2 + 100 = 1636 entries, so it must grow as it is filled.
TEST(MultigridSDF, BandHoldsEveryFaceLayerVoxel) {
  Field ref;
  makeField(ref, 16, 16, 16);
  const sdfPoolList none;
  CMGDispatcherSDF d;
  ASSERT_TRUE(d.setupLevels(ref, none, 0, 0));
  EXPECT_EQ(d.bandIndices[0].size, 14 * 14 * 14 - 10 * 10 * 10);
}

TEST(MultigridSDF, RebuildsWhenItsInputsChangeAndReusesOtherwise) {
  Field ref;
  makeField(ref, 16, 16, 16);
  sdfPoolList pools;
  const int64_t lo[3] = {4, 4, 4}, size[3] = {9, 9, 9};
  const float c[3] = {8.0f, 8.0f, 8.0f};
  addSpherePool(pools, 1.0f, lo, size, c, 2.5f);
  CMGDispatcherSDF d;
  ASSERT_TRUE(d.setupLevels(ref, pools, 7, dravcore::kWallYMin));
  // Reuse allocates nothing: with every allocation failing, only a rebuild can fail.
  auto rebuildNeeded = [&](Field& field, uint64_t stamp, uint8_t mask) {
    dravcore::testing::failAllocationsAfter(0);
    LogCapture log;
    const bool ok = d.setupLevels(field, pools, stamp, mask);
    dravcore::testing::resetAllocationFailures();
    const bool rebuilt = !ok;
    EXPECT_TRUE(d.setupLevels(field, pools, stamp, mask));  // and it builds fine with memory
    return rebuilt;
  };
  EXPECT_FALSE(rebuildNeeded(ref, 7, dravcore::kWallYMin));
  EXPECT_TRUE(rebuildNeeded(ref, 7, dravcore::kWallYMin | dravcore::kWallYMax)) << "face mask";
  EXPECT_TRUE(rebuildNeeded(ref, 8, dravcore::kWallYMin | dravcore::kWallYMax)) << "obstacle stamp";
  // The same values in another bit of the mask byte are ignored.
  EXPECT_FALSE(rebuildNeeded(ref, 8, dravcore::kWallYMin | dravcore::kWallYMax | 0xC0));
  // The container moved by 8 voxels, same dimensions: masks and bands must follow.
  Field moved;
  makeField(moved, 16, 16, 16, 1.0f, 8, 0, 0);
  EXPECT_TRUE(rebuildNeeded(moved, 8, dravcore::kWallYMin | dravcore::kWallYMax)) << "origin";
  EXPECT_EQ(d.D[0].topology.ox, 8);
}

TEST(MultigridSDF, AllocationFailuresAtEachStageReportAndInvalidate) {
  // Allocations of a set-up without walls or obstacles, in order: the six level and band
  // sequences, the voxel marks, the finest band, its runs, pairs and plane table, the finest
  // diagonal, then the coarse levels.
  struct row {
    int64_t allowed;
    const char* line;
  };
  const row rows[] = {
      {0, "[MG]: Unable to alloc auxilary memory! p1="},  {5, "[MG]: Unable to alloc auxilary memory! p1="},
      {6, "[MG]: Unable to alloc auxilary memory! p2="},  {7, "[MG]: Unable to alloc auxilary memory! p2="},
      {8, "[MG]: Unable to alloc auxilary memory! p2="},  {9, "[MG]: Unable to alloc auxilary memory! p2="},
      {10, "[MG]: Unable to alloc auxilary memory! p2="}, {11, "[MG]: Unable to alloc auxilary memory! p3="},
  };
  for (const row& r : rows) {
    Field ref;
    makeField(ref, 16, 16, 16);
    sdfPoolList none;
    CMGDispatcherSDF d;
    LogCapture log;
    dravcore::testing::failAllocationsAfter(r.allowed);
    const bool ok = d.setupLevels(ref, none, 0, 0);
    dravcore::testing::resetAllocationFailures();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(d.valid);
    EXPECT_EQ(LogCapture::count(r.line), 1) << r.allowed;
    EXPECT_EQ(d.X.size, 0) << "released";
  }
  {
    Field ref;
    makeField(ref, 16, 16, 16);
    sdfPoolList none;
    CMGDispatcherSDF d;
    LogCapture log;
    dravcore::testing::failAllocationsAfter(12);
    EXPECT_FALSE(d.setupLevels(ref, none, 0, 0));
    dravcore::testing::resetAllocationFailures();
    EXPECT_EQ(LogCapture::count("[MG]: std::bad_alloc"), 1);
    EXPECT_FALSE(d.valid);
  }
}

}  // namespace
}  // namespace pressure_test
