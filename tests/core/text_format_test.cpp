// Number-to-text formatting against printf, case by case and on random values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "core_system/text.h"

using namespace dravcore;

// The width counts digits only, and the sign goes before the fill: -5 at width 3 with '0' is
// "-005". A width of 0 still writes every digit.
TEST(FormatInteger, Cases) {
  struct Case {
    int64_t v;
    int64_t w;
    char fill;
    const char* expected;
  };
  const Case cases[] = {
      {0, 1, '0', "0"},
      {1236, 1, '0', "1236"},
      {7, 3, ' ', "  7"},
      {-5, 3, '0', "-005"},
      {INT64_MIN, 1, '0', "-9223372036854775808"},
      {INT64_MAX, 1, '0', "9223372036854775807"},
      {999999999999999999LL, 1, '0', "999999999999999999"},
      {9999999999999999LL, 1, '0', "9999999999999999"},
      {1000000000000000000LL, 1, '0', "1000000000000000000"},
      {-10, 0, '0', "-10"},
  };
  for (const Case& c : cases) {
    text_t t;
    ASSERT_TRUE(formatInteger(t, c.v, c.w, c.fill));
    EXPECT_STREQ(t.c_str(), c.expected) << c.v;
  }
}

TEST(FormatInteger, AgreesWithPrintfOnRandomValues) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // Cast to signed, the random bits come out with either sign. Shifting right by 0 to 62 bits
    // spreads the magnitudes from one digit up to nineteen.
    const int64_t v = static_cast<int64_t>(rng()) >> (rng() % 63);
    text_t t;
    ASSERT_TRUE(formatInteger(t, v, 1, '0'));
    char ref[32];
    std::snprintf(ref, sizeof ref, "%lld", static_cast<long long>(v));
    ASSERT_STREQ(t.c_str(), ref);
  }
  text_t u;
  // UINT64_MAX lies past the signed range, so the unsigned formatter is checked on its own.
  ASSERT_TRUE(formatUnsigned(u, UINT64_MAX, 1, '0'));
  EXPECT_STREQ(u.c_str(), "18446744073709551615");
}

TEST(FormatDouble, Cases) {
  struct Case {
    double v;
    int64_t w;
    int64_t p;
    char fill;
    const char* expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Digits after the point are cut, not rounded: 3.7 with no decimals is "3." and 123.456 with two
  // is "123.45". A point always follows the integer part, the sign stays ahead of the fill as in
  // "-  5.", and 1e23 prints the exact digits of the nearest double.
  const Case cases[] = {
      {3.7, 1, 0, '0', "3."},
      {12.7, 1, 0, '0', "12."},
      {0.5, 1, 3, '0', "0.500"},
      {-2.5, 1, 1, '0', "-2.5"},
      {123.456, 1, 2, '0', "123.45"},
      {5, 3, 0, ' ', "  5."},
      {-5, 3, 0, ' ', "-  5."},
      {0.0, 1, 0, '0', "0."},
      {std::nan(""), 1, 0, '0', "NAN"},
      {inf, 1, 0, '0', "+INF"},
      {-inf, 1, 0, '0', "-INF"},
      {1e23, 1, 0, '0', "99999999999999991611392."},
      {1e15, 1, 0, '0', "1000000000000000."},
  };
  for (const Case& c : cases) {
    text_t t;
    ASSERT_TRUE(formatDouble(t, c.v, c.w, c.p, c.fill));
    EXPECT_STREQ(t.c_str(), c.expected) << c.v;
  }
}

TEST(FormatDouble, AppendHelpers) {
  text_t t("t=");
  ASSERT_TRUE(appendDouble(t, 3.7));
  t.append(" n=");
  ASSERT_TRUE(appendInteger(t, -42));
  // appendDouble with no other arguments writes 3.7 as "3.", and floatToText pads 1.25 to "01.25"
  // at width 2 with two decimals.
  EXPECT_STREQ(t.c_str(), "t=3. n=-42");
  EXPECT_STREQ(floatToText(1.25f, 2, 2, '0').c_str(), "01.25");
}
