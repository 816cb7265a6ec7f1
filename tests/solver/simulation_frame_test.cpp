// The simulation frame: its time-step rules, the content box, and whole frames of a small
// plume (it rises, stays out of the obstacle, loses its divergence, repeats itself on one
// thread, finishes alike with more participants than CPUs, and stops cleanly on a broken
// velocity or a failed resize).
#include "solver/simulation_frame.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core_system/memory.h"
#include "pressure_test_util.h"
#include "sdf/mesh_attributes.h"
#include "sdf/sdf_stamps.h"
#include "solver/divergence.h"
#include "solver/frame_kernels.h"
#include "solver/multigrid_dispatch.h"
#include "solver/simulation_setup.h"

namespace pressure_test {
namespace {

using dravcore::bbox_t;
using dravcore::gfsJobContext_t;
using dravcore::sdfStream_t;
namespace gfsFloat = dravcore::gfsFloat;
namespace gfsInt = dravcore::gfsInt;

TEST(SimulationFrame, CflRuleAndSubsteps) {
  struct case_t {
    float speed, remaining, hs, cfl, h;
    float dt, left;
    int64_t substeps;
  };
  const case_t cases[] = {
      {250.0f, 0.04f, 1.0f, 5.0f, 1.0f, 0.02f, 0.02f, 1},            // c = 2 > 1: half the frame, one substep
      {0.0f, 0.04f, 1.0f, 5.0f, 1.0f, 0.04f, 0.0f, 0},               // no flow: the whole frame, nothing to advect
      {125.0f, 0.04f, 1.0f, 5.0f, 1.0f, 0.04f, 0.0f, 1},             // c exactly 1: one pass
      {25.0f, 1.0f, 1.0f, 1.0f, 0.5f, 0.04f, 0.96f, 1},              // 0.04 x 25 / 0.5 x 2/11 = 0.36
      {60.0f, 1.0f, 2.0f, 5.0f, 1.0f, 1.0f / 6.0f, 5.0f / 6.0f, 2},  // 10 voxels: two substeps
  };
  for (const case_t& c : cases) {
    float remaining = c.remaining, dt = 0.0f;
    dravcore::cflStep(c.speed, c.hs, c.cfl, remaining, dt);
    EXPECT_NEAR(dt, c.dt, 1e-6f) << c.speed;
    EXPECT_NEAR(remaining, c.left, 1e-6f) << c.speed;
    EXPECT_EQ(dravcore::advectionSubsteps(dt, c.speed, c.h), c.substeps) << c.speed;
  }
}

TEST(SimulationFrame, ContentBoxGrowsBothWaysAndInvertsWhenEmpty) {
  Field vel, dens;
  makeField(vel, 16, 16, 16, 0.5f, -8, 0, 0);
  makeField(dens, 16, 16, 16, 0.5f, -8, 0, 0);
  vel.at(3, 5, 6) = -2.0f;  // flow toward -x
  vel.at(9, 7, 8) = 0.5f;
  dravcore::GArray<dravcore::gfsBBoxSource_t> sources;
  sources.push_back({&vel, 1.0f, 1});
  bbox_t<float> box;
  runOnPool([&] {
    const bbox_t<float> b = dravcore::contentBBox(sources);
    if (dravcore::globalThreadPool().isOwnerThread()) box = b;
  });
  EXPECT_FLOAT_EQ(box.min.x, (3 - 8) * 0.5f);
  EXPECT_FLOAT_EQ(box.max.x, (3 - 8) * 0.5f);
  EXPECT_FLOAT_EQ(box.min.y, 5 * 0.5f);
  EXPECT_FLOAT_EQ(box.max.z, 6 * 0.5f);

  // No voxel at the threshold: the inverted box ((n - 2 + o) h, (1 + o) h).
  sources.data[0] = {&dens, 0.1f, 0};
  runOnPool([&] {
    const bbox_t<float> b = dravcore::contentBBox(sources);
    if (dravcore::globalThreadPool().isOwnerThread()) box = b;
  });
  EXPECT_FLOAT_EQ(box.min.x, (14 - 8) * 0.5f);
  EXPECT_FLOAT_EQ(box.max.x, (1 - 8) * 0.5f);
}

// A small plume: fixed box of 24 x 32 x 24 voxels, walls but the top, density and temperature
// from a hot ball near the floor, optionally a sphere obstacle above it.
struct plume_t {
  std::vector<float> ints = std::vector<float>(dravcore::kSimIntegerParameters, 0.0f);
  std::vector<float> floats = std::vector<float>(dravcore::kSimFloatParameters, 0.0f);
  std::vector<Field> fields = std::vector<Field>(dravcore::kFactoryFieldCount);
  dravcore::gfsCache_t* cache = dravcore::createSimulatorCache();
  sdfStream_t obstacle;

