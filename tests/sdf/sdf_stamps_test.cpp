// Mask and vector-attribute stamps of SDF pools into fields, on the owner alone and as
// collective calls of a pool job.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "sdf/sdf_stamps.h"
#include "sdf_test_util.h"

using namespace sdftest;
using dravcore::sdfPoolList;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const char* const kMaskMismatch = "[SDFMaskStamp]: SDF spacing and inmask spacing mismatch! Need to revoxelizate!";

// Replaces the field vector by the attribute vector (how the solver writes obstacle velocity).
const dravcore::sdfVectorCombine_t kReplace = [](vec3f& f, float, const vec3f& a, const vec3f&) { f = a; };

bool sameBits(const Field& a, const Field& b) {
  return a.data.size == b.data.size &&
         std::memcmp(a.data.data, b.data.data, static_cast<size_t>(a.data.size) * sizeof(float)) == 0;
}

struct fields3_t {
  Field x, y, z;
  void fill(float voxel, int64_t ox, int64_t oy, int64_t oz, int64_t nx, int64_t ny, int64_t nz, float value) {
    fillField(x, voxel, ox, oy, oz, nx, ny, nz, value);
    fillField(y, voxel, ox, oy, oz, nx, ny, nz, value);
    fillField(z, voxel, ox, oy, oz, nx, ny, nz, value);
  }
  vec3f at(int64_t i, int64_t j, int64_t k) const { return {x.at(i, j, k), y.at(i, j, k), z.at(i, j, k)}; }
  void stamp(const sdfPoolList& pools, const std::string& name, float A, float B, float wA, float wB, bool scale,
             const dravcore::sdfVectorCombine_t& combine) {
    dravcore::SDFVectorAttributeStamp(pools, x, y, z, name, A, B, wA, wB, scale, combine);
  }
};

// Lattice index of voxel (i, j, k) of a field.
void latticeOf(const Field& f, int64_t i, int64_t j, int64_t k, int64_t& x, int64_t& y, int64_t& z) {
  x = f.topology.ox + i;
  y = f.topology.oy + j;
  z = f.topology.oz + k;
}

template <typename Fn>
void forEachVoxel(const Field& f, Fn fn) {
  for (int64_t k = 0; k < f.topology.nz; ++k)
    for (int64_t j = 0; j < f.topology.ny; ++j)
      for (int64_t i = 0; i < f.topology.nx; ++i) fn(i, j, k);
}

}  // namespace

TEST(SdfMaskStamp, SolidVoxelsTakeTheValue) {
  dravcore::CThreadPool& tp = sizedPool();
  struct offsetCase_t {
    float offset;  // in voxels; the voxel size is 0.5
  } cases[] = {{0.0f}, {2.0f}};
  for (const offsetCase_t& c : cases) {
    SCOPED_TRACE(c.offset);
    sdfPoolList pools;
    sdfPool_t& pool = pools.emplace_back();
    buildPool(pool, 0.5f, -8, -8, -8, 16, 16, 16, sphere_t{{0.0f, 0.0f, 0.0f}, 2.5f, 0.5f}, false);
    pool.collisionOffset = c.offset;
    pool.distance.at(3, 2, 14) = kNaN;  // lattice (-5, -6, 6): far outside the sphere, but not a number: solid
    const float threshold = c.offset * 0.5f;

    // The target is shifted against the pool: partly outside it on every axis.
    Field serial, owner, job;
    fillField(serial, 0.5f, -5, -11, -3, 16, 16, 16, -1.0f);
    fillField(owner, 0.5f, -5, -11, -3, 16, 16, 16, -1.0f);
    fillField(job, 0.5f, -5, -11, -3, 16, 16, 16, -1.0f);
    dravcore::SDFMaskStampSerial(pools, &serial.topology, serial.data.data, 5.0f);
    dravcore::SDFMaskStamp(pools, owner, 5.0f);
    tp.runOnAllThreads([&] { dravcore::SDFMaskStamp(pools, &job.topology, job.data.data, 5.0f); });

    int64_t solid = 0;
    forEachVoxel(serial, [&](int64_t i, int64_t j, int64_t k) {
      int64_t x, y, z;
      latticeOf(serial, i, j, k, x, y, z);
      float d = 0.0f;
      const bool inPool = poolDistanceAt(pool, x, y, z, 0, d);
      const bool isSolid = inPool && (std::isnan(d) || d > threshold);
      solid += isSolid;
      ASSERT_EQ(serial.at(i, j, k), isSolid ? 5.0f : -1.0f) << x << "," << y << "," << z << " d=" << d;
    });
    EXPECT_GT(solid, 1);
    EXPECT_EQ(serial.at(0, 5, 9), 5.0f);  // the NaN voxel
    EXPECT_TRUE(sameBits(owner, serial));
    EXPECT_TRUE(sameBits(job, serial));
  }
}

