// The values the medium classes compute: look-up indices, the math operations, the
// black-body colours and the noise remapping.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "medium_fixtures.h"

using namespace dravcore;
using namespace dravcore::mediums;
using namespace mdtest;

namespace {
const vec3_t<float> kOrigin(0.0f);
float eval(const mdScalarBase_t* m) { return m->sample(kOrigin); }
}  // namespace

TEST(MediumValues, LookupIndexClampsAndNeverConvertsNaN) {
  const float nan = std::nanf(""), inf = INFINITY;
  const struct {
    float v, low, high;
    int64_t index;
  } cases[] = {
      {0.0f, 0, 1, 0},  {0.5f, 0, 1, 64}, {1.0f, 0, 1, 127}, {-5.0f, 0, 1, 0},  {7.0f, 0, 1, 127}, {nan, 0, 1, 0},
      {inf, 0, 1, 127}, {-inf, 0, 1, 0},  {1.0f, 1, 1, 0},   {2.0f, 1, 1, 127}, {0.0f, 1, 1, 0},   {0.5f, 0, nan, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lookupIndex(c.v, c.low, c.high, 128.0f, 127.0f), c.index) << c.v << " in " << c.low << ".." << c.high;
    // The eight-lane form gets the same value in every lane and is checked on lane 5, so both
    // forms must agree in every case.
    EXPECT_EQ(lookupIndex8(avxsf(c.v), c.low, c.high, 128.0f, 127.0f).lane[5], c.index);
  }
}

TEST(MediumValues, LookupFiltersAndTheirTables) {
  const mdScalarConstant_t half(0.5f);
  CScalarGradient t;
  ASSERT_TRUE(t.resize(128));
  for (int k = 0; k < 128; ++k) t.entries[k] = float(k);
  t.high = 1.0f;
  // The expected 128 is the multiplier 2 times 64, the value stored in entry 64.
  EXPECT_EQ(eval(scalarPtr(create<mdScalarLUTFilter>(&half, t, 2.0f)).get()), 128.0f);
  // A table without entries is copied as one entry 0.
  CScalarGradient none;
  none.entries.resize(0);
  scalarPtr empty(create<mdScalarLUTFilter>(&half, none, 2.0f));
  EXPECT_EQ(static_cast<mdScalarLUTFilter*>(empty.get())->table().entries.size, 1);
  EXPECT_EQ(eval(empty.get()), 0.0f);
  // Colour table of ones returns the multiplier in every component.
  CColorGradient ones;
  ones.fill(128, vec3_t<float>(1.0f));
  colourPtr rgb(create<mdRGBLUTFilter>(&half, ones, 0.25f));
  EXPECT_EQ(rgb->sample(kOrigin), vec3_t<float>(0.25f));
}

