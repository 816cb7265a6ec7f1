// Scattering points in voxels: counts follow the density, the cap bounds the collection,
// and the pool is sized before use whoever calls.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "core_system/thread_pool.h"
#include "math/particle_scatter.h"

using namespace dravcore;
using Field = CDataField3D<float>;

namespace {

// 32^3 voxels of size 0.5 from lattice index -16; value 0.25 where x < 0, 0.75 elsewhere.
void makeHalves(Field& f) {
  const int64_t o[3] = {-16, -16, -16}, d[3] = {32, 32, 32};
  ASSERT_TRUE(f.resize(0.5f, o, d, kReallocNever));
  for (int64_t k = 0; k < 32; ++k)
    for (int64_t j = 0; j < 32; ++j)
      for (int64_t i = 0; i < 32; ++i) f.at(i, j, k) = i < 16 ? 0.25f : 0.75f;
}

}  // namespace

TEST(Scatter, CountsFollowTheDensity) {
  Field f;
  makeHalves(f);
  GArray<vec3_t<float>> points;
  const scatterResult_t r = scatterParticles(f, {0.0f, 1.0f, 0.8f, 0.0f}, points);
  ASSERT_TRUE(r.ran);
  EXPECT_FALSE(r.capped);
  // Jitter 0: every point sits on a voxel position; the last layer on each axis samples 0.
  int64_t low = 0, high = 0;
  for (const vec3_t<float>& p : points) {
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(p[a] * 2.0f, std::floor(p[a] * 2.0f));
      EXPECT_LT(p[a], 7.5f);
    }
    (p.x < 0.0f ? low : high) += 1;
  }
  // Expected 16*31*31 voxels * 0.2 and 15*31*31 * 0.6 (binomial; 6 sigma bounds).
  const double nLow = 16.0 * 31 * 31, nHigh = 15.0 * 31 * 31;
  EXPECT_NEAR(low, nLow * 0.2, 6 * std::sqrt(nLow * 0.2 * 0.8));
  EXPECT_NEAR(high, nHigh * 0.6, 6 * std::sqrt(nHigh * 0.6 * 0.4));
}

TEST(Scatter, ParameterEdges) {
  Field f;
  makeHalves(f);
  GArray<vec3_t<float>> points;
  struct Case {
    const char* name;
    scatterParams_t params;
    bool ran;
    int64_t count;  // -1: not checked
  };
  const Case cases[] = {
      {"density 0: nothing runs", {0.0f, 1.0f, 0.0f, 0.5f}, false, 0},
      {"NaN density: nothing runs", {0.0f, 1.0f, std::nanf(""), 0.5f}, false, 0},
      {"lo equal to hi keeps nothing", {0.5f, 0.5f, 1.0f, 0.5f}, true, 0},
      {"density 1 at or above hi keeps all inner voxels", {0.0f, 0.25f, 1.0f, 0.0f}, true, 31 * 31 * 31},
      {"hi below lo: values at or above lo are full", {0.5f, 0.1f, 1.0f, 0.0f}, true, 15 * 31 * 31},
      {"NaN jitter: every sample is 0", {0.0f, 1.0f, 1.0f, std::nanf("")}, true, 0},
      {"infinite density keeps every voxel above lo", {0.0f, 1.0f, INFINITY, 0.0f}, true, 31 * 31 * 31},
      {"NaN lo keeps nothing", {std::nanf(""), 1.0f, 1.0f, 0.0f}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const scatterResult_t r = scatterParticles(f, c.params, points);
    EXPECT_EQ(r.ran, c.ran);
    if (c.ran) {
      EXPECT_EQ(points.size, c.count);
    }
  }
  Field empty;
  EXPECT_FALSE(scatterParticles(empty, {0.0f, 1.0f, 1.0f, 0.0f}, points).ran);
}

TEST(Scatter, CapHoldsWhileCollecting) {
  Field f;
  makeHalves(f);
  GArray<vec3_t<float>> points;
  const scatterResult_t r = scatterParticles(f, {0.0f, 0.25f, 1.0f, 0.0f}, points, 100);
  EXPECT_TRUE(r.ran);
  EXPECT_TRUE(r.capped);
  EXPECT_EQ(points.size, 100);
  // Exactly at the cap is not capped.
  const scatterResult_t exact = scatterParticles(f, {0.0f, 0.25f, 1.0f, 0.0f}, points, 31 * 31 * 31);
  EXPECT_FALSE(exact.capped);
  EXPECT_EQ(points.size, 31 * 31 * 31);
}

// After a node's Term has stopped the pool, and from a thread that never sized it, the scatter
// sizes the pool itself: no participant index of -1 is ever used.
TEST(Scatter, WorksAfterPoolStopAndFromAnotherThread) {
  Field f;
  makeHalves(f);
  const scatterParams_t params{0.0f, 0.25f, 1.0f, 0.0f};
  globalThreadPool().stop();
  GArray<vec3_t<float>> points;
  EXPECT_TRUE(scatterParticles(f, params, points).ran);
  EXPECT_EQ(points.size, 31 * 31 * 31);
  int64_t count = -1;
  std::thread other([&] {
    GArray<vec3_t<float>> mine;
    if (scatterParticles(f, params, mine).ran) count = mine.size;
  });
  other.join();
  EXPECT_EQ(count, 31 * 31 * 31);
  globalThreadPool().resize(0);
}
