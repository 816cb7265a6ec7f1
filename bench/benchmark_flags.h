// The command line of the benchmarks built on Google Benchmark: besides their own options they
// take the library's flags their usage names, and no other, each number read by the tools' rules
// and refused outside its range before the library sees it (the library only warns about a
// number it cannot read and runs on, and ends on a negative count of repetitions).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <vector>

#include "bench/bench_usage.h"

namespace vlxbench {

// The library's flags the programs pass on, with their ranges.
inline constexpr const char* kBenchmarkFilter = "--benchmark_filter=";
inline constexpr const char* kBenchmarkRepetitions = "--benchmark_repetitions=";
inline constexpr const char* kBenchmarkMinTime = "--benchmark_min_time=";
inline constexpr const char* kBenchmarkListTests = "--benchmark_list_tests";
// The ranges, as numbers and as the usage's text of them (one definition each).
#define VLX_BENCHMARK_MOST_REPETITIONS 1000
#define VLX_BENCHMARK_LONGEST_MIN_TIME 3600
#define VLX_BENCHMARK_TEXT_OF(n) #n
#define VLX_BENCHMARK_TEXT(n) VLX_BENCHMARK_TEXT_OF(n)
inline constexpr long long kMostBenchmarkRepetitions = VLX_BENCHMARK_MOST_REPETITIONS;
inline constexpr double kLongestBenchmarkMinTime = VLX_BENCHMARK_LONGEST_MIN_TIME;

// The lines of the usage that name them, closing each program's usage (a literal, so that the
// usage stays one).
#define VLX_BENCHMARK_FLAGS_USAGE \
  "  flags of Google Benchmark taken, no other: --benchmark_filter=REGEX (the benchmarks to run),\n" \
  "  --benchmark_repetitions=K (1 to " VLX_BENCHMARK_TEXT(VLX_BENCHMARK_MOST_REPETITIONS)               \
  " runs of each), --benchmark_min_time=SECONDS (above 0,\n"                                          \
  "  at most " VLX_BENCHMARK_TEXT(VLX_BENCHMARK_LONGEST_MIN_TIME)                                     \
  ": the least time of a benchmark that sets no count of iterations),\n"                             \
  "  --benchmark_list_tests (list the benchmarks, run none)\n"

// Answers --help and refuses what the program does not take: its own `options` (as
// answerCommandLine matches them) and the library's flags above are taken, no other argument.
// Then reads the values of the library's flags: a number outside its range, or a filter that is no
// regular expression, ends the program with a line naming it, the usage and 2.
inline void answerBenchmarkCommandLine(int argc, char** argv, const char* usage,
                                       std::vector<const char*> options = {}) {
  options.insert(options.end(), {kBenchmarkFilter, kBenchmarkRepetitions, kBenchmarkMinTime, kBenchmarkListTests});
  answerCommandLine(argc, argv, usage, 0, options);
  for (int a = 1; a < argc; ++a) {
    const size_t repetitions = std::strlen(kBenchmarkRepetitions), minTime = std::strlen(kBenchmarkMinTime),
                 filter = std::strlen(kBenchmarkFilter);
    if (std::strncmp(argv[a], kBenchmarkRepetitions, repetitions) == 0)
      wholeNumber(argv[0], "--benchmark_repetitions", argv[a] + repetitions, 1, kMostBenchmarkRepetitions, usage);
    if (std::strncmp(argv[a], kBenchmarkMinTime, minTime) == 0)
      decimalNumber(argv[0], "--benchmark_min_time", argv[a] + minTime, 0.0, kLongestBenchmarkMinTime, usage, true);
    if (std::strncmp(argv[a], kBenchmarkFilter, filter) == 0) {
      // Compiled as the library compiles it, which otherwise runs nothing and ends with 0.
      const char* pattern = argv[a] + filter;
      try {
        std::regex(pattern[0] == '-' ? pattern + 1 : pattern, std::regex::extended | std::regex::nosubs);
      } catch (const std::regex_error& e) {
        std::fprintf(stderr, "%s: --benchmark_filter takes a regular expression, not \"%s\" (%s)\n%s",
                     programName(argv[0]), pattern, e.what(), usage);
        std::exit(2);
      }
    }
  }
}

}  // namespace vlxbench
