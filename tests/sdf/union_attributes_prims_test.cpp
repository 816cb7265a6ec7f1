// Union of pools, mesh attributes on pools, primitive shapes.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "core_system/memory_budget.h"
#include "sdf/mesh_attributes.h"
#include "sdf/prim_shapes.h"
#include "sdf/sdf_union.h"
#include "sdf_test_util.h"
#include "tests/common/log_capture.h"

using namespace sdftest;
using dravcore::GArray;
using dravcore::sdfStream_t;

TEST(SdfUnion, OffsetSpacingAndSourcesKept) {
  sdfStream_t src;
  src.pools.emplace_back();
  sdfPool_t& a = src.pools.back();
  const sphere_t ball{{0, 0, 0}, 1.5f, 0.5f};
  buildPool(a, 0.5f, -5, -5, -5, 11, 11, 11, ball);
  a.collisionOffset = 2.0f;
  GArray<sdfPool_t*> in;
  in.push_back(&a);
  sdfStream_t out;
  ASSERT_TRUE(dravcore::SDFUnionPools(out, in));
  ASSERT_EQ(out.pools.size(), 1u);
  const sdfPool_t& u = out.pools.front();
  EXPECT_STREQ(u.distance.name, "tempGrid");
  EXPECT_EQ(u.collisionOffset, 0.0f);
  EXPECT_FLOAT_EQ(u.largestValue, a.largestValue - 1.0f);
  float d;
  ASSERT_TRUE(poolDistanceAt(u, 1, 2, 0, 0, d));
  EXPECT_FLOAT_EQ(d, ball(1, 2, 0) - 1.0f);
  ASSERT_TRUE(poolDistanceAt(u, 5, 5, 5, 0, d));  // the source's last voxel is covered
  EXPECT_FLOAT_EQ(d, ball(5, 5, 5) - 1.0f);
  EXPECT_EQ(a.distance.topology.count, 11 * 11 * 11);  // not in place: the source is unchanged

  // A second source of another spacing: the line, false, output untouched.
  src.pools.emplace_back();
  buildPool(src.pools.back(), 0.25f, 0, 0, 0, 4, 4, 4, sphere_t{{0, 0, 0}, 0.5f, 0.25f});
  in.push_back(&src.pools.back());
  LogCapture log;
  EXPECT_FALSE(dravcore::SDFUnionPools(out, in));
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_EQ(log.errors()[0], "[SDFUnionPools]: Pool with ID=1 has inequal spacing!");
  EXPECT_EQ(out.pools.size(), 1u);
}

TEST(SdfMeshAttributes, BarycentricTransferAndBadCounts) {
  sdfStream_t s;
  s.pools.emplace_back();
  sdfPool_t& p = s.pools.back();
  buildPool(
      p, 1.0f, 0, 0, 0, 4, 1, 1, [](int64_t, int64_t, int64_t) { return 1.0f; }, false);
  p.records.resize(4);
  p.records[0] = {65534, 0, 1};
  p.records[1] = {0, 65534, 1};
  p.records[2] = {0, 0, 1};
  p.records[3] = {32767, 16383, 0};
  s.triangleCount = 2;
  ASSERT_NE(dravcore::SDFPoolAttrAttacher(p, "temp", 0.0f), nullptr);
  EXPECT_EQ(dravcore::SDFPoolAttrAttacher(p, "temp", vec3f(0.0f)), nullptr);  // a float already
  GArray<float> corners;
  for (float c : {1.0f, 2.0f, 3.0f, 10.0f, 20.0f, 30.0f}) corners.push_back(c);
  dravcore::SDFTrimeshAttributeTransfer(s, "temp", corners);
  const auto* t = dynamic_cast<attr_t<float>*>(p.attributes.at("temp"));
  EXPECT_EQ(t->values[0], 10.0f);
  EXPECT_EQ(t->values[1], 20.0f);
  EXPECT_EQ(t->values[2], 30.0f);
  const float a = 32767 * 1.5259255e-5f, b = 16383 * 1.5259255e-5f;
  EXPECT_EQ(t->values[3], (b * 2.0f + a * 1.0f) + ((1.0f - a) - b) * 3.0f);

  LogCapture log;
  const uint64_t stamp = s.changeStamp;
  corners.push_back(1.0f);
  dravcore::SDFTrimeshAttributeTransfer(s, "temp", corners);
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_EQ(log.errors()[0], "[SDFTrimeshAttributeTransfer]: Input data has invalid size!");
  EXPECT_EQ(s.changeStamp, stamp);
}

