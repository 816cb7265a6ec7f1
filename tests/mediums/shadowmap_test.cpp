// Shadow maps: which faces a light sweeps, the march through the absorption (exact values
// down a parallel light, no absorption, NaN and full absorption, thin absorption against the
// exponential), every voxel of a lit box reached, the shadow of an occluder,
// sums of lights in either order, equal channels, the same maps on one or four participants,
// the hole fill and the splat rules, failed resizes and the packed form.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "medium_fixtures.h"
#include "mediums/light_packets.h"
#include "mediums/medium_packer.h"
#include "tests/common/field_builder.h"
#include "tests/common/pool_runner.h"

using namespace dravcore;
using namespace dravcore::mediums;
using mdtest::scalarPtr;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

lighterLight_t light(vec3_t<float> v, vec3_t<float> colour = vec3_t<float>(1.0f)) { return {v, colour}; }

// A geometry of these lights over these triangles (none: no occluder). Built on the owner.
lighterGeometryRef_t geometryOf(std::vector<lighterLight_t> points, std::vector<lighterLight_t> parallels,
                                const std::vector<triangle_t>& triangles = {}) {
  GArray<lighterLight_t> p, q;
  for (const lighterLight_t& l : points) p.push_back(l);
  for (const lighterLight_t& l : parallels) q.push_back(l);
  std::shared_ptr<const lighterOccluder_t> occluder;
  if (!triangles.empty()) {
    GArray<triangle_t> t;
    for (const triangle_t& tri : triangles) t.push_back(tri);
    vlxtest::sizedPool();
    occluder = makeLighterOccluder(t);
    EXPECT_TRUE(occluder);
  }
  return makeLighterGeometry(p, q, occluder);
}

// A square plate at height z over [lo, hi]^2 (two triangles).
std::vector<triangle_t> plate(float lo, float hi, float z) {
  triangle_t a, b;
  a.v[0] = {lo, lo, z}, a.v[1] = {hi, lo, z}, a.v[2] = {hi, hi, z};
  b.v[0] = {lo, lo, z}, b.v[1] = {hi, hi, z}, b.v[2] = {lo, hi, z};
  return {a, b};
}

// The maps of one solve over the box [0, 7.5]^3 at voxel 0.5 (16^3 voxels).
struct maps_t {
  std::shared_ptr<fieldGrid_t> light = std::make_shared<fieldGrid_t>(), aux = std::make_shared<fieldGrid_t>();
  bbox_t<float> box{{0.0f, 0.0f, 0.0f}, {7.5f, 7.5f, 7.5f}};
  float voxel = 0.5f;
};

// Runs the collective prepare on `threads` participants; returns how many came back.
int prepareOn(mdScalarBase_t& m, int64_t threads = vlxtest::kTestParticipants) {
  std::atomic<int> returned{0};
  EXPECT_TRUE(vlxtest::runOnPool(
      [&] {
        m.prepare();
        returned.fetch_add(1);
      },
      threads));
  return returned.load();
}

// A channel-0 shadow map of `geometry` over `absorption`, prepared; the light map's values.
std::vector<float> solve(const lighterGeometryRef_t& geometry, const mdScalarBase_t& absorption, maps_t& maps,
                         int channel = 0, int64_t threads = vlxtest::kTestParticipants) {
  scalarPtr m(createShadowmap(channel, &absorption, maps.voxel, maps.box, maps.light, maps.aux, geometry));
  EXPECT_TRUE(m && m->isValid());
  if (!m) return {};
  EXPECT_EQ(prepareOn(*m, threads), threads);
  return vlxtest::values(*maps.light);
}

float voxelAt(const maps_t& maps, int64_t i, int64_t j, int64_t k) { return maps.light->at(i, j, k); }

// A field of absorption over the box: smooth and uneven, so rays of different lights differ.
std::shared_ptr<fieldGrid_t> absorptionField() {
  return mdtest::makeField(
      16, [](int64_t i, int64_t j, int64_t k) { return 0.05f * static_cast<float>((i * 7 + j * 3 + k * 5) % 11); });
}

}  // namespace