TEST(SdfMaskStamp, EmptyListAndSpacingMismatchChangeNothing) {
  dravcore::CThreadPool& tp = sizedPool();
  sdfPoolList empty, pools;
  buildPool(
      pools.emplace_back(), 0.5f, 0, 0, 0, 8, 8, 8, [](int64_t, int64_t, int64_t) { return 1.0f; }, false);

  Field f;
  fillField(f, 0.5f, 0, 0, 0, 8, 8, 8, -1.0f);
  Field coarse;
  fillField(coarse, 1.0f, 0, 0, 0, 8, 8, 8, -1.0f);
  LogCapture log;
  tp.runOnAllThreads([&] {
    dravcore::SDFMaskStamp(empty, f, 3.0f);
    dravcore::SDFMaskStamp(pools, coarse, 3.0f);
  });
  dravcore::SDFMaskStampSerial(empty, &f.topology, f.data.data, 3.0f);
  dravcore::SDFMaskStampSerial(pools, &coarse.topology, coarse.data.data, 3.0f);
  for (float v : f.data) ASSERT_EQ(v, -1.0f);
  for (float v : coarse.data) ASSERT_EQ(v, -1.0f);
  // One line per call: the job's line comes from one participant only.
  EXPECT_EQ(LogCapture::warnings(), (std::vector<std::string>{kMaskMismatch, kMaskMismatch}));
}

TEST(SdfVectorStamp, SphereVelocityInTheBand) {
  dravcore::CThreadPool& tp = sizedPool();
  sdfPoolList pools;
  sdfPool_t& pool = pools.emplace_back();
  buildPool(pool, 0.5f, -8, -8, -8, 16, 16, 16, sphere_t{{0.25f, -0.5f, 0.0f}, 2.5f, 0.5f});
  const float L = pool.largestValue;
  ASSERT_GT(L, 2.0f);

  fields3_t owner, job;
  owner.fill(0.5f, -5, -11, -3, 16, 16, 16, -7.0f);
  job.fill(0.5f, -5, -11, -3, 16, 16, 16, -7.0f);
  owner.stamp(pools, "velocity", 0.0f, 1.0f, 1.0f, 1.0f, true, kReplace);
  tp.runOnAllThreads([&] { job.stamp(pools, "velocity", 0.0f, 1.0f, 1.0f, 1.0f, true, kReplace); });

  int64_t stamped = 0;
  forEachVoxel(owner.x, [&](int64_t i, int64_t j, int64_t k) {
    int64_t x, y, z;
    latticeOf(owner.x, i, j, k, x, y, z);
    float d = 0.0f;
    // Voxels with distance in [-0.001 L, 1.001 L] that are not on the pool's outer layer.
    const bool band = poolDistanceAt(pool, x, y, z, 1, d) && d >= -0.001f * L && d <= 1.001f * L;
    stamped += band;
    ASSERT_EQ(owner.at(i, j, k), band ? velocityAt(x, y, z) : vec3f(-7.0f)) << x << "," << y << "," << z;
  });
  EXPECT_GT(stamped, 100);
  EXPECT_TRUE(sameBits(owner.x, job.x) && sameBits(owner.y, job.y) && sameBits(owner.z, job.z));
}

