// The command line of the benchmarks built on Google Benchmark: besides their own options they
// take the library's flags their usage names, and no other, each number read by the tools' rules
// and refused outside its range before the library sees it (the library only warns about a
// number it cannot read and runs on, and ends on a negative count of repetitions). The library
// also reads each flag from an environment variable (BENCHMARK_<FLAG>): those variables are taken
// out of the environment before the library starts (by bench_frame.h, so that it never reads nor
// warns about one), those of the flags taken are checked by the same rules and passed on, any
// other is refused. The filter is matched here, in bounded time (benchmark_filter.h); one that
// selects no benchmark is refused. The run of such a program, from the library's set-up to its
// shutdown, is written once here (runBenchmarkTable).
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/frame/bench_frame.h"
#include "bench/frame/bench_usage.h"
#include "bench/frame/benchmark_filter.h"
#include "tools/command_line/command_line.h"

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
  "  --benchmark_list_tests (list the benchmarks, run none); the same from the environment as\n"   \
  "  BENCHMARK_FILTER, BENCHMARK_REPETITIONS, BENCHMARK_MIN_TIME and BENCHMARK_LIST_TESTS (true or\n" \
  "  false), no other BENCHMARK_ variable; a filter selects one benchmark at least\n"

// The environment variables of the library's flags taken, and the prefix of all its variables.
inline constexpr const char* kBenchmarkVariablePrefix = "BENCHMARK_";
inline constexpr const char* kFilterVariable = "BENCHMARK_FILTER";
inline constexpr const char* kRepetitionsVariable = "BENCHMARK_REPETITIONS";
inline constexpr const char* kMinTimeVariable = "BENCHMARK_MIN_TIME";
inline constexpr const char* kListTestsVariable = "BENCHMARK_LIST_TESTS";

// The value of the BENCHMARK_ variable `name` the environment had, or null.
inline const char* benchmarkVariable(const char* name) {
  const size_t n = std::strlen(name);
  for (const char* variable : benchmarkVariables())
    if (std::strncmp(variable, name, n) == 0 && variable[n] == '=') return variable + n + 1;
  return nullptr;
}

// Ends the program with a line naming the filter `what` (a flag or a variable), its `pattern`
// shown as a line shows text, the `reason`, the usage and 2.
[[noreturn]] inline void refuseFilter(const char* argv0, const char* what, const std::string& pattern,
                                      const std::string& reason, const char* usage) {
  std::fprintf(stderr, "%s: %s %s, not \"%s\"\n%s", programName(argv0), what, reason.c_str(),
               vlxtools::shownArgument(pattern).c_str(), usage);
  std::exit(2);
}

// Refuses a filter that is no regular expression the matcher takes. The library reads a leading
// '-' as "every benchmark but those matched".
inline void checkFilter(const char* argv0, const char* what, const char* pattern, const char* usage) {
  const CBenchmarkFilter filter(pattern[0] == '-' ? pattern + 1 : pattern);
  if (!filter.error().empty())
    refuseFilter(argv0, what, pattern, "takes a regular expression (" + filter.error() + ")", usage);
}

// Whether the environment asks for the list of the benchmarks (BENCHMARK_LIST_TESTS=true).
inline bool listTestsFromEnvironment() {
  const char* value = benchmarkVariable(kListTestsVariable);
  return value && std::strcmp(value, "true") == 0;
}

// Checks the library's variables in the environment: those of the flags taken by the flags'
// rules, with a line naming the variable; any other BENCHMARK_ variable is refused.
inline void checkBenchmarkEnvironment(const char* argv0, const char* usage) {
  std::vector<const char*> entries = benchmarkVariables();
  for (char** entry = environ; entry && *entry; ++entry) entries.push_back(*entry);
  for (const char* entry : entries) {
    const std::string setting(entry);
    if (setting.rfind(kBenchmarkVariablePrefix, 0) != 0) continue;
    const size_t equals = setting.find('=');
    const std::string name = setting.substr(0, equals);
    const char* value = equals == std::string::npos ? "" : entry + equals + 1;
    if (name == kRepetitionsVariable) {
      wholeNumber(argv0, kRepetitionsVariable, value, 1, kMostBenchmarkRepetitions, usage);
    } else if (name == kMinTimeVariable) {
      decimalNumber(argv0, kMinTimeVariable, value, 0.0, kLongestBenchmarkMinTime, usage, true);
    } else if (name == kFilterVariable) {
      checkFilter(argv0, kFilterVariable, value, usage);
    } else if (name == kListTestsVariable) {
      if (std::strcmp(value, "true") != 0 && std::strcmp(value, "false") != 0) {
        std::fprintf(stderr, "%s: %s takes true or false, not \"%s\"\n%s", programName(argv0), kListTestsVariable,
                     vlxtools::shownArgument(value).c_str(), usage);
        std::exit(2);
      }
    } else {
      std::fprintf(stderr, "%s: unexpected environment variable \"%s\"\n%s", programName(argv0),
                   vlxtools::shownArgument(setting).c_str(), usage);
      std::exit(2);
    }
  }
}