TEST(ShadowMapFaces, EnablingTableForPointAndParallelLights) {
  const bbox_t<float> box{{0.0f, 0.0f, 0.0f}, {4.0f, 4.0f, 4.0f}};
  // Bits in face order: x-min, x-max, y-min, y-max, z-min, z-max.
  const struct {
    const char* name;
    vec3_t<float> v;
    bool point;
    int mask;
  } cases[] = {
      {"point inside", {2, 2, 2}, true, 0b111111},
      {"point on the max x plane", {4, 2, 2}, true, 0b111111},
      {"point beyond max x", {5, 2, 2}, true, 0b111101},
      {"point below min z and beyond min y", {2, -1, -3}, true, 0b101011},
      {"point at infinite x: only the faces of x can pass", {kInf, 2, 2}, true, 0b000001},
      {"point at infinite y", {2, kInf, 2}, true, 0b000100},
      {"point with a NaN component", {2, kNaN, 2}, true, 0},
      {"parallel straight down", {0, 0, -1}, false, 0b011111},
      {"parallel along +x", {1, 0, 0}, false, 0b111110},
      {"parallel oblique", {0.6f, -0.8f, 0}, false, 0b110110},
      {"parallel with a NaN component", {kNaN, 0, -1}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int mask = 0;
    for (int face = kFaceXMin; face <= kFaceZMax; ++face) {
      const bool on = c.point ? pointLightFaceEnabled(face, c.v, box) : parallelLightFaceEnabled(face, c.v);
      mask |= on ? 1 << face : 0;
    }
    EXPECT_EQ(mask, c.mask);
  }
}

TEST(ShadowMapFaces, ParallelLightsAreNormalisedAndTheOldListGoesBack) {
  GArray<lighterLight_t> lights, incoming;
  lights.push_back(light({9, 9, 9}));
  const vec3_t<float> given[] = {{0, 0, 0}, {0, 0, -5}, {3, 4, 0}, {0, 1e-30f, 0}};
  const vec3_t<float> expected[] = {{1, 0, 0}, {0, 0, -1}, {0.6f, 0.8f, 0}, {1, 0, 0}};
  for (const vec3_t<float>& v : given) incoming.push_back(light(v));
  takeParallelLights(lights, incoming);
  ASSERT_EQ(lights.size, 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(lights[i].vector.x, expected[i].x, 1e-6f) << i;
    EXPECT_NEAR(lights[i].vector.y, expected[i].y, 1e-6f) << i;
    EXPECT_NEAR(lights[i].vector.z, expected[i].z, 1e-6f) << i;
  }
  ASSERT_EQ(incoming.size, 1);
  EXPECT_EQ(incoming[0].vector, vec3_t<float>(9.0f));
}

// A parallel light straight down with constant absorption: voxel layer k (from the top layer
// 14 down to layer 1) has the intensity times the table's factor once per step, layers 15
// and 0 are copies of the layers inside them. No absorption, a negative one and a NaN one all pass the intensity
// whole; an absorption that darkens every ray in its first step writes nothing.
TEST(ShadowMapMarch, ParallelLightThroughConstantAbsorption) {
  CExpTable table;
  ASSERT_TRUE(table.build());
  const float sigma = 0.5f, h = 0.5f;
  const float factor = table.lookup(sigma * -h);
  ASSERT_LT(factor, 1.0f);
  const struct {
    const char* name;
    float absorption;
    bool exact;  // expect the per-step factor, else `whole` everywhere
    float whole;
  } cases[] = {
      {"constant 0.5", sigma, true, 0.0f},
      {"none", 0.0f, false, 2.0f},
      {"negative", -3.0f, false, 2.0f},
      {"NaN", kNaN, false, 2.0f},
      {"absorbed in one step", 100.0f, false, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    maps_t maps;
    const mdScalarConstant_t absorption(c.absorption);
    solve(geometryOf({}, {light({0, 0, -1}, {2, 2, 2})}), absorption, maps);
    ASSERT_EQ(maps.light->topology.nz, 16);
    for (int64_t k = 15; k >= 0; --k) {
      float expected = c.whole;
      if (c.exact) {
        float a = 1.0f;
        for (int64_t step = 14; step >= std::min<int64_t>(std::max<int64_t>(k, 1), 14); --step) a *= factor;
        expected = 2.0f * a;
      }
      for (int64_t j : {0, 7, 15})
        for (int64_t i : {0, 9, 15}) ASSERT_FLOAT_EQ(voxelAt(maps, i, j, k), expected) << i << " " << j << " " << k;
    }
  }
}

// A plate between a point light and the box: the voxels in its shadow stay dark at every
// depth (but for the hole fill's one voxel at its edge), those beside it get the light's
// intensity (no absorption).
TEST(ShadowMapMarch, VoxelsBehindThePlateStayDark) {
  maps_t maps;
  const mdScalarConstant_t none(0.0f);
  solve(geometryOf({light({3.75f, 3.75f, 20.0f}, {3, 3, 3})}, {}, plate(2.5f, 5.0f, 10.0f)), none, maps);
  // The shadow spans about [2.2, 5.3] at the top of the box and [1.25, 6.25] at its bottom.
  for (int64_t k = 0; k < 16; ++k) {
    for (int64_t i = 6; i <= 8; ++i) EXPECT_EQ(voxelAt(maps, i, 7, k), 0.0f) << i << " " << k;
    EXPECT_FLOAT_EQ(voxelAt(maps, 0, 0, k), 3.0f) << k;
    EXPECT_FLOAT_EQ(voxelAt(maps, 15, 7, k), 3.0f) << k;
  }
  // Without the plate the same voxels are lit.
  maps_t open;
  solve(geometryOf({light({3.75f, 3.75f, 20.0f}, {3, 3, 3})}, {}), none, open);
  EXPECT_FLOAT_EQ(voxelAt(open, 7, 7, 5), 3.0f);
}

// Two lights (the first into the light map, the second through the auxiliary map) give the
// same map in either order, brighter than the first alone; the auxiliary map ends empty.
TEST(ShadowMapSolve, TwoLightsInEitherOrderGiveTheSameMap) {
  const std::shared_ptr<fieldGrid_t> density = absorptionField();
  scalarPtr absorption(create<mdFieldSingle_t>(density, 1.0f));
  const lighterLight_t a = light({-3.0f, 2.0f, 12.0f}, {1.5f, 1.5f, 1.5f}), b = light({9.0f, 4.0f, 3.0f});
  const lighterLight_t sun = light({0.3f, 0.2f, -1.0f}, {0.5f, 0.5f, 0.5f});
  const std::vector<triangle_t> occluder = plate(1.0f, 3.0f, 9.0f);
  maps_t ab, ba, aSun, sunA, aOnly;
  const std::vector<float> mapAB = solve(geometryOf({a, b}, {}, occluder), *absorption, ab);
  const std::vector<float> mapBA = solve(geometryOf({b, a}, {}, occluder), *absorption, ba);
  EXPECT_EQ(mapAB, mapBA);
  const std::vector<float> mapA = solve(geometryOf({a}, {}, occluder), *absorption, aOnly);
  // (A voxel that only the second light reaches is not a hole, so it is not filled from its
  // neighbours: the sum can be below the first light alone there.)
  int brighter = 0;
  for (size_t v = 0; v < mapA.size(); ++v) brighter += mapAB[v] > mapA[v];
  EXPECT_GT(brighter, 2000);
  for (float x : vlxtest::values(*ab.aux)) ASSERT_EQ(x, 0.0f);
  // A point light and a parallel light: the lists are traced point lights first.
  solve(geometryOf({a}, {sun}, occluder), *absorption, aSun);
  EXPECT_NE(vlxtest::values(*aSun.light), mapA);
}

// The three channels give the same map when the light's colour components and the
// absorption are equal; the colour component of its channel is what each one uses.
TEST(ShadowMapSolve, ChannelsAgreeOnEqualComponents) {
  const std::shared_ptr<fieldGrid_t> density = absorptionField();
  scalarPtr absorption(create<mdFieldSingle_t>(density, 1.0f));
  const std::vector<triangle_t> occluder = plate(2.0f, 4.0f, 9.0f);
  std::vector<float> grey[3];
  for (int c = 0; c < 3; ++c) {
    maps_t maps;
    grey[c] = solve(geometryOf({light({2.0f, 5.0f, 14.0f}, {0.7f, 0.7f, 0.7f})}, {}, occluder), *absorption, maps, c);
  }
  EXPECT_EQ(grey[0], grey[1]);
  EXPECT_EQ(grey[0], grey[2]);
  maps_t green;
  const std::vector<float> onlyGreen =
      solve(geometryOf({light({2.0f, 5.0f, 14.0f}, {0.0f, 0.7f, 0.0f})}, {}, occluder), *absorption, green, 1);
  EXPECT_EQ(onlyGreen, grey[1]);
  maps_t red;
  for (float v : solve(geometryOf({light({2.0f, 5.0f, 14.0f}, {0.0f, 0.7f, 0.0f})}, {}, occluder), *absorption, red, 0))
    ASSERT_EQ(v, 0.0f);
}

// Packets of one face share voxels (atomic maximum) and the hole fill reads a snapshot, so
// the map does not depend on the participant count or on timing.
TEST(ShadowMapSolve, OneAndFourParticipantsGiveTheSameMap) {
  const std::shared_ptr<fieldGrid_t> density = absorptionField();
  scalarPtr absorption(create<mdFieldSingle_t>(density, 1.0f));
  const std::vector<triangle_t> occluder = plate(2.0f, 5.0f, 8.5f);
  const lighterGeometryRef_t geometry =
      geometryOf({light({3.0f, 3.5f, 11.0f}), light({4.0f, 4.0f, 4.0f})}, {light({-0.4f, 0.1f, -1.0f})}, occluder);
  maps_t one, four, again;
  const std::vector<float> a = solve(geometry, *absorption, one, 0, 1);
  const std::vector<float> b = solve(geometry, *absorption, four, 0, 4);
  const std::vector<float> c = solve(geometry, *absorption, again, 0, 4);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b, c);
}

// No lights, or a light at infinity (whose rays have no direction): the map stays 0 (the fill
// and the border copy derive nothing from zeros). A medium that is invalid or already
// prepared returns on every participant.
TEST(ShadowMapSolve, NoLightsInvalidAndPreparedMediumsReturn) {
  const mdScalarConstant_t none(0.0f);
  maps_t maps;
  scalarPtr far(
      createShadowmap(0, &none, maps.voxel, maps.box, maps.light, maps.aux, geometryOf({light({kInf, 2, 2})}, {})));
  scalarPtr m(createShadowmap(0, &none, maps.voxel, maps.box, maps.light, maps.aux, geometryOf({}, {})));
  ASSERT_TRUE(m && far);
  for (mdScalarBase_t* medium : {far.get(), m.get()}) {
    EXPECT_EQ(prepareOn(*medium), 4);
    EXPECT_EQ(maps.light->topology.count, 16 * 16 * 16);
    for (float v : vlxtest::values(*maps.light)) ASSERT_EQ(v, 0.0f);
  }
  EXPECT_EQ(m->sample(vec3_t<float>(1.0f)), 0.0f);

  scalarPtr lit(
      createShadowmap(0, &none, maps.voxel, maps.box, maps.light, maps.aux, geometryOf({light({1, 1, 1})}, {})));
  ASSERT_TRUE(lit);
  maps.light->at(3, 3, 3) = 5.0f;
  EXPECT_EQ(prepareOn(*m), 4);  // prepared: the map is not touched
  EXPECT_EQ(maps.light->at(3, 3, 3), 5.0f);

  maps.aux.reset();  // the auxiliary field is gone
  EXPECT_FALSE(lit->isValid());
  EXPECT_EQ(prepareOn(*lit), 4);
  EXPECT_EQ(maps.light->at(3, 3, 3), 5.0f);
  scalarPtr copy(lit->clone());
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->isValid());
}