TEST(SdfVectorStamp, WindowWeightsPositionsAndOuterLayer) {
  // A 6 x 3 x 3 pool: every distance 1.0 (inside the window) except the interior row, which
  // holds 1, -0.001, -0.01 and NaN; largest value 2, so the window is [0, 2].
  sdfPoolList pools;
  sdfPool_t& pool = pools.emplace_back();
  buildPool(pool, 0.5f, 10, 20, 30, 6, 3, 3, [](int64_t, int64_t, int64_t) { return 1.0f; });
  const float row[4] = {1.0f, -0.001f, -0.01f, kNaN};
  for (int i = 0; i < 4; ++i) pool.distance.at(1 + i, 1, 1) = row[i];
  pool.largestValue = 2.0f;

  // f = (weight, world x, 100 world y + world z); weights 3 at A, 1 at B.
  const dravcore::sdfVectorCombine_t probe = [](vec3f& f, float w, const vec3f&, const vec3f& q) {
    f = vec3f(w, q.x, 100.0f * q.y + q.z);
  };
  fields3_t fs;
  fs.fill(0.5f, 9, 19, 29, 8, 5, 5, -7.0f);  // covers the whole pool and one more layer around it
  fs.stamp(pools, "velocity", 0.0f, 1.0f, 3.0f, 1.0f, true, probe);

  // Pool voxel (1 + i, 1, 1) is field voxel (2 + i, 2, 2).
  EXPECT_EQ(fs.at(2, 2, 2), vec3f(2.0f, 5.5f, 1065.5f));  // t = 0.5
  const vec3f edge = fs.at(3, 2, 2);                      // t = 1.0005: inside the tolerance
  EXPECT_FLOAT_EQ(edge.x, 1.0f + 2.0f * 1.0005f);
  EXPECT_EQ(edge.y, 6.0f);
  EXPECT_EQ(fs.at(4, 2, 2), vec3f(-7.0f));  // t = 1.005
  EXPECT_EQ(fs.at(5, 2, 2), vec3f(-7.0f));  // NaN
  // Only the interior row was stamped: the pool's outer layer (all in the window) was not.
  int64_t written = 0;
  forEachVoxel(fs.x, [&](int64_t i, int64_t j, int64_t k) { written += fs.x.at(i, j, k) != -7.0f; });
  EXPECT_EQ(written, 2);

  // Without scale the window is [A, B] itself: [0, 1] holds distance 1 (t = 0) and -0.001.
  fs.fill(0.5f, 9, 19, 29, 8, 5, 5, -7.0f);
  fs.stamp(pools, "velocity", 0.0f, 1.0f, 3.0f, 1.0f, false, probe);
  EXPECT_EQ(fs.at(2, 2, 2).x, 1.0f);
  EXPECT_FLOAT_EQ(fs.at(3, 2, 2).x, 1.0f + 2.0f * 1.001f);
}

TEST(SdfVectorStamp, RefusalsChangeNothing) {
  dravcore::CThreadPool& tp = sizedPool();
  const auto one = [](int64_t, int64_t, int64_t) { return 1.0f; };
  const std::string missing =
      "[SDFVectorAttributeStamp]: Attribute with name velocity not found or has non-vector3float type!";
  const std::string spacing =
      "[SDFVectorAttributeStamp]: SDF spacing and infield spacing mismatch! Need to revoxelizate!";

  struct refusal_t {
    const char* what;
    int setup;  // see below
    std::vector<std::string> warnings;
  } cases[] = {
      {"empty list", 0, {}},
      {"second pool lacks the attribute", 1, {missing}},
      {"attribute of another type", 2, {missing}},
      {"voxel size mismatch", 3, {spacing}},
      {"Y empty", 4, {}},
      {"Z on another grid", 5, {}},
  };
  for (const refusal_t& c : cases) {
    SCOPED_TRACE(c.what);
    sdfPoolList pools;
    if (c.setup != 0) buildPool(pools.emplace_back(), 0.5f, 0, 0, 0, 8, 8, 8, one);
    if (c.setup == 1) buildPool(pools.emplace_back(), 0.5f, 0, 0, 0, 8, 8, 8, one, false);
    if (c.setup == 2) {
      sdfPool_t& p = pools.front();
      p.removeAttribute("velocity");
      p.attributes["velocity"] = attr_t<float>::create(0.0f);
    }
    fields3_t fs;
    fs.fill(c.setup == 3 ? 0.25f : 0.5f, 0, 0, 0, 8, 8, 8, -7.0f);
    if (c.setup == 4) fs.y.free();
    if (c.setup == 5) fillField(fs.z, 0.5f, 1, 0, 0, 8, 8, 8, -7.0f);

    LogCapture log;
    tp.runOnAllThreads([&] { fs.stamp(pools, "velocity", 0.0f, 1.0f, 1.0f, 1.0f, true, kReplace); });
    for (const Field* f : {&fs.x, &fs.y, &fs.z})
      for (float v : f->data) ASSERT_EQ(v, -7.0f);
    EXPECT_EQ(LogCapture::warnings(), c.warnings);
    EXPECT_TRUE(LogCapture::errors().empty());
  }
}

