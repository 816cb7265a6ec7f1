// Particle stamping: the sphere, its falloff and the eight application modes, overlapping
// spheres on all threads, and the growth of a target to the particles within limits.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core_system/memory.h"
#include "core_system/memory_budget.h"
#include "core_system/thread_pool.h"
#include "math/particle_stamp.h"
#include "tests/common/field_builder.h"
#include "xsi/host_runtime.h"

using namespace dravcore;
using Field = CDataField3D<float>;

namespace {

// A field of n^3 voxels of size `voxel` whose lattice starts at `origin` on every axis, all `value`.
void makeField(Field& f, float voxel, int64_t origin, int64_t n, float value) {
  vlxtest::makeField(
      f, voxel, origin, origin, origin, n, n, n, [value](int64_t, int64_t, int64_t) { return value; }, kReallocNever);
}

// Voxel at world lattice index (i, j, k).
float& at(Field& f, int64_t i, int64_t j, int64_t k) {
  return f.at(i - f.topology.ox, j - f.topology.oy, k - f.topology.oz);
}

int64_t countNot(const Field& f, float value) {
  int64_t n = 0;
  for (int64_t i = 0; i < f.topology.count; ++i) n += f.data[i] != value;
  return n;
}

std::vector<std::string> logLines(int32_t severity) {
  std::vector<std::string> out;
  for (const auto& e : XSI::Host::GetLogEntries())
    if (e.severity == severity) out.push_back(e.text);
  return out;
}

particleStampParams_t params(float start, float end) { return {start, end, 0.0f, nullptr}; }

}  // namespace

// Voxel size 1, a particle at the origin with radius 2 and data 2, ValueStart 1, ValueEnd 3 on a
// field of 4s: the centre gets x = 6, the surface voxel (2, 0, 0) x = 2, (1, 1, 1) (d^2 = 3)
// x = ((1 - 3) * sqrt(3/4) + 3) * 2, and (2, 1, 0) (d^2 = 5) is outside.
TEST(StampSphere, EveryModeOnOneParticle) {
  const float v0 = 4.0f;
  const float xc = 6.0f, xs = 2.0f, xd = (-2.0f * std::sqrt(0.75f) + 3.0f) * 2.0f;
  struct Case {
    int32_t mode;
    float (*f)(float v, float x);
  };
  const Case cases[] = {
      {kStampSet, [](float, float x) { return x; }},
      {kStampAdd, [](float v, float x) { return v + x; }},
      {kStampSub, [](float v, float x) { return v - x; }},
      {kStampMul, [](float v, float x) { return v * x; }},
      {kStampDiv, [](float v, float x) { return v * (1.0f / x); }},
      {kStampMin, [](float v, float x) { return v >= x ? x : v; }},
      {kStampMax, [](float v, float x) { return v > x ? v : x; }},
      {kStampClear, [](float v, float) { return v; }},  // no value is 0: nothing cleared
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Field f;
    makeField(f, 1.0f, -4, 9, v0);
    stampSphere(c.mode, f, {0, 0, 0}, 2.0f, 2.0f, params(1.0f, 3.0f));
    EXPECT_EQ(at(f, 0, 0, 0), c.f(v0, xc));
    EXPECT_EQ(at(f, 2, 0, 0), c.f(v0, xs));
    EXPECT_EQ(at(f, 0, -2, 0), c.f(v0, xs));
    EXPECT_EQ(at(f, 1, 1, 1), c.f(v0, xd));
    EXPECT_EQ(at(f, 2, 1, 0), v0);
    EXPECT_EQ(at(f, 3, 0, 0), v0);
    // The sphere of radius 2 holds 33 lattice points.
    if (c.mode == kStampAdd) {
      EXPECT_EQ(countNot(f, v0), 33);
    }
  }
}

TEST(StampSphere, ZeroValuesAndModesOutsideTheTable) {
  struct Case {
    int32_t mode;
    float start, end;
    float centre;  // value at the origin afterwards (field of 4s)
    int64_t changed;
  };
  const Case cases[] = {
      {kStampDiv, 0.0f, 0.0f, 0.0f, 33},    // division by a zero value writes 0
      {kStampDiv, 0.5f, 0.5f, 8.0f, 33},    // x = 0.5 * 1: v * (1 / x)
      {kStampClear, 0.0f, 0.0f, 0.0f, 33},  // zero values clear the sphere
      {kStampClear, 1.0f, 1.0f, 4.0f, 0},   // non-zero values change nothing
      {8, 1.0f, 1.0f, 4.0f, 0},             // not a mode
      {-1, 1.0f, 1.0f, 4.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mode << " " << c.start);
    Field f;
    makeField(f, 1.0f, -4, 9, 4.0f);
    stampSphere(c.mode, f, {0, 0, 0}, 2.0f, 1.0f, params(c.start, c.end));
    EXPECT_EQ(at(f, 0, 0, 0), c.centre);
    EXPECT_EQ(countNot(f, 4.0f), c.changed);
  }
}