TEST(SdfPrimShapes, BoxSphereCylinderAndRotations) {
  sdfStream_t s;
  s.pools.emplace_back();
  s.pools.emplace_back();  // two pools become one
  ASSERT_TRUE(dravcore::SDFVoxelizeBox(s, 0.5f, -1.0f, vec3f(1.0f), vec3f(0.0f), vec3f(0.0f), 0.0f));
  ASSERT_EQ(s.pools.size(), 1u);
  const sdfPool_t& box = s.pools.front();
  float d;
  ASSERT_TRUE(poolDistanceAt(box, 0, 0, 0, 0, d));
  EXPECT_FLOAT_EQ(d, 1.0f);
  ASSERT_TRUE(poolDistanceAt(box, 3, 0, 0, 0, d));
  EXPECT_FLOAT_EQ(d, -0.5f);
  ASSERT_TRUE(poolDistanceAt(box, 3, 3, 0, 0, d));
  EXPECT_FLOAT_EQ(d, -0.5f);  // the largest excess, not Euclidean
  EXPECT_EQ(box.largestValue, 1.0f);
  EXPECT_EQ(box.collisionOffset, 0.0f);

  ASSERT_TRUE(dravcore::SDFVoxelizeSphere(s, 0.1f, 0, vec3f(1.0f), vec3f(0.0f), vec3f(0.0f), 0.0f));
  ASSERT_TRUE(poolDistanceAt(s.pools.front(), 0, 0, 0, 0, d));
  EXPECT_NEAR(d, 1.005f, 1e-6f);

  ASSERT_TRUE(dravcore::SDFVoxelizeCylinder(s, 0.5f, 0, vec3f(1, 3, 5), vec3f(0.0f), vec3f(0.0f), 0.0f));
  EXPECT_EQ(s.pools.front().largestValue, 1.0f);
  ASSERT_TRUE(poolDistanceAt(s.pools.front(), 0, 4, 0, 0, d));  // (0, 2, 0): 1 below the cap, 1 from the side
  EXPECT_FLOAT_EQ(d, 1.0f);

  // Rows normalised to 1 + 1 ulp: the arccosine's argument leaves [-1, 1] by rounding; no NaN.
  dravcore::mat44_t m = dravcore::mat44_t::identity();
  for (int r = 0; r < 3; ++r) m.m[r][r] = std::nextafter(1.0f, 2.0f);
  vec3f axis;
  float angle;
  dravcore::matrixToAxisAngle(m, axis, angle);
  EXPECT_FALSE(std::isnan(angle));
  // 90 degrees about z: the box's long axis turns from x to y.
  ASSERT_TRUE(dravcore::SDFVoxelizeBox(s, 0.5f, 0, vec3f(2, 1, 1), vec3f(0.0f), vec3f(0, 0, 1), 1.5707964f));
  ASSERT_TRUE(poolDistanceAt(s.pools.front(), 0, 3, 0, 0, d));  // (0, 1.5, 0): inside the turned box
  EXPECT_NEAR(d, 0.5f, 1e-5f);
}

// A solid whose grid and attributes would pass the memory limit allocates nothing: the line
// names the bytes and the limit, and the stream is left without pools.
TEST(PrimShapes, AGridAboveTheMemoryLimitIsRefusedBeforeItIsAllocated) {
  const int64_t previous = dravcore::setEvaluationMemoryLimit(int64_t(8) << 20);
  vlxtest::LogCapture log;
  sdfStream_t s;
  // 0.02 voxels over a 2.2-wide box: about 110^3 voxels, 5 MiB of distances, 21 MiB with a velocity.
  EXPECT_TRUE(dravcore::SDFVoxelizeBox(s, 0.02f, 0, vec3f(1.0f), vec3f(0.0f), vec3f(0.0f), 0.0f, 0));
  EXPECT_FALSE(dravcore::SDFVoxelizeBox(s, 0.02f, 0, vec3f(1.0f), vec3f(0.0f), vec3f(0.0f), 0.0f, 12));
  EXPECT_TRUE(s.pools.empty());
  EXPECT_FALSE(dravcore::SDFVoxelizeSphere(s, 0.001f, 0, vec3f(1.0f), vec3f(0.0f), vec3f(0.0f), 0.0f, 12));
  EXPECT_EQ(vlxtest::LogCapture::count("[SDFVoxelizeBox]: One evaluation needs "), 1);
  EXPECT_EQ(vlxtest::LogCapture::count("[SDFVoxelizeSphere]: One evaluation needs "), 1);
  EXPECT_EQ(vlxtest::LogCapture::count(" MiB, above the memory limit of 8 MiB (VLX_MEMORY_LIMIT)!"), 2);
  dravcore::setEvaluationMemoryLimit(previous);
}
