// Obstacle border cache and the correctors that read it.
#include "solver/obstacle_border.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "pressure_test_util.h"

namespace pressure_test {
namespace {

// A pool over the lattice box [o, o + n) whose solid is the block [lo, hi] (distance 1 inside,
// -1 outside), collision offset 0.
void addBlockPool(sdfPoolList& pools, const int64_t o[3], const int64_t n[3], const int64_t lo[3], const int64_t hi[3],
                  float voxel = 1.0f) {
  pools.emplace_back();
  ASSERT_TRUE(pools.back().distance.resize(voxel, o[0], o[1], o[2], n[0], n[1], n[2], 2));
  fill(pools.back().distance, [&](int64_t i, int64_t j, int64_t k) {
    const int64_t p[3] = {o[0] + i, o[1] + j, o[2] + k};
    for (int a = 0; a < 3; ++a)
      if (p[a] < lo[a] || p[a] > hi[a]) return -1.0f;
    return 1.0f;
  });
}

TEST(ObstacleBorder, RecordsAreTheSolidsSurfaceWithItsFluidNeighbours) {
  sdfPoolList pools;
  const int64_t o[3] = {10, 20, 30}, n[3] = {8, 8, 8}, lo[3] = {12, 22, 32}, hi[3] = {14, 24, 34};
  addBlockPool(pools, o, n, lo, hi);
  sdfPool_t& pool = pools.back();
  ASSERT_TRUE(dravcore::cacheSdfBorder(pool));
  EXPECT_TRUE(pool.borderCached);
  // A 3^3 block: every voxel but the centre is on the surface.
  std::map<std::tuple<int64_t, int64_t, int64_t>, int> bits;
  for (const auto& r : pool.surfaceRecords) bits[{r.x, r.y, r.z}] = r.fluidBits;
  EXPECT_EQ(bits.size(), 26u);
  EXPECT_EQ(bits.count({3, 3, 3}), 0u);
  EXPECT_EQ(bits[std::make_tuple(2, 2, 2)], 1 | 4 | 16);  // corner: x-1, y-1, z-1 are fluid
  EXPECT_EQ(bits[std::make_tuple(4, 3, 3)], 2);           // middle of the +x face
  EXPECT_EQ(bits[std::make_tuple(3, 4, 2)], 8 | 16);
  // A solid that reaches the pool's own faces: voxels on those faces are never records.
  sdfPoolList edge;
  const int64_t o2[3] = {0, 0, 0}, lo2[3] = {0, 2, 2}, hi2[3] = {3, 5, 5};
  addBlockPool(edge, o2, n, lo2, hi2);
  ASSERT_TRUE(dravcore::cacheSdfBorder(edge.back()));
  for (const auto& r : edge.back().surfaceRecords) EXPECT_GE(r.x, 1);
  // Cached once: a second call leaves the records alone.
  pool.surfaceRecords[0].fluidBits = 0;
  ASSERT_TRUE(dravcore::cacheSdfBorder(pool));
  EXPECT_EQ(pool.surfaceRecords[0].fluidBits, 0);
}

TEST(ObstacleBorder, UncachableRecordsLeaveThePoolUncachedAndTheCorrectorsSayIt) {
  sdfPoolList pools;
  const int64_t o[3] = {0, 0, 0}, n[3] = {12, 12, 12}, lo[3] = {3, 3, 3}, hi[3] = {8, 8, 8};
  addBlockPool(pools, o, n, lo, hi);
  LogCapture log;
  dravcore::testing::failAllocationsAfter(0);
  const bool ok = dravcore::cacheSdfBorder(pools.back());
  dravcore::testing::resetAllocationFailures();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(pools.back().borderCached);
  EXPECT_EQ(pools.back().surfaceRecords.size, 0);
  EXPECT_EQ(LogCapture::count("[SDFBorder]: Unable to alloc memory for the obstacle border!"), 1);
  Field p;
  makeField(p, 12, 12, 12);
  runOnPool([&] { dravcore::SDFPressCorrector(pools, p); });
  EXPECT_EQ(LogCapture::count("[SDFCorrector]: Border is not cached!"), 1);
}

TEST(ObstacleBorder, CorrectorsActOnRecordsInsideTheirMargin) {
  // Solid voxels at x = 5 (y = z = 5) and at x = 0 .. 1 along the grid's face.
  const int64_t n = 10;
  sdfPoolList pools;
  pools.emplace_back();
  ASSERT_TRUE(pools.back().distance.resize(1.0f, -2, 0, 0, n + 4, n, n, 2));
  fill(pools.back().distance, [&](int64_t i, int64_t j, int64_t k) {
    const int64_t x = i - 2;
    return (x == 5 && j == 5 && k == 5) || ((x == 0 || x == -1) && j == 4 && k == 4) ? 1.0f : -1.0f;
  });
  ASSERT_TRUE(dravcore::cacheSdfBorder(pools.back()));
  // Pressure: the solid takes a fluid neighbour's value, the last of the bits 1 .. 32 winning.
  Field p;
  makeField(p, n, n, n);
  fill(p, [](int64_t i, int64_t j, int64_t k) { return float(100 * i + 10 * j + k); });
  runOnPool([&] { dravcore::SDFPressCorrector(pools, p); });
  EXPECT_EQ(p.at(5, 5, 5), p.at(5, 5, 6));  // z + 1 is the last fluid bit
  EXPECT_EQ(p.at(0, 4, 4), 44.0f);          // on the grid's face: outside the margin, unchanged
  // Operator: each fluid neighbour of the solid gets p once more, the solid 0.
  Field q;
  makeField(q, n, n, n);
  fill(q, [](int64_t, int64_t, int64_t) { return 1.0f; });
  fill(p, [](int64_t, int64_t, int64_t) { return 2.0f; });
  runOnPool([&] { dravcore::SDFDirCorrector(pools, q, p); });
  EXPECT_EQ(q.at(5, 5, 5), 0.0f);
  EXPECT_EQ(q.at(4, 5, 5), 3.0f);
  EXPECT_EQ(q.at(5, 5, 6), 3.0f);
  EXPECT_EQ(q.at(1, 3, 4), 1.0f);  // a neighbour of the face record only
  // Divergence: the record's velocity becomes 0, its fluid neighbours lose the flux into it.
  Field div, ux, uy, uz;
  for (Field* f : {&div, &ux, &uy, &uz}) makeField(*f, n, n, n);
  fill(ux, [](int64_t, int64_t, int64_t) { return 1.0f; });
  fill(uy, [](int64_t, int64_t, int64_t) { return 2.0f; });
  runOnPool([&] { dravcore::SDFDivCorrector(pools, div, ux, uy, uz); });
  EXPECT_EQ(ux.at(5, 5, 5), 0.0f);
  EXPECT_EQ(div.at(4, 5, 5), -0.5f);  // bit 1: -0.5 ux
  EXPECT_EQ(div.at(6, 5, 5), 0.5f);   // bit 2: +0.5 ux
  EXPECT_EQ(div.at(5, 6, 5), 1.0f);   // bit 8: +0.5 uy
  EXPECT_EQ(ux.at(0, 4, 4), 1.0f);    // the record on the grid's face is outside the margin
  EXPECT_EQ(div.at(1, 4, 4), 0.0f);
}

TEST(ObstacleBorder, SpacingMismatchChangesNothing) {
  sdfPoolList pools;
  const int64_t o[3] = {0, 0, 0}, n[3] = {8, 8, 8}, lo[3] = {3, 3, 3}, hi[3] = {4, 4, 4};
  addBlockPool(pools, o, n, lo, hi, 0.5f);
  ASSERT_TRUE(dravcore::cacheSdfBorder(pools.back()));
  Field q, p;
  makeField(q, 8, 8, 8);
  makeField(p, 8, 8, 8);
  fill(q, [](int64_t, int64_t, int64_t) { return 1.0f; });
  LogCapture log;
  runOnPool([&] { dravcore::SDFDirCorrector(pools, q, p); });
  EXPECT_EQ(LogCapture::count("[SDFDirCorrector]: SDF spacing and inspacing mismatch! Need to revoxelizate!"), 1);
  EXPECT_EQ(q.at(3, 3, 3), 1.0f);
}

// Inside an obstacle a carried field takes the value found just outside it, along the normal.
TEST(ObstacleBorder, TrimeshAdvectionFillsTheInsideFromOutsideAlikeOnAnyThreadCount) {
  const int64_t n = 24;
  sdfPoolList sphere;
  const int64_t lo[3] = {4, 4, 4}, size[3] = {17, 17, 17};
  const float c[3] = {12.0f, 12.0f, 12.0f};
  addSpherePool(sphere, 1.0f, lo, size, c, 5.0f);
  auto run = [&](int64_t participants) {
    Field f;
    makeField(f, n, n, n);
    fill(f, [&](int64_t i, int64_t j, int64_t k) {
      return solidAt(sphere, i, j, k) ? -100.0f : float(i) + 0.5f * float(j);
    });
    runOnPool([&] { dravcore::SDFTrimeshAdvection(sphere, f); }, participants);
    return f;
  };
  const Field one = run(1), four = run(4);
  for (int64_t i = 0; i < one.topology.count; ++i) ASSERT_EQ(one.data[i], four.data[i]);
  // The solid voxel at x = 16 (depth 1) samples 1 + 1.1 voxels further out along +x.
  EXPECT_NEAR(one.at(16, 12, 12), 18.1f + 6.0f, 1e-4f);
  // Every solid voxel but the centre (where the distance has no gradient) got a value from outside.
  for (int64_t k = 0; k < n; ++k)
    for (int64_t j = 0; j < n; ++j)
      for (int64_t i = 0; i < n; ++i) {
        if (solidAt(sphere, i, j, k) && !(i == 12 && j == 12 && k == 12)) {
          ASSERT_GT(one.at(i, j, k), 0.0f) << i << "," << j << "," << k;
        }
      }
}

}  // namespace
}  // namespace pressure_test