// A box that cannot be addressed at the voxel size: the error line, both maps empty, and
// every participant returns.
TEST(ShadowMapSolve, MapsThatCannotBeHadAreReported) {
  std::vector<std::string> lines;
  static std::vector<std::string>* sink = nullptr;
  sink = &lines;
  const logSink_t saved = logChannelError().sink;
  logChannelError().sink = [](const char* line) { sink->push_back(line); };
  const mdScalarConstant_t none(0.0f);
  maps_t maps;
  maps.box = {{0.0f, 0.0f, 0.0f}, {1e6f, 1e6f, 1e6f}};
  maps.voxel = 0.001f;
  maps.aux->resize(0.5f, 0, 0, 0, 4, 4, 4, 2);
  scalarPtr m(
      createShadowmap(2, &none, maps.voxel, maps.box, maps.light, maps.aux, geometryOf({light({1, 1, 1})}, {})));
  ASSERT_TRUE(m);
  EXPECT_EQ(prepareOn(*m), 4);
  logChannelError().sink = saved;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[LightmapMd]: Unable to resize light map!"), std::string::npos);
  EXPECT_TRUE(maps.light->empty());
  EXPECT_TRUE(maps.aux->empty());
}

// Each zero voxel becomes the mean of its six neighbours as they were before the pass; the
// first and last z planes are left alone.
TEST(ShadowMapSolve, HolesAreFilledFromASnapshot) {
  fieldGrid_t map, snapshot;
  vlxtest::makeField(map, 0.5f, 0, 0, 0, 8, 8, 8,
                     [](int64_t i, int64_t j, int64_t k) { return 1.0f + static_cast<float>(i + 3 * j + 7 * k); });
  map.at(4, 4, 4) = 0.0f;
  map.at(2, 3, 5) = 0.0f;  // two neighbouring holes: each sees the other as 0
  map.at(2, 3, 6) = 0.0f;
  map.at(5, 5, 0) = 0.0f;
  map.at(5, 5, 7) = 0.0f;
  const auto mean = [&](int64_t i, int64_t j, int64_t k) {
    return (((((map.at(i - 1, j, k) + map.at(i + 1, j, k)) + map.at(i, j - 1, k)) + map.at(i, j + 1, k)) +
             map.at(i, j, k - 1)) +
            map.at(i, j, k + 1)) *
           0.16666667f;
  };
  const float expected[3] = {mean(4, 4, 4), mean(2, 3, 5), mean(2, 3, 6)};
  ASSERT_TRUE(snapshot.copyFrom(map, "snapshot"));
  ASSERT_TRUE(vlxtest::runOnPool([&] { fillShadowmapHoles(map, snapshot); }));
  EXPECT_EQ(map.at(4, 4, 4), expected[0]);
  EXPECT_EQ(map.at(2, 3, 5), expected[1]);
  EXPECT_EQ(map.at(2, 3, 6), expected[2]);
  EXPECT_EQ(map.at(5, 5, 0), 0.0f);
  EXPECT_EQ(map.at(5, 5, 7), 0.0f);
  EXPECT_EQ(map.at(3, 3, 3), 1.0f + 3 + 9 + 21);
}

