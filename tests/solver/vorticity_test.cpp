// Vorticity confinement against a double-precision reference, block means onto coarse fields and
// back, and the refusals of the three kernels.
#include "solver/vorticity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core_system/memory.h"
#include "pressure_test_util.h"

namespace {

using pressure_test::Field;
using pressure_test::LogCapture;
using pressure_test::makeField;
using pressure_test::runOnPool;

void fillRandom(Field& f, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  for (float& x : f.data) x = d(rng);
}

bool sameBits(const Field& a, const Field& b) {
  return a.topology.count == b.topology.count &&
         std::memcmp(a.data.data, b.data.data, sizeof(float) * size_t(a.topology.count)) == 0;
}

// The confinement written from its definition, in double: curl over the voxels outside the first
// and last z planes (neighbours in the flat array), curl cleared on the six faces, magnitude 0 on
// the first and last z planes, then u += K (n x w).
void referenceVorticity(std::vector<double>& u, std::vector<double>& v, std::vector<double>& w,
                        const dravcore::fieldTopology_t& t, double strength, double spaceScale,
                        const Field* multiplier) {
  const int64_t nx = t.nx, s = t.slice, n = t.count;
  const double c = 0.5 / (spaceScale * double(t.voxel));
  std::vector<double> wx(n, 0.0), wy(n, 0.0), wz(n, 0.0), wm(n, 0.0);
  for (int64_t i = s; i < n - s; ++i) {
    wx[i] = c * (w[i + nx] - w[i - nx] - v[i + s] + v[i - s]);
    wy[i] = c * (u[i + s] - u[i - s] - w[i + 1] + w[i - 1]);
    wz[i] = c * (v[i + 1] - v[i - 1] - u[i + nx] + u[i - nx]);
    wm[i] = std::sqrt(wx[i] * wx[i] + wy[i] * wy[i] + wz[i] * wz[i]);
    const int64_t x = i % nx, y = (i / nx) % t.ny;
    if (x == 0 || y == 0 || x == nx - 1 || y == t.ny - 1) wx[i] = wy[i] = wz[i] = 0.0;
  }
  for (int64_t i = s; i < n - s; ++i) {
    const double gx = c * (wm[i + 1] - wm[i - 1]), gy = c * (wm[i + nx] - wm[i - nx]), gz = c * (wm[i + s] - wm[i - s]);
    const double len2 = gx * gx + gy * gy + gz * gz;
    if (len2 <= 1e-6) continue;
    const double len = std::sqrt(len2), ax = gx / len, ay = gy / len, az = gz / len;
    const double k = strength * double(t.voxel) * (multiplier ? double(multiplier->data[i]) : 1.0);
    u[i] += k * (ay * wz[i] - az * wy[i]);
    v[i] += k * (az * wx[i] - ax * wz[i]);
    w[i] += k * (ax * wy[i] - ay * wx[i]);
  }
}

struct velocity_t {
  Field u, v, w, wx, wy, wz, wm;
  std::vector<Field*> all() { return {&u, &v, &w, &wx, &wy, &wz, &wm}; }
  void make(int64_t nx, int64_t ny, int64_t nz, float h) {
    for (Field* f : all()) makeField(*f, nx, ny, nz, h);
  }
  void run(float strength, float dt, float spaceScale, const Field& multiplier, int64_t participants = 4) {
    runOnPool([&] { dravcore::Vorticity(u, v, w, wx, wy, wz, wm, strength, 0, dt, spaceScale, multiplier); },
              participants);
  }
};

// 13 x 9 x 11: the sweep range is not a multiple of 8, so it ends in a partial packet.
TEST(Vorticity, MatchesTheReferenceWithAndWithoutMultiplierOnAnyThreadCount) {
  const int64_t nx = 13, ny = 9, nz = 11;
  Field multiplier;
  makeField(multiplier, nx, ny, nz, 0.5f);
  fillRandom(multiplier, 7, 0.0f, 2.0f);
  const Field* multipliers[2] = {nullptr, &multiplier};
  for (const Field* mult : multipliers) {
    velocity_t one, four;
    one.make(nx, ny, nz, 0.5f);
    fillRandom(one.u, 1);
    fillRandom(one.v, 2);
    fillRandom(one.w, 3);
    fillRandom(one.wm, 4, 5.0f, 6.0f);  // stale contents must not matter
    for (size_t f = 0; f < 7; ++f) four.all()[f]->copyFrom(*one.all()[f], "twin");
    std::vector<double> ru(one.u.data.begin(), one.u.data.end()), rv(one.v.data.begin(), one.v.data.end()),
        rw(one.w.data.begin(), one.w.data.end());
    const std::vector<float> u0(one.u.data.begin(), one.u.data.end());
    const Field none;
    one.run(0.8f, 0.04f, 1.5f, mult ? *mult : none, 1);
    four.run(0.8f, 0.04f, 1.5f, mult ? *mult : none, 4);
    referenceVorticity(ru, rv, rw, one.u.topology, 0.8, 1.5, mult);
    double worst = 0.0;
    int moved = 0;
    for (int64_t i = 0; i < one.u.topology.count; ++i) {
      worst = std::max({worst, std::fabs(one.u.data[i] - ru[i]), std::fabs(one.v.data[i] - rv[i]),
                        std::fabs(one.w.data[i] - rw[i])});
      moved += std::fabs(one.u.data[i] - u0[i]) > 1e-3f;
    }
    EXPECT_LT(worst, 2e-5);
    EXPECT_GT(moved, 100);
    for (size_t f = 0; f < 7; ++f) EXPECT_TRUE(sameBits(*one.all()[f], *four.all()[f])) << f;
    // Curl faces are 0; the first and last z planes of the velocity keep their values.
    for (int64_t j = 0; j < ny; ++j)
      for (int64_t i = 0; i < nx; ++i) {
        EXPECT_EQ(one.wx.at(i, j, 0), 0.0f);
        EXPECT_EQ(one.wy.at(0, j, i % nz), 0.0f);
        EXPECT_EQ(one.wz.at(i, ny - 1, j), 0.0f);
        EXPECT_EQ(double(one.u.at(i, j, nz - 1)), ru[one.u.index(i, j, nz - 1)]);
      }
  }
}

TEST(Vorticity, ConstantVelocityOrZeroArgumentsChangeNothing) {
  // Constant velocity: no curl, no force anywhere.
  velocity_t c;
  c.make(10, 10, 10, 1.0f);
  for (float& x : c.u.data) x = 1.5f;
  for (float& x : c.v.data) x = -0.5f;
  for (float& x : c.w.data) x = 2.0f;
  c.run(3.0f, 0.1f, 1.0f, Field());
  for (int64_t i = 0; i < c.u.topology.count; ++i) {
    ASSERT_EQ(c.u.data[i], 1.5f);
    ASSERT_EQ(c.v.data[i], -0.5f);
    ASSERT_EQ(c.w.data[i], 2.0f);
  }
  // Strength, time step or space scale 0: nothing at all, not even the curl, and no message.
  const float args[3][3] = {{0.0f, 0.1f, 1.0f}, {1.0f, 0.0f, 1.0f}, {1.0f, 0.1f, 0.0f}};
  for (const auto& a : args) {
    velocity_t r;
    r.make(8, 8, 8, 1.0f);
    fillRandom(r.u, 1);
    fillRandom(r.wx, 2);
    Field u0, wx0;
    u0.copyFrom(r.u, "u0");
    wx0.copyFrom(r.wx, "wx0");
    LogCapture log;
    r.run(a[0], a[1], a[2], Field());
    EXPECT_TRUE(sameBits(r.u, u0));
    EXPECT_TRUE(sameBits(r.wx, wx0));
    EXPECT_TRUE(LogCapture::all().empty());
  }
}

TEST(Vorticity, MismatchedFieldsOrMultiplierWarnOnceAndChangeNothing) {
  velocity_t r;
  r.make(8, 8, 8, 1.0f);
  fillRandom(r.u, 1);
  fillRandom(r.v, 2);
  Field u0;
  u0.copyFrom(r.u, "u0");
  Field otherGrid;
  makeField(otherGrid, 8, 8, 9, 1.0f);
  {
    LogCapture log;
    r.run(1.0f, 0.1f, 1.0f, otherGrid);
    EXPECT_EQ(LogCapture::count("[Vorticity]: Invalid multiplicator field!"), 1);
    EXPECT_EQ(LogCapture::all().size(), 1u);
  }
  {
    LogCapture log;
    makeField(r.wm, 8, 8, 8, 0.5f);
    r.run(1.0f, 0.1f, 1.0f, Field());
    r.wm.free();
    r.run(1.0f, 0.1f, 1.0f, Field());
    EXPECT_EQ(LogCapture::count("[Vorticity]: Some of input fields are invalid or have mismatched topology!"), 2);
    EXPECT_EQ(LogCapture::all().size(), 2u);
  }
  EXPECT_TRUE(sameBits(r.u, u0));
}

// 64 x 40 x 100 with factor 16: f = min(16, 40 / 4) = 10, a 4 x 4 x 8 coarse grid of voxel 10 h.
// Every whole block gives its mean and loses it; voxels with x >= 40 or z >= 80 are left alone.
// addCoarseField then restores the field.
TEST(CoarseLevels, BlockMeansOfAWholeNumberOfBlocksAndTheirRoundTrip) {
  Field fine, coarse, original, cascade;
  makeField(fine, 64, 40, 100, 1.0f, -20, 8, 40);
  fillRandom(fine, 11);
  original.copyFrom(fine, "original");
  bool hwl = false, cascadeOk = false, back = false;
  runOnPool([&] {
    const bool a = dravcore::FieldHWLCascade(16, fine, cascade);
    dravcore::globalThreadPool().barrier();
    const bool b = dravcore::FieldHWL(16, fine, coarse);
    dravcore::globalThreadPool().barrier();
    if (dravcore::globalThreadPool().isOwnerThread()) {
      cascadeOk = a;
      hwl = b;
    }
  });
  ASSERT_TRUE(hwl && cascadeOk);
  const auto& t = coarse.topology;
  EXPECT_EQ((std::vector<int64_t>{t.nx, t.ny, t.nz, t.ox, t.oy, t.oz}), (std::vector<int64_t>{4, 4, 8, -2, 0, 4}));
  EXPECT_EQ(t.voxel, 10.0f);
  EXPECT_TRUE(sameBits(coarse, cascade));

  for (int64_t k = 0; k < 8; ++k)
    for (int64_t j = 0; j < 4; ++j)
      for (int64_t i = 0; i < 4; ++i) {
        double sum = 0.0, left = 0.0;
        for (int64_t z = 10 * k; z < 10 * k + 10; ++z)
          for (int64_t y = 10 * j; y < 10 * j + 10; ++y)
            for (int64_t x = 10 * i; x < 10 * i + 10; ++x) {
              sum += original.at(x, y, z);
              left += fine.at(x, y, z);
            }
        ASSERT_NEAR(coarse.at(i, j, k), sum / 1000.0, 1e-5);
        ASSERT_NEAR(left, 0.0, 1e-3);
      }
  for (int64_t k = 0; k < 100; ++k)
    for (int64_t j = 0; j < 40; ++j)
      for (int64_t i = 0; i < 64; ++i)
        if (i >= 40 || k >= 80) {
          ASSERT_EQ(fine.at(i, j, k), original.at(i, j, k));
        }

  runOnPool([&] {
    const bool ok = dravcore::addCoarseField(fine, coarse);
    if (dravcore::globalThreadPool().isOwnerThread()) back = ok;
  });
  ASSERT_TRUE(back);
  for (int64_t i = 0; i < fine.topology.count; ++i) ASSERT_NEAR(fine.data[i], original.data[i], 1e-6f);
}

// Blocks of 4 (the simulator's usual factor) are summed eight blocks at a time: the same bits as
// summing each block's rows of four in order, with a coarse row that is not a whole number of
// packets (20 blocks); addCoarseField adds each mean back exactly.
TEST(CoarseLevels, BlocksOfFourMatchTheOrderedSums) {
  Field fine, coarse, original;
  makeField(fine, 83, 20, 24, 1.0f);
  fillRandom(fine, 5);
  original.copyFrom(fine, "original");
  runOnPool([&] { dravcore::FieldHWL(4, fine, coarse); });
  ASSERT_EQ((std::vector<int64_t>{coarse.topology.nx, coarse.topology.ny, coarse.topology.nz}),
            (std::vector<int64_t>{20, 4, 4}));
  Field expect;
  expect.copyFrom(original, "expect");
  for (int64_t k = 0; k < 4; ++k)
    for (int64_t j = 0; j < 4; ++j)
      for (int64_t i = 0; i < 20; ++i) {
        float sum = 0.0f;
        for (int64_t z = 4 * k; z < 4 * k + 4; ++z)
          for (int64_t y = 4 * j; y < 4 * j + 4; ++y) {
            float row = 0.0f;
            for (int64_t x = 4 * i; x < 4 * i + 4; ++x) row += original.at(x, y, z);
            sum += row;
          }
        const float mean = sum * (1.0f / 64.0f);
        ASSERT_EQ(coarse.at(i, j, k), mean) << i << " " << j << " " << k;
        for (int64_t z = 4 * k; z < 4 * k + 4; ++z)
          for (int64_t y = 4 * j; y < 4 * j + 4; ++y)
            for (int64_t x = 4 * i; x < 4 * i + 4; ++x) expect.at(x, y, z) = original.at(x, y, z) - mean;
      }
  EXPECT_TRUE(sameBits(fine, expect));
  runOnPool([&] { dravcore::addCoarseField(fine, coarse); });
  for (int64_t k = 0; k < 16; ++k)
    for (int64_t j = 0; j < 16; ++j)
      for (int64_t i = 0; i < 80; ++i) expect.at(i, j, k) = expect.at(i, j, k) + coarse.at(i / 4, j / 4, k / 4);
  EXPECT_TRUE(sameBits(fine, expect));
}

// Factor 0 (or negative) uses f = 1: the coarse field holds the first 4 floor(n / 4) voxels of
// each axis, and those voxels of the source become 0.
TEST(CoarseLevels, FactorBelowOneCopiesTheWholeBlocksOfFour) {
  Field fine, coarse;
  makeField(fine, 10, 7, 5, 0.5f);
  fillRandom(fine, 3);
  Field original;
  original.copyFrom(fine, "original");
  runOnPool([&] { dravcore::FieldHWL(0, fine, coarse); });
  ASSERT_EQ((std::vector<int64_t>{coarse.topology.nx, coarse.topology.ny, coarse.topology.nz}),
            (std::vector<int64_t>{8, 4, 4}));
  EXPECT_EQ(coarse.topology.voxel, 0.5f);
  for (int64_t k = 0; k < 5; ++k)
    for (int64_t j = 0; j < 7; ++j)
      for (int64_t i = 0; i < 10; ++i) {
        if (i < 8 && j < 4 && k < 4) {
          ASSERT_EQ(coarse.at(i, j, k), original.at(i, j, k));
          ASSERT_EQ(fine.at(i, j, k), 0.0f);
        } else {
          ASSERT_EQ(fine.at(i, j, k), original.at(i, j, k));
        }
      }
}

// A source with a dimension below 4 has no coarse copy: false on every participant, nothing
// changes; an allocation failure of the coarse field gives the error once and false everywhere.
TEST(CoarseLevels, RefusalsAreUnanimousAndLeaveTheSourceAlone) {
  Field thin, coarse, original;
  makeField(thin, 16, 3, 16);
  fillRandom(thin, 5);
  original.copyFrom(thin, "original");
  makeField(coarse, 4, 4, 4, 2.0f);
  coarse.data[5] = 9.0f;
  for (int64_t factor : {int64_t(0), int64_t(1), int64_t(4)}) {
    std::atomic<int> accepted{0};
    LogCapture log;
    runOnPool([&] {
      accepted += dravcore::FieldHWL(factor, thin, coarse);
      accepted += dravcore::FieldHWLCascade(factor, thin, coarse);
    });
    EXPECT_EQ(accepted.load(), 0);
    EXPECT_TRUE(LogCapture::all().empty());
    EXPECT_TRUE(sameBits(thin, original));
    EXPECT_EQ(coarse.topology.nx, 4);
    EXPECT_EQ(coarse.data[5], 9.0f);
  }

  Field source, target;
  makeField(source, 16, 16, 16);
  fillRandom(source, 6);
  original.copyFrom(source, "original");
  std::atomic<int> accepted{0};
  LogCapture log;
  dravcore::testing::failAllocationsAfter(0);
  runOnPool([&] { accepted += dravcore::FieldHWL(4, source, target); });
  dravcore::testing::resetAllocationFailures();
  EXPECT_EQ(accepted.load(), 0);
  EXPECT_EQ(LogCapture::count("[FieldHWL]: Unable to resize output field!"), 1);
  EXPECT_TRUE(sameBits(source, original));
}

// addCoarseField adds voxel by voxel at equal voxel sizes, refuses a finer "coarse" field, and
// refuses a coarse grid that reaches beyond the fine one (it would write outside it).
TEST(CoarseLevels, AddCoarseFieldChecksRatioAndExtent) {
  Field fine, same, finer, wide, original;
  makeField(fine, 8, 8, 8, 1.0f);
  fillRandom(fine, 2);
  original.copyFrom(fine, "original");
  makeField(same, 8, 8, 4, 1.0f);
  fillRandom(same, 3);
  makeField(finer, 4, 4, 4, 0.5f);
  makeField(wide, 4, 4, 5, 2.0f);  // 5 x 2 = 10 > 8 along z
  for (float& x : finer.data) x = 1.0f;
  for (float& x : wide.data) x = 1.0f;
  std::atomic<int> accepted{0};
  runOnPool([&] {
    accepted += dravcore::addCoarseField(fine, finer);
    accepted += dravcore::addCoarseField(fine, wide);
  });
  EXPECT_EQ(accepted.load(), 0);
  EXPECT_TRUE(sameBits(fine, original));

  runOnPool([&] { accepted += dravcore::addCoarseField(fine, same); });
  EXPECT_EQ(accepted.load(), 4);
  for (int64_t k = 0; k < 8; ++k)
    for (int64_t j = 0; j < 8; ++j)
      for (int64_t i = 0; i < 8; ++i)
        ASSERT_EQ(fine.at(i, j, k), k < 4 ? original.at(i, j, k) + same.at(i, j, k) : original.at(i, j, k));
}

}  // namespace