  plume_t() {
    for (int k : {0, 1, 2, 4, 5}) ints[gfsInt::kWalls + k] = 1;  // walls but the top
    ints[gfsInt::kDensity] = ints[gfsInt::kTemperature] = 1;
    ints[gfsInt::kPressureIterations] = 100;
    ints[gfsInt::kDensityScheme] = ints[gfsInt::kTemperatureScheme] = 2;
    ints[gfsInt::kVelocityScheme] = 1;
    const float b[6] = {-1.5f, 0.0f, -1.5f, 1.5f, 4.0f, 1.5f};
    std::copy(b, b + 6, floats.begin() + gfsFloat::kBoxMin);
    floats[gfsFloat::kVoxel] = 0.125f;
    floats[gfsFloat::kCfl] = 3.0f;
    floats[gfsFloat::kFrameTime] = 1.0f / 24.0f;
    floats[gfsFloat::kSpaceScale] = 1.0f;
    floats[gfsFloat::kGravity] = 9.8f;
    floats[gfsFloat::kTemperatureBuoyancy] = 1.0f;
    floats[gfsFloat::kPressureTolerance] = 1e-4f;
    floats[gfsFloat::kTemperatureCeiling] = 1.0f;
  }
  ~plume_t() { dravcore::destroySimulatorCache(cache); }

