// Number-to-text formatting and text helpers over the framework's text type.
#include "core_system/text.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace dravcore {
namespace {

// Exact number of decimal digits of u (at least 1).
int decimalDigits(uint64_t u) {
  // Counts by dividing by ten until one digit is left, so 0 gives 1 and 1000 gives 4.
  int n = 1;
  while (u >= 10) {
    u /= 10;
    ++n;
  }
  return n;
}

// Writes u right-aligned so that its last digit lands at position `end - 1`.
void writeDigits(char* out, int64_t end, uint64_t u) {
  int64_t pos = end - 1;
  // A do-while, so that zero still writes a single '0'.
  do {
    out[pos--] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
}

}  // namespace

bool formatInteger(text_t& text, int64_t v, int64_t width, char fill) {
  const bool negative = v < 0;
  // Negates in unsigned arithmetic, so INT64_MIN gets its magnitude 2^63 without the signed
  // overflow that -v would cause.
  const uint64_t magnitude = negative ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  const int digits = decimalDigits(magnitude);
  // The field is at least 1 and at least the digit count, plus one place for the sign: v=-5 with
  // width 3 gives digits 1, w=4, and "-005" with fill '0'.
  int64_t w = width < 1 ? 1 : width;
  if (w < digits) w = digits;
  if (negative) ++w;
  text.size = 0;
  if (!text.resizeText(w + 1, fill)) return false;
  // Digits end at w-1; the places before them keep `fill`, and place 0 is then overwritten by the
  // sign.
  writeDigits(text.data, w, magnitude);
  if (negative) text.data[0] = '-';
  return true;
}

bool formatUnsigned(text_t& text, uint64_t v, int64_t width, char fill) {
  const int digits = decimalDigits(v);
  int64_t w = width < 1 ? 1 : width;
  if (w < digits) w = digits;
  text.size = 0;
  if (!text.resizeText(w + 1, fill)) return false;
  writeDigits(text.data, w, v);
  return true;
}

bool formatDouble(text_t& text, double v, int64_t width, int64_t fraction, char fill) {
  if (std::isnan(v)) return text.assign("NAN");
  if (std::isinf(v)) return text.assign(v > 0 ? "+INF" : "-INF");

  const bool negative = v < 0;
  const double a = std::fabs(v);
  const int64_t p = fraction < 0 ? 0 : fraction;
  const int64_t w = width < 1 ? 1 : width;

  // The integer part of a finite double is an integer that %.0f prints exactly.
  const double whole = std::floor(a);
  // The largest finite double has 309 integer digits, so 400 bytes always hold the %.0f text.
  char intDigits[400];
  std::snprintf(intDigits, sizeof intDigits, "%.0f", whole);
  const int64_t k = static_cast<int64_t>(std::strlen(intDigits));

  const int64_t intField = w > k ? w : k;
  // Two extra places for the point and the NUL, three with a sign: (-3.5, 3, 1) gives 7 places,
  // "-003.5".
  const int64_t total = (negative ? 3 : 2) + intField + p;  // characters including the NUL
  text.size = 0;
  if (!text.resizeText(total, fill)) return false;

  const int64_t start = (w - k > 0 ? w - k : 0) + (negative ? 1 : 0);
  std::memcpy(text.data + start, intDigits, static_cast<size_t>(k));
  if (negative) text.data[0] = '-';
  int64_t pos = start + k;
  text.data[pos++] = '.';

  // Fraction digits: scale the fractional part and take digits without rounding.
  double r = (a - whole) * std::pow(10.0, static_cast<double>(p));
  for (int64_t e = p - 1; e >= 0; --e) {
    const double scale = std::pow(10.0, static_cast<double>(e));
    double d = std::floor(r / scale);
    // Rounding drift in r can give a negative or NaN quotient, so it is clamped to 0; a value
    // above 9 is capped at 9.
    if (!(d >= 0)) d = 0;
    if (d > 9) d = 9;
    text.data[pos++] = static_cast<char>('0' + static_cast<int>(d));
    r -= d * scale;
  }
  text.data[total - 1] = 0;
  return true;
}

bool appendInteger(text_t& text, int64_t v) {
  text_t tmp;
  if (!formatInteger(tmp, v, 1, '0')) {
    // On failure the target is emptied, not left as it was.
    text.makeEmpty();
    return false;
  }
  return text.append(tmp);
}

bool appendDouble(text_t& text, double v) {
  text_t tmp;
  if (!formatDouble(tmp, v, 1, 0, '0')) {
    text.makeEmpty();
    return false;
  }
  return text.append(tmp);
}

text_t floatToText(float v, int64_t width, int64_t fraction, char fill) {
  text_t t;
  if (!formatDouble(t, static_cast<double>(v), width, fraction, fill)) t.makeEmpty();
  return t;
}

text_t textFromCString(const char* s) { return text_t(s); }

text_t concat(const text_t& a, const text_t& b) {
  text_t out;
  // If either the copy or the append fails, the result is the empty text.
  if (!out.assign(a) || !out.append(b)) out.makeEmpty();
  return out;
}

std::string lowerCased(const std::string& s) {
  std::string r(s);
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
  // which is undefined.
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

}  // namespace dravcore
