// Value types of the SDK: text conversions, CValue reads, CTime units, CMatrix4f.
#include <gtest/gtest.h>
#include <xsi/sdk.h>

#include <cmath>
#include <limits>

using namespace XSI;

// Each case is checked both ways: wide to UTF-8 through GetAsciiString, and UTF-8 to wide through
// GetWideString. A conversion that loses data in one direction fails its own expectation.
TEST(CString, WideAndUtf8RoundTrip) {
  const struct {
    const wchar_t* wide;
    const char* utf8;
  } cases[] = {
      {L"", ""},
      {L"density", "density"},
      {L"caf\u00e9", "caf\xc3\xa9"},
      {L"\u20ac1",
       "\xe2\x82\xac"
       "1"},
      {L"\U0001F600", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    // Tags any failure with the case's UTF-8 text, so the failing row can be found.
    SCOPED_TRACE(c.utf8);
    EXPECT_STREQ(CString(c.wide).GetAsciiString(), c.utf8);
    EXPECT_EQ(CString(c.utf8).GetWideString(), std::wstring(c.wide));
  }
}

TEST(CString, MalformedTextBecomesReplacementCharacters) {
  // A lone continuation byte, a truncated sequence, an overlong '/', an encoded surrogate.
  EXPECT_EQ(CString("a\x80"
                    "b")
                .GetWideString(),
            L"a\uFFFDb");
  // Each byte of the truncated sequence gets its own replacement: two bytes give two U+FFFD.
  EXPECT_EQ(CString("\xe2\x82").GetWideString(), L"\uFFFD\uFFFD");
  EXPECT_EQ(CString("\xc0\xaf").GetWideString(), L"\uFFFD\uFFFD");
  // Each of the three bytes becomes a replacement character, not one for the whole sequence.
  EXPECT_EQ(CString("\xed\xa0\x80").GetWideString(), L"\uFFFD\uFFFD\uFFFD");
  // A wide value that is no code point.
  const wchar_t bad[] = {wchar_t(0x110000), 0};
  // 0x110000 is one past the largest Unicode code point, so the UTF-8 output is the replacement
  // character.
  EXPECT_STREQ(CString(bad).GetAsciiString(), "\xef\xbf\xbd");
}

TEST(CString, ConcatenatesAndCompares) {
  CString name("Vortalis");
  CString line = name + " has been unloaded.";
  EXPECT_STREQ(line.GetAsciiString(), "Vortalis has been unloaded.");
  EXPECT_TRUE(CString(L"abc") == CString("abc"));
  EXPECT_TRUE(CString("abc") < CString("abd"));
  // A null char pointer builds an empty string instead of failing.
  EXPECT_TRUE(CString(static_cast<const char*>(nullptr)).IsEmpty());
}

TEST(CValue, TypedReadsConvertNumbersOnly) {
  // Only supplies an address that the pointer row compares with GetPointer.
  int anchor = 0;
  const struct {
    CValue value;
    bool b;
    int32_t l;
    double d;
    const char* s;
    void* p;
  } cases[] = {
      {CValue(), false, 0, 0.0, "", nullptr},
      {CValue(true), true, 1, 1.0, "", nullptr},
      {CValue(int32_t(-7)), true, -7, -7.0, "", nullptr},
      {CValue(2.75f), true, 2, 2.75, "", nullptr},
      {CValue(-3.5), true, -3, -3.5, "", nullptr},
      {CValue(1e12), true, 0, 1e12, "", nullptr},  // out of the 32-bit range reads 0
      {CValue(std::numeric_limits<double>::quiet_NaN()), true, 0, std::nan(""), "", nullptr},
      {CValue("text"), false, 0, 0.0, "text", nullptr},  // a literal is text, not bool
      {CValue(static_cast<void*>(&anchor)), false, 0, 0.0, "", &anchor},
  };
  // Each row lists what every typed getter returns for one stored value. Empty, string and pointer
  // values read false, 0 and 0.0, and only the string value yields text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.GetAsText().GetAsciiString());
    EXPECT_EQ(c.value.GetBool(), c.b);
    EXPECT_EQ(c.value.GetLong(), c.l);
    // NaN never equals itself, so that row checks isnan instead of EXPECT_EQ.
    if (std::isnan(c.d))
      EXPECT_TRUE(std::isnan(c.value.GetDouble()));
    else
      EXPECT_EQ(c.value.GetDouble(), c.d);
    EXPECT_STREQ(c.value.GetString().GetAsciiString(), c.s);
    EXPECT_EQ(c.value.GetPointer(), c.p);
  }
  EXPECT_EQ(CValue("text").GetType(), CValue::String);
  // Equality compares the type as well, so a 32-bit 1 and a float 1 differ.
  EXPECT_NE(CValue(int32_t(1)), CValue(1.0f));  // same number, different types
}

TEST(CTime, UnitsZeroAndThreeAreSecondsAndFrames) {
  // 48 frames at 24 per second: unit 3 matches CTime::Frames, and unit 0 gives seconds, 48 / 24 =
  // 2.0.
  CTime t(48.0, 24.0);
  EXPECT_EQ(t.GetTime(CTime::Frames), 48.0);
  EXPECT_EQ(t.GetTime(3), 48.0);
  EXPECT_EQ(t.GetTime(0), 2.0);
  // Unit 1 reads NaN.
  EXPECT_TRUE(std::isnan(t.GetTime(1)));
  EXPECT_EQ(CTime().GetTime(3), 1.0);
  EXPECT_LT(CTime(1.0).GetTime(0), CTime(2.0).GetTime(0));
}

TEST(CMatrix4f, DefaultIsIdentityRowMajor) {
  CMatrix4f m;
  for (uint32_t r = 0; r < 4; ++r)
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(m[r][c], r == c ? 1.0f : 0.0f);
  // Row-major: the translation fills the fourth row, so GetValue(3, 0) is 5 and flat index 13 = 3
  // * 4 + 1 holds 6.
  const float t[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1};
  CMatrix4f translate(t);
  EXPECT_EQ(translate.GetValue(3, 0), 5.0f);
  EXPECT_EQ(translate.GetData()[13], 6.0f);
  EXPECT_NE(translate, m);
}

TEST(CUtils, ResolveTokenStringReturnsItsInput) {
  CString in("/caches/$F4/density_$FIELDNAME.vlx1");
  // With empty token arrays the path comes back unchanged, its tokens included.
  EXPECT_EQ(CUtils::ResolveTokenString(in, CTime(), false, CStringArray(), CStringArray()), in);
}