TEST(SdfVectorStamp, PoolWithShortAttributeIsSkipped) {
  dravcore::CThreadPool& tp = sizedPool();
  const auto one = [](int64_t, int64_t, int64_t) { return 1.0f; };
  sdfPoolList pools;
  sdfPool_t& bad = pools.emplace_back();
  buildPool(bad, 0.5f, 0, 0, 0, 8, 8, 8, one);
  ASSERT_TRUE(bad.attributes["velocity"]->resize(10));  // fewer values than voxels
  buildPool(pools.emplace_back(), 0.5f, 0, 0, 8, 8, 8, 8, one);

  fields3_t fs;
  fs.fill(0.5f, 0, 0, 0, 8, 8, 16, -7.0f);
  LogCapture log;
  tp.runOnAllThreads([&] { fs.stamp(pools, "velocity", 0.0f, 1.0f, 1.0f, 1.0f, true, kReplace); });
  EXPECT_EQ(LogCapture::errors(),
            (std::vector<std::string>{"[SDFVectorAttributeStamp]: Vector attribute velocity has invalid size!"}));
  EXPECT_EQ(fs.at(3, 3, 3), vec3f(-7.0f));           // first pool skipped
  EXPECT_EQ(fs.at(3, 3, 11), velocityAt(3, 3, 11));  // second pool stamped
}

TEST(SdfStamps, CollectiveFormsAgreeWithSerialAndLaterPoolsWin) {
  dravcore::CThreadPool& tp = sizedPool();
  sdfPoolList pools;
  sdfPool_t& first = pools.emplace_back();
  buildPool(first, 0.5f, -8, -8, -8, 16, 16, 16, sphere_t{{0.0f, 0.0f, 0.0f}, 2.5f, 0.5f});
  sdfPool_t& second = pools.emplace_back();
  buildPool(second, 0.5f, -4, -8, -8, 16, 16, 16, sphere_t{{1.5f, 0.0f, 0.0f}, 2.0f, 0.5f});
  second.collisionOffset = 1.0f;
  auto* vel = static_cast<attr_t<vec3f>*>(second.attributes["velocity"]);
  for (vec3f& v : vel->values) v.x = v.x + 1000.0f;

  Field serialMask, jobMask;
  fillField(serialMask, 0.5f, -10, -10, -10, 24, 20, 20, 0.0f);
  fillField(jobMask, 0.5f, -10, -10, -10, 24, 20, 20, 0.0f);
  fields3_t owner, job;
  owner.fill(0.5f, -10, -10, -10, 24, 20, 20, 0.0f);
  job.fill(0.5f, -10, -10, -10, 24, 20, 20, 0.0f);

  dravcore::SDFMaskStampSerial(pools, &serialMask.topology, serialMask.data.data, 1.0f);
  owner.stamp(pools, "velocity", 0.0f, 1.0f, 1.0f, 1.0f, true, kReplace);
  tp.runOnAllThreads([&] {
    dravcore::SDFMaskStamp(pools, jobMask, 1.0f);
    job.stamp(pools, "velocity", 0.0f, 1.0f, 1.0f, 1.0f, true, kReplace);
  });
  EXPECT_TRUE(sameBits(serialMask, jobMask));
  EXPECT_TRUE(sameBits(owner.x, job.x) && sameBits(owner.y, job.y) && sameBits(owner.z, job.z));

  // World (0.5, 0, 0), lattice (1, 0, 0), lies in both bands: the second pool's velocity wins.
  EXPECT_EQ(job.at(11, 10, 10), velocityAt(1, 0, 0) + vec3f(1000.0f, 0.0f, 0.0f));
  EXPECT_EQ(jobMask.at(11, 10, 10), 1.0f);
}