// The splat writes the larger value into the cell holding the point; points on the last
// layer or outside, and zero values, are not written.
TEST(ShadowMapSolve, SplatKeepsTheMaximumInsideTheWrittenRange) {
  fieldGrid_t map;
  vlxtest::makeGrid(map, 0.5f, 2, 0, 0, 8, 8, 8);  // x from 1.0 to 4.5
  alignas(32) float points[3][8] = {
      {1.6f, 1.6f, 4.5f, 0.9f, 2.0f, 3.0f, 3.0f, 1.0f},
      {0.3f, 0.3f, 1.0f, 1.0f, 3.49f, 3.5f, 1.0f, 1.0f},
      {0.3f, 0.3f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
  };
  alignas(32) float values[8] = {3.0f, 2.0f, 9.0f, 9.0f, 4.0f, 9.0f, 0.0f, 5.0f};
  splatMaxToLightMap(points, values, map);
  float sum = 0.0f;
  for (float v : vlxtest::values(map)) sum += v;
  EXPECT_EQ(map.at(1, 0, 0), 3.0f);
  EXPECT_EQ(map.at(2, 6, 2), 4.0f);  // y 3.49 -> 6.98, inside the last written layer 6
  EXPECT_EQ(map.at(0, 2, 2), 5.0f);
  EXPECT_EQ(sum, 12.0f);  // x 4.5 and y 3.5 are on the last layer, x 0.9 is outside
}

// A shadow map is packed as a scalar Null under its colour node.
TEST(ShadowMapSolve, PackedAsScalarNulls) {
  const mdScalarConstant_t none(0.0f);
  maps_t maps;
  const lighterGeometryRef_t geometry = geometryOf({light({1, 1, 1})}, {});
  scalarPtr r(createShadowmap(0, &none, maps.voxel, maps.box, maps.light, maps.aux, geometry));
  scalarPtr g(createShadowmap(1, &none, maps.voxel, maps.box, maps.light, maps.aux, geometry));
  scalarPtr b(createShadowmap(2, &none, maps.voxel, maps.box, maps.light, maps.aux, geometry));
  mdtest::colourPtr coloured(create<md3Scalar2Vector>(r.get(), g.get(), b.get()));
  mdtest::colourPtr grey(create<md1Scalar2Vector>(r.get()));
  byteBuffer_t out;
  ASSERT_TRUE(packVectorMedium(out, coloured.get()));
  ASSERT_TRUE(packVectorMedium(out, grey.get()));
  const uint8_t expected[] = {7, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                              1, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + out.size), std::vector<uint8_t>(expected, expected + 48));
}