  void addObstacle(float cx, float cy, float cz, float r) {
    const float h = 0.125f;
    const int64_t lo[3] = {int64_t(std::floor((cx - r) / h)) - 2, int64_t(std::floor((cy - r) / h)) - 2,
                           int64_t(std::floor((cz - r) / h)) - 2};
    const int64_t n = int64_t(std::ceil(2.0f * r / h)) + 6;
    const int64_t dims[3] = {n, n, n};
    const float c[3] = {cx, cy, cz};
    addSpherePool(obstacle.pools, h, lo, dims, c, r);
    dravcore::SDFPoolAttrAttacher(obstacle.pools.back(), "velocity", dravcore::vec3_t<float>(0.0f));
    obstacle.touch();
  }
  void source() {
    Field& d = fields[dravcore::kFieldDensity];
    Field& t = fields[dravcore::kFieldTemperature];
    if (d.empty()) return;
    for (int64_t z = 0; z < d.topology.nz; ++z)
      for (int64_t y = 0; y < d.topology.ny; ++y)
        for (int64_t x = 0; x < d.topology.nx; ++x) {
          const float px = (x + d.topology.ox) * 0.125f, py = (y + d.topology.oy) * 0.125f,
                      pz = (z + d.topology.oz) * 0.125f;
          if (px * px + (py - 0.6f) * (py - 0.6f) + pz * pz > 0.16f) continue;
          d.at(x, y, z) = 1.0f;
          t.at(x, y, z) = 1.0f;
        }
  }
  // failAfter >= 0: allocations fail after that many more, from the set-up on.
  gfsJobContext_t frame(int64_t participants = 4, int64_t failAfter = -1, dravcore::gfsSetupResult_t* setup = nullptr) {
    std::vector<int32_t> i(ints.begin(), ints.end());
    dravcore::gfsParameters_t params;
    EXPECT_TRUE(dravcore::decodeSimulatorParameters(i.data(), floats.data(), params));
    dravcore::GArray<sdfStream_t*> streams;
    if (!obstacle.pools.empty()) streams.push_back(&obstacle);
    dravcore::SDFUnion(cache->obstacles, streams);
    Field* factory[dravcore::kFactoryFieldCount];
    for (int k = 0; k < dravcore::kFactoryFieldCount; ++k) factory[k] = &fields[k];
    source();
    gfsJobContext_t ctx;
    if (failAfter >= 0) dravcore::testing::failAllocationsAfter(failAfter);
    const dravcore::gfsSetupResult_t r = dravcore::setupSimulation(
        cache->state, params, factory, dravcore::kFactoryFieldCount, cache->obstacles, nullptr, 0, ctx, participants);
    dravcore::testing::resetAllocationFailures();
    if (setup) *setup = r;
    else EXPECT_EQ(r, dravcore::kSetupRan);
    params.free();
    return ctx;
  }
  double densityHeight() const {
    const Field& d = fields[dravcore::kFieldDensity];
    double m = 0.0, my = 0.0;
    for (int64_t z = 0; z < d.topology.nz; ++z)
      for (int64_t y = 0; y < d.topology.ny; ++y)
        for (int64_t x = 0; x < d.topology.nx; ++x) {
          m += d.at(x, y, z);
          my += d.at(x, y, z) * (y + d.topology.oy);
        }
    return m > 0.0 ? my / m : 0.0;
  }
};

TEST(SimulationFrame, PlumeRisesAndStaysOutOfTheObstacle) {
  plume_t p;
  p.addObstacle(0.0f, 2.0f, 0.0f, 0.5f);
  p.frame();  // the first frame puts the fields on the box
  double height = 0.0;
  for (int f = 0; f < 12; ++f) {
    const gfsJobContext_t ctx = p.frame();
    ASSERT_EQ(ctx.result, dravcore::kFrameDone);
    EXPECT_GE(ctx.passes, 1);
    const double h = p.densityHeight();
    if (f >= 4) {
      EXPECT_GT(h, height) << "frame " << f;
    }
    height = h;
  }
  // Inside the obstacle (more than a voxel in) the density is 0.
  const Field& d = p.fields[dravcore::kFieldDensity];
  float inside = 0.0f, total = 0.0f;
  for (int64_t z = 0; z < d.topology.nz; ++z)
    for (int64_t y = 0; y < d.topology.ny; ++y)
      for (int64_t x = 0; x < d.topology.nx; ++x) {
        const float px = (x + d.topology.ox) * 0.125f, py = (y + d.topology.oy) * 0.125f,
                    pz = (z + d.topology.oz) * 0.125f;
        total += d.at(x, y, z);
        if (std::sqrt(px * px + (py - 2.0f) * (py - 2.0f) + pz * pz) < 0.5f - 0.125f) inside += d.at(x, y, z);
      }
  EXPECT_GT(total, 10.0f);
  EXPECT_EQ(inside, 0.0f);
}

TEST(SimulationFrame, AFrameTakesOutTheDivergence) {
  plume_t p;
  p.floats[gfsFloat::kGravity] = 0.0f;  // no buoyancy: only the initial flow
  p.frame();
  Field& u = p.fields[dravcore::kFieldVelocityX];
  Field& v = p.fields[dravcore::kFieldVelocityY];
  Field& w = p.fields[dravcore::kFieldVelocityZ];
  // A source-like flow away from the centre.
  for (int64_t z = 0; z < u.topology.nz; ++z)
    for (int64_t y = 0; y < u.topology.ny; ++y)
      for (int64_t x = 0; x < u.topology.nx; ++x) {
        const float dx = x - 12.0f, dy = y - 16.0f, dz = z - 12.0f;
        const float g = std::exp(-(dx * dx + dy * dy + dz * dz) / 18.0f);
        u.at(x, y, z) = 0.5f * dx * g;
        v.at(x, y, z) = 0.5f * dy * g;
        w.at(x, y, z) = 0.5f * dz * g;
      }
  auto divergence = [&] {
    Field du, dv, dw, div;
    du.copyFrom(u, "u");
    dv.copyFrom(v, "v");
    dw.copyFrom(w, "w");
    div.matchTopology(u);
    runOnPool([&] { dravcore::Divergence(du, dv, dw, div, 0x37, {}); });
    return maxAbs(div);
  };
  const float before = divergence();
  const gfsJobContext_t ctx = p.frame();
  ASSERT_EQ(ctx.result, dravcore::kFrameDone);
  EXPECT_LT(divergence(), 0.2f * before);
}

TEST(SimulationFrame, OneThreadRepeatsItselfExactly) {
  plume_t a, b;
  for (plume_t* p : {&a, &b}) {
    p->addObstacle(0.2f, 2.0f, 0.0f, 0.4f);
    for (int f = 0; f < 4; ++f) ASSERT_EQ(p->frame(1).result, dravcore::kFrameDone);
  }
  for (int k :
       {dravcore::kFieldVelocityX, dravcore::kFieldVelocityY, dravcore::kFieldDensity, dravcore::kFieldTemperature}) {
    const Field& fa = a.fields[k];
    const Field& fb = b.fields[k];
    ASSERT_TRUE(Field::sameTopology(fa, fb));
    EXPECT_EQ(std::memcmp(fa.data.data, fb.data.data, sizeof(float) * fa.topology.count), 0) << k;
  }
  // Several threads agree with one up to the order of their sums.
  plume_t c;
  c.addObstacle(0.2f, 2.0f, 0.0f, 0.4f);
  for (int f = 0; f < 4; ++f) ASSERT_EQ(c.frame(4).result, dravcore::kFrameDone);
  const Field& da = a.fields[dravcore::kFieldDensity];
  const Field& dc = c.fields[dravcore::kFieldDensity];
  ASSERT_TRUE(Field::sameTopology(da, dc));
  float diff = 0.0f;
  for (int64_t i = 0; i < da.topology.count; ++i) diff = std::max(diff, std::fabs(da.data.data[i] - dc.data.data[i]));
  EXPECT_LT(diff, 1e-2f);
}

// Narrows the calling thread to two of its CPUs for a scope. The library's pool is emptied on
// entry and exit, so the workers it starts inside inherit the narrow mask.
class CTwoCpuScope {
 public:
  CTwoCpuScope() {
    sched_getaffinity(0, sizeof(m_saved), &m_saved);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
      if (CPU_ISSET(cpu, &m_saved)) CPU_SET(cpu, &two), ++kept;
    }
    dravcore::globalThreadPool().stop();
    sched_setaffinity(0, sizeof(two), &two);
  }
  ~CTwoCpuScope() {
    dravcore::globalThreadPool().stop();
    sched_setaffinity(0, sizeof(m_saved), &m_saved);
  }

