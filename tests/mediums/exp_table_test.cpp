// The transmittance table: it follows e^x over its whole range, between its entries and
// below its first spacing too, and the 8-wide look-up agrees with the scalar one lane by lane.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "mediums/exp_table.h"

using namespace dravcore;

namespace {

uint32_t bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

}  // namespace

TEST(ExpTable, FollowsTheExponentialOverItsWholeRange) {
  CExpTable table;
  ASSERT_TRUE(table.build());
  EXPECT_EQ(table.data()[0], 1.0f);
  EXPECT_EQ(table.lookup(0.0f), 1.0f);
  // Depths from 0 to 7: a fine sweep, the depths of the entries and the points halfway
  // between them, where a linear interpolation is furthest off.
  std::vector<double> depths;
  for (int i = 0; i <= 200000; ++i) depths.push_back(7.0 * i / 200000.0);
  for (int e = 1; e < 8192; ++e) {
    depths.push_back(7.0 * (e + 1) / 8192.0);
    if (e < 8191) depths.push_back(7.0 * (e + 1.5) / 8192.0);
  }
  double worst = 0.0;
  for (double d : depths) {
    const float x = static_cast<float>(-d);
    const double want = std::exp(static_cast<double>(x));
    worst = std::max(worst, std::fabs(table.lookup(x) - want) / want);
  }
  EXPECT_LT(worst, 1e-6);
  // Beyond the range: e^-7; above 0 and NaN: 1.
  EXPECT_FLOAT_EQ(table.lookup(-100.0f), std::exp(-7.0f));
  EXPECT_EQ(table.lookup(-std::numeric_limits<float>::infinity()), table.lookup(-7.0f));
  EXPECT_EQ(table.lookup(3.0f), 1.0f);
  EXPECT_EQ(table.lookup(std::numeric_limits<float>::infinity()), 1.0f);
  EXPECT_EQ(table.lookup(std::nanf("")), 1.0f);
}

TEST(ExpTable, EightWideAndScalarLookUpsAgreeLaneByLane) {
  CExpTable table;
  ASSERT_TRUE(table.build());
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> xs = {0.0f,
                           -0.0f,
                           1.0f,
                           inf,
                           -inf,
                           std::nanf(""),
                           -7.0f,
                           -7.000001f,
                           -6.999999f,
                           -50.0f,
                           -1e-30f,
                           -7.0f / 8191.0f,
                           -14.0f / 8192.0f,
                           -21.0f / 8192.0f};
  for (int i = 0; i < 20000; ++i) xs.push_back(-7.0f * static_cast<float>(i) / 19999.0f);
  for (int i = 0; i < 4000; ++i) xs.push_back(-0.004f * static_cast<float>(i) / 3999.0f);  // about the first entries
  while (xs.size() % 8) xs.push_back(-0.5f);
  for (size_t i = 0; i < xs.size(); i += 8) {
    const avxsf v = table.lookup8(avxsf::load(&xs[i]));
    for (int k = 0; k < 8; ++k) ASSERT_EQ(bits(v[k]), bits(table.lookup(xs[i + k]))) << "x = " << xs[i + k];
  }
}
