// The tools' shared reading of a command line: the help scan, the number rules, the options'
// values, the line naming an argument a tool does not take, the shown argument.
#include "tools/command_line/command_line.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core_system/shown_text.h"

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

std::string shownArgument(const std::string& arg) { return dravcore::shownText(arg, dravcore::kLongestShownName); }

void sayUnexpectedArgument(const char* tool, const char* arg) {
  std::fprintf(stderr, "%s: unexpected argument \"%s\"\n", tool, shownArgument(arg).c_str());
}

void sayGivenTwice(const char* tool, const std::string& name, const std::string& first, const std::string& second) {
  std::fprintf(stderr, "%s: %s: given twice, \"%s\" and \"%s\"\n", tool, shownArgument(name).c_str(),
               shownArgument(first).c_str(), shownArgument(second).c_str());
}

void sayGivenTwice(const char* tool, const std::string& name) {
  std::fprintf(stderr, "%s: %s: given twice\n", tool, shownArgument(name).c_str());
}

bool ToolOptions::isOwnOption(const std::string& arg) const {
  if (arg == "-h" || arg == "--help") return true;
  for (const std::string& name : names)
    if (arg == name) return true;
  return false;
}

OptionRead readValueOption(const ToolOptions& tool, const std::vector<std::string>& args, size_t& i,
                           std::initializer_list<ValueOption*> options) {
  for (ValueOption* option : options) {
    if (args[i] != option->name) continue;
    // "--window-dump --print-values": the folder was left out, not named "--print-values".
    if (i + 1 >= args.size() || tool.isOwnOption(args[i + 1])) {
      std::fprintf(stderr, "%s: %s needs %s after it\n", tool.tool, option->name, option->needs);
      return OptionRead::Refused;
    }
    const std::string& value = args[++i];
    if (value.empty() && option->namesSomething) {
      std::fprintf(stderr, "%s: %s needs %s, not \"\"\n", tool.tool, option->name, option->needs);
      return OptionRead::Refused;
    }
    if (option->given() && !option->repeats) {
      sayGivenTwice(tool.tool, option->name, option->value(), value);
      return OptionRead::Refused;
    }
    option->values.push_back(value);
    return OptionRead::Taken;
  }
  return OptionRead::Other;
}

bool refuseIdleOption(const char* tool, const ValueOption& option, const ValueOption& needed) {
  if (!option.given() || needed.given()) return false;
  std::fprintf(stderr, "%s: %s does nothing without %s: give both or neither\n", tool, option.name, needed.name);
  return true;
}

}  // namespace vlxtools
