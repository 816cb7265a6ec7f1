// The command line every bench program answers alike: --help (or -h) prints the program's
// usage and ends it with 0 before any work; an option it does not take, or more arguments
// than it takes, ends it with the usage on stderr and 2.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace vlxbench {

// Google Benchmark's flags (--benchmark_filter=..., --benchmark_repetitions=...): the programs
// built on it pass them on.
inline constexpr const char* kBenchmarkFlags = "--benchmark_";

// Whether `arg` is an option: a '-' and then neither a digit nor a '.' (a negative number is a value).
inline bool isOption(const char* arg) {
  return arg[0] == '-' && arg[1] != '\0' && !(arg[1] >= '0' && arg[1] <= '9') && arg[1] != '.';
}

// Answers --help and refuses what the program does not take. `options` are the options it
// takes, each matched as a prefix when it ends in '=' or '_' (a value in the same argument, a
// family of flags), whole otherwise; `maxValues` is how many other arguments it takes.
inline void answerCommandLine(int argc, char** argv, const char* usage, int maxValues,
                              std::initializer_list<const char*> options = {}) {
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--help") == 0 || std::strcmp(argv[a], "-h") == 0) {
      std::printf("%s", usage);
      std::exit(0);
    }
  }
  int values = 0;
  for (int a = 1; a < argc; ++a) {
    if (!isOption(argv[a])) {
      if (++values <= maxValues) continue;
      std::fprintf(stderr, "%s: too many arguments (%s)\n%s", argv[0], argv[a], usage);
      std::exit(2);
    }
    bool known = false;
    for (const char* option : options) {
      const size_t n = std::strlen(option);
      const bool prefix = n > 0 && (option[n - 1] == '=' || option[n - 1] == '_');
      known = known || (prefix ? std::strncmp(argv[a], option, n) == 0 : std::strcmp(argv[a], option) == 0);
    }
    if (!known) {
      std::fprintf(stderr, "%s: unknown option %s\n%s", argv[0], argv[a], usage);
      std::exit(2);
    }
  }
}

}  // namespace vlxbench
