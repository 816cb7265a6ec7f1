// Force application: per-voxel channel updates against hand-computed values, drag, buoyancy,
// confinement on the grid itself, refusals, and thread-count independence.
#include "solver/forces.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "pressure_test_util.h"
#include "solver/vorticity.h"

namespace {

using pressure_test::Field;
using pressure_test::LogCapture;
using pressure_test::makeField;
using pressure_test::runOnPool;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

void setCurve(dravcore::gfsCurve_t& c, float value) {
  for (int64_t k = 0; k < dravcore::kCurveSamples; ++k) c.values.data[k] = value;
}

// The eleven fields of a kernel call on one grid, all zero.
struct forceGrid_t {
  Field u, v, w, wx, wy, wz, wm, rho, T, F, D;
  std::vector<Field*> all() { return {&u, &v, &w, &wx, &wy, &wz, &wm, &rho, &T, &F, &D}; }
  void make(int64_t nx, int64_t ny, int64_t nz, float voxel = 1.0f) {
    for (Field* f : all()) makeField(*f, nx, ny, nz, voxel);
  }
};

enum class kernel_t { base, density, densityTemperature, temperatureFuel, all };

void apply(kernel_t k, forceGrid_t& g, const dravcore::gfsForceParams_t& fp, const dravcore::gfsCombustionParams_t& cp,
           float dt, float s, int64_t participants = 4) {
  runOnPool(
      [&] {
        switch (k) {
          case kernel_t::base: dravcore::applyForcesBase(g.u, g.v, g.w, g.wx, g.wy, g.wz, g.wm, fp, dt, s); break;
          case kernel_t::density:
            dravcore::applyForcesDensity(g.u, g.v, g.w, g.wx, g.wy, g.wz, g.wm, g.rho, fp, dt, s);
            break;
          case kernel_t::densityTemperature:
            dravcore::applyForcesDensityTemperature(g.u, g.v, g.w, g.wx, g.wy, g.wz, g.wm, g.rho, g.T, fp, dt, s);
            break;
          case kernel_t::temperatureFuel:
            dravcore::applyForcesTemperatureFuel(g.u, g.v, g.w, g.wx, g.wy, g.wz, g.wm, g.T, g.F, g.D, fp, cp, dt, s);
            break;
          case kernel_t::all:
            dravcore::applyForcesAll(g.u, g.v, g.w, g.wx, g.wy, g.wz, g.wm, g.rho, g.T, g.F, g.D, fp, cp, dt, s);
            break;
        }
      },
      participants);
}

// Parameters without confinement, drag or buoyancy unless a test sets them.
dravcore::gfsForceParams_t quietForces() {
  dravcore::gfsForceParams_t fp;
  fp.vorticityStrength = 0.0f;
  fp.drag = 0.0f;
  fp.gravity = 0.0f;
  return fp;
}

bool sameBits(const Field& a, const Field& b) {
  return a.topology.count == b.topology.count &&
         std::memcmp(a.data.data, b.data.data, sizeof(float) * size_t(a.topology.count)) == 0;
}

// One voxel per case. 5 x 5 x 5 grid: the sweep covers [25, 100), whose last three voxels form a
// partial packet, so the cases at the end run through the tail.
struct voxelCase_t {
  const char* what;
  float rho, T, F;                     // before
  float wantRho, wantT, wantF, wantD;  // after (D starts at 0)
};

// dt 0.5, s = h = 1; burn rate 1, heat 2, expansion 0.25, cooling 0.2, smoke 0.5, smoke
// temperature 2, dissipation 0; ignition 0.5, ceiling 0.9, fuel limit 10, decay rate 2 (R = 1).
TEST(ForceApplication, CombustionUpdatesMatchHandComputedValues) {
  const float below = std::nextafter(0.5f, 0.0f);
  const std::vector<voxelCase_t> cases = {
      // burn 0.5 -> q 0.5: D -0.125, T 0.5 + 1 - 0.1 capped at 0.9, rho 0.25 + q
      {"exactly at ignition burns", 0.25f, 0.5f, 2.0f, 0.75f, 0.9f, 1.5f, -0.125f},
      {"just below ignition keeps its fuel", 0.25f, below, 2.0f, 0.25f, below - 0.1f, 2.0f, 0.0f},
      {"NaN temperature never ignites", 0.25f, kNaN, 2.0f, 0.25f, 0.0f, 2.0f, 0.0f},
      // q = -1: D +0.25, T 0 - 2 - 0.1 -> 0, rho 0.25 - 1 -> 0
      {"negative fuel cold", 0.25f, 0.0f, -1.0f, 0.0f, 0.0f, 0.0f, 0.25f},
      {"negative fuel hot", 0.25f, 1.0f, -1.0f, 0.0f, 0.0f, 0.0f, 0.25f},
      {"above the limit decays by R", 0.0f, 0.0f, 12.0f, 0.0f, 0.0f, 11.0f, 0.0f},
      {"decay stops at the limit", 0.0f, 0.0f, 10.5f, 0.0f, 0.0f, 10.0f, 0.0f},
      {"at or below the limit no decay", 0.0f, 0.0f, 8.0f, 0.0f, 0.0f, 8.0f, 0.0f},
      {"hot without fuel: ceiling", 0.0f, 5.0f, 0.0f, 0.0f, 0.9f, 0.0f, 0.0f},
      {"burn, decay and heat together", 0.0f, 0.75f, 12.0f, 0.5f, 0.9f, 10.5f, -0.125f},
      {"cooling never below 0", 0.5f, 0.05f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f},
      {"density above 1 clamped", 3.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f},
  };
  dravcore::gfsForceParams_t fp = quietForces();
  fp.fuelLimit = 10.0f;
  fp.fuelDecayRate = 2.0f;
  setCurve(fp.temperatureCooling, 0.2f);
  dravcore::gfsCombustionParams_t cp;
  setCurve(cp.burnRate, 1.0f);
  setCurve(cp.heat, 2.0f);
  setCurve(cp.expansion, 0.25f);
  setCurve(cp.smoke, 0.5f);
  setCurve(cp.smokeTemperature, 2.0f);
  cp.ignitionTemperature = 0.5f;
  cp.temperatureCeiling = 0.9f;

  for (kernel_t k : {kernel_t::temperatureFuel, kernel_t::all}) {
    forceGrid_t g;
    g.make(5, 5, 5);
    for (size_t c = 0; c < cases.size(); ++c) {
      const int64_t i = 99 - int64_t(c);
      g.rho.data[i] = cases[c].rho;
      g.T.data[i] = cases[c].T;
      g.F.data[i] = cases[c].F;
    }
    apply(k, g, fp, cp, 0.5f, 1.0f);
    for (size_t c = 0; c < cases.size(); ++c) {
      SCOPED_TRACE(cases[c].what);
      const int64_t i = 99 - int64_t(c);
      EXPECT_EQ(g.F.data[i], cases[c].wantF);
      EXPECT_EQ(g.D.data[i], cases[c].wantD);
      if (!std::isnan(cases[c].T)) {
        EXPECT_EQ(g.T.data[i], cases[c].wantT);
      }
      // Only the smoke kernel touches density.
      EXPECT_EQ(g.rho.data[i], k == kernel_t::all ? cases[c].wantRho : cases[c].rho);
    }
  }
}

// Density and temperature kernels with curves that vary: dissipation A[k] = k / 4096, cooling
// B[k] = k / 1024, dt 1. The lookup index is trunc(256 x) held to [0, 255].
TEST(ForceApplication, DensityAndCoolingFollowTheCurvesToTheirEnds) {
  dravcore::gfsForceParams_t fp = quietForces();
  for (int64_t k = 0; k < 256; ++k) {
    fp.densityDissipation.values.data[k] = float(k) / 4096.0f;
    fp.temperatureCooling.values.data[k] = float(k) / 1024.0f;
  }
  struct row {
    float rho, wantRho, T, wantT;
  };
  const row rows[] = {
      {0.5f, 0.5f - 128.0f / 4096.0f, 0.5f, 0.5f - 128.0f / 1024.0f},
      {255.0f / 256.0f, 255.0f / 256.0f - 255.0f / 4096.0f, 2.0f, 2.0f - 255.0f / 1024.0f},  // last entry
      {1.0f, 1.0f - 255.0f / 4096.0f, 1.0f, 1.0f - 255.0f / 1024.0f},                        // beyond: last entry
      {-0.5f, 0.0f, -0.5f, 0.0f},    // first entry, clamped to 0
      {kNaN, 0.0f, kNaN, 0.0f},      // first entry
      {1.5f, 1.0f, 0.001f, 0.001f},  // clamp to 1; B[0] = 0
  };
  for (kernel_t k : {kernel_t::density, kernel_t::densityTemperature}) {
    forceGrid_t g;
    g.make(5, 5, 5);
    for (int c = 0; c < 6; ++c) {
      g.rho.data[99 - c] = rows[c].rho;
      g.T.data[99 - c] = rows[c].T;
    }
    apply(k, g, fp, dravcore::gfsCombustionParams_t(), 1.0f, 1.0f);
    for (int c = 0; c < 6; ++c) {
      SCOPED_TRACE(c);
      EXPECT_EQ(g.rho.data[99 - c], rows[c].wantRho);
      if (k == kernel_t::densityTemperature) {
        EXPECT_EQ(g.T.data[99 - c], rows[c].wantT);
      } else {
        EXPECT_EQ(std::memcmp(&g.T.data[99 - c], &rows[c].T, sizeof(float)), 0);  // untouched, NaN too
      }
    }
  }
}

// Buoyancy adds dt g (T bT + rho bRho + F bF) to v (before drag); u and w only see drag.
TEST(ForceApplication, BuoyancyRaisesTheVerticalVelocity) {
  dravcore::gfsForceParams_t fp = quietForces();
  fp.fuelLimit = 1.0f;  // no decay
  fp.gravity = 2.0f;
  fp.temperatureBuoyancy = 1.5f;
  fp.densityBuoyancy = -0.25f;
  fp.fuelBuoyancy = 0.5f;
  dravcore::gfsCombustionParams_t cp;
  cp.ignitionTemperature = 100.0f;  // nothing burns
  forceGrid_t g;
  g.make(6, 6, 6);
  const int64_t i = g.u.index(3, 3, 3);
  g.T.data[i] = 0.5f;
  g.rho.data[i] = 1.0f;
  g.F.data[i] = 0.25f;
  g.u.data[i] = 1.0f;
  g.v.data[i] = 1.0f;
  apply(kernel_t::all, g, fp, cp, 0.5f, 1.0f);
  // dt g = 1: 0.5 * 1.5 - 0.25 + 0.25 * 0.5
  EXPECT_EQ(g.v.data[i], 1.0f + 0.75f - 0.25f + 0.125f);
  EXPECT_EQ(g.u.data[i], 1.0f);
  EXPECT_EQ(g.w.data[i], 0.0f);
  EXPECT_EQ(g.v.data[g.u.index(2, 3, 3)], 0.0f);
}

// The drag factor 1 + kd with kd = -dt drag held to [-1, 0]; faces of the velocity become 0.
TEST(ForceApplication, DragFactorAndFaces) {
  struct row {
    float drag, dt, factor;
  };
  const row rows[] = {{0.5f, 1.0f, 0.5f}, {2.0f, 0.5f, 0.0f},  {100.0f, 0.5f, 0.0f},
                      {0.0f, 1.0f, 1.0f}, {-3.0f, 0.5f, 1.0f}, {kNaN, 1.0f, 0.0f}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.drag);
    dravcore::gfsForceParams_t fp = quietForces();
    fp.drag = r.drag;
    forceGrid_t g;
    g.make(6, 5, 7);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    for (Field* f : {&g.u, &g.v, &g.w})
      for (float& x : f->data) x = d(rng);
    forceGrid_t before;
    before.make(6, 5, 7);
    for (int a = 0; a < 3; ++a) before.all()[a]->copyFrom(*g.all()[a], "before");
    apply(kernel_t::base, g, fp, dravcore::gfsCombustionParams_t(), r.dt, 1.0f);
    for (int a = 0; a < 3; ++a) {
      const Field& now = *g.all()[a];
      const Field& was = *before.all()[a];
      for (int64_t k = 0; k < 7; ++k)
        for (int64_t j = 0; j < 5; ++j)
          for (int64_t i = 0; i < 6; ++i) {
            const bool face = i == 0 || j == 0 || k == 0 || i == 5 || j == 4 || k == 6;
            ASSERT_EQ(now.at(i, j, k), face ? 0.0f : was.at(i, j, k) * r.factor) << a << " " << i << j << k;
          }
    }
  }
}

