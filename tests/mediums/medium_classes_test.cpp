// The contract every medium class keeps: 8-point and 1-point sampling agree, clones stand on
// their own, freed fields make a graph invalid, zero reports are never wrong, and the
// collective prepare returns on every participant.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core_system/memory.h"
#include "core_system/thread_pool.h"
#include "medium_fixtures.h"

using namespace dravcore;
using namespace dravcore::mediums;
using namespace mdtest;

namespace {

// Compares bit patterns rather than values, so -0.0f and +0.0f count as different, while any two
// NaNs count as equal whatever their payload or sign.
bool sameFloat(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

// One of every class over two live fields; lets every entry be built again after a field is
// freed.
struct zoo_t {
  // Field values are (7i + 3j + k) mod 11 scaled by 0.1, so they run from 0.0 to 1.0; at (1, 1, 1)
  // the sum is 11 and the value is 0.
  std::shared_ptr<fieldGrid_t> a =
      makeField(12, [](int64_t i, int64_t j, int64_t k) { return float((i * 7 + j * 3 + k) % 11) * 0.1f; });
  // Second field with values (i + j) * 0.25 and independent of k; unlike a, it is given the name
  // "temperature".
  std::shared_ptr<fieldGrid_t> b = makeField(
      8, [](int64_t i, int64_t j, int64_t) { return float(i + j) * 0.25f; }, "temperature");
};

// Describes one medium to test: colour picks which factory is set (the other stays nullptr), kind
// is the value kind() must report, and readsField says whether the medium is expected to become
// invalid once the zoo's fields are freed.
struct entry_t {
  const char* name;
  bool colour;
  uint64_t kind;
  bool readsField;
  std::function<mdScalarBase_t*(zoo_t&)> scalar;
  std::function<mdVectorBase_t*(zoo_t&)> vector;
};

// Scalar lookup table of 128 entries running linearly from -3.0 (entry 0) to 60.5 (entry 127),
// with a low/high range of 0 to 1.5.
CScalarGradient ramp() {
  CScalarGradient t;
  t.resize(128);
  for (int k = 0; k < 128; ++k) t.entries[k] = float(k) * 0.5f - 3.0f;
  t.low = 0.0f;
  t.high = 1.5f;
  return t;
}

// Colour table of 128 entries where entry k is (k, (127 - k) * 0.5, 1); entry 0 is (0, 63.5, 1)
// and entry 127 is (127, 0, 1).
CColorGradient colourRamp() {
  CColorGradient t;
  t.fill(128, vec3_t<float>(0.0f));
  for (int k = 0; k < 128; ++k) t.colours[k] = {float(k), float(127 - k) * 0.5f, 1.0f};
  t.lo = -0.5f;
  t.hi = 2.0f;
  return t;
}

// Noise parameters with a fixed seed and fixed frequencies, so repeated builds of the same entry
// sample identically; only the type differs between callers.
noiseParams_t noise(uint64_t type) {
  noiseParams_t p;
  p.type = type;
  p.minimum = -1.0f;
  p.maximum = 3.0f;
  p.frequency = {0.7f, 1.1f, 0.9f};
  p.octaves = 3;
  p.seed = 77;
  return p;
}

// The temporary owners returned by field, field2 and rgb are destroyed at the end of each full
// expression, so every composite built from them is sampled after its inputs' owners are gone.
// Loops add one entry per op code, and those entries share a name and kind.
std::vector<entry_t> everyClass() {
  auto field = [](zoo_t& z) { return scalarPtr(create<mdFieldSingle_t>(z.a, 2.0f)); };
  auto field2 = [](zoo_t& z) { return scalarPtr(create<mdFieldSingle_t>(z.b, 1.0f)); };
  auto rgb = [](zoo_t& z) { return colourPtr(create<md1FieldtoRGB_t>(z.a, vec3_t<float>(1.0f, 0.5f, 2.0f))); };
  std::vector<entry_t> e;
  // S and C append to e by reference and leave the other family's factory empty, which is what the
  // colour flag then selects against.
  auto S = [&](const char* n, uint64_t k, bool f, std::function<mdScalarBase_t*(zoo_t&)> fn) {
    e.push_back({n, false, k, f, fn, nullptr});
  };
  auto C = [&](const char* n, uint64_t k, bool f, std::function<mdVectorBase_t*(zoo_t&)> fn) {
    e.push_back({n, true, k, f, nullptr, fn});
  };
  S("ScalarNull", 1, false, [](zoo_t&) { return create<mdScalarNull_t>(); });
  S("ScalarConstant", 2, false, [](zoo_t&) { return create<mdScalarConstant_t>(1.25f); });
  S("FieldSingle", 3, true, [](zoo_t& z) { return create<mdFieldSingle_t>(z.a, 2.0f); });
  S("ScalarLUT", 4, true, [=](zoo_t& z) { return create<mdScalarLUTFilter>(field(z).get(), ramp(), 1.5f); });
  for (uint64_t op : {0, 1, 2, 3, 4, 5, 6, 7, 8, 12})
    S("ScalarMath", 7, true,
      [=](zoo_t& z) { return create<mdScalarMath>(field(z).get(), field2(z).get(), 0.75f, op); });
  for (uint64_t op : {0, 1, 2, 3, 4, 5, 6, 8, 9})
    S("ScalarUnary", 8, true, [=](zoo_t& z) { return create<mdScalarUnaryMath>(field(z).get(), 0.4f, op); });
  for (uint64_t ch : {0, 1, 2})
    S("Vector2Scalar", 9, true, [=](zoo_t& z) { return create<mdVector2Scalar>(rgb(z).get(), ch); });
  S("NoiseSimplex", 10, false, [](zoo_t&) { return create<mdNoiseScalar_t>(noise(0), nullptr); });
  S("NoiseCellular", 10, false, [](zoo_t&) { return create<mdNoiseScalar_t>(noise(1), nullptr); });
  S("NoiseOverField", 10, true, [=](zoo_t& z) { return create<mdNoiseScalar_t>(noise(0), rgb(z).get()); });
  C("VectorNull", 1, false, [](zoo_t&) { return create<mdVectorNull_t>(); });
  C("VectorConstant", 2, false, [](zoo_t&) { return create<mdVectorConstant_t>(0.0f, 0.0f, 1.0f); });
  // release hands the raw pointer to the caller, who destroys it through destroy.
  C("1FieldtoRGB", 3, true, [=](zoo_t& z) { return rgb(z).release(); });
  C("3FieldtoRGB", 4, true, [](zoo_t& z) { return create<md3FieldtoRGB_t>(z.a, z.b, z.a); });
  C("RGBLUT", 5, true, [=](zoo_t& z) { return create<mdRGBLUTFilter>(field(z).get(), colourRamp(), 0.5f); });
  C("1Scalar2Vector", 6, true, [=](zoo_t& z) { return create<md1Scalar2Vector>(field(z).get()); });
  C("3Scalar2Vector", 7, true, [=](zoo_t& z) {
    // The constant lives only until the factory returns, so the medium is used after this input is
    // gone.
    const mdScalarConstant_t c(0.5f);
    return create<md3Scalar2Vector>(field(z).get(), &c, field2(z).get());
  });
  for (uint64_t op : {0, 2, 3, 7})
    C("VectorScalarMath", 8, true,
      [=](zoo_t& z) { return create<mdVectorScalarMath>(rgb(z).get(), field2(z).get(), 0.3f, op); });
  C("Blackbody", 9, true, [=](zoo_t& z) { return create<mdBlackbody>(field(z).get(), 0.0f, 2.0f, 2.2f, 0.5f, 3.0f); });
  for (uint64_t op : {0, 3, 5, 6})
    C("VectorMath", 10, true, [=](zoo_t& z) {
      const mdVectorConstant_t c(0.25f, -1.0f, 2.0f);
      return create<mdVectorMath>(rgb(z).get(), &c, 1.5f, op);
    });
  C("Utility", 11, false, [](zoo_t&) { return create<mdVectorUtility_t>(0); });
  C("UtilityOff", 11, false, [](zoo_t&) { return create<mdVectorUtility_t>(1); });
  return e;
}

// Compares sample with every lane of sample8 at inside and outside points; returns the 8-point
// values for later comparison.
template <class M>
std::vector<float> checkLanes(const M& m, const std::vector<vec3_t<avxsf>>& packets, const char* name) {
  // For scalar mediums, eight values are collected per packet; for colour mediums, 24 (three
  // channels per lane), in lane-major order.
  std::vector<float> values;
  for (const vec3_t<avxsf>& p : packets) {
    const auto v8 = m.sample8(p);
    for (int i = 0; i < 8; ++i) {
      const auto v1 = m.sample(lane(p, i));
      // v1 is declared with auto, so it is const float for scalar mediums and a const vector for
      // colour ones; the else branch then compares each channel.
      if constexpr (std::is_same_v<decltype(v1), const float>) {
        EXPECT_TRUE(sameFloat(v1, v8[i])) << name << " lane " << i << ": " << v1 << " vs " << v8[i];
        values.push_back(v8[i]);
      } else {
        for (int c = 0; c < 3; ++c) {
          EXPECT_TRUE(sameFloat(v1[c], v8[c][i])) << name << " lane " << i << " channel " << c;
          values.push_back(v8[c][i]);
        }
      }
    }
  }
  return values;
}

template <class M>
void checkCloneAndFree(const entry_t& e, const std::function<M*(zoo_t&)>& make) {
  // Fixed seed: the original and its clone are compared over the same 24 packets of 8 points.
  std::mt19937 rng(5);
  std::vector<vec3_t<avxsf>> packets;
  for (int k = 0; k < 24; ++k) packets.push_back(randomPoints(rng, -1.0f, 7.0f));
  zoo_t zoo;
  M* m = make(zoo);
  ASSERT_NE(m, nullptr) << e.name;
  EXPECT_EQ(m->kind(), e.kind) << e.name;
  EXPECT_TRUE(m->isValid()) << e.name;
  const std::vector<float> original = checkLanes(*m, packets, e.name);
  // The original is destroyed before the clone is sampled, so any clone that still relied on it
  // would be caught by the comparison below.
  auto* copy = m->clone();
  destroy(m);
  ASSERT_NE(copy, nullptr);
  const std::vector<float> cloned = checkLanes(*copy, packets, e.name);
  ASSERT_EQ(original.size(), cloned.size());
  for (size_t i = 0; i < original.size(); ++i) EXPECT_TRUE(sameFloat(original[i], cloned[i])) << e.name;

  // Freeing the fields: invalid with the empty box, and so is a clone taken afterwards.
  zoo.a.reset();
  zoo.b.reset();
  // Mediums that read no field stay valid after the fields are freed; those that do must report
  // invalid.
  EXPECT_EQ(copy->isValid(), !e.readsField) << e.name;
  if (e.readsField) {
    const bbox_t<float> box = copy->bounds();
    EXPECT_EQ(box.min, emptyBox().min) << e.name;
    EXPECT_EQ(box.max, emptyBox().max) << e.name;
    auto* late = copy->clone();
    ASSERT_NE(late, nullptr);
    EXPECT_FALSE(late->isValid());
    destroy(late);
  }
  destroy(copy);
}

}  // namespace

// Each entry is run through the template matching its family; the factory of the other family is
// nullptr and is never called.
TEST(MediumContract, EveryClassSamplesAlikeInBothWidthsClonesStandAloneAndFreedFieldsInvalidate) {
  for (const entry_t& e : everyClass()) {
    if (e.colour) checkCloneAndFree<mdVectorBase_t>(e, e.vector);
    else checkCloneAndFree<mdScalarBase_t>(e, e.scalar);
  }
}

TEST(MediumContract, BoundsUniteInputsAndIgnoreMediumsWithoutExtent) {
  zoo_t zoo;
  const mdScalarConstant_t c(3.0f);
  scalarPtr a(create<mdFieldSingle_t>(zoo.a, 1.0f));
  // Op 0 with a constant second input: the constant has no extent, so the sum's box must equal the
  // field's world bounds exactly.
  scalarPtr sum(create<mdScalarMath>(a.get(), &c, 1.0f, 0));
  const bbox_t<float> box = sum->bounds(), field = zoo.a->worldBounds();
  EXPECT_EQ(box.min, field.min);
  EXPECT_EQ(box.max, field.max);

  colourPtr three(create<md3FieldtoRGB_t>(zoo.a, zoo.b, zoo.a));
  auto shifted = std::make_shared<fieldGrid_t>();
  shifted->resize(0.5f, -8, 2, 2, 4, 4, 4, 2);
  colourPtr mixed(create<md3FieldtoRGB_t>(zoo.b, shifted, zoo.a));
  // The expected corners are the union of the three inputs' extents, including the shifted grid.
  EXPECT_EQ(mixed->bounds().min, vec3_t<float>(-4.0f, 0.0f, 0.0f));
  EXPECT_EQ(mixed->bounds().max, vec3_t<float>(5.5f, 5.5f, 5.5f));
  shifted.reset();
  EXPECT_FALSE(mixed->isValid());

  // All three inputs are constants without extent, so the united box stays empty and fails
  // isValidBox.
  colourPtr nulls(create<md3Scalar2Vector>(&c, &c, &c));
  EXPECT_FALSE(isValidBox(nulls->bounds()));
}

TEST(MediumContract, IsValidBox) {
  // The cases are: the empty box; a normal box; a zero-volume box (still valid); a NaN or infinite
  // corner (invalid); and min above max on one axis (invalid).
  const float nan = std::nanf(""), inf = INFINITY;
  const struct {
    bbox_t<float> box;
    bool valid;
  } cases[] = {
      {emptyBox(), false},
      {{{0, 0, 0}, {1, 1, 1}}, true},
      {{{1, 1, 1}, {1, 1, 1}}, true},
      {{{0, nan, 0}, {1, 1, 1}}, false},
      {{{0, 0, 0}, {1, 1, inf}}, false},
      {{{-inf, 0, 0}, {1, 1, 1}}, false},
      {{{0, 0, 2}, {1, 1, 1}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidBox(c.box), c.valid);
}

// Random graphs over mostly empty fields: a zero report must mean exact zeros, whatever the
// operations, tables and weights are.
TEST(MediumContract, ZeroReportsAreNeverWrongOnRandomGraphs) {
  // The field is zero everywhere except where all three indices exceed 9, so most random points
  // land on zeros.
  auto sparse = makeField(
      16, [](int64_t i, int64_t j, int64_t k) { return (i > 9 && j > 9 && k > 9) ? float(i - j + k) * 0.3f : 0.0f; });
  std::mt19937 rng(1234);
  // Zero, NaN and infinity are among the weights so that zero reports are tested where 0 * inf and
  // 0 * NaN give NaN, not 0.
  const float weights[] = {0.0f, 1.0f, -2.0f, std::nanf(""), INFINITY, 0.5f};
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  // Both functions are declared before either is assigned so that each lambda can call the other
  // recursively through the captured reference.
  std::function<scalarPtr(int)> scalar;
  std::function<colourPtr(int)> colour;
  scalar = [&](int depth) -> scalarPtr {
    // At depth 0 or below only the leaf choices 0 to 2 can be drawn, so recursion ends; a root
    // built with depth 3 is at most four levels deep.
    const int choice = depth <= 0 ? pick(3) : pick(9);
    const float w = weights[pick(6)];
    switch (choice) {
      case 0: return scalarPtr(create<mdFieldSingle_t>(sparse, w));
      // The constant is exactly zero half the time, or else takes the drawn weight.
      case 1: return scalarPtr(create<mdScalarConstant_t>(pick(2) ? 0.0f : w));
      case 2: return scalarPtr(create<mdScalarNull_t>());
      case 3: {
        CScalarGradient t;
        t.resize(128);
        // About two entries in three are zero, so lookups often map to 0 but not always.
        for (int k = 0; k < 128; ++k) t.entries[k] = pick(3) ? 0.0f : float(k);
        t.low = pick(2) ? -1.0f : 0.0f;
        t.high = 1.0f;
        return scalarPtr(create<mdScalarLUTFilter>(scalar(depth - 1).get(), t, w));
      }
      case 4: return scalarPtr(create<mdScalarMath>(scalar(depth - 1).get(), scalar(depth - 1).get(), w, pick(10)));
      case 5: return scalarPtr(create<mdScalarUnaryMath>(scalar(depth - 1).get(), pick(2) ? 0.0f : w, pick(10)));
      case 6: return scalarPtr(create<mdVector2Scalar>(colour(depth - 1).get(), pick(3)));
      // Op 7 with a fresh leaf as the second operand.
      default: return scalarPtr(create<mdScalarMath>(scalar(depth - 1).get(), scalar(0).get(), w, 7));
    }
  };
  colour = [&](int depth) -> colourPtr {
    const int choice = depth <= 0 ? pick(3) : pick(9);
    const float w = weights[pick(6)];
    switch (choice) {
      case 0: return colourPtr(create<md1FieldtoRGB_t>(sparse, vec3_t<float>(w, 1.0f, 0.0f)));
      case 1: return colourPtr(create<md3FieldtoRGB_t>(sparse, sparse, sparse));
      case 2: return colourPtr(create<mdVectorConstant_t>(0.0f, pick(2) ? 0.0f : w, 0.0f));
      case 3:
        return colourPtr(create<mdBlackbody>(scalar(depth - 1).get(), pick(2) ? -1.0f : 0.0f, 1.0f, 1.0f, 0.0f, w));
      case 4: return colourPtr(create<mdVectorMath>(colour(depth - 1).get(), colour(depth - 1).get(), w, pick(10)));
      case 5:
        return colourPtr(create<mdVectorScalarMath>(colour(depth - 1).get(), scalar(depth - 1).get(), w, pick(10)));
      case 6: return colourPtr(create<md1Scalar2Vector>(scalar(depth - 1).get()));
      case 7:
        return colourPtr(create<md3Scalar2Vector>(scalar(depth - 1).get(), scalar(0).get(), scalar(depth - 1).get()));
      default: {
        CColorGradient t;
        t.fill(128, vec3_t<float>(0.0f));
        // The table is all zeros except one randomly placed entry.
        t.colours[pick(128)] = {1.0f, 0.0f, 2.0f};
        return colourPtr(create<mdRGBLUTFilter>(scalar(depth - 1).get(), t, w));
      }
    }
  };
  int zeroReports = 0;
  for (int g = 0; g < 300; ++g) {
    colourPtr root = colour(3);
    ASSERT_TRUE(root && root->isValid());
    for (int k = 0; k < 20; ++k) {
      const vec3_t<avxsf> p = randomPoints(rng, 0.0f, 4.0f);
      // A nonzero report promises nothing, so only points reported as zero are checked.
      if (!root->isZero8(p)) continue;
      ++zeroReports;
      const vec3_t<avxsf> v = root->sample8(p);
      EXPECT_TRUE(allZero(v)) << "graph " << g;
      // The 1-point path must also return exact zeros for every lane of a packet reported as zero.
      for (int i = 0; i < 8; ++i) EXPECT_EQ(root->sample(lane(p, i)), vec3_t<float>(0.0f)) << "graph " << g;
    }
  }
  EXPECT_GT(zeroReports, 100);  // the property was exercised
}

TEST(MediumContract, ZeroReportsOfTheNamedCases) {
  const mdScalarConstant_t zero(0.0f);
  // A zero constant is zero at every point, so its 8-point report must be true.
  EXPECT_TRUE(zero.isZero8(vec3_t<avxsf>(0.0f)));
  EXPECT_FALSE(mdVectorConstant_t(0, 0, 1).isZero8(vec3_t<avxsf>(0.0f)));
  // A function that does not keep 0 is never zero, even over a zero input.
  const vec3_t<avxsf> p(0.0f);
  // Ops 0 and 2 over the same zero input differ in whether the result is expected to stay zero.
  EXPECT_FALSE(scalarPtr(create<mdScalarUnaryMath>(&zero, 1.0f, 0))->isZero8(p));
  EXPECT_TRUE(scalarPtr(create<mdScalarUnaryMath>(&zero, 1.0f, 2))->isZero8(p));
  EXPECT_FALSE(scalarPtr(create<mdScalarMath>(&zero, &zero, 1.0f, 3))->isZero8(p));  // 0/0
  // Blackbody over a zero input is expected to be zero only when its second argument is 0.0, not
  // -1.0.
  EXPECT_FALSE(colourPtr(create<mdBlackbody>(&zero, -1.0f, 1.0f, 1.0f, 0.0f, 1.0f))->isZero8(p));
  EXPECT_TRUE(colourPtr(create<mdBlackbody>(&zero, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f))->isZero8(p));
}

// Every participant walks the same tree: one barrier per input of every composite, and
// everybody returns.
TEST(MediumContract, PrepareOfADepthThreeTreeReturnsOnEveryParticipant) {
  zoo_t zoo;
  scalarPtr f(create<mdFieldSingle_t>(zoo.a, 1.0f));
  const mdScalarConstant_t c(2.0f);
  // f appears twice in the tree, once under inner and once directly under outer and root, so
  // shared inputs are prepared along several paths.
  scalarPtr inner(create<mdScalarMath>(f.get(), &c, 1.0f, 0));
  scalarPtr outer(create<mdScalarMath>(inner.get(), f.get(), 1.0f, 2));
  colourPtr root(create<md3Scalar2Vector>(outer.get(), &c, f.get()));
  CThreadPool& pool = globalThreadPool();
  pool.resize(4);
  std::atomic<int> returned{0};
  // Twenty rounds repeat the collective walk so that a barrier mismatch that only shows up
  // sometimes has more chances to appear.
  for (int round = 0; round < 20; ++round) {
    returned = 0;
    // All four workers call prepare at once, and each counts its return; a worker stuck at a
    // barrier would leave the count below 4.
    ASSERT_TRUE(pool.runOnAllThreads([&] {
      root->prepare();
      returned.fetch_add(1);
    }));
    EXPECT_EQ(returned.load(), 4);
  }
  // Stopping the pool ends the shared global pool's workers before the next test.
  pool.stop();
}

TEST(MediumContract, FailedAllocationsGiveNullMediumsAndNoLeaks) {
  zoo_t zoo;
  scalarPtr f(create<mdFieldSingle_t>(zoo.a, 1.0f));
  // Each pass lets a different number of allocations succeed before failures begin, so the build
  // is cut off at several different points.
  for (int64_t n = 0; n < 4; ++n) {
    dravcore::testing::failAllocationsAfter(n);
    mdVectorBase_t* m = create<mdBlackbody>(f.get(), 0.0f, 1.0f, 1.0f, 0.0f, 1.0f);
    // Failures are switched off again before destroy, so cleanup itself is not affected by the
    // hook.
    dravcore::testing::resetAllocationFailures();
    // Either whole or null: never a medium with a missing input or table.
    if (m) {
      EXPECT_TRUE(m->isValid());
      // A non-null result must carry its full blackbody table, not a partly filled one.
      EXPECT_EQ(static_cast<mdBlackbody*>(m)->table().colours.size, kBlackbodyEntries);
    }
    destroy(m);
  }
}

TEST(MediumStream, ReplacingTheRootStampsTheStreamAndKeepsTheFamily) {
  mediumStream_t s(mediumStream_t::kScalar);
  // A new stream has stamp 0 and no root.
  EXPECT_EQ(s.stamp, 0u);
  EXPECT_EQ(s.scalarRoot(), nullptr);
  setScalarMedium(s, create<mdScalarConstant_t>(1.0f));
  ASSERT_NE(s.scalarRoot(), nullptr);
  EXPECT_EQ(s.scalarRoot()->sample({0, 0, 0}), 1.0f);
  // Passing null clears the root instead of keeping the previous one.
  setScalarMedium(s, nullptr);  // a failed allocation publishes an empty root
  EXPECT_EQ(s.scalarRoot(), nullptr);
  // The stream was built for scalars, so a colour medium is refused, and the scalar root stays
  // empty.
  setColourMedium(s, create<mdVectorNull_t>());  // wrong family: refused
  EXPECT_EQ(s.scalarRoot(), nullptr);
  EXPECT_EQ(s.colourRoot(), nullptr);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&s)[0], 3);
}

namespace {

// A leaf that counts its evaluations (8-point, 1-point and zero reports alike).
struct counts_t {
  std::atomic<int> calls{0};
};
// Leaf whose every sample8, sample and isZero8 call increments a shared counter; clones share the
// same counter. isValid and bounds are not counted.
class countingScalar_t final : public mdScalarBase_t {
 public:
  countingScalar_t(counts_t* counts, float v) : m_counts(counts), m_v(v) {}
  mdScalarBase_t* clone() const override { return create<countingScalar_t>(m_counts, m_v); }
  // The comma operator increments first and then yields the value.
  avxsf sample8(const vec3_t<avxsf>&) const override { return ++m_counts->calls, avxsf(m_v); }
  float sample(const vec3_t<float>&) const override { return ++m_counts->calls, m_v; }
  bool isZero8(const vec3_t<avxsf>&) const override { return ++m_counts->calls, m_v == 0.0f; }
  bool isValid() const override { return true; }
  // Reports an empty box and the constant kind, so parents treat it as having no extent.
  bbox_t<float> bounds() const override { return emptyBox(); }
  uint64_t kind() const override { return kScalarConstant; }