TEST(StampSphere, RadiusRulesAndUnsafeInput) {
  struct Case {
    const char* name;
    vec3_t<float> p;
    float r;
    int64_t changed;
  };
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  const Case cases[] = {
      {"below 1.1 voxels stamps 1.1", {0, 0, 0}, 0.5f, 7},  // the centre and its six neighbours
      {"NaN radius stamps 1.1", {0, 0, 0}, nan, 7},
      {"2.5 voxels reaches two each way", {0, 0, 0}, 2.5f, 81},
      {"infinite radius covers the field", {0, 0, 0}, inf, 9 * 9 * 9},
      {"NaN position stamps nothing", {nan, 0, 0}, 2.0f, 0},
      {"infinite position stamps nothing", {inf, 0, 0}, 2.0f, 0},
      {"far outside the grid", {1e30f, -1e30f, 0}, 2.0f, 0},
      {"clipped at the grid's edge", {4, 4, 4}, 1.0f, 4},  // the corner and three neighbours
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Field f;
    makeField(f, 1.0f, -4, 9, 0.0f);
    stampSphere(kStampSet, f, c.p, c.r, 1.0f, params(1.0f, 1.0f));
    EXPECT_EQ(countNot(f, 0.0f), c.changed);
  }
  // Exactly two voxels each way for radius 2.5, symmetrically.
  Field f;
  makeField(f, 1.0f, -4, 9, 0.0f);
  stampSphere(kStampSet, f, {0, 0, 0}, 2.5f, 1.0f, params(1.0f, 1.0f));
  for (int a = 0; a < 3; ++a) {
    int64_t plus[3] = {0, 0, 0}, minus[3] = {0, 0, 0};
    plus[a] = 2;
    minus[a] = -2;
    EXPECT_EQ(at(f, plus[0], plus[1], plus[2]), 1.0f);
    EXPECT_EQ(at(f, minus[0], minus[1], minus[2]), 1.0f);
    plus[a] = 3;
    minus[a] = -3;
    EXPECT_EQ(at(f, plus[0], plus[1], plus[2]), 0.0f);
    EXPECT_EQ(at(f, minus[0], minus[1], minus[2]), 0.0f);
  }
}

TEST(StampSphere, NoiseScalesTheValueBetweenOneMinusAmountAndOne) {
  SimplexNoiseGenerator g;
  g.octaves = 1;
  Field plain, noisy;
  makeField(plain, 0.25f, -16, 33, 0.0f);
  makeField(noisy, 0.25f, -16, 33, 0.0f);
  stampSphere(kStampSet, plain, {0, 0, 0}, 3.0f, 1.0f, params(1.0f, 1.0f));
  stampSphere(kStampSet, noisy, {0, 0, 0}, 3.0f, 1.0f, {1.0f, 1.0f, 0.5f, &g});
  int64_t differ = 0;
  for (int64_t i = 0; i < plain.topology.count; ++i) {
    if (plain.data[i] == 0.0f) continue;
    EXPECT_GE(noisy.data[i], 0.5f - 1e-6f);
    EXPECT_LE(noisy.data[i], 1.0f + 1e-6f);
    differ += noisy.data[i] != plain.data[i];
  }
  EXPECT_GT(differ, 100);
}