// Fine confinement runs only when 4 h > scale and strength != 0; otherwise the curl fields keep
// their contents. A constant velocity has no curl and gets no force away from the faces (the
// cleared faces make curl in the two layers next to them).
TEST(ForceApplication, ConfinementOnlyOnFineScalesAndNoneForConstantVelocity) {
  struct row {
    float strength, scaleInVoxels;
    bool fine;
  };
  const row rows[] = {{0.0f, 1.0f, false}, {1.0f, 4.0f, false}, {1.0f, 3.9f, true}};
  const float h = 0.5f;
  for (const row& r : rows) {
    SCOPED_TRACE(r.scaleInVoxels);
    dravcore::gfsForceParams_t fp = quietForces();
    fp.vorticityStrength = r.strength;
    fp.vorticityScale = r.scaleInVoxels * h;
    forceGrid_t g;
    g.make(12, 12, 12, h);
    for (float& x : g.u.data) x = 1.0f;
    for (float& x : g.v.data) x = -2.0f;
    for (float& x : g.w.data) x = 3.0f;
    for (Field* f : {&g.wx, &g.wy, &g.wz, &g.wm})
      for (float& x : f->data) x = 7.0f;
    apply(kernel_t::base, g, fp, dravcore::gfsCombustionParams_t(), 0.1f, 1.0f);
    EXPECT_EQ(g.wm.at(6, 6, 6), r.fine ? 0.0f : 7.0f);
    EXPECT_EQ(g.wx.at(1, 1, 1) == 7.0f, !r.fine);
    for (int64_t k = 3; k < 9; ++k)
      for (int64_t j = 3; j < 9; ++j)
        for (int64_t i = 3; i < 9; ++i) {
          ASSERT_EQ(g.u.at(i, j, k), 1.0f);
          ASSERT_EQ(g.v.at(i, j, k), -2.0f);
          ASSERT_EQ(g.w.at(i, j, k), 3.0f);
        }
    // The layers next to the faces feel the cleared faces only with confinement.
    const bool moved = g.u.at(1, 6, 6) != 1.0f || g.v.at(1, 6, 6) != -2.0f || g.w.at(1, 6, 6) != 3.0f;
    EXPECT_EQ(moved, r.fine);
  }
}

