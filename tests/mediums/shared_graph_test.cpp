// Graphs with shared inputs: a sampling plan evaluates each distinct medium once per call and
// gives the values the graph gives sampled directly; a prepare walk prepares each once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>

#include "mediums/medium_plan.h"
#include "tests/common/pool_runner.h"
#include "tests/mediums/medium_fixtures.h"
#include "tests/mediums/shared_graphs.h"

namespace {

using namespace dravcore;
using namespace dravcore::mediums;
using namespace mdtest;

bool sameBits(const vec3_t<avxsf>& a, const vec3_t<avxsf>& b) {
  float x[3][8], y[3][8];
  for (int c = 0; c < 3; ++c) {
    a[c].store(x[c]);
    b[c].store(y[c]);
  }
  return std::memcmp(x, y, sizeof(x)) == 0;
}

TEST(SamplingPlan, EvaluatesEachDistinctMediumOncePerCall) {
  // Sampled directly, a diamond of 16 levels asks each leaf 2^16 times a call.
  diamond_t d(16, true);
  const mdVectorBase_t* roots[] = {d.a.get(), d.b.get()};
  samplingPlan_t plan;
  ASSERT_TRUE(plan.build(nullptr, 0, roots, 2));
  EXPECT_EQ(plan.sharedCount(), 2 * 16);  // every medium below the tops: two a level
  std::mt19937 rng(3);
  const vec3_t<avxsf> p = randomPoints(rng, -1.0f, 1.0f);
  samplingScope_t scope(plan);
  for (int call = 1; call <= 2; ++call) {
    scope.sample8(*plan.colour(0), p);
    scope.sample(*plan.colour(1), lane(p, 0));
    EXPECT_TRUE(scope.isZero8(*plan.colour(0), p));
    // Each call evaluates afresh: nothing is kept from the call before.
    for (const callCounts_t* leaf : {&d.leafA, &d.leafB}) {
      EXPECT_EQ(leaf->sample8.load(), call);
      EXPECT_EQ(leaf->sample.load(), call);
      EXPECT_EQ(leaf->isZero8.load(), call);
    }
  }
}

TEST(SamplingPlan, GivesTheValuesOfTheGraphItself) {
  // Small enough to sample directly; leaves that are not zero make isZero8 stop early.
  for (const bool zero : {false, true}) {
    diamond_t d(8, zero);
    const mdVectorBase_t* roots[] = {d.a.get(), d.b.get()};
    samplingPlan_t plan;
    ASSERT_TRUE(plan.build(nullptr, 0, roots, 2));
    std::mt19937 rng(5);
    samplingScope_t scope(plan);
    for (int i = 0; i < 4; ++i) {
      const vec3_t<avxsf> p = randomPoints(rng, -1.0f, 1.0f);
      for (int r = 0; r < 2; ++r) {
        const mdVectorBase_t& direct = *roots[r];
        const mdVectorBase_t& planned = *plan.colour(r);
        EXPECT_TRUE(sameBits(scope.sample8(planned, p), direct.sample8(p)));
        const vec3_t<float> one = scope.sample(planned, lane(p, 2)), want = direct.sample(lane(p, 2));
        EXPECT_EQ(std::memcmp(&one, &want, sizeof(one)), 0);
        EXPECT_EQ(scope.isZero8(planned, p), direct.isZero8(p));
      }
    }
  }
}

TEST(SamplingPlan, LeavesAGraphWithoutSharedMediumsAsItIs) {
  // A medium that takes one input twice evaluates it once itself: no stand-in is needed.
  callCounts_t counts;
  colourInput_t chain(create<countingColour_t>(&counts, 1.0f, false));
  for (int k = 0; k < 40; ++k) chain.reset(create<mdVectorMath>(chain.get(), chain.get(), 1.0f, kMathMultiply));
  const mdVectorBase_t* roots[] = {chain.get()};
  samplingPlan_t plan;
  ASSERT_TRUE(plan.build(nullptr, 0, roots, 1));
  EXPECT_EQ(plan.sharedCount(), 0);
  EXPECT_EQ(plan.colour(0), chain.get());
}

// Runs the collective prepare on the test's participants; returns how many came back.
int64_t prepareOnPool(mdScalarBase_t& m) {
  std::atomic<int64_t> returned{0};
  EXPECT_TRUE(vlxtest::runOnPool([&] {
    m.prepare();
    returned.fetch_add(1);
  }));
  return returned.load();
}

TEST(SamplingPlan, SolvesSampleEachDistinctMediumOnceAPoint) {
  // Light and absorption read the two tops of a diamond of 14 levels: the multiple-scattering
  // solve's first pass takes each leaf once per root at each packet of 8 voxels.
  {
    diamond_t d(14);
    scalarPtr light(create<mdVector2Scalar>(d.a.get(), 0)), absorption(create<mdVector2Scalar>(d.b.get(), 1));
    const mdScalarConstant_t scattering(1.5f);
    std::shared_ptr<fieldGrid_t> maps[3];
    for (auto& m : maps) m = std::make_shared<fieldGrid_t>();
    const bbox_t<float> box{{0.0f, 0.0f, 0.0f}, {5.5f, 5.5f, 5.5f}};
    scalarPtr m(create<mdMultipleScattering>(absorption.get(), &scattering, light.get(), 0.5f, box, maps[0], maps[1],
                                             maps[2], scatterParams_t{}));
    ASSERT_TRUE(m);
    ASSERT_EQ(prepareOnPool(*m), vlxtest::kTestParticipants);
    const int64_t packets = maps[0]->topology.count / 8;
    ASSERT_GT(packets, 0);
    EXPECT_EQ(d.leafA.sample8.load(), 2 * packets);
    EXPECT_EQ(d.leafB.sample8.load(), 2 * packets);
  }
  // A light map's packets: the absorption adds a third leaf, taken once a step, to the top of
  // a diamond; each leaf of the diamond is taken as often.
  {
    diamond_t d(14);
    callCounts_t once;
    colourInput_t third(create<countingColour_t>(&once, 0.25f, false));
    colourInput_t top(create<mdVectorMath>(d.a.get(), third.get(), 1.0f, kMathAdd));
    scalarPtr absorption(create<mdVector2Scalar>(top.get(), 0));
    GArray<lighterLight_t> points, parallels;
    ASSERT_TRUE(parallels.push_back({{0.0f, 0.0f, -1.0f}, {1.0f, 1.0f, 1.0f}}));
    const lighterGeometryRef_t geometry = makeLighterGeometry(points, parallels, nullptr);
    ASSERT_TRUE(geometry);
    auto light = std::make_shared<fieldGrid_t>(), aux = std::make_shared<fieldGrid_t>();
    const bbox_t<float> box{{0.0f, 0.0f, 0.0f}, {3.5f, 3.5f, 3.5f}};
    scalarPtr m(createShadowmap(0, absorption.get(), 0.5f, box, light, aux, geometry));
    ASSERT_TRUE(m);
    ASSERT_EQ(prepareOnPool(*m), vlxtest::kTestParticipants);
    EXPECT_GT(once.sample8.load(), 0);
    EXPECT_EQ(d.leafA.sample8.load(), once.sample8.load());
    EXPECT_EQ(d.leafB.sample8.load(), once.sample8.load());
  }
}

TEST(PrepareWalk, PreparesEachDistinctMediumOnce) {
  // Walked once per use, a diamond of 18 levels prepares each leaf 2^18 times on every
  // participant, with a pool barrier each time.
  diamond_t d(18);
  std::atomic<int64_t> returned{0};
  EXPECT_TRUE(vlxtest::runOnPool([&] {
    const prepareWalk_t walk;
    d.a->prepare();
    d.b->prepare();
    returned.fetch_add(1);
  }));
  ASSERT_EQ(returned.load(), vlxtest::kTestParticipants);
  EXPECT_EQ(d.leafA.prepare.load(), vlxtest::kTestParticipants);
  EXPECT_EQ(d.leafB.prepare.load(), vlxtest::kTestParticipants);
}

}  // namespace
