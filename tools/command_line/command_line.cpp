// The tools' shared reading of a command line: the help scan, the number rules, the line naming
// an argument a tool does not take.
#include "tools/command_line/command_line.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace vlxtools {

bool asksForHelp(int argc, char* const* argv) {
  for (int a = 1; a < argc; ++a)
    if (std::strcmp(argv[a], "-h") == 0 || std::strcmp(argv[a], "--help") == 0) return true;
  return false;
}

bool readWholeNumber(const char* text, long long lowest, long long highest, long long& value) {
  const bool negative = *text == '-';
  const char* digit = negative ? text + 1 : text;
  if (*digit == '\0') return false;
  // Accumulated towards the sign, so that the lowest long long is read too; stops once past
  // the range.
  long long read = 0;
  for (; *digit; ++digit) {
    if (*digit < '0' || *digit > '9') return false;
    const int d = *digit - '0';
    if (negative ? read < (lowest + d) / 10 : read > (highest - d) / 10) return false;
    read = read * 10 + (negative ? -d : d);
  }
  if (read < lowest || read > highest) return false;
  value = read;
  return true;
}

bool readDecimalNumber(const char* text, double lowest, double highest, double& value) {
  // The fixed form: digits with at most one '.', a '-' before them, no exponent, and nothing
  // after them; from_chars does not depend on the locale. Infinities and NaN are refused.
  const char* end = text + std::strlen(text);
  double read = 0.0;
  const std::from_chars_result r = std::from_chars(text, end, read, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr != end || !std::isfinite(read)) return false;
  if (!(read >= lowest && read <= highest)) return false;
  value = read;
  return true;
}

void sayUnexpectedArgument(const char* tool, const char* arg) {
  std::fprintf(stderr, "%s: unexpected argument \"%s\"\n", tool, arg);
}

}  // namespace vlxtools