// With zero faces, no drag and no buoyancy, the fine confinement of the force kernels matches
// Vorticity away from the faces (the two differ only in how 1 / |g| is formed).
TEST(ForceApplication, FineConfinementAgreesWithVorticity) {
  const float h = 0.25f;
  forceGrid_t g;
  g.make(14, 11, 13, h);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (Field* f : {&g.u, &g.v, &g.w})
    pressure_test::fill(
        *f, [&](int64_t i, int64_t j, int64_t k) { return pressure_test::interior(*f, i, j, k) ? d(rng) : 0.0f; });
  Field u0, u2, v2, w2, a, b, c, m;
  u0.copyFrom(g.u, "u0");
  u2.copyFrom(g.u, "u");
  v2.copyFrom(g.v, "v");
  w2.copyFrom(g.w, "w");
  for (Field* f : {&a, &b, &c, &m}) makeField(*f, 14, 11, 13, h);
  dravcore::gfsForceParams_t fp = quietForces();
  fp.vorticityStrength = 0.75f;
  fp.vorticityScale = 0.1f;
  apply(kernel_t::base, g, fp, dravcore::gfsCombustionParams_t(), 0.04f, 2.0f);
  runOnPool([&] { dravcore::Vorticity(u2, v2, w2, a, b, c, m, 0.75f, 0, 0.04f, 2.0f, Field()); });
  int changed = 0;
  for (int64_t k = 1; k < 12; ++k)
    for (int64_t j = 1; j < 10; ++j)
      for (int64_t i = 1; i < 13; ++i) {
        ASSERT_NEAR(g.u.at(i, j, k), u2.at(i, j, k), 1e-5f);
        ASSERT_NEAR(g.v.at(i, j, k), v2.at(i, j, k), 1e-5f);
        ASSERT_NEAR(g.w.at(i, j, k), w2.at(i, j, k), 1e-5f);
        changed += g.u.at(i, j, k) != u0.at(i, j, k);
      }
  EXPECT_GT(changed, 0);
}

