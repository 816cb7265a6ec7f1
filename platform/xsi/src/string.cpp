// CString conversions between UTF-8 and wide (UTF-32) text.
#include "xsi/string.h"

namespace XSI {
namespace {

// U+FFFD is Unicode's replacement character, used for every invalid input.
constexpr char32_t kReplacement = 0xFFFD;

// Excludes the surrogate range and anything above the last Unicode code point.
bool IsValidCodePoint(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

void AppendUtf8(std::string& out, char32_t c) {
  if (!IsValidCodePoint(c)) c = kReplacement;
  // The number of bytes grows with the code point's range. For example, U+00E9 takes two bytes:
  // 0xC0|(0xE9>>6)=0xC3, then 0x80|(0xE9&0x3F)=0xA9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one code point at s[i], advancing i; malformed sequences give U+FFFD and skip one
// byte, so decoding always makes progress.
char32_t DecodeUtf8(const std::string& s, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The lead-byte pattern gives the number of continuation bytes: 110xxxxx means 1, 1110xxxx means
  // 2, 11110xxx means 3; anything else is malformed.
  int extra = (b0 >> 5) == 0x6 ? 1 : (b0 >> 4) == 0xE ? 2 : (b0 >> 3) == 0x1E ? 3 : -1;
  // The whole sequence must fit before the end of the string.
  if (extra < 0 || i + extra >= s.size()) {
    ++i;
    return kReplacement;
  }
  // Keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  char32_t c = b0 & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms and surrogates are malformed.
  static const char32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
  // For example, C0 80 decodes to 0, which is below the two-byte minimum of 0x80, so it is
  // replaced.
  if (c < kMin[extra] || !IsValidCodePoint(c)) {
    ++i;
    return kReplacement;
  }
  i += extra + 1;
  return c;
}

std::string WideToUtf8(const wchar_t* s, size_t n) {
  std::string out;
  // `n` is only a lower bound on the output, since one wide character can take up to four bytes.
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) AppendUtf8(out, static_cast<char32_t>(s[i]));
  return out;
}

}  // namespace

CString::CString(const char* utf8) : mText(utf8 ? utf8 : "") {}

CString::CString(const wchar_t* wide) {
  // A null pointer leaves the text empty.
  if (wide) mText = WideToUtf8(wide, std::char_traits<wchar_t>::length(wide));
}

CString::CString(const std::wstring& wide) : mText(WideToUtf8(wide.data(), wide.size())) {}

std::wstring CString::GetWideString() const {
  std::wstring out;
  // Each byte yields at most one character, so the byte length is an upper bound.
  out.reserve(mText.size());
  for (size_t i = 0; i < mText.size();) out += static_cast<wchar_t>(DecodeUtf8(mText, i));
  return out;
}

}  // namespace XSI