// Answers --help and refuses what the program does not take: its own `options` (as
// answerCommandLine matches them) and the library's flags above are taken, no other argument.
// Then reads the values of the library's flags and of their variables: a number outside its
// range, or a filter that is no regular expression, ends the program with a line naming it, the
// usage and 2.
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
    if (std::strncmp(argv[a], kBenchmarkFilter, filter) == 0)
      checkFilter(argv[0], "--benchmark_filter", argv[a] + filter, usage);
  }
  checkBenchmarkEnvironment(argv[0], usage);
}

// Runs benchmark::Initialize over `args` alone (the flags it sets stay set).
inline void initializeWith(std::vector<std::string> args) {
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  int count = int(args.size());
  benchmark::Initialize(&count, pointers.data());
}

// The full names of the benchmarks registered (as the library matches its filter against them),
// listed by the library under a filter that selects them all. The list flag is then set back as
// the environment has it; the command line comes after.
inline std::vector<std::string> registeredBenchmarks(const char* argv0) {
  initializeWith({argv0, "--benchmark_list_tests=true"});
  std::ostringstream listed;
  benchmark::ConsoleReporter lister;
  lister.SetOutputStream(&listed);
  lister.SetErrorStream(&listed);
  benchmark::RunSpecifiedBenchmarks(&lister, ".");
  initializeWith({argv0, listTestsFromEnvironment() ? "--benchmark_list_tests=true" : "--benchmark_list_tests=false"});
  std::vector<std::string> names;
  std::istringstream lines(listed.str());
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) names.push_back(line);
  return names;
}

// The pattern that matches exactly `names`, each character the regular expression would read as
// an operator escaped.
inline std::string patternOfNames(const std::vector<std::string>& names) {
  std::string pattern = "^(";
  for (size_t n = 0; n < names.size(); ++n) {
    if (n) pattern += '|';
    for (const char c : names[n]) {
      if (std::strchr(".[]()*+?{}|^$\\", c)) pattern += '\\';
      pattern += c;
    }
  }
  return pattern + ")$";
}

// benchmark::Initialize for a program that answered answerBenchmarkCommandLine: the filter (the
// command line's, else the environment's) is matched here against the registered benchmarks; one
// that selects none ends the program with a line naming it, the usage and 2. The library is then
// given the names selected, in a pattern its own matcher runs through in bounded time.
inline void initializeBenchmarks(int* argc, char** argv, const char* usage) {
  const char* what = kFilterVariable;
  for (int a = 1; a < *argc; ++a)
    if (std::strncmp(argv[a], kBenchmarkFilter, std::strlen(kBenchmarkFilter)) == 0) what = "--benchmark_filter";
  // The variables' values first: the command line comes after them.
  std::vector<std::string> fromEnvironment = {argv[0],
                                              colourTerminal() ? "--benchmark_color=auto" : "--benchmark_color=false"};
  for (const auto& [name, flag] : {std::pair{kFilterVariable, kBenchmarkFilter},
                                   {kRepetitionsVariable, kBenchmarkRepetitions},
                                   {kMinTimeVariable, kBenchmarkMinTime},
                                   {kListTestsVariable, "--benchmark_list_tests="}})
    if (const char* value = benchmarkVariable(name)) fromEnvironment.push_back(flag + std::string(value));
  initializeWith(fromEnvironment);
  const std::vector<std::string> registered = registeredBenchmarks(argv[0]);
  benchmark::Initialize(argc, argv);
  const std::string given = benchmark::GetBenchmarkFilter();
  std::string pattern = given.empty() || given == "all" ? "." : given;
  const bool negative = pattern[0] == '-';
  const CBenchmarkFilter filter(negative ? pattern.substr(1) : pattern);
  std::vector<std::string> selected;
  for (const std::string& name : registered)
    if (filter.matches(name) != negative) selected.push_back(name);
  if (selected.empty()) refuseFilter(argv[0], what, given, "selects no benchmark", usage);
  benchmark::SetBenchmarkFilter(patternOfNames(selected));
  setSelectedBenchmarks(std::move(selected));
}

// The run of a program whose figures are the library's table, once its command line is read
// (answerBenchmarkCommandLine): the library set up by initializeBenchmarks, `heading` (the
// program's input and heading, when it has any), the benchmarks selected in `reporter`'s table,
// `summary` (the figures it draws from the table), the library shut down. The status the summary
// returns, else 0.
inline int runBenchmarkTable(int* argc, char** argv, const char* usage, CFrameReporter& reporter,
                             const std::function<void()>& heading = {}, const std::function<int()>& summary = {}) {
  initializeBenchmarks(argc, argv, usage);
  if (heading) heading();
  runBenchmarks(reporter);
  const int status = summary ? summary() : 0;
  benchmark::Shutdown();
  return status;
}

}  // namespace vlxbench