TEST(ForceApplication, MismatchedFieldsChangeNothingAndWarnOnce) {
  forceGrid_t g;
  g.make(8, 8, 8);
  for (float& x : g.u.data) x = 1.0f;
  for (float& x : g.F.data) x = 2.0f;
  makeField(g.D, 8, 8, 8, 1.0f, 1, 0, 0);  // other origin
  dravcore::gfsForceParams_t fp = quietForces();
  fp.drag = 100.0f;
  dravcore::gfsCombustionParams_t cp;
  setCurve(cp.burnRate, 1.0f);
  LogCapture log;
  apply(kernel_t::temperatureFuel, g, fp, cp, 1.0f, 1.0f);
  EXPECT_EQ(LogCapture::count("[ForceApplication]: Some of input fields are invalid or have mismatched topology!"), 1);
  for (int64_t i = 0; i < g.u.topology.count; ++i) {
    ASSERT_EQ(g.u.data[i], 1.0f);
    ASSERT_EQ(g.F.data[i], 2.0f);
  }
  // An empty field is refused the same way.
  g.D.free();
  apply(kernel_t::base, g, fp, cp, 1.0f, 1.0f);  // base does not take D: runs
  EXPECT_EQ(g.u.data[g.u.index(3, 3, 3)], 0.0f);
  g.wm.free();
  apply(kernel_t::base, g, fp, cp, 1.0f, 1.0f);
  EXPECT_EQ(LogCapture::count("[ForceApplication]"), 2);
}

