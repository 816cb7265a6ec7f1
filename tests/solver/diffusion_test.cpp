// Implicit diffusion: the operator against an independent double-precision solve, walls and
// obstacles in the diagonal, the early exits, clean stops, and thread-count independence.
#include "solver/diffusion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "pressure_test_util.h"

namespace pressure_test {
namespace {

using dravcore::diffusionStats_t;

// The five fields of one solve, all on one grid: b is the source, x the result and D the diagonal
// the solver leaves behind, as the tests read them; q and p are passed to the solver alongside
// them.
struct diffusionFields_t {
  Field b, x, q, p, D;
  void make(int64_t nx, int64_t ny, int64_t nz, float voxel = 1.0f) {
    for (Field* f : {&b, &x, &q, &p, &D}) makeField(*f, nx, ny, nz, voxel);
  }
};

// Defaults are an open-faced grid (mask 0), no obstacles, a = 1 at spacing 1, and four pool
// participants; each test overrides only what it varies.
struct solveArgs_t {
  uint8_t mask = 0;
  const sdfPoolList* pools = nullptr;
  float coefficient = 1.0f, dt = 1.0f, scale = 1.0f;
  float tolerance = 1e-6f;
  int64_t maxIterations = 500;
  int64_t threads = 4;
};

diffusionStats_t solve(diffusionFields_t& f, const solveArgs_t& s) {
  static const sdfPoolList none;
  diffusionStats_t stats;
  // Preset to -1, so a reported 0 iterations can only come from the solver writing it.
  stats.iterations = -1;
  // s.threads sets how many pool participants run the call; a null pool list becomes the shared
  // empty list, so the solver always gets a list reference.
  runOnPool(
      [&] {
        dravcore::solveDiffusion(f.b, f.x, f.q, f.p, f.D, s.mask, s.pools ? *s.pools : none, s.coefficient, s.dt,
                                 s.scale, s.tolerance, s.maxIterations, &stats);
      },
      s.threads);
  return stats;
}

// Compares the grids and then the raw bytes, so -0 against 0, or two different NaN payloads, count
// as different, unlike a float ==.
bool sameBits(const Field& a, const Field& b) {
  return dravcore::topologyEqual(a.topology, b.topology) &&
         std::memcmp(a.data.data, b.data.data, sizeof(float) * size_t(a.topology.count)) == 0;
}

// The system of one step written from its definition, in double: at a fluid voxel i of the
// interior, (1 + a (6 - walls - solid neighbours)) x_i - a (sum of x over the fluid interior
// neighbours) = b_i. Solved by Gauss-Seidel to full precision; solid voxels keep b, the outer
// layer is 0.
std::vector<double> referenceSolve(const Field& b, float a, uint8_t mask, const sdfPoolList& pools) {
  const auto& t = b.topology;
  // x starts at 0 everywhere, and the sweeps never write the outer layer, so it stays 0 and acts
  // as a zero boundary for open faces.
  std::vector<double> x(size_t(t.count), 0.0), diag(size_t(t.count), 0.0);
  std::vector<bool> solid(size_t(t.count), false);
  const int64_t d[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
  for (int64_t k = 1; k < t.nz - 1; ++k)
    for (int64_t j = 1; j < t.ny - 1; ++j)
      for (int64_t i = 1; i < t.nx - 1; ++i) {
        const int64_t v = b.index(i, j, k);
        // Solid is marked only in the interior, so an outer-layer neighbour is never solid; solid
        // voxels start at b and are skipped by the sweeps, so they keep it.
        solid[size_t(v)] = solidAt(pools, i, j, k);
        x[size_t(v)] = b.data[v];
      }
  for (int64_t k = 1; k < t.nz - 1; ++k)
    for (int64_t j = 1; j < t.ny - 1; ++j)
      for (int64_t i = 1; i < t.nx - 1; ++i) {
        // A wall neighbour is removed from the diagonal, while its x (outer layer, 0) adds nothing
        // to the sum, so a wall drops that coupling entirely; an open face keeps 1 + 6a and
        // couples to 0. Example: a = 0.5 next to one wall gives 1 + 0.5 * 5 = 3.5.
        int lost = dravcore::wallNeighbourCount(t, mask, i, j, k);
        for (int n = 0; n < 6; ++n) lost += solid[size_t(b.index(i + d[n][0], j + d[n][1], k + d[n][2]))];
        diag[size_t(b.index(i, j, k))] = 1.0 + double(a) * (6 - lost);
      }
  // Gauss-Seidel: x is updated in place, so later voxels of a sweep already use this sweep's
  // values; it stops once no voxel moves by 1e-13, or after 2000 sweeps.
  for (int sweep = 0; sweep < 2000; ++sweep) {
    double change = 0.0;
    for (int64_t k = 1; k < t.nz - 1; ++k)
      for (int64_t j = 1; j < t.ny - 1; ++j)
        for (int64_t i = 1; i < t.nx - 1; ++i) {
          const int64_t v = b.index(i, j, k);
          if (solid[size_t(v)]) continue;
          double sum = 0.0;
          for (int n = 0; n < 6; ++n) {
            const size_t u = size_t(b.index(i + d[n][0], j + d[n][1], k + d[n][2]));
            if (!solid[u]) sum += x[u];
          }
          const double next = (double(b.data[v]) + double(a) * sum) / diag[size_t(v)];
          change = std::max(change, std::fabs(next - x[size_t(v)]));
          x[size_t(v)] = next;
        }
    if (change < 1e-13) break;
  }
  return x;
}

// Runs over every voxel, faces included, where the reference is 0, so faces left nonzero in x show
// up here.
double maxDifference(const Field& x, const std::vector<double>& ref) {
  double m = 0.0;
  for (int64_t v = 0; v < x.topology.count; ++v) m = std::max(m, std::fabs(double(x.data[v]) - ref[size_t(v)]));
  return m;
}

// Odd sizes, so the vector loops end in partial packets.
TEST(Diffusion, AgreesWithAReferenceSolve) {
  sdfPoolList sphere;
  const int64_t lo[3] = {2, 2, 2}, n[3] = {11, 10, 9};
  const float c[3] = {7.0f, 6.5f, 6.0f};
  const float cw[3] = {c[0] * 0.5f, c[1] * 0.5f, c[2] * 0.5f};
  addSpherePool(sphere, 0.5f, lo, n, cw, 1.3f);
  struct row {
    const char* what;
    uint8_t mask;
    const sdfPoolList* pools;
    float coefficient;
  };
  const row rows[] = {
      {"open faces", 0, nullptr, 0.7f},
      {"open faces, strong", 0, nullptr, 25.0f},
      {"three walls", dravcore::kWallXMin | dravcore::kWallYMax | dravcore::kWallZMin, nullptr, 1.3f},
      {"all walls, sphere", dravcore::kWallAll, &sphere, 2.0f},
      {"open faces, sphere", 0, &sphere, 0.4f},
  };
  for (const row& r : rows) {
    diffusionFields_t f;
    // Spacing 0.5 enters the value of a worked out below.
    f.make(15, 13, 11, 0.5f);
    fillRandomInterior(f.b, 5);
    fill(f.b, [&](int64_t i, int64_t j, int64_t k) { return f.b.at(i, j, k) + 1.5f; });  // faces too
    Field b0;
    ASSERT_TRUE(b0.copyFrom(f.b, "b0"));
    solveArgs_t s;
    s.mask = r.mask;
    s.pools = r.pools;
    s.coefficient = r.coefficient;
    s.dt = 0.5f;
    s.scale = 2.0f;  // a = coefficient * 0.5 / (2 * 2 * 0.5 * 0.5) = coefficient / 2
    const diffusionStats_t st = solve(f, s);
    EXPECT_FALSE(st.breakdown) << r.what;
    EXPECT_LE(st.residual, 1e-6) << r.what;
    // More than one iteration shows the solve really iterated rather than leaving early.
    EXPECT_GT(st.iterations, 1) << r.what;
    // The outer layer is 0 in the solution; the reference solves for the interior.
    Field bInterior;
    ASSERT_TRUE(bInterior.copyFrom(b0, "b"));
    fill(bInterior, [&](int64_t i, int64_t j, int64_t k) { return interior(b0, i, j, k) ? b0.at(i, j, k) : 0.0f; });
    const sdfPoolList none;
    // a = coefficient / 2 from the dt and scale set above; the reference gets the same walls and
    // obstacles.
    const std::vector<double> ref = referenceSolve(bInterior, r.coefficient / 2, r.mask, r.pools ? *r.pools : none);
    // 2e-5 allows for the float solve stopping at a residual of 1e-6, against a reference
    // converged in double.
    EXPECT_LE(maxDifference(f.x, ref), 2e-5) << r.what;
    if (r.pools) {
      for (int64_t k = 1; k < 10; ++k)
        for (int64_t j = 1; j < 12; ++j)
          for (int64_t i = 1; i < 14; ++i)
            if (solidAt(*r.pools, i, j, k)) {
              // Solid voxels must hold their source bit for bit, the face offset of 1.5 included.
              ASSERT_EQ(f.x.at(i, j, k), b0.at(i, j, k)) << r.what;
            }
    }
  }
}

TEST(Diffusion, NoDiffusionHandsBackTheSourceExactly) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct row {
    float coefficient, dt, scale;
  };
  // Each row has one zero factor (coefficient, dt or scale) or a NaN coefficient; every row must
  // hand back the source.
  for (const row& r : {row{0.0f, 1.0f, 1.0f}, row{1.0f, 0.0f, 1.0f}, row{1.0f, 1.0f, 0.0f}, row{nan, 1.0f, 1.0f}}) {
    LogCapture log;
    diffusionFields_t f;
    f.make(9, 8, 7);
    fill(f.b, [](int64_t i, int64_t j, int64_t k) { return float(i + 10 * j + 100 * k) + 0.25f; });
    Field b0;
    ASSERT_TRUE(b0.copyFrom(f.b, "b0"));
    solveArgs_t s;
    s.coefficient = r.coefficient;
    s.dt = r.dt;
    s.scale = r.scale;
    const diffusionStats_t st = solve(f, s);
    // Bitwise equal including the faces: unlike a zero iteration limit, this path keeps the outer
    // layer as it was, and it logs nothing.
    EXPECT_TRUE(sameBits(f.x, b0));
    EXPECT_EQ(st.iterations, 0);
    EXPECT_TRUE(LogCapture::all().empty());
  }
}

// A zero field needs no iteration; with no iteration allowed the result is the source with zero
// faces.
TEST(Diffusion, ZeroFieldAndNoIterations) {
  {
    diffusionFields_t f;
    f.make(10, 9, 8);
    // x starts at 7, so the check below shows the solver wrote zeros rather than leaving x alone.
    fill(f.x, [](int64_t, int64_t, int64_t) { return 7.0f; });  // stale content of the result
    const diffusionStats_t st = solve(f, solveArgs_t{});
    EXPECT_EQ(maxAbs(f.x), 0.0f);
    EXPECT_EQ(st.iterations, 0);
    EXPECT_EQ(st.residual, 0.0);
    EXPECT_FALSE(st.breakdown);
  }
  {
    diffusionFields_t f;
    f.make(10, 9, 8);
    fill(f.b, [](int64_t i, int64_t j, int64_t k) { return 1.0f + float(i * j + k); });
    Field b0;
    ASSERT_TRUE(b0.copyFrom(f.b, "b0"));
    solveArgs_t s;
    s.maxIterations = 0;
    const diffusionStats_t st = solve(f, s);
    EXPECT_EQ(st.iterations, 0);
    // With no iteration allowed, the residual is still reported and is above 0, and x is b with
    // its outer layer set to 0.
    EXPECT_GT(st.residual, 0.0);
    fill(b0, [&](int64_t i, int64_t j, int64_t k) { return interior(b0, i, j, k) ? b0.at(i, j, k) : 0.0f; });
    EXPECT_TRUE(sameBits(f.x, b0));
  }
}

TEST(Diffusion, SingleVoxelSpreadsAlikeToItsSixNeighbours) {
  diffusionFields_t f;
  f.make(15, 15, 15);
  // A unit impulse 7 voxels from every face of an open 15^3 grid with a = 1: the result must be
  // symmetric under swapping and mirroring axes.
  f.b.at(7, 7, 7) = 1.0f;
  solveArgs_t s;
  // Tighter than the default, so the symmetry checks can use 1e-7.
  s.tolerance = 1e-7f;
  solve(f, s);
  const float centre = f.x.at(7, 7, 7);
  const float n[6] = {f.x.at(6, 7, 7), f.x.at(8, 7, 7), f.x.at(7, 6, 7),
                      f.x.at(7, 8, 7), f.x.at(7, 7, 6), f.x.at(7, 7, 8)};
  EXPECT_GT(centre, n[0]);
  EXPECT_GT(n[0], 0.0f);
  for (float v : n) EXPECT_NEAR(v, n[0], 1e-7f);
  // (5,7,7) and (7,9,7) are both two steps along one axis; (6,6,7) and (7,8,8) are both one step
  // along two axes.
  EXPECT_NEAR(f.x.at(5, 7, 7), f.x.at(7, 9, 7), 1e-7f);
  EXPECT_NEAR(f.x.at(6, 6, 7), f.x.at(7, 8, 8), 1e-7f);
}

// With every face a wall, the operator's columns sum to 1: the total over the fluid changes
// only by the residual left, also around an obstacle that holds values of its own. Open faces
// lose value through the zero outer layer.
TEST(Diffusion, AllWallsConserveTheTotal) {
  sdfPoolList sphere;
  const int64_t lo[3] = {3, 2, 2}, n[3] = {11, 10, 9};
  const float c[3] = {8.0f, 7.0f, 6.0f};
  addSpherePool(sphere, 1.0f, lo, n, c, 2.8f);
  const sdfPoolList none;
  struct row {
    uint8_t mask;
    const sdfPoolList* pools;
  };
  for (const row& r : {row{dravcore::kWallAll, &none}, row{dravcore::kWallAll, &sphere}, row{0, &none}}) {
    diffusionFields_t f;
    f.make(16, 14, 12);
    fillRandomInterior(f.b, 11);
    // Faces are set to 0, so the total of b counts the interior only, like the solved x, whose
    // outer layer is 0.
    fill(f.b, [&](int64_t i, int64_t j, int64_t k) { return interior(f.b, i, j, k) ? f.b.at(i, j, k) + 1.0f : 0.0f; });
    // Sums every non-solid voxel; with the empty list nothing is solid.
    auto fluidTotal = [&](const Field& v) {
      double sum = 0.0;
      for (int64_t k = 0; k < 12; ++k)
        for (int64_t j = 0; j < 14; ++j)
          for (int64_t i = 0; i < 16; ++i)
            if (!solidAt(*r.pools, i, j, k)) sum += v.at(i, j, k);
      return sum;
    };
    const double before = fluidTotal(f.b);
    solveArgs_t s;
    s.mask = r.mask;
    s.pools = r.pools;
    s.coefficient = 3.0f;
    s.tolerance = 1e-5f;
    const diffusionStats_t st = solve(f, s);
    const double after = fluidTotal(f.x);
    // One residual's worth per interior voxel (14 x 12 x 10 = 1680) plus slack: with a residual of
    // 1e-5, 1680 * 1.1e-5 is about 0.018.
    const double bound = 14.0 * 12 * 10 * (st.residual + 1e-6);
    if (r.mask) {
      EXPECT_NEAR(after, before, bound) << (r.pools == &sphere);
    } else {
      // Open faces must lose far more than rounding could explain.
      EXPECT_LT(after, before - 100 * bound);
    }
  }
}

// The diagonal left in D: 1 + 5a on the layer next to one wall, 1 + 4a on an edge of two walls
// (also both walls of an axis three voxels wide), 1 + 6a elsewhere.
TEST(Diffusion, WallsLowerTheDiagonalOfTheLayerNextToThem) {
  struct row {
    int64_t nx;
    uint8_t mask;
  };
  for (const row& r : {row{9, dravcore::kWallXMin}, row{9, dravcore::kWallXMin | dravcore::kWallYMin},
                       row{3, dravcore::kWallXMin | dravcore::kWallXMax}}) {
    diffusionFields_t f;
    f.make(r.nx, 8, 7);
    fill(f.b, [](int64_t i, int64_t j, int64_t k) { return float(i + j + k); });
    solveArgs_t s;
    s.mask = r.mask;
    s.coefficient = 0.3f;
    // Only D is checked, so one iteration keeps the run short.
    s.maxIterations = 1;
    solve(f, s);
    // a = 0.3 since coefficient, dt and scale give 0.3 at spacing 1; d = 1 + 6a = 2.8.
    const float a = 0.3f, d = 6.0f * a + 1.0f;
    for (int64_t k = 0; k < 7; ++k)
      for (int64_t j = 0; j < 8; ++j)
        for (int64_t i = 0; i < r.nx; ++i) {
          float want = d;
          // The comparison is exact, so want subtracts a once per wall, in float; the loop
          // includes the outer layer, where D follows the same count.
          for (int w = dravcore::wallNeighbourCount(f.D.topology, r.mask, i, j, k); w > 0; --w) want += -a;
          ASSERT_EQ(f.D.at(i, j, k), want) << r.nx << " " << int(r.mask) << " " << i << " " << j << " " << k;
        }
    // (1,3,3) touches XMin; with nx 3 it also touches XMax, giving two walls.
    EXPECT_EQ(f.D.at(1, 3, 3), r.nx == 3 ? (d - a) - a : d - a);
  }
}

// Obstacles: D loses a per solid neighbour and is 0 at solid voxels; a pool without border
// records gives the error once, lowers nothing, and still holds its solid voxels.
TEST(Diffusion, ObstaclesInTheDiagonal) {
  for (bool cached : {true, false}) {
    LogCapture log;
    sdfPoolList sphere;
    const int64_t lo[3] = {3, 3, 3}, n[3] = {11, 11, 11};
    const float c[3] = {8.0f, 8.0f, 8.0f};
    addSpherePool(sphere, 1.0f, lo, n, c, 3.2f);
    // An uncached border must log the error once and leave D unlowered, while its voxels are still
    // treated as solid.
    if (!cached) sphere.front().borderCached = false;
    diffusionFields_t f;
    f.make(17, 17, 17);
    fill(f.b, [](int64_t i, int64_t j, int64_t k) { return 1.0f + 0.1f * float(i + 2 * j + 3 * k); });
    Field b0;
    ASSERT_TRUE(b0.copyFrom(f.b, "b0"));
    solveArgs_t s;
    s.pools = &sphere;
    s.coefficient = 0.5f;
    s.tolerance = 1e-4f;
    solve(f, s);
    EXPECT_EQ(LogCapture::count("[SDFCorrector]: Border is not cached!"), cached ? 0 : 1);
    const float a = 0.5f, d = 6.0f * a + 1.0f;
    const int64_t o[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
    int lowered = 0;
    for (int64_t k = 1; k < 16; ++k)
      for (int64_t j = 1; j < 16; ++j)
        for (int64_t i = 1; i < 16; ++i) {
          if (solidAt(sphere, i, j, k)) {
            // Solid voxels get D = 0 and keep the source in x bit for bit.
            ASSERT_EQ(f.D.at(i, j, k), 0.0f);
            ASSERT_EQ(f.x.at(i, j, k), b0.at(i, j, k));
            continue;
          }
          float want = d;
          for (int m = 0; m < 6; ++m)
            if (cached && solidAt(sphere, i + o[m][0], j + o[m][1], k + o[m][2])) want += -a;
          // Counts fluid voxels next to the sphere; more than 50 shows the lowering was really
          // exercised.
          lowered += want != d;
          ASSERT_EQ(f.D.at(i, j, k), want) << i << " " << j << " " << k;
        }
    if (cached) {
      EXPECT_GT(lowered, 50);
    }
  }
}

// Fields of another grid, an empty field or one field passed twice: the warning once, all five
// fields unchanged.
TEST(Diffusion, UnusableFieldsChangeNothing) {
  for (int variant = 0; variant < 3; ++variant) {
    LogCapture log;
    diffusionFields_t f;
    f.make(8, 8, 8);
    // Variant 0 moves q's origin by one voxel, 1 empties D, 2 passes b also as p.
    if (variant == 0) makeField(f.q, 8, 8, 8, 1.0f, 1, 0, 0);
    if (variant == 1) f.D.free();
    Field* all[5] = {&f.b, &f.x, &f.q, &f.p, &f.D};
    for (int i = 0; i < 5; ++i)
      if (!all[i]->empty()) fill(*all[i], [i](int64_t x, int64_t y, int64_t z) { return float(i * 1000 + x + y + z); });
    Field saved[5];
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(saved[i].copyFrom(*all[i], "saved"));
    diffusionStats_t stats;
    runOnPool([&] {
      dravcore::solveDiffusion(f.b, f.x, f.q, variant == 2 ? f.b : f.p, f.D, 0, {}, 1.0f, 1.0f, 1.0f, 1e-4f, 100,
                               &stats);
    });
    // The count matches the message text character for character.
    EXPECT_EQ(LogCapture::count("[SolverDiffsuion]: Some of input fields are invalid or have mismatched topology!"), 1)
        << variant;
    // An emptied field is skipped; every other one must be byte-equal to its copy.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(all[i]->empty() || sameBits(*all[i], saved[i])) << variant << " " << i;
    EXPECT_EQ(stats.iterations, 0);
  }
}

// A non-finite source voxel ends the solve at once: it does not spread into the result.
TEST(Diffusion, NonFiniteSourceDoesNotSpread) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    diffusionFields_t f;
    f.make(12, 11, 10);
    fill(f.b, [](int64_t i, int64_t, int64_t) { return float(i); });
    // b = i along x, with one bad voxel at (5,5,5).
    f.b.at(5, 5, 5) = bad;
    const diffusionStats_t st = solve(f, solveArgs_t{});
    EXPECT_TRUE(st.breakdown);
    int64_t nonFinite = 0;
    for (int64_t v = 0; v < f.x.topology.count; ++v) nonFinite += !std::isfinite(f.x.data[v]);
    // Exactly one non-finite voxel, and its neighbour (4,5,5) holding exactly its source value 4,
    // show no sweep carried the bad value outward.
    EXPECT_EQ(nonFinite, 1);
    EXPECT_EQ(f.x.at(4, 5, 5), 4.0f);
  }
}

// Walls, a sphere and an odd 29 x 27 x 25 grid run with one and with four participants; the
// results must agree to 2e-5, not bit for bit.
TEST(Diffusion, OneAndSeveralThreadsAgree) {
  sdfPoolList sphere;
  const int64_t lo[3] = {6, 5, 4}, n[3] = {16, 16, 16};
  const float c[3] = {14.0f, 13.0f, 12.0f};
  addSpherePool(sphere, 1.0f, lo, n, c, 5.0f);
  diffusionFields_t one, many;
  one.make(29, 27, 25);
  many.make(29, 27, 25);
  fillSmoothInterior(one.b);
  ASSERT_TRUE(many.b.copyFrom(one.b, "b"));
  solveArgs_t s;
  s.mask = dravcore::kWallXMin | dravcore::kWallZMax;
  s.pools = &sphere;
  s.coefficient = 2.0f;
  s.tolerance = 1e-5f;
  s.threads = 1;
  const diffusionStats_t a = solve(one, s);
  s.threads = 4;
  const diffusionStats_t b = solve(many, s);
  EXPECT_LE(a.residual, 1e-5);
  EXPECT_LE(b.residual, 1e-5);
  float m = 0.0f;
  for (int64_t v = 0; v < one.x.topology.count; ++v) m = std::max(m, std::fabs(one.x.data[v] - many.x.data[v]));
  EXPECT_LE(m, 2e-5f);
}

// The range kernels write exactly their chunk, and their packets match their single voxels.
TEST(Diffusion, RangeKernelsStayInsideTheirChunk) {
  Field v, D, out;
  makeField(v, 7, 5, 4);
  makeField(D, 7, 5, 4);
  makeField(out, 7, 5, 4);
  fillRandomInterior(v, 3);
  fill(D, [](int64_t i, int64_t j, int64_t k) { return 2.0f + 0.01f * float(i + j + k); });
  for (bool field : {false, true}) {
    dravcore::diffusionOperator_t op;
    op.nx = 7;
    // slice = nx * ny = 7 * 5, so flat neighbours sit at ±1, ±7 and ±35; the ranges [35,48) and
    // [38,51) keep all of them inside the 140 voxels.
    op.slice = 35;
    op.a = 0.7f;
    op.d = 6.0f * 0.7f + 1.0f;
    // A null diag makes the operator use the constant d; otherwise D supplies the diagonal voxel
    // by voxel.
    op.diag = field ? D.data.data : nullptr;
    const float* vd = v.data.data;
    float* od = out.data.data;
    for (int64_t first : {35, 38}) {
      const int64_t last = first + 13;  // one packet and a tail of 5
      for (bool apply : {true, false}) {
        fill(out, [](int64_t, int64_t, int64_t) { return -9.0f; });
        // The range functors take first and last by reference, so these copies keep first and last
        // intact for the checks.
        int64_t f0 = first, l0 = last;
        dravcore::lanes4_t lanes{};
        if (apply) {
          dravcore::diffusionApplyRange{&op, &od, &vd, &lanes}(f0, l0);
        } else {
          // The residual kernel computes out - A v in place, reading out as the right-hand side,
          // so the expected value is -9 - Av.
          dravcore::diffusionResidualRange{&op, &od, &vd}(f0, l0);
        }
        double dot = 0.0;
        for (int64_t i = 0; i < out.topology.count; ++i) {
          if (i < first || i >= last) {
            ASSERT_EQ(out.data[i], -9.0f) << i;
            continue;
          }
          const float na = -op.a;
          // Compared exactly below, so each form fixes the grouping and order of terms; the flat
          // indices wrap across rows at the x faces.
          const float Av =
              field ? (vd[i - 1] + vd[i + 1] + vd[i - 7] + vd[i + 7] + vd[i - 35] + vd[i + 35]) * na + D.data[i] * vd[i]
                    : na * vd[i - 1] + op.d * vd[i] + na * vd[i + 1] + na * vd[i - 7] + na * vd[i + 7] +
                          na * vd[i - 35] + na * vd[i + 35];
          ASSERT_EQ(out.data[i], apply ? Av : -9.0f - Av) << i;
          dot += double(vd[i] * Av);
        }
        if (apply) {
          // Apply also sums v · A v into four lanes; their pairwise total must match the double
          // sum of the same float products.
          EXPECT_NEAR((lanes.v[0] + lanes.v[1]) + (lanes.v[2] + lanes.v[3]), dot, 1e-12);
        }
      }
    }
  }
}

}  // namespace
}  // namespace pressure_test
