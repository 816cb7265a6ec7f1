// The colour gradient's look-ups, the combine functors and the bounding box's union.
#include <gtest/gtest.h>

#include <cmath>

#include "math/bbox.h"
#include "math/color_gradient.h"
#include "math/mathop_binary.h"

using namespace dravcore;

// A new gradient answers black for any value, even one far below its range. Filling with a count
// of zero or a negative count still leaves one entry, with count 1 and last 0, and every value
// then looks up that one colour.
TEST(ColorGradient, NewTableIsBlackAndFillKeepsOneEntry) {
  CColorGradient g;
  EXPECT_EQ(g.lookup(0.5f), vec3_t<float>(0.0f));
  EXPECT_EQ(g.lookup(-100.0f), vec3_t<float>(0.0f));
  for (int64_t n : {0, -3}) {
    ASSERT_TRUE(g.fill(n, {1, 2, 3}));
    EXPECT_EQ(g.colours.size, 1);
    EXPECT_EQ(g.count, 1.0f);
    EXPECT_EQ(g.last, 0.0f);
    EXPECT_EQ(g.lookup(0.7f), vec3_t<float>(1, 2, 3));
  }
}

TEST(ColorGradient, NearestLowerEntry) {
  CColorGradient g;
  ASSERT_TRUE(g.fill(4, {0, 0, 0}));
  // Each entry gets the colour of its own index, so a looked-up colour shows which entry was
  // picked.
  for (int i = 0; i < 4; ++i) g.colours[i] = vec3_t<float>(static_cast<float>(i));
  struct Case {
    float v;
    int64_t entry;
  };
  // With four entries each a quarter of the range wide, 0.25 lands on entry 1 and 0.24 on entry 0.
  // Values at or past the top are held to entry 3, and values below the bottom and NaN to entry 0.
  const Case cases[] = {{0.24f, 0}, {0.25f, 1}, {0.99f, 3}, {1.0f, 3}, {7.5f, 3}, {-2.0f, 0}, {NAN, 0}};
  for (const Case& c : cases) EXPECT_EQ(g.indexOf(c.v, g.lo, g.hi), c.entry) << c.v;
}

TEST(CombineFunctors, ExactComparisons) {
  using namespace mathop_binary;
  struct Case {
    int op;
    float a, b, expected;
  };
  const float nan = std::nanf("");
  // Index 4 divides: 5 / 2 = 2.5, and a divisor of 0, -0 or NaN gives 0. Indices 5 and 6 give -0
  // from 0 and -0. Index 0 takes b, 1 adds, 2 subtracts and 3 multiplies.
  const Case cases[] = {
      {4, 5.0f, 0.0f, 0.0f},   {4, 5.0f, -0.0f, 0.0f},  {4, 5.0f, 2.0f, 2.5f},  {4, 5.0f, nan, 0.0f},
      {5, 0.0f, -0.0f, -0.0f}, {6, 0.0f, -0.0f, -0.0f}, {6, nan, 1.0f, 1.0f},   {5, 1.0f, nan, 1.0f},
      {0, 1.0f, 9.0f, 9.0f},   {1, 1.0f, 2.0f, 3.0f},   {2, 1.0f, 2.0f, -1.0f}, {3, 3.0f, 2.0f, 6.0f},
  };
  for (const Case& c : cases) {
    float a = c.a;
    scalarOpFromIndex(c.op)(a, c.b);
    EXPECT_EQ(a, c.expected) << "op " << c.op << " a " << c.a << " b " << c.b;
    // The sign check tells 0 from -0, which EXPECT_EQ counts as equal.
    EXPECT_EQ(std::signbit(a), std::signbit(c.expected)) << "op " << c.op;
  }
  float a = nan;
  scalarOpFromIndex(5)(a, 1.0f);  // Min keeps NaN in a
  EXPECT_TRUE(std::isnan(a));
  a = 1.0f;
  scalarOpFromIndex(6)(a, nan);  // Max takes NaN from b
  EXPECT_TRUE(std::isnan(a));
  // An index out of range gives an empty functor, which tests false.
  EXPECT_FALSE(scalarOpFromIndex(7));
  EXPECT_FALSE(scalarOpFromIndex(-1));

  vec3_t<float> v(1, 2, 3);
  vectorOpFromIndex(1)(v, vec3_t<float>(1, 1, 1));
  EXPECT_EQ(v, vec3_t<float>(2, 3, 4));
  EXPECT_FALSE(vectorOpFromIndex(2));
}

TEST(BoundingBox, UnionWithEmptyBoxIsIdentity) {
  bbox_t<float> b = emptyBox();
  const bbox_t<float> other{{-1, 2, 3}, {4, 5, 6}};
  // A union with the empty box takes the other box as it is.
  bboxUnion(b, other);
  EXPECT_EQ(b.min, other.min);
  EXPECT_EQ(b.max, other.max);
  // The second union widens each axis on its own: min x stays -1 while min y and z drop to 0, and
  // max x grows to 10 while y and z keep 5 and 6.
  bboxUnion(b, bbox_t<float>{{0, 0, 0}, {10, 1, 1}});
  EXPECT_EQ(b.min, vec3_t<float>(-1, 0, 0));
  EXPECT_EQ(b.max, vec3_t<float>(10, 5, 6));
}