// Every kernel output is the same with one and with several participants (several chunks, a
// range that ends in a partial packet).
TEST(ForceApplication, OneAndSeveralThreadsGiveIdenticalFields) {
  dravcore::gfsForceParams_t fp;
  fp.vorticityScale = 0.1f;
  fp.drag = 0.3f;
  fp.fuelLimit = 0.5f;
  for (int64_t k = 0; k < 256; ++k) {
    fp.densityDissipation.values.data[k] = float(k) / 512.0f;
    fp.temperatureCooling.values.data[k] = float(255 - k) / 300.0f;
  }
  dravcore::gfsCombustionParams_t cp;
  for (int64_t k = 0; k < 256; ++k) {
    cp.burnRate.values.data[k] = 0.5f + float(k) / 256.0f;
    cp.heat.values.data[k] = 1.0f + float(k % 7);
    cp.expansion.values.data[k] = float(k) / 128.0f;
    cp.smoke.values.data[k] = 0.25f;
    cp.smokeTemperature.values.data[k] = float(k) / 256.0f;
  }
  cp.ignitionTemperature = 0.3f;
  for (kernel_t k : {kernel_t::base, kernel_t::densityTemperature, kernel_t::all}) {
    forceGrid_t one, four;
    one.make(19, 17, 23, 0.5f);
    four.make(19, 17, 23, 0.5f);
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> d(-0.5f, 1.5f);
    for (size_t f = 0; f < one.all().size(); ++f)
      for (int64_t i = 0; i < one.u.topology.count; ++i) one.all()[f]->data[i] = four.all()[f]->data[i] = d(rng);
    apply(k, one, fp, cp, 0.2f, 1.5f, 1);
    apply(k, four, fp, cp, 0.2f, 1.5f, 4);
    for (size_t f = 0; f < one.all().size(); ++f) EXPECT_TRUE(sameBits(*one.all()[f], *four.all()[f])) << f;
  }
}

}  // namespace
