// The multiple-scattering solve against a plain scalar model of the same passes, its fixed
// border order (flat maps, thread counts), the pass-count limits and failed map resizes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core_system/logging.h"
#include "core_system/memory.h"
#include "core_system/thread_pool.h"
#include "medium_fixtures.h"

using namespace dravcore;
using namespace dravcore::mediums;
using mdtest::colourPtr;
using mdtest::makeField;
using mdtest::scalarPtr;

namespace {

// Error and warning lines written while it lives.
struct logCapture_t {
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void sink(const char* line) {
    std::lock_guard<std::mutex> lock(mutex());
    lines().push_back(line);
  }
  logSink_t savedError = logChannelError().sink, savedWarning = logChannelWarning().sink;
  logCapture_t() {
    lines().clear();
    logChannelError().sink = sink;
    logChannelWarning().sink = sink;
  }
  ~logCapture_t() {
    logChannelError().sink = savedError;
    logChannelWarning().sink = savedWarning;
  }
  bool has(const std::string& part) const {
    for (const std::string& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// Runs the collective prepare on `threads` participants; returns how many came back.
template <class Medium>
int prepareOn(Medium& m, int threads) {
  CThreadPool& pool = globalThreadPool();
  pool.resize(threads);
  std::atomic<int> returned{0};
  EXPECT_TRUE(pool.runOnAllThreads([&] {
    m.prepare();
    returned.fetch_add(1);
  }));
  pool.stop();
  return returned.load();
}

// The maps and the inputs of one solve over the box [0, 5.5]^2 x [0, zTop] at voxel 0.5
// (12 x 12 voxels, 12 z planes, or 4 for a flat box).
struct scene_t {
  std::shared_ptr<fieldGrid_t> lightField, absorptionField;
  scalarPtr light, absorption;
  mdScalarConstant_t scattering{1.5f};
  std::shared_ptr<fieldGrid_t> maps[3];
  bbox_t<float> box;

  scene_t(float zTop, float absorptionLo, float absorptionHi, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> l(-0.5f, 1.0f), a(absorptionLo, absorptionHi);
    lightField = makeField(
        12, [&](int64_t, int64_t, int64_t) { return l(rng); }, "light");
    absorptionField = makeField(
        12, [&](int64_t, int64_t, int64_t) { return a(rng); }, "absorption");
    light.reset(create<mdFieldSingle_t>(lightField, 1.0f));
    absorption.reset(create<mdFieldSingle_t>(absorptionField, 1.0f));
    for (auto& m : maps) m = std::make_shared<fieldGrid_t>();
    box.min = {0.0f, 0.0f, 0.0f};
    box.max = {5.5f, 5.5f, zTop};
  }
  scalarPtr medium(const scatterParams_t& p) {
    return scalarPtr(create<mdMultipleScattering>(absorption.get(), &scattering, light.get(), 0.5f, box, maps[0],
                                                  maps[1], maps[2], p));
  }
};

// The scalar model: the same passes in the same order, one voxel at a time.
struct model_t {
  int64_t nx, ny, nz, nxy;
  std::vector<float> result, absorption, swap;

  explicit model_t(scene_t& s, const fieldGrid_t& grid) {
    const fieldTopology_t& t = grid.topology;
    nx = t.nx, ny = t.ny, nz = t.nz, nxy = t.slice;
    result.assign(t.count, 0.0f);
    absorption.assign(t.count, 0.0f);
    swap.assign(t.count, 0.0f);
    const vec3_t<float> o = grid.worldBounds().min;
    for (int64_t k = 0; k < nz; ++k)
      for (int64_t j = 0; j < ny; ++j)
        for (int64_t i = 0; i < nx; ++i) {
          const vec3_t<float> p(i * t.voxel + o.x, j * t.voxel + o.y, k * t.voxel + o.z);
          result[at(i, j, k)] = s.light->sample(p) * s.scattering.sample(p);
          absorption[at(i, j, k)] = s.absorption->sample(p);
        }
  }
  int64_t at(int64_t i, int64_t j, int64_t k) const { return i + nx * j + nxy * k; }
  void copyLayer(std::vector<float>& m, int axis, int64_t dst, int64_t src) const {
    for (int64_t k = 0; k < nz; ++k)
      for (int64_t j = 0; j < ny; ++j)
        for (int64_t i = 0; i < nx; ++i) {
          const int64_t c[3] = {i, j, k};
          if (c[axis] != dst) continue;
          int64_t s[3] = {i, j, k};
          s[axis] = src;
          m[at(i, j, k)] = m[at(s[0], s[1], s[2])];
        }
  }
  void stageBorders() {
    copyLayer(result, 2, 1, 2), copyLayer(result, 2, 0, 1);
    copyLayer(result, 2, nz - 2, nz - 3), copyLayer(result, 2, nz - 1, nz - 2);
    copyLayer(result, 0, 0, 1), copyLayer(result, 0, nx - 1, nx - 2);
    copyLayer(result, 1, 0, 1), copyLayer(result, 1, ny - 1, ny - 2);
  }
  void finalBorders() {
    copyLayer(result, 0, 0, 1), copyLayer(result, 0, nx - 1, nx - 2);
    copyLayer(result, 1, 0, 1), copyLayer(result, 1, ny - 1, ny - 2);
    copyLayer(result, 2, 0, 1), copyLayer(result, 2, nz - 1, nz - 2);
  }
  // One pass over the inner range (two z planes skipped at each end), then the exchange.
  void pass(bool spreading, const scatterParams_t& p) {
    stageBorders();
    for (int64_t v = 2 * nxy; v < int64_t(result.size()) - 2 * nxy; ++v) {
      float sum = 0.0f, mx = 0.0f;
      for (int64_t dz = -1; dz <= 1; ++dz)
        for (int64_t dy = -1; dy <= 1; ++dy)
          for (int64_t dx = -1; dx <= 1; ++dx) {
            const float x = result[v + dx + dy * nx + dz * nxy];
            sum += x;
            mx = std::max(mx, x);
          }
      const float mean = sum * 0.037037037f;
      if (!spreading) {
        swap[v] = mean;
        continue;
      }
      const float t1 = mx + (mean - mx) * p.maxBlend;
      const float t2 = std::min(1.0f, absorption[v] * p.absorptionScale);
      swap[v] = std::max(swap[v], t1 + (mean - t1) * t2);
    }
    result.swap(swap);
  }
  void solve(int pre, int spread, int post, const scatterParams_t& p) {
    for (int n = 0; n < pre; ++n) pass(false, p);
    for (int n = 0; n < spread; ++n) pass(true, p);
    for (int n = 0; n < post; ++n) pass(false, p);
    finalBorders();
  }
};

void expectMapNear(const fieldGrid_t& map, const std::vector<float>& want, float tol) {
  ASSERT_EQ(map.topology.count, int64_t(want.size()));
  int64_t bad = 0;
  for (int64_t v = 0; v < map.topology.count; ++v)
    if (!(std::fabs(map.data.data[v] - want[v]) <= tol) && bad++ < 5)
      ADD_FAILURE() << "voxel " << v << ": " << map.data.data[v] << " against " << want[v];
  EXPECT_EQ(bad, 0);
}

}  // namespace

// All distances 0: light x scattering, with the six faces taken from the layers inside.
TEST(MultipleScattering, NoPassesGiveLightTimesScatteringWithFacesCopied) {
  scene_t s(5.5f, 0.0f, 1.0f);
  scalarPtr m = s.medium({});
  ASSERT_TRUE(m && m->isValid());
  EXPECT_EQ(prepareOn(*m, 4), 4);
  const fieldGrid_t& r = *s.maps[0];
  ASSERT_EQ(r.topology.nx, 12);
  ASSERT_EQ(r.topology.nz, 12);
  model_t want(s, r);
  // Light x scattering inside, and the faces equal to their neighbours (the last lattice
  // plane samples 0, so without the copy the far faces would be 0).
  EXPECT_FLOAT_EQ(r.at(5, 6, 7), s.lightField->at(5, 6, 7) * 1.5f);
  want.finalBorders();
  expectMapNear(r, want.result, 0.0f);
  EXPECT_EQ(r.at(11, 11, 11), r.at(10, 10, 10));
  // Sampling reads the map; the single-point form is 0 by contract.
  EXPECT_FLOAT_EQ(m->sample8(vec3_t<avxsf>(avxsf(2.5f), avxsf(3.0f), avxsf(3.5f)))[0], r.at(5, 6, 7));
  EXPECT_EQ(m->sample({2.5f, 3.0f, 3.5f}), 0.0f);
  // Solved once: a second prepare leaves the map alone.
  s.maps[0]->at(5, 6, 7) = 42.0f;
  EXPECT_EQ(prepareOn(*m, 4), 4);
  EXPECT_EQ(r.at(5, 6, 7), 42.0f);
}

// The spreading rules and the smoothing stages against the scalar model, with the
// neighbourhood's mean or maximum checked directly at one voxel for the corner settings.
TEST(MultipleScattering, PassesFollowTheScalarModel) {
  enum corner_t { kMean, kMax, kNone };
  struct row_t {
    const char* name;
    scatterParams_t params;  // distances in world units (voxel 0.5)
    int pre, spread, post;
    float absorptionLo, absorptionHi;
    corner_t corner;
    float xyTop = 5.5f;  // 12 x 12 voxels; 1.5 gives the narrowest map, 4 x 4
  } rows[] = {
      {"maxBlend 1, no absorption: mean", {0.5f, 1.0f, 0.0f, 0.0f, 0.0f}, 0, 1, 0, 0.0f, 1.0f, kMean},
      {"maxBlend 0, no absorption: maximum", {0.5f, 0.0f, 0.0f, 0.0f, 0.0f}, 0, 1, 0, 0.0f, 1.0f, kMax},
      {"absorption x scale >= 1: mean", {0.5f, 0.2f, 4.0f, 0.0f, 0.0f}, 0, 1, 0, 0.25f, 1.0f, kMean},
      {"mixed, three passes", {1.5f, 0.3f, 1.5f, 0.0f, 0.0f}, 0, 3, 0, 0.0f, 1.0f, kNone},
      {"pre-smoothing of 2.5 voxels: two passes", {0.0f, 0.0f, 0.0f, 1.25f, 0.0f}, 2, 0, 0, 0.0f, 1.0f, kNone},
      {"all stages", {1.0f, 0.5f, 0.8f, 0.5f, 0.99f}, 1, 2, 1, 0.0f, 1.0f, kNone},
      {"all stages on a 4 x 4 x 12 map", {1.0f, 0.5f, 0.8f, 0.5f, 0.5f}, 1, 2, 1, 0.0f, 1.0f, kNone, 1.5f},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    scene_t s(5.5f, row.absorptionLo, row.absorptionHi);
    s.box.max.x = s.box.max.y = row.xyTop;
    scalarPtr m = s.medium(row.params);
    ASSERT_TRUE(m);
    EXPECT_EQ(prepareOn(*m, 4), 4);
    ASSERT_EQ(s.maps[0]->topology.nx, row.xyTop < 2.0f ? 4 : 12);
    model_t want(s, *s.maps[0]);
    const model_t start = want;
    want.solve(row.pre, row.spread, row.post, row.params);
    expectMapNear(*s.maps[0], want.result, 1e-5f);
    if (row.corner != kNone) {
      float sum = 0.0f, mx = 0.0f;
      for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const float v = start.result[start.at(5 + dx, 6 + dy, 4 + dz)];
            sum += v;
            mx = std::max(mx, v);
          }
      const float expect = row.corner == kMean ? std::max(0.0f, sum / 27.0f) : mx;
      EXPECT_NEAR(s.maps[0]->at(5, 6, 4), expect, 1e-5f);
      EXPECT_GE(mx, 0.0f);
    }
  }
}

// A flat map (nz = 4) has no inner planes; its border copies give one result whatever the
// participant count, run after run.
TEST(MultipleScattering, FlatMapsAreDeterministic) {
  const scatterParams_t p{1.0f, 0.5f, 1.0f, 0.5f, 0.5f};
  std::vector<float> first;
  for (int threads : {1, 8, 8, 3, 1, 8}) {
    scene_t s(1.0f, 0.0f, 1.0f);
    scalarPtr m = s.medium(p);
    ASSERT_TRUE(m);
    EXPECT_EQ(prepareOn(*m, threads), threads);
    const fieldGrid_t& r = *s.maps[0];
    ASSERT_EQ(r.topology.nz, 4);
    std::vector<float> got(r.data.data, r.data.data + r.topology.count);
    if (first.empty()) {
      first = got;
      model_t want(s, r);
      want.solve(1, 2, 1, p);
      expectMapNear(r, want.result, 0.0f);
    } else {
      EXPECT_EQ(0, std::memcmp(first.data(), got.data(), first.size() * sizeof(float))) << threads << " threads";
    }
  }
}

// The node's three channels share the absorption and swap maps: solved one after the other
// in one prepare, each channel's map is what a solve on maps of its own gives, whatever the
// channel before it left in the shared maps (odd and even pass counts leave the swapped
// storage in either map; without pre-smoothing the first spreading pass reads the swap map).
TEST(MultipleScattering, ChannelsSharingMapsMatchSeparateSolves) {
  const scatterParams_t params[3] = {
      {1.0f, 0.0f, 1.5f, 0.5f, 0.5f}, {1.0f, 0.7f, 1.5f, 0.0f, 0.5f}, {1.5f, 0.3f, 1.5f, 0.0f, 0.0f}};
  std::vector<float> separate[3];
  for (int c = 0; c < 3; ++c) {
    scene_t s(5.5f, 0.0f, 1.0f, 11 + c);
    scalarPtr m = s.medium(params[c]);
    ASSERT_TRUE(m);
    EXPECT_EQ(prepareOn(*m, 4), 4);
    separate[c].assign(s.maps[0]->data.data, s.maps[0]->data.data + s.maps[0]->topology.count);
  }

  std::unique_ptr<scene_t> scenes[3];
  scalarPtr channels[3];
  for (int c = 0; c < 3; ++c) {
    scenes[c] = std::make_unique<scene_t>(5.5f, 0.0f, 1.0f, 11 + c);
    if (c > 0) {
      scenes[c]->maps[1] = scenes[0]->maps[1];
      scenes[c]->maps[2] = scenes[0]->maps[2];
    }
    channels[c] = scenes[c]->medium(params[c]);
    ASSERT_TRUE(channels[c]);
  }
  colourPtr joined(create<md3Scalar2Vector>(channels[0].get(), channels[1].get(), channels[2].get()));
  ASSERT_TRUE(joined && joined->isValid());
  EXPECT_EQ(prepareOn(*joined, 4), 4);
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    const fieldGrid_t& r = *scenes[c]->maps[0];
    ASSERT_EQ(r.topology.count, int64_t(separate[c].size()));
    EXPECT_EQ(0, std::memcmp(separate[c].data(), r.data.data, separate[c].size() * sizeof(float)));
  }
  // The channels differ, so a map holding another channel's values would show.
  EXPECT_NE(0, std::memcmp(separate[0].data(), separate[1].data(), separate[0].size() * sizeof(float)));
}

// A mistyped distance is cut to the cap with a warning; bad parameters count as 0.
TEST(MultipleScattering, PassCountsAreCheckedInFloatingPoint) {
  EXPECT_EQ(scatterPassCount(1.25f, 0.5f, 100), 2);
  EXPECT_EQ(scatterPassCount(0.49f, 0.5f, 100), 0);
  EXPECT_EQ(scatterPassCount(1.0f, 0.0f, 100), 0);  // an empty map
  EXPECT_EQ(scatterPassCount(std::nanf(""), 0.5f, 100), 0);
  EXPECT_EQ(scatterPassCount(3.0e38f, 0.001f, 100), 100);

  scene_t s(5.5f, 0.0f, 1.0f);
  scalarPtr bad = s.medium({-1.0f, std::nanf(""), HUGE_VALF, -0.0f, 2.0f});
  ASSERT_TRUE(bad);
  const scatterParams_t& q = static_cast<mdMultipleScattering*>(bad.get())->params();
  EXPECT_EQ(q.scatterDistance, 0.0f);
  EXPECT_EQ(q.maxBlend, 0.0f);
  EXPECT_EQ(q.absorptionScale, FLT_MAX);
  EXPECT_EQ(q.postSmoothDistance, 2.0f);

  logCapture_t log;
  scalarPtr huge = s.medium({1.0e30f, 0.5f, 0.0f, 0.0f, 0.0f});
  ASSERT_TRUE(huge);
  EXPECT_EQ(prepareOn(*huge, 4), 4);
  EXPECT_TRUE(log.has("limited to 48 passes")) << (log.lines().empty() ? "" : log.lines()[0]);
}

// A map that cannot be resized: the line is logged, every participant returns, the maps
// are left empty; a box without extent quietly runs no pass.
TEST(MultipleScattering, FailedResizesReturnOnEveryParticipant) {
  const struct {
    int64_t allocationsBefore;
    const char* line;
  } cases[] = {{0, "[MultiplescatteringMd]: Unable to resize result map!"},
               {1, "[MultiplescatteringMd]: Unable to resize auxilary map!"},
               {2, "[MultiplescatteringMd]: Unable to resize auxilary map!"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    scene_t s(5.5f, 0.0f, 1.0f);
    scalarPtr m = s.medium({1.0f, 0.5f, 0.0f, 0.5f, 0.5f});
    ASSERT_TRUE(m);
    CThreadPool& pool = globalThreadPool();
    pool.resize(4);
    logCapture_t log;
    std::atomic<int> returned{0};
    dravcore::testing::failAllocationsAfter(c.allocationsBefore);
    EXPECT_TRUE(pool.runOnAllThreads([&] {
      m->prepare();
      returned.fetch_add(1);
    }));
    dravcore::testing::resetAllocationFailures();
    pool.stop();
    EXPECT_EQ(returned.load(), 4);
    EXPECT_TRUE(log.has(c.line));
    for (auto& map : s.maps) EXPECT_TRUE(map->empty());
  }
  scene_t s(5.5f, 0.0f, 1.0f);
  s.box = emptyBox();
  scalarPtr m = s.medium({1.0f, 0.5f, 0.0f, 0.5f, 0.5f});
  ASSERT_TRUE(m);
  logCapture_t log;
  EXPECT_EQ(prepareOn(*m, 4), 4);
  EXPECT_TRUE(s.maps[0]->empty());
  EXPECT_TRUE(log.lines().empty());
}