// Many spheres over one voxel on every thread of the pool: the lock-free updates lose nothing.
TEST(StampParticles, OverlappingSpheresAddUpOnAllThreads) {
  CThreadPool& pool = globalThreadPool();
  pool.resize(0);
  Field f;
  makeField(f, 1.0f, 0, 16, 0.0f);
  const int64_t n = 4000;
  std::vector<vec3_t<float>> pos(n, vec3_t<float>(8, 8, 8));
  std::vector<float> radii(n, 3.0f), data(n, 1.0f);
  const particleArray_t<vec3_t<float>> P{pos.data(), n, false};
  const particleArray_t<float> R{radii.data(), n, false}, D{data.data(), n, false};
  pool.runOnAllThreads([&] { stampParticlesParallel(kStampAdd, f, P, R, D, n, params(1.0f, 1.0f)); });
  EXPECT_EQ(at(f, 8, 8, 8), 4000.0f);
  EXPECT_EQ(at(f, 11, 8, 8), 4000.0f);
  EXPECT_EQ(at(f, 12, 8, 8), 0.0f);
  // Max over many particles with distinct data values is order free.
  const int64_t m = 1000;
  std::vector<float> rising(m);
  for (int64_t i = 0; i < m; ++i) rising[i] = static_cast<float>(i);
  const particleArray_t<float> Dm{rising.data(), m, false};
  pool.runOnAllThreads([&] { stampParticlesParallel(kStampMax, f, P, R, Dm, m, params(1.0f, 1.0f)); });
  EXPECT_EQ(at(f, 8, 8, 8), 4000.0f);
  EXPECT_EQ(at(f, 8, 8, 8 + 3), 4000.0f);
}

// ------------------------------------------------------------------------------ growth

namespace {

struct GrowthFixture : ::testing::Test {
  void SetUp() override {
    XSI::Host::SetLogEcho(nullptr);
    XSI::Host::ClearLog();
  }
  void TearDown() override { dravcore::testing::resetAllocationFailures(); }

  growthResult_t run(const std::vector<vec3_t<float>>& pos, float radius, int32_t mode, bool expand,
                     particleGrowth_t growth) {
    radii.assign(pos.size(), radius);
    data.assign(pos.size(), 1.0f);
    const int64_t n = static_cast<int64_t>(pos.size());
    scalarStampJob_t job{};
    job.target = &target;
    job.scratch = &scratch;
    job.positions = {pos.data(), n, false};
    job.radii = {radii.data(), n, false};
    job.data = {data.data(), n, false};
    job.count = n;
    job.valueStart = job.valueEnd = 1.0f;
    job.appMode = mode;
    job.expand = expand;
    job.growth = growth;
    job.octaves = 1;
    return stampParticlesScalar(cache, job);
  }

  noiseNodeCache_t cache;
  Field target, scratch;
  std::vector<float> radii, data;
};

}  // namespace

TEST_F(GrowthFixture, EmptyTargetGrowsToParticlesAndOriginWithinLimits) {
  const particleGrowth_t limits{0.5f, {-100, -100, -100}, {100, 100, 100}};
  EXPECT_EQ(run({{5, 6, 7}}, 1.0f, kStampSet, true, limits), growthResult_t::grown);
  const fieldTopology_t& t = target.topology;
  EXPECT_EQ(t.voxel, 0.5f);
  // Box (0, 0, 0) .. (6, 7, 8) at 0.5: voxels from 0 to before 12, 14 and 16, rounded up to 4s.
  EXPECT_EQ(t.ox, 0);
  EXPECT_EQ(t.oy, 0);
  EXPECT_EQ(t.oz, 0);
  EXPECT_EQ(t.nx, 12);
  EXPECT_EQ(t.ny, 16);
  EXPECT_EQ(t.nz, 16);
  EXPECT_EQ(at(target, 10, 12, 14), 1.0f);  // the particle's centre (5, 6, 7)
  // Radius 2 voxels: 33 voxels, less the two on the grid's upper x and z faces, which the
  // grid ends before.
  EXPECT_EQ(countNot(target, 0.0f), 31);

  // Default limits (both at the origin) give the smallest grid at the origin.
  Field& t2 = target;
  t2.free();
  EXPECT_EQ(run({{5, 6, 7}}, 1.0f, kStampSet, true, {0.5f, {0, 0, 0}, {0, 0, 0}}), growthResult_t::grown);
  EXPECT_EQ(t2.topology.nx, 4);
  EXPECT_EQ(t2.topology.ox, 0);
}

