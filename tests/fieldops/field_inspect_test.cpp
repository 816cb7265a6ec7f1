// Minimum and maximum (NaN skipped), and the thinned voxel lists with their cap.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "fieldops_test_util.h"
#include "math/field_inspect.h"

using namespace fieldops;

namespace {
const float kNaN = std::numeric_limits<float>::quiet_NaN();
}  // namespace

// The field has 37 * 11 * 13 = 5291 voxels with NaN wherever (i + j + k) % 5 == 0. The sine values
// stay within [-1, 1], so the planted -7 (the last voxel) and 9 are the extremes.
TEST(FieldInspect, MinMaxSkipsNaNAndIsTheSameOnThePool) {
  // NaN in every position of a packet and in the tail; the extremes far apart.
  Field f;
  makeField(f, 1.0f, 0, 0, 0, 37, 11, 13, [](int64_t i, int64_t j, int64_t k) {
    if ((i + j + k) % 5 == 0) return kNaN;
    return std::sin(float(i * 31 + j * 7 + k));
  });
  f.at(36, 10, 12) = -7.0f;
  f.at(3, 0, 0) = 9.0f;
  dravcore::vec2_t<float> pooled{0, 0}, alone{0, 0};
  onPool([&] {
    const dravcore::vec2_t<float> mm = dravcore::fieldMinMax(f);
    // Only the owner's result is stored, so pooled is written once.
    if (dravcore::globalThreadPool().isOwnerThread()) pooled = mm;
  });
  onCaller([&] { alone = dravcore::fieldMinMax(f); });
  EXPECT_EQ(pooled.x, -7.0f);
  EXPECT_EQ(pooled.y, 9.0f);
  EXPECT_EQ(alone.x, -7.0f);
  EXPECT_EQ(alone.y, 9.0f);

  Field empty, allNaN;
  makeField(allNaN, 1.0f, 0, 0, 0, 3, 3, 3, [](int64_t, int64_t, int64_t) { return kNaN; });
  for (const Field* g : {&empty, &allNaN}) {
    const dravcore::vec2_t<float> mm = dravcore::fieldMinMax(*g);
    // With no non-NaN voxel the reduction's start values come back unchanged: FLT_MAX as the
    // minimum and -FLT_MAX as the maximum.
    EXPECT_EQ(mm.x, FLT_MAX);
    EXPECT_EQ(mm.y, -FLT_MAX);
  }
}

TEST(FieldInspect, VoxelListsFilterStepAndCap) {
  Field f;
  makeField(f, 0.5f, -2, 0, 1, 3, 1, 1,
            [](int64_t i, int64_t, int64_t) { return float(i) * 1.5f - 1.0f; });  // -1, 0.5, 2
  f.at(1, 0, 0) = 0.0f;
  dravcore::GArray<float> v;
  dravcore::GArray<dravcore::vec3_t<float>> p;
  // Threshold 0 keeps 0 and 2 and drops -1, so a value equal to the threshold passes. Step 0
  // visits every voxel.
  dravcore::voxelListResult_t r = dravcore::collectVoxelValues(f, {0.0f, 0, 1000}, v);
  ASSERT_TRUE(r.ok && !r.cut);
  ASSERT_EQ(v.size, 2);
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_EQ(v[1], 2.0f);
  r = dravcore::collectVoxelPositions(f, {0.0f, 0, 1000}, p);
  ASSERT_EQ(p.size, 2);
  // Origin (-2,0,1) at voxel 0.5 puts local x = 2 at world ((-2 + 2) * 0.5, 0, 0.5).
  EXPECT_EQ(p[1], (dravcore::vec3_t<float>{0.0f, 0.0f, 0.5f}));

  // Step 3 on 10^3 visits {0, 3, 6, 9} per axis; NaN passes any filter; the cap cuts in order.
  Field g;
  makeField(g, 1.0f, 0, 0, 0, 10, 10, 10, voxelId);
  g.at(3, 3, 3) = kNaN;
  // Only the NaN at (3,3,3) passes a 1e9 threshold.
  r = dravcore::collectVoxelValues(g, {1e9f, 3, 1000}, v);
  EXPECT_TRUE(r.ok && !r.cut);
  ASSERT_EQ(v.size, 1);
  EXPECT_TRUE(std::isnan(v[0]));
  r = dravcore::collectVoxelValues(g, {-1e9f, 3, 1000}, v);
  // 4 visited positions per axis give 4^3 = 64 values.
  EXPECT_EQ(v.size, 64);
  r = dravcore::collectVoxelPositions(g, {-1e9f, 3, 10}, p);
  EXPECT_TRUE(r.ok && r.cut);
  ASSERT_EQ(p.size, 10);
  // x varies fastest, so the 10th kept voxel is the third row (y = 6) at x = 3.
  EXPECT_EQ(p[9], (dravcore::vec3_t<float>{3.0f, 6.0f, 0.0f}));
  r = dravcore::collectVoxelValues(g, {-1e9f, 3, 64}, v);
  EXPECT_FALSE(r.cut);  // exactly full is not cut
}
