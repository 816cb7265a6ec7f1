// Voxel field sampling (point, box, 8-wide) and the overlap copy between grids.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "field_test_util.h"

using namespace fieldtest;
using dravcore::avxsf;
using dravcore::vec3_t;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

float ramp(int64_t i, int64_t j, int64_t k) { return float(i) + 2.0f * float(j) + 3.0f * float(k); }

vec3_t<avxsf> packet(const vec3_t<float> p[8]) {
  return {avxsf(p[0].x, p[1].x, p[2].x, p[3].x, p[4].x, p[5].x, p[6].x, p[7].x),
          avxsf(p[0].y, p[1].y, p[2].y, p[3].y, p[4].y, p[5].y, p[6].y, p[7].y),
          avxsf(p[0].z, p[1].z, p[2].z, p[3].z, p[4].z, p[5].z, p[6].z, p[7].z)};
}

}  // namespace

TEST(FieldSampleTrilinear, EdgeTable) {
  Field f;
  makeField(f, 1.0f, 0, 0, 0, 4, 4, 4, voxelId);
  struct Case {
    const char* what;
    vec3_t<float> p;
    float expected;
  } cases[] = {
      {"lattice node", {2, 1, 1}, voxelId(2, 1, 1)},
      {"cell centre", {1.5f, 1.5f, 1.5f}, (voxelId(1, 1, 1) + voxelId(2, 2, 2)) * 0.5f},
      {"inside the last 1.01 voxels", {2.995f, 1, 1}, 0.0f},
      {"just below 0", {-0.0001f, 1, 1}, 0.0f},
      {"NaN", {1, kNaN, 1}, 0.0f},
      {"beyond the grid", {1, 1, 100}, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FLOAT_EQ(f.sampleTrilinear(c.p), c.expected);
  }
  Field empty;
  EXPECT_EQ(empty.sampleTrilinear(0, 0, 0), 0.0f);
}

TEST(FieldSampleTrilinear, ReproducesLinearFunctionsWithOriginAndVoxel) {
  Field f;
  makeField(f, 0.25f, -8, 4, -2, 12, 10, 9, ramp);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int n = 0; n < 1000; ++n) {
    const float li = u(rng) * 10.9f, lj = u(rng) * 8.9f, lk = u(rng) * 7.9f;
    const vec3_t<float> p{(li - 8) * 0.25f, (lj + 4) * 0.25f, (lk - 2) * 0.25f};
    ASSERT_NEAR(f.sampleTrilinear(p), li + 2 * lj + 3 * lk, 2e-4f) << n;
  }
}

TEST(FieldSampleBox, LatticeAndWeights) {
  Field f;
  makeField(f, 1.0f, 0, 0, 0, 8, 8, 8, ramp);
  const vec3_t<float> p{3.2f, 3.3f, 3.4f};
  // v/4 < r < v/2: one lattice point per axis, at p - r + v/2.
  const float r = 0.3f;
  const vec3_t<float> q{p.x - r + 0.5f, p.y - r + 0.5f, p.z - r + 0.5f};
  EXPECT_EQ(f.sampleBox(p, r), f.sampleTrilinear(q));
  // r <= v/4: no lattice point lies below p + r.
  EXPECT_EQ(f.sampleBox(p, 0.25f), 0.0f);
  // A symmetric tent over a linear function gives the value at the centre.
  EXPECT_NEAR(f.sampleBox({3.5f, 3.5f, 3.5f}, 2.0f), ramp(0, 0, 0) + 3.5f * 6.0f, 1e-4f);
  // Lattice points outside the field sample 0 and keep their weight.
  const float atCorner = f.sampleBox({0.0f, 0.0f, 0.0f}, 2.0f);
  EXPECT_LT(atCorner, f.sampleTrilinear(0.5f, 0.5f, 0.5f));
}

TEST(FieldSampleBox, TerminatesWhereSteppingStalls) {
  Field f;
  makeField(f, 0.001f, 0, 0, 0, 4, 4, 4, voxelId);
  // At 1e8 adding 0.001 does not move a float: the walk must still end.
  EXPECT_EQ(f.sampleBox({1e8f, 1e8f, 1e8f}, 10.0f), 0.0f);
  EXPECT_EQ(f.sampleBox({kNaN, 0, 0}, 1.0f), 0.0f);
}

