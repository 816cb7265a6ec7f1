// Utility fills: sphere voxel counts, the jittered lattice's determinism and its limits,
// world positions, the radial pull and the blend.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "fieldops_test_util.h"
#include "math/field_utility.h"

using namespace fieldops;
using dravcore::vec3_t;

namespace {

int countEqual(const Field& f, float value) {
  int n = 0;
  for (float x : f.data) n += x == value;
  return n;
}

void makeCube(Field& f, int64_t n, float voxel = 1.0f, float value = -1.0f) {
  makeField(f, voxel, 0, 0, 0, n, n, n, [=](int64_t, int64_t, int64_t) { return value; });
}

}  // namespace

TEST(FieldUtility, SphereCoversExactlyItsVoxels) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct sphereCase_t {
    vec3_t<float> centre;
    float radius;
    int voxels;
  };
  const sphereCase_t cases[] = {
      {{5, 5, 5}, 2.0f, 33},      {{5, 5, 5}, 0.0f, 1},    {{5, 5, 5}, kNaN, 1},      {{5, 5, 5}, -3.0f, 1},
      {{5, 5, 5}, FLT_MAX, 1000}, {{kNaN, 5, 5}, 2.0f, 0}, {{-1e30f, 5, 5}, 2.0f, 0}, {{40, 5, 5}, 2.0f, 0},
  };
  for (const sphereCase_t& c : cases) {
    SCOPED_TRACE(testing::Message() << "centre x " << c.centre.x << ", radius " << c.radius);
    Field f;
    makeCube(f, 10);
    onPool([&] { dravcore::fillSphere(f, c.centre, c.radius, 1.0f); });
    EXPECT_EQ(countEqual(f, 1.0f), c.voxels);
    EXPECT_EQ(countEqual(f, 0.0f), 1000 - c.voxels);
  }
}

TEST(FieldUtility, JitteredSpheresAreTheSameOnOneThreadAndOnThePoolEvenWhenTheyOverlap) {
  // Radii up to 3 cells and a jitter of one cell: spheres of many layers overlap.
  Field a, b;
  makeCube(a, 24, 0.5f);
  makeCube(b, 24, 0.5f);
  const vec3_t<float> jitter{1.0f, 1.0f, 1.0f};
  bool drawnA = false, drawnB = false;
  onPool([&] {
    const bool drawn = dravcore::scatterJitteredSpheres(a, 1.0f, 9.0f, 1.0f, 3.0f, 1.0f, jitter);
    if (dravcore::globalThreadPool().isOwnerThread()) drawnA = drawn;
  });
  onCaller([&] { drawnB = dravcore::scatterJitteredSpheres(b, 1.0f, 9.0f, 1.0f, 3.0f, 1.0f, jitter); });
  EXPECT_TRUE(drawnA && drawnB);
  EXPECT_EQ(values(a), values(b));
  EXPECT_GT(countEqual(a, 0.0f), 0);
  EXPECT_LT(countEqual(a, 0.0f), 24 * 24 * 24);
  for (float x : a.data) EXPECT_TRUE(x == 0.0f || (x >= 1.0f && x <= 9.0f));
}

TEST(FieldUtility, JitteredLatticeLimits) {
  struct latticeCase_t {
    float cellSize;
    bool drawn;
    float expected;  // every voxel
  };
  const latticeCase_t cases[] = {
      {0.0f, true, -1.0f},           // nothing at all
      {std::nanf(""), true, -1.0f},  // nothing at all
      {100.0f, true, 0.0f},          // larger than the field: only cleared
      {-2.0f, true, 0.0f},           // negative: no cells, only cleared
      {1e-6f, false, 0.0f},          // far below a voxel: refused, cleared
  };
  for (const latticeCase_t& c : cases) {
    SCOPED_TRACE(testing::Message() << "cell size " << c.cellSize);
    Field f;
    makeCube(f, 8);
    bool drawn = !c.drawn;
    onPool([&] {
      const bool d = dravcore::scatterJitteredSpheres(f, 1.0f, 1.0f, 1.0f, 1.0f, c.cellSize, {0, 0, 0});
      if (dravcore::globalThreadPool().isOwnerThread()) drawn = d;
    });
    EXPECT_EQ(drawn, c.drawn);
    EXPECT_EQ(countEqual(f, c.expected), 512);
  }
}

TEST(FieldUtility, WorldPositionRadialPullAndBlend) {
  Field x, y, z;
  for (Field* f : {&x, &y, &z}) makeField(*f, 0.5f, -4, 0, 2, 9, 5, 3, [](int64_t, int64_t, int64_t) { return 0.0f; });
  onPool([&] { dravcore::fillWorldPosition(x, y, z, {1, 0, 0}, {1, 2, 1}); });
  EXPECT_EQ(x.at(0, 0, 0), -2.0f + 1.0f);
  EXPECT_EQ(y.at(0, 3, 0), 3.0f);
  EXPECT_EQ(z.at(0, 0, 2), 2.0f);

  // A pull of strength 2 within radius 2 around (0, 0, 1.5), which is voxel (4, 0, 1).
  for (Field* f : {&x, &y, &z}) std::fill(f->data.begin(), f->data.end(), 0.0f);
  onPool([&] { dravcore::addRadialVector(x, y, z, {0, 0, 1.5f}, 2.0f, 2.0f); });
  EXPECT_EQ(x.at(4, 0, 1), 0.0f);           // at the centre
  EXPECT_NEAR(x.at(2, 0, 1), 1.0f, 1e-6f);  // R/2 away: length k/2 towards the centre
  EXPECT_NEAR(x.at(6, 0, 1), -1.0f, 1e-6f);
  EXPECT_EQ(y.at(2, 0, 1), 0.0f);
  EXPECT_EQ(x.at(0, 0, 1), 0.0f);            // at R
  EXPECT_NEAR(y.at(4, 1, 1), -1.5f, 1e-6f);  // 0.5 away: 1.5 towards y = 0

  onPool([&] { dravcore::blendToVector(x, y, z, {3, 4, 5}, 1.0f); });
  EXPECT_EQ(countEqual(x, 3.0f), 135);
  EXPECT_EQ(countEqual(z, 5.0f), 135);
}