 private:
  cpu_set_t m_saved;
};

// Eight participants on two CPUs: every barrier waits for participants that are not running,
// and the chunks of every loop are shared out quite differently from a run on all CPUs. The
// pressure solve and the frames finish, and give the same bits as the same work on all CPUs.
TEST(SimulationFrame, EightParticipantsOnTwoCpusFinishAlike) {
  const int64_t n = 32;
  Field rhs;
  makeField(rhs, n, n, n);
  fillRandomInterior(rhs, 99);
  solveFields_t wide, narrow;
  plume_t wideFrames, narrowFrames;
  for (plume_t* p : {&wideFrames, &narrowFrames}) p->addObstacle(0.2f, 2.0f, 0.0f, 0.4f);
  auto run = [&](solveFields_t& f, plume_t& frames) {
    f.make(n, n, n);
    std::copy(rhs.data.data, rhs.data.data + rhs.topology.count, f.r.data.data);
    dravcore::CMGDispatcher d;
    dravcore::pressureSolveStats_t stats;
    runOnPool([&] { dravcore::SolverMG(f.r, f.x, f.q, f.p, f.ref, d, 1e-4f, 200, &stats); }, 8);
    EXPECT_TRUE(stats.converged);
    for (int k = 0; k < 3; ++k) ASSERT_EQ(frames.frame(8).result, dravcore::kFrameDone);
    EXPECT_EQ(dravcore::globalThreadPool().workerCount(), 7);
  };
  run(wide, wideFrames);
  {
    CTwoCpuScope scope;
    ASSERT_EQ(dravcore::hardwareThreadCount(), 2);
    run(narrow, narrowFrames);
  }
  EXPECT_EQ(std::memcmp(wide.x.data.data, narrow.x.data.data, sizeof(float) * rhs.topology.count), 0);
  for (int k : {dravcore::kFieldVelocityX, dravcore::kFieldVelocityY, dravcore::kFieldVelocityZ,
                dravcore::kFieldDensity, dravcore::kFieldTemperature}) {
    const Field& a = wideFrames.fields[k];
    const Field& b = narrowFrames.fields[k];
    ASSERT_TRUE(Field::sameTopology(a, b)) << k;
    EXPECT_EQ(std::memcmp(a.data.data, b.data.data, sizeof(float) * a.topology.count), 0) << k;
  }
}

TEST(SimulationFrame, BrokenVelocityOrMissingMemoryStopsTheFrame) {
  plume_t p;
  p.frame();
  p.fields[dravcore::kFieldVelocityY].at(5, 5, 5) = NAN;
  {
    LogCapture log;
    EXPECT_EQ(p.frame().result, dravcore::kFrameSpeedInvalid);
    EXPECT_TRUE(log.count("[GeneralFluidSimulator]: The velocity is not finite"));
  }
  p.fields[dravcore::kFieldVelocityY].at(5, 5, 5) = 1e15f;
  {
    LogCapture log;
    EXPECT_EQ(p.frame().result, dravcore::kFrameTooManyPasses);
    EXPECT_TRUE(log.count("needs too many passes"));
  }
  // Memory that runs out anywhere in the set-up or the frame is reported, never a crash: the
  // lists refuse, or the frame empties its fields and says so, or enough was there.
  bool resizeFailureSeen = false;
  for (int64_t n = 0; n < 40; ++n) {
    plume_t q;
    LogCapture log;
    dravcore::gfsSetupResult_t setup;
    const gfsJobContext_t ctx = q.frame(4, n, &setup);
    if (setup == dravcore::kSetupOutOfMemory) continue;
    ASSERT_EQ(setup, dravcore::kSetupRan) << n;
    if (ctx.result == dravcore::kFrameDone) continue;
    ASSERT_EQ(ctx.result, dravcore::kFrameResizeFailed) << n;
    EXPECT_TRUE(log.count("Unable to resize one or more fields!")) << n;
    EXPECT_TRUE(q.fields[dravcore::kFieldVelocityX].empty()) << n;
    resizeFailureSeen = true;
  }
  EXPECT_TRUE(resizeFailureSeen);
}

}  // namespace
}  // namespace pressure_test