TEST(FieldSample8, AgreesWithScalarLaneByLane) {
  // Odd sizes, negative origins, positions inside, on and beyond every edge, NaNs.
  struct Grid {
    float voxel;
    int64_t o[3], n[3];
  } grids[] = {{1.0f, {0, 0, 0}, {4, 4, 4}},
               {0.37f, {-5, 3, -11}, {7, 5, 13}},
               {0.1f, {100, -100, 0}, {2, 9, 3}},
               {2.0f, {0, 0, 0}, {1, 8, 8}}};  // a single x layer samples 0 everywhere
  std::mt19937 rng(42);
  for (const Grid& g : grids) {
    Field f;
    makeField(f, g.voxel, g.o[0], g.o[1], g.o[2], g.n[0], g.n[1], g.n[2],
              [&](int64_t, int64_t, int64_t) { return std::uniform_real_distribution<float>(-3.0f, 3.0f)(rng); });
    std::uniform_real_distribution<float> u(-0.2f, 1.2f);
    std::uniform_int_distribution<int> pick(0, 9);
    for (int n = 0; n < 20000; ++n) {
      vec3_t<float> p[8];
      for (auto& q : p) {
        for (int a = 0; a < 3; ++a) {
          // World coordinate of a local coordinate around [0, n - 1]; some exactly on
          // lattice nodes, some at the n - 1.01 limit, some NaN.
          float l = u(rng) * float(g.n[a] - 1);
          const int kind = pick(rng);
          if (kind == 0) l = std::floor(l);
          if (kind == 1) l = float(g.n[a]) - 1.01f;
          q[a] = (l + float(g.o[a])) * g.voxel;
          if (kind == 2 && pick(rng) == 0) q[a] = kNaN;
        }
      }
      alignas(32) float lanes[8];
      f.sample8(packet(p)).store(lanes);
      for (int lane = 0; lane < 8; ++lane) {
        const float scalar = f.sampleTrilinear(p[lane]);
        ASSERT_TRUE(sameBits(lanes[lane], scalar))
            << "lane " << lane << ": " << lanes[lane] << " vs " << scalar << " at (" << p[lane].x << ", " << p[lane].y
            << ", " << p[lane].z << ")";
      }
    }
  }
}

TEST(FieldSample8, AllOutsideReadsNothing) {
  // A grid record without storage: any read would crash.
  Field f;
  f.topology = {4, 4, 4, 16, 64, 0, 0, 0, 1.0f, 0};
  vec3_t<float> p[8];
  for (int lane = 0; lane < 8; ++lane) p[lane] = {-1.0f - lane, 1.0f, 1.0f};
  alignas(32) float lanes[8];
  f.sample8(packet(p)).store(lanes);
  for (float v : lanes) EXPECT_EQ(v, 0.0f);
  EXPECT_FALSE(f.isZero8(packet(p)));
  f.topology = {};
}

TEST(FieldIsZero8, Conservative) {
  Field f;
  makeField(f, 1.0f, 0, 0, 0, 8, 8, 8, [](int64_t, int64_t, int64_t) { return 0.0f; });
  vec3_t<float> p[8];
  for (int lane = 0; lane < 8; ++lane) p[lane] = {0.5f + 0.5f * lane, 2.5f, 3.5f};
  EXPECT_TRUE(f.isZero8(packet(p)));

  // One lane outside: not all samples are known to be 0 from inside cells.
  vec3_t<float> q[8];
  for (int lane = 0; lane < 8; ++lane) q[lane] = p[lane];
  q[3] = {-1.0f, 2.5f, 3.5f};
  EXPECT_FALSE(f.isZero8(packet(q)));

  // A non-zero or NaN corner of any lane's cell.
  for (float value : {1e-30f, -2.0f, kNaN}) {
    f.at(4, 3, 4) = value;  // upper corner of lane 7's cell (4.0, 2.5, 3.5) -> cell (4, 2, 3)
    EXPECT_FALSE(f.isZero8(packet(p))) << value;
    f.at(4, 3, 4) = 0.0f;
  }
  // A value outside every lane's cell does not matter.
  f.at(7, 7, 7) = 5.0f;
  EXPECT_TRUE(f.isZero8(packet(p)));
  Field empty;
  EXPECT_FALSE(empty.isZero8(packet(p)));
}

