// The command line every bench program answers alike: --help (or -h) prints the program's
// usage and ends it with 0 before any work; an option it does not take, or more arguments
// than it takes, ends it with the tools' line naming the argument, the usage on stderr and 2;
// so does a number it cannot read by the tools' rules or one outside its range.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/command_line/command_line.h"

namespace vlxbench {

// Whether `arg` is an option: a '-' and then neither a digit nor a '.' (a negative number is a value).
inline bool isOption(const char* arg) {
  return arg[0] == '-' && arg[1] != '\0' && !(arg[1] >= '0' && arg[1] <= '9') && arg[1] != '.';
}

// The program's name in its lines: the file name of argv[0].
inline const char* programName(const char* argv0) {
  const char* slash = std::strrchr(argv0, '/');
  return slash ? slash + 1 : argv0;
}

// Ends the program with the tools' line naming `arg`, the usage and 2.
[[noreturn]] inline void refuseArgument(const char* argv0, const char* arg, const char* usage) {
  vlxtools::sayUnexpectedArgument(programName(argv0), arg);
  std::fprintf(stderr, "%s", usage);
  std::exit(2);
}

// Answers --help and refuses what the program does not take. `options` are the options it
// takes, each matched as a prefix when it ends in '=' or '_' (a value in the same argument, a
// family of flags), whole otherwise; `maxValues` is how many other arguments it takes.
inline void answerCommandLine(int argc, char** argv, const char* usage, int maxValues,
                              const std::vector<const char*>& options = {}) {
  if (vlxtools::asksForHelp(argc, argv)) {
    std::printf("%s", usage);
    std::exit(0);
  }
  int values = 0;
  for (int a = 1; a < argc; ++a) {
    if (!isOption(argv[a])) {
      if (++values <= maxValues) continue;
      refuseArgument(argv[0], argv[a], usage);
    }
    bool known = false;
    for (const char* option : options) {
      const size_t n = std::strlen(option);
      const bool prefix = n > 0 && (option[n - 1] == '=' || option[n - 1] == '_');
      known = known || (prefix ? std::strncmp(argv[a], option, n) == 0 : std::strcmp(argv[a], option) == 0);
    }
    if (!known) refuseArgument(argv[0], argv[a], usage);
  }
}

// `text`, the value of `what`, as a whole number from `lowest` to `highest` by the tools' rule;
// else ends the program with a line naming it and the range, the usage and 2.
inline long long wholeNumber(const char* argv0, const char* what, const char* text, long long lowest, long long highest,
                             const char* usage) {
  long long value = 0;
  if (vlxtools::readWholeNumber(text, lowest, highest, value)) return value;
  std::fprintf(stderr, "%s: %s takes a whole number from %lld to %lld, not \"%s\"\n%s", programName(argv0), what,
               lowest, highest, vlxtools::shownArgument(text).c_str(), usage);
  std::exit(2);
}

// `text`, the value of `what`, as a decimal number from `lowest` (above it when `aboveLowest`) to
// `highest` by the tools' rule; else ends the program with a line naming it and the range, the
// usage and 2.
inline double decimalNumber(const char* argv0, const char* what, const char* text, double lowest, double highest,
                            const char* usage, bool aboveLowest = false) {
  double value = 0.0;
  if (vlxtools::readDecimalNumber(text, lowest, highest, value) && !(aboveLowest && value == lowest)) return value;
  std::fprintf(stderr,
               aboveLowest ? "%s: %s takes a decimal number above %g and at most %g, not \"%s\"\n%s"
                           : "%s: %s takes a decimal number from %g to %g, not \"%s\"\n%s",
               programName(argv0), what, lowest, highest, vlxtools::shownArgument(text).c_str(), usage);
  std::exit(2);
}

}  // namespace vlxbench