// Thin absorption down a parallel light: the optical depth per step is a small multiple of
// the transmittance table's spacing (7/8191), below it, and between its entries. The map
// follows e^(-sigma d) within 1% at every depth d below the top face, until the light falls
// to the march's cutoff.
TEST(ShadowMapMarch, ThinAbsorptionFollowsTheExponentialAtEveryDepth) {
  const float spacing = 7.0f / 8191.0f, h = 0.01f;
  const int64_t n = 1024;
  for (float multiple : {0.5f, 1.05f, 1.5f, 2.05f, 4.05f}) {
    SCOPED_TRACE(multiple);
    maps_t maps;
    maps.voxel = h;
    maps.box = {{0.0f, 0.0f, 0.0f}, {7.0f * h, 7.0f * h, static_cast<float>(n - 1) * h}};
    const float sigma = multiple * spacing / h;
    const mdScalarConstant_t absorption(sigma);
    solve(geometryOf({}, {light({0, 0, -1}, {2, 2, 2})}), absorption, maps);
    ASSERT_EQ(maps.light->topology.nz, n);
    int checked = 0;
    for (int64_t k = n - 2; k >= 1; --k) {
      const double depth = static_cast<double>(n - 1 - k) * h;
      const double expected = std::exp(-static_cast<double>(sigma) * depth);
      if (expected < 0.0011) break;
      for (int64_t j = 1; j < 7; ++j)
        for (int64_t i = 1; i < 7; ++i)
          ASSERT_NEAR(voxelAt(maps, i, j, k) / 2.0, expected, 0.01 * expected) << i << " " << j << " " << k;
      ++checked;
    }
    EXPECT_GT(checked, 900);
  }
}