 private:
  counts_t* m_counts;
  float m_v;
};

}  // namespace

// A medium that takes one input twice (or for several channels) evaluates it once per sample
// or packet and counts it once in its graph's size: a chain of 19 levels, each taking the
// previous one twice, costs one evaluation of the leaf per sample, not 2^19, with the values
// of the chain unchanged (each level doubles the leaf's value here).
TEST(MediumContract, AnInputTakenTwiceIsEvaluatedOncePerSample) {
  counts_t counts;
  scalarPtr leaf(create<countingScalar_t>(&counts, 0.75f));
  std::vector<scalarPtr> scalars;
  const mdScalarBase_t* s = leaf.get();
  for (int level = 0; level < 19; ++level) {
    // Op 0 with both inputs the same medium; by the comment above, each level doubles the value.
    scalars.emplace_back(create<mdScalarMath>(s, s, 1.0f, 0));
    s = scalars.back().get();
  }
  // All three channels take the same scalar, so the colour chain starts from one shared input.
  colourPtr rgb(create<md3Scalar2Vector>(s, s, s));
  std::vector<colourPtr> colours;
  const mdVectorBase_t* c = rgb.get();
  for (int level = 0; level < 19; ++level) {
    colours.emplace_back(create<mdVectorMath>(c, c, 1.0f, 0));
    c = colours.back().get();
  }
  // The leaf plus 19 levels gives 20, since each level's repeated input is counted once.
  EXPECT_EQ(s->graphNodes(), 20);
  // Twenty scalar nodes, the three-channel node and 19 vector levels give 40 nodes; the depth is
  // also 40 because the graph is one chain.
  EXPECT_EQ(c->graphNodes(), 40);
  EXPECT_EQ(c->graphDepth(), 40);
  // Nineteen doublings in each chain give 0.75 * 2^19 * 2^19 = 0.75 * 2^38, which is exact in
  // float.
  const float expected = 0.75f * 524288.0f * 524288.0f;
  const vec3_t<avxsf> p8(0.0f);
  // Reset so the count covers only the three evaluations below.
  counts.calls = 0;
  const vec3_t<avxsf> v8 = c->sample8(p8);
  const vec3_t<float> v1 = c->sample(vec3_t<float>(0.0f));
  for (int ch = 0; ch < 3; ++ch) {
    EXPECT_EQ(v8[ch][7], expected);
    EXPECT_EQ(v1[ch], expected);
  }
  EXPECT_FALSE(c->isZero8(p8));
  EXPECT_TRUE(c->isValid());
  // One sample8, one sample and one isZero8 each reach the leaf once; isValid does not count.
  EXPECT_EQ(counts.calls.load(), 3);
  // Two different inputs are both evaluated.
  scalarPtr other(create<countingScalar_t>(&counts, 0.0f));
  scalarPtr two(create<mdScalarMath>(leaf.get(), other.get(), 1.0f, 0));
  counts.calls = 0;
  // 0.75 plus 0 is 0.75, and the two distinct leaves give two counted calls.
  EXPECT_EQ(two->sample8(p8)[0], 0.75f);
  EXPECT_EQ(counts.calls.load(), 2);
  // Every participant of a collective prepare returns from the chain.
  CThreadPool& pool = globalThreadPool();
  pool.resize(4);
  std::atomic<int> returned{0};
  ASSERT_TRUE(pool.runOnAllThreads([&] {
    // The 40-level chain built from repeated inputs is prepared collectively on all four threads.
    colours.back()->prepare();
    returned.fetch_add(1);
  }));
  EXPECT_EQ(returned.load(), 4);
  pool.stop();
}