TEST(FieldCopyOverlap, EqualVoxelSizesCopyExactly) {
  Field src, dst;
  makeField(src, 0.5f, -3, 2, 0, 6, 5, 4, voxelId);
  makeField(dst, 0.5f, 0, 0, 0, 8, 8, 8, [](int64_t, int64_t, int64_t) { return -1.0f; });
  Field::copyOverlapResampled(dst, src);
  for (int64_t k = 0; k < 8; ++k)
    for (int64_t j = 0; j < 8; ++j)
      for (int64_t i = 0; i < 8; ++i) {
        // World index (i, j, k); src covers x -3..2, y 2..6, z 0..3.
        const bool inside = i <= 2 && j >= 2 && j <= 6 && k <= 3;
        ASSERT_EQ(dst.at(i, j, k), inside ? voxelId(i + 3, j - 2, k) : -1.0f) << i << "," << j << "," << k;
      }

  // Disjoint boxes change nothing; an empty source changes nothing.
  Field far, empty;
  makeField(far, 0.5f, 100, 0, 0, 4, 4, 4, voxelId);
  const auto before = values(dst);
  Field::copyOverlapResampled(dst, far);
  Field::copyOverlapResampled(dst, empty);
  EXPECT_EQ(values(dst), before);
}

TEST(FieldCopyOverlap, CoarseIntoFineUsesTrilinearAndWritesTheLastLayer) {
  Field coarse, fine;
  makeField(coarse, 1.0f, 0, 0, 0, 10, 10, 10, ramp);
  // The fine grid lies inside the coarse one: every fine voxel, the last layer included,
  // takes the coarse field's trilinear sample.
  makeField(fine, 0.5f, 4, 4, 4, 8, 8, 8, [](int64_t, int64_t, int64_t) { return -1.0f; });
  Field::copyOverlapResampled(fine, coarse);
  for (int64_t k = 0; k < 8; ++k)
    for (int64_t j = 0; j < 8; ++j)
      for (int64_t i = 0; i < 8; ++i) {
        const vec3_t<float> q{float(4 + i) * 0.5f, float(4 + j) * 0.5f, float(4 + k) * 0.5f};
        ASSERT_TRUE(sameBits(fine.at(i, j, k), coarse.sampleTrilinear(q))) << i << "," << j << "," << k;
        ASSERT_NEAR(fine.at(i, j, k), q.x + 2 * q.y + 3 * q.z, 1e-4f);
      }
}

TEST(FieldCopyOverlap, FineIntoCoarseUsesBoxSamples) {
  Field fine, coarse;
  makeField(fine, 0.5f, 0, 0, 0, 24, 24, 24, ramp);
  makeField(coarse, 1.0f, 2, 2, 2, 6, 6, 6, [](int64_t, int64_t, int64_t) { return -1.0f; });
  Field::copyOverlapResampled(coarse, fine);
  for (int64_t k = 0; k < 6; ++k)
    for (int64_t j = 0; j < 6; ++j)
      for (int64_t i = 0; i < 6; ++i) {
        const vec3_t<float> q{float(2 + i) + 0.001f, float(2 + j) + 0.001f, float(2 + k) + 0.001f};
        ASSERT_TRUE(sameBits(coarse.at(i, j, k), fine.sampleBox(q, 1.0f))) << i << "," << j << "," << k;
      }
  // Well inside the fine field the tent average of a ramp is the ramp (in fine units).
  const float x = 4.001f * 2.0f;  // world 4.001 is local 8.002 of the fine grid
  EXPECT_NEAR(coarse.at(2, 2, 2), x + 2 * x + 3 * x, 1e-3f);
}

TEST(FieldCopyOverlap, PlanCoversBothEndsOfTheWorldOverlap) {
  Field src, dst;
  makeField(src, 1.0f, 0, 0, 0, 5, 5, 5, voxelId);    // world 0 .. 4
  makeField(dst, 0.5f, -4, 2, 0, 20, 4, 8, voxelId);  // world -2 .. 7.5, 1 .. 2.5, 0 .. 3.5
  const auto plan = dravcore::planFieldOverlap(dst, src);
  ASSERT_EQ(plan.mode, dravcore::overlapMode_t::trilinear);
  // x: world 0 .. 4 -> dst indices 4 .. 12 inclusive; y: 1 .. 2.5 -> 0 .. 3; z: 0 .. 3.5 -> 0 .. 7.
  EXPECT_EQ(plan.lo[0], 4);
  EXPECT_EQ(plan.hi[0], 13);
  EXPECT_EQ(plan.lo[1], 0);
  EXPECT_EQ(plan.hi[1], 4);
  EXPECT_EQ(plan.lo[2], 0);
  EXPECT_EQ(plan.hi[2], 8);
}