// Every voxel of a lit box gets its light: rays along each axis (whose points lie exactly
// on voxel corners) and an oblique one, through constant absorption, at three voxel sizes
// and two box positions. Voxels at the same depth along the light (in bins of one voxel)
// get about the same light; none away from the box faces is below 0.9 of its bin's median.
TEST(ShadowMapSolve, EveryVoxelOfALitBoxGetsItsLight) {
  const vec3_t<float> directions[] = {
      {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}, {0.48f, -0.6f, -0.64f}};
  const vec3_t<float> corners[] = {{0.0f, 0.0f, 0.0f}, {3.1f, -7.3f, 12.7f}};  // in voxels
  for (float voxel : {0.01f, 0.032f, 0.1f}) {
    for (const vec3_t<float>& corner : corners) {
      for (const vec3_t<float>& direction : directions) {
        SCOPED_TRACE(::testing::Message() << "voxel " << voxel << " corner " << corner.x << " direction " << direction.x
                                          << "," << direction.y << "," << direction.z);
        maps_t maps;
        maps.voxel = voxel;
        const vec3_t<float> lo = corner * voxel;
        maps.box = {lo, lo + vec3_t<float>(27.0f, 31.0f, 35.0f) * voxel};
        // About half a unit of optical depth across the box: the light of a voxel, taken at a
        // sample within a voxel or two of it, stays within a few percent of its depth's.
        const mdScalarConstant_t absorption(0.5f / (32.0f * voxel));
        const lighterGeometryRef_t geometry = geometryOf({}, {light(direction)});
        solve(geometry, absorption, maps);
        const fieldGrid_t& map = *maps.light;
        const fieldTopology_t& t = map.topology;
        const bbox_t<float> box = map.worldBounds();
        const vec3_t<float> d = geometry->parallelLights[0].vector;
        // Depth of a voxel below the faces the light enters by, in voxels.
        const auto depth = [&](int64_t i, int64_t j, int64_t k) {
          const vec3_t<float> p = box.min + vec3_t<float>(float(i), float(j), float(k)) * voxel;
          float back = 1e30f;
          for (int a = 0; a < 3; ++a) {
            if (d[a] > 0.0f) back = std::min(back, (p[a] - box.min[a]) / d[a]);
            if (d[a] < 0.0f) back = std::min(back, (p[a] - box.max[a]) / d[a]);
          }
          return static_cast<int64_t>(std::lround(back / voxel));
        };
        std::vector<std::vector<float>> bins(static_cast<size_t>(t.nx + t.ny + t.nz));
        const auto inner = [&](int64_t i, int64_t j, int64_t k) {
          return i >= 2 && j >= 2 && k >= 2 && i < t.nx - 2 && j < t.ny - 2 && k < t.nz - 2;
        };
        for (int64_t k = 0; k < t.nz; ++k)
          for (int64_t j = 0; j < t.ny; ++j)
            for (int64_t i = 0; i < t.nx; ++i)
              if (inner(i, j, k)) bins[static_cast<size_t>(depth(i, j, k))].push_back(map.at(i, j, k));
        std::vector<float> medians(bins.size(), 0.0f);
        for (size_t b = 0; b < bins.size(); ++b) {
          std::vector<float> v = bins[b];
          if (v.empty()) continue;
          std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
          medians[b] = v[v.size() / 2];
        }
        int dark = 0;
        float worstRatio = 1.0f;
        for (int64_t k = 0; k < t.nz; ++k)
          for (int64_t j = 0; j < t.ny; ++j)
            for (int64_t i = 0; i < t.nx; ++i) {
              if (!inner(i, j, k)) continue;
              const float median = medians[static_cast<size_t>(depth(i, j, k))];
              worstRatio = std::min(worstRatio, map.at(i, j, k) / median);
              if (map.at(i, j, k) < 0.9f * median) {
                if (dark < 5)
                  ADD_FAILURE() << "voxel " << i << " " << j << " " << k << ": " << map.at(i, j, k)
                                << " where its depth has " << median;
                ++dark;
              }
            }
        EXPECT_EQ(dark, 0) << worstRatio;
      }
    }
  }
}