TEST_F(GrowthFixture, UnchangedGridIsNeverReallocated) {
  // Particles beyond the limits: the grown box is clamped, and its grid is reached once.
  const particleGrowth_t limits{0.5f, {-2, -2, -2}, {2.2f, 2.2f, 2.2f}};
  const std::vector<vec3_t<float>> pos = {{-5, 0, 0}, {5, 1, 1}};
  EXPECT_EQ(run(pos, 1.0f, kStampAdd, true, limits), growthResult_t::grown);
  const fieldTopology_t first = target.topology;
  const float* storage = target.data.data;
  const float* scratchStorage = scratch.data.data;
  for (int frame = 0; frame < 3; ++frame) {
    EXPECT_EQ(run(pos, 1.0f, kStampAdd, true, limits), growthResult_t::unchanged);
    EXPECT_TRUE(topologyEqual(first, target.topology));
    EXPECT_EQ(target.data.data, storage);
    EXPECT_EQ(scratch.data.data, scratchStorage);
  }
  // Particles inside the target's box: nothing to grow either.
  EXPECT_EQ(run({{0, 0, 0}}, 0.5f, kStampAdd, true, limits), growthResult_t::unchanged);
  // A target of another voxel size keeps it while the particles fit.
  Field other;
  makeField(other, 0.3f, -10, 64, 0.0f);
  Field::swap(target, other);
  EXPECT_EQ(run({{0, 0, 0}}, 0.5f, kStampSet, true, {0.5f, {-100, -100, -100}, {100, 100, 100}}),
            growthResult_t::unchanged);
  EXPECT_EQ(target.topology.voxel, 0.3f);
}

TEST_F(GrowthFixture, GrowthKeepsContentAndLeavesOldGridInScratch) {
  makeField(target, 0.5f, 0, 8, 0.0f);
  at(target, 2, 3, 4) = 7.0f;
  const fieldTopology_t old = target.topology;
  EXPECT_EQ(run({{10, 0, 0}}, 1.0f, kStampSet, true, {0.5f, {-50, -50, -50}, {50, 50, 50}}), growthResult_t::grown);
  EXPECT_GE(target.topology.nx, 24);
  EXPECT_EQ(at(target, 2, 3, 4), 7.0f);
  EXPECT_EQ(countNot(target, 0.0f), 1 + 33);
  EXPECT_TRUE(topologyEqual(scratch.topology, old));
  EXPECT_EQ(at(scratch, 2, 3, 4), 7.0f);
}

TEST_F(GrowthFixture, FailedGrowthLosesNothingAndIsReported) {
  makeField(target, 0.5f, 0, 8, 0.0f);
  at(target, 2, 3, 4) = 7.0f;
  const fieldTopology_t old = target.topology;
  const float* storage = target.data.data;
  globalThreadPool().resize(0);
  dravcore::testing::failAllocationsAfter(0);
  EXPECT_EQ(run({{100, 0, 0}}, 1.0f, kStampSet, true, {0.5f, {-500, -500, -500}, {500, 500, 500}}),
            growthResult_t::failed);
  dravcore::testing::resetAllocationFailures();
  EXPECT_TRUE(topologyEqual(target.topology, old));
  EXPECT_EQ(target.data.data, storage);
  EXPECT_EQ(at(target, 2, 3, 4), 7.0f);
  EXPECT_EQ(countNot(target, 0.0f), 1);  // nothing stamped
  const auto errors = logLines(2);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("[Node:StampParticlesScalar]: Unable to expand target field!"), std::string::npos);

  // A box that cannot be addressed (NaN limits) fails the same way.
  XSI::Host::ClearLog();
  const float nan = std::nanf("");
  EXPECT_EQ(run({{100, 0, 0}}, 1.0f, kStampSet, true, {0.5f, {nan, nan, nan}, {nan, nan, nan}}),
            growthResult_t::failed);
  EXPECT_TRUE(topologyEqual(target.topology, old));
  EXPECT_EQ(logLines(2).size(), 1u);
}

TEST_F(GrowthFixture, GrowthAboveTheMemoryLimitIsRefusedBeforeAllocating) {
  makeField(target, 0.5f, 0, 8, 0.0f);
  at(target, 2, 3, 4) = 7.0f;
  const fieldTopology_t old = target.topology;
  // 0.01 over a 100-unit box: 10^6 voxels a row and column, about 4 GB, above a 64 MiB limit.
  const int64_t saved = dravcore::setEvaluationMemoryLimit(int64_t(64) << 20);
  EXPECT_EQ(run({{40, 40, 40}}, 1.0f, kStampSet, true, {0.01f, {-50, -50, -50}, {50, 50, 50}}), growthResult_t::failed);
  dravcore::setEvaluationMemoryLimit(saved);
  EXPECT_TRUE(topologyEqual(target.topology, old));
  EXPECT_EQ(at(target, 2, 3, 4), 7.0f);
  const auto errors = logLines(2);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("[Node:StampParticlesScalar]: One evaluation needs "), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("[Node:StampParticlesScalar]: Unable to expand target field!"), std::string::npos);
}