TEST(MediumValues, MathOperations) {
  const float nan = std::nanf("");
  const struct {
    uint64_t op;
    float a, b, w, expected;
  } cases[] = {
      {0, 2, 6, 0.5f, 5},     {1, 2, 6, 0.5f, -1}, {2, 2, 6, 0.5f, 6},  {3, 2, 6, 0.5f, 2.0f / 3.0f},
      {4, 2, 6, 0.5f, 2},     {5, 2, 6, 0.5f, 3},  {6, 2, 6, 0.25f, 3}, {7, 2, 6, 0, 2},
      {7, 2, 6, nan, 2},      {7, 2, 6, 1, 6},     {8, 2, 6, 1, 0},     {12, 2, 6, 1, 2},
      {3, 2, 0, 1, INFINITY},
  };
  // With a = 2, b = 6 and w = 0.5, the rows show b scaled by w before it is combined with a. Op 0
  // expects 2 + 3 = 5, op 1 expects 2 − 3 = −1 and op 3 expects 2 / 3. The last row divides 2 by 0
  // and expects infinity, while 0 / 0 below must come out NaN.
  for (const auto& c : cases) {
    const mdScalarConstant_t a(c.a), b(c.b);
    EXPECT_EQ(eval(scalarPtr(create<mdScalarMath>(&a, &b, c.w, c.op)).get()), c.expected) << "op " << c.op;
  }
  const mdScalarConstant_t zero(0.0f);
  EXPECT_TRUE(std::isnan(eval(scalarPtr(create<mdScalarMath>(&zero, &zero, 1.0f, 3)).get())));

  const struct {
    uint64_t op;
    float a, p, expected;
  } unary[] = {{0, 2, 3, 5}, {1, 2, 3, -1}, {2, 2, 3, 6}, {3, 3, 2, 1.5f}, {4, 2, 3, 2},
               {5, 2, 3, 3}, {6, 2, 3, 2},  {7, 2, 3, 2}, {8, 2, 3, 0},    {8, 5, 3, 2}};
  // In the unary form p takes the place of the second operand: op 0 gives 2 + 3 = 5 and op 3 gives
  // 3 / 2 = 1.5.
  for (const auto& c : unary) {
    const mdScalarConstant_t a(c.a);
    EXPECT_EQ(eval(scalarPtr(create<mdScalarUnaryMath>(&a, c.p, c.op)).get()), c.expected) << "unary " << c.op;
  }

  const mdVectorConstant_t colour(1, 2, 3);
  const mdScalarConstant_t one(1.0f);
  // Op 0 adds the scalar times w to each component: (1, 2, 3) + 1 × 2 = (3, 4, 5).
  EXPECT_EQ(colourPtr(create<mdVectorScalarMath>(&colour, &one, 2.0f, 0))->sample(kOrigin), vec3_t<float>(3, 4, 5));
  // Op 2 of the colour with a scalar multiplies b by w first: a x (b x w), not (a x b) x w.
  const float a = 0.1f, b = 3.0f, w = 1.0f / 3.0f;
  // This guard makes sure these floats round differently under the two groupings; otherwise the
  // three checks below could not tell the orders apart.
  ASSERT_NE((a * b) * w, a * (b * w));
  const mdVectorConstant_t va(a, a, a), vb(b, b, b);
  const mdScalarConstant_t sb(b), sa(a);
  EXPECT_EQ(colourPtr(create<mdVectorScalarMath>(&va, &sb, w, 2))->sample(kOrigin).x, a * (b * w));
  EXPECT_EQ(colourPtr(create<mdVectorMath>(&va, &vb, w, 2))->sample(kOrigin).x, (a * b) * w);
  EXPECT_EQ(eval(scalarPtr(create<mdScalarMath>(&sa, &sb, w, 2)).get()), (a * b) * w);

  const mdScalarConstant_t two(2.0f), three(3.0f);
  colourPtr joined(create<md3Scalar2Vector>(&one, &two, &three));
  // Joining 1, 2 and 3 and then taking channel 2 must give back the third input, 3.
  EXPECT_EQ(eval(scalarPtr(create<mdVector2Scalar>(joined.get(), 2)).get()), 3.0f);
}

TEST(MediumValues, BlackbodyColours) {
  const vec3_t<float> noClamp(FLT_MAX);
  // A temperature of 0 gives black; no clamp applies, because the flag is false and the clamp
  // vector is FLT_MAX.
  EXPECT_EQ(blackbodyRGB(0.0, 0.0, 1.0, false, noClamp), vec3_t<float>(0.0f));
  const vec3_t<float> c = blackbodyRGB(6500.0, 0.0, 1.0, false, noClamp);
  EXPECT_NEAR(c.x / 5.67e-8f, 0.296f, 0.003f);
  EXPECT_NEAR(c.y / 5.67e-8f, 0.334f, 0.003f);
  EXPECT_NEAR(c.z / 5.67e-8f, 0.322f, 0.003f);
  const vec3_t<float> full = blackbodyRGB(6500.0, 1.0, 1.0, false, noClamp);
  // Changing the second argument from 0 to 1 scales the colour by 6500^4 / 65536, checked on green
  // to within 1e-6.
  EXPECT_NEAR(full.y / c.y / (6500.0 * 6500.0 * 6500.0 * 6500.0 / 65536.0), 1.0, 1e-6);
  const vec3_t<float> cool = blackbodyRGB(1000.0, 0.0, 1.0, false, noClamp);
  // At 1000 the blue component is exactly zero and red is more than ten times green.
  EXPECT_EQ(cool.z, 0.0f);
  EXPECT_GT(cool.x, 10.0f * cool.y);
  const vec3_t<float> clamped = blackbodyRGB(6500.0, 1.0, 1.0, true, vec3_t<float>(0.5f));
  // With the clamp flag set, every component stays at or below the given clamp vector.
  for (int k = 0; k < 3; ++k) EXPECT_LE(clamped[k], 0.5f);
}

TEST(MediumValues, BlackbodyMediumIndexes) {
  const struct {
    float input, low, high;
    int entry;
  } cases[] = {{0.5f, 0, 1, 1024}, {2.0f, 0, 1, 2047}, {-1.0f, 0, 1, 0}, {2000.0f, 1000, 3000, 1024},
               {1.0f, 1, 1, 0},    {2.0f, 1, 1, 2047}, {0.0f, 1, 1, 0},  {std::nanf(""), 0, 1, 0}};
  // Each input is mapped over [low, high] onto entries 0 to 2047, and entry × 4.8828125 is used as
  // the temperature; the result is then doubled. For example, 0.5 in 0..1 lands on entry 1024,
  // temperature 5000, and 2000 in 1000..3000 lands on the same entry. Out-of-range inputs, empty
  // ranges and NaN follow the index rules of the first test.
  for (const auto& c : cases) {
    const mdScalarConstant_t in(c.input);
    colourPtr m(create<mdBlackbody>(&in, c.low, c.high, 1.0f, 0.0f, 2.0f));
    const vec3_t<float> expected =
        blackbodyRGB(static_cast<float>(c.entry * 4.8828125), 0.0, 1.0, false, vec3_t<float>(FLT_MAX)) * 2.0f;
    EXPECT_EQ(m->sample(kOrigin), expected) << c.input << " in " << c.low << ".." << c.high;
  }
}

TEST(MediumValues, NoiseRemapSeedsTypesAndCoordinates) {
  noiseParams_t p;
  p.minimum = 2.0f;
  p.maximum = 4.0f;
  p.frequency = {0.37f, 0.37f, 0.37f};
  // Simplex noise is 0 at the origin: the value is the middle of the range.
  EXPECT_EQ(eval(scalarPtr(create<mdNoiseScalar_t>(p, nullptr)).get()), 3.0f);
  const vec3_t<float> at(1.3f, -0.7f, 2.1f);
  scalarPtr a(create<mdNoiseScalar_t>(p, nullptr)), b(create<mdNoiseScalar_t>(p, nullptr));
  EXPECT_EQ(a->sample(at), b->sample(at));
  p.seed = 99;
  // Two mediums with equal parameters agree at a point, but a different seed must change the value
  // there.
  EXPECT_NE(scalarPtr(create<mdNoiseScalar_t>(p, nullptr))->sample(at), a->sample(at));
  noiseParams_t zeroOct = p, oneOct = p;
  zeroOct.octaves = 0;
  oneOct.octaves = 1;
  // Zero octaves gives the same value as one octave.
  EXPECT_EQ(scalarPtr(create<mdNoiseScalar_t>(zeroOct, nullptr))->sample(at),
            scalarPtr(create<mdNoiseScalar_t>(oneOct, nullptr))->sample(at));
  noiseParams_t five = p, one = p;
  five.type = 5;
  one.type = 1;
  EXPECT_EQ(scalarPtr(create<mdNoiseScalar_t>(five, nullptr))->sample(at),
            scalarPtr(create<mdNoiseScalar_t>(one, nullptr))->sample(at));
  // Fed by a utility in mode 1 the noise is taken at the origin everywhere.
  const mdVectorUtility_t off(1);
  scalarPtr still(create<mdNoiseScalar_t>(p, &off));
  EXPECT_EQ(still->sample(at), still->sample(kOrigin));
  // Fed this way, the noise reports bounds that are not a valid box.
  EXPECT_FALSE(isValidBox(still->bounds()));
}