TEST_F(GrowthFixture, TinyExpansionVoxelEmptiesTargetIntoScratch) {
  makeField(target, 0.5f, 0, 8, 3.0f);
  EXPECT_EQ(run({{10, 0, 0}}, 1.0f, kStampSet, true, {0.0001f, {-50, -50, -50}, {50, 50, 50}}), growthResult_t::grown);
  EXPECT_TRUE(target.empty());
  EXPECT_EQ(scratch.topology.nx, 8);
  EXPECT_EQ(scratch.data[0], 3.0f);
}

TEST_F(GrowthFixture, NoExpansionClipsAndOtherModesStillGrow) {
  makeField(target, 1.0f, 0, 4, 0.0f);
  EXPECT_EQ(run({{3, 3, 3}}, 2.0f, kStampSet, false, {1.0f, {-50, -50, -50}, {50, 50, 50}}), growthResult_t::unchanged);
  EXPECT_EQ(target.topology.nx, 4);
  EXPECT_GT(countNot(target, 0.0f), 0);
  // Mode 8 stamps nothing but the growth still happens.
  EXPECT_EQ(run({{20, 0, 0}}, 1.0f, 8, true, {1.0f, {-50, -50, -50}, {50, 50, 50}}), growthResult_t::grown);
  EXPECT_GE(target.topology.nx, 20);
}

// ------------------------------------------------------------------------------ vector stamp

TEST(StampVector, SetAddWorldPositionAndMismatch) {
  XSI::Host::SetLogEcho(nullptr);
  XSI::Host::ClearLog();
  SimplexNoiseGenerator g;
  Field X, Y, Z, aux;
  for (Field* f : {&X, &Y, &Z}) makeField(*f, 1.0f, -4, 9, 0.0f);
  std::vector<vec3_t<float>> pos = {{0, 0, 0}, {1, 0, 0}};
  std::vector<float> radii = {2.5f, 2.5f};
  std::vector<vec3_t<float>> vec = {{1, 2, 3}};
  vectorStampJob_t job{};
  job.fields[0] = &X;
  job.fields[1] = &Y;
  job.fields[2] = &Z;
  job.scratch = &aux;
  job.positions = {pos.data(), 2, false};
  job.radii = {radii.data(), 2, false};
  job.data = {vec.data(), 2, true};  // one vector for every particle
  job.count = 2;
  job.valueStart = job.valueEnd = 1.0f;
  job.octaves = 1;
  job.mode = 1;
  stampParticlesVector(g, job);
  EXPECT_EQ(at(X, 0, 0, 0), 2.0f);  // covered by both spheres
  EXPECT_EQ(at(Y, 0, 0, 0), 4.0f);
  EXPECT_EQ(at(Z, 0, 0, 0), 6.0f);
  EXPECT_EQ(at(X, -2, 0, 0), 1.0f);  // by the first only
  EXPECT_EQ(at(Z, 3, 0, 0), 3.0f);   // by the second only

  job.mode = 0;
  job.worldPosition = true;
  stampParticlesVector(g, job);
  EXPECT_EQ(at(X, 2, -1, 1), 2.0f);
  EXPECT_EQ(at(Y, 2, -1, 1), -1.0f);
  EXPECT_EQ(at(Z, 2, -1, 1), 1.0f);
  EXPECT_EQ(at(X, 4, 4, 4), 0.0f);
  EXPECT_TRUE(logLines(4).empty());

  // Fields on different grids: one warning, nothing written.
  makeField(Y, 0.5f, 0, 8, 0.0f);
  at(X, 0, 0, 0) = -9.0f;
  stampParticlesVector(g, job);
  EXPECT_EQ(at(X, 0, 0, 0), -9.0f);
  const auto warnings = logLines(4);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "[VLX][Node:StampParticlesVector]:  Fields have mismatched toopology, use scalar stamping per channel!");

  // All three empty and expansion on: each grows to the same grid and is stamped.
  XSI::Host::ClearLog();
  X.free();
  Y.free();
  Z.free();
  job.expand = true;
  job.growth = {0.5f, {-10, -10, -10}, {10, 10, 10}};
  EXPECT_EQ(stampParticlesVector(g, job), growthResult_t::grown);
  EXPECT_TRUE(Field::sameTopology(X, Y) && Field::sameTopology(X, Z));
  EXPECT_EQ(at(X, 2, 0, 0), 1.0f);  // world position of voxel (2, 0, 0) at 0.5
  EXPECT_TRUE(logLines(4).empty());
}
