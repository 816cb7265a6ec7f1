// The benchmarks' common frame: environment, repeated options, thread bounds, failures and output.
#include "bench/frame/bench_frame.h"

#include <fcntl.h>
#include <omp.h>
#include <signal.h>
#include <sys/resource.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include "bench/frame/bench_usage.h"
#include "core_system/memory_budget.h"
#include "core_system/process_limits.h"
#include "core_system/temporaries_in_flight.h"
#include "tools/command_line/command_line.h"

namespace vlxbench {

namespace {

// The BENCHMARK_ variables of the environment. Plain storage, as nothing is constructed yet when
// it is filled.
constexpr int kMostBenchmarkVariables = 64;
const char* gBenchmarkVariables[kMostBenchmarkVariables];
int gBenchmarkVariableCount = 0;

const char* gProgram = "bench";
bool gStarted = false;  // in runInFrame

[[noreturn]] void endOnUncaught();

// Run before the shared libraries' initializers (the benchmark library reads its variables in
// its own): moves the BENCHMARK_ entries of the environment into gBenchmarkVariables, the
// environment's strings staying where they are, and drops V. Past kMostBenchmarkVariables they
// stay in the environment, and are checked there (bench/frame/benchmark_flags.h). It also names the
// program and sets the frame's end for an uncaught exception here, as a library may fail in its
// initializer already (a thread of its own that the address-space limit cannot hold).
void takeLibraryVariables(int argc, char** argv, char** environment) {
  if (argc > 0 && argv && argv[0]) gProgram = programName(argv[0]);
  std::set_terminate(endOnUncaught);
  static constexpr char kPrefix[] = "BENCHMARK_";
  if (!environment) return;
  char** kept = environment;
  for (char** entry = environment; *entry; ++entry) {
    if (std::strncmp(*entry, kPrefix, sizeof kPrefix - 1) == 0 && gBenchmarkVariableCount < kMostBenchmarkVariables)
      gBenchmarkVariables[gBenchmarkVariableCount++] = *entry;
    else if (std::strncmp(*entry, "V=", 2) != 0) *kept++ = *entry;
  }
  *kept = nullptr;
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const kTakeLibraryVariables)(int, char**,
                                                                                  char**) = takeLibraryVariables;

std::vector<std::string> gSelected;  // the benchmarks the filter selected
std::set<std::string> gReported;     // those reported so far
bool gRunning = false;               // inside runBenchmarks
bool gRan = false;                   // after it

// Writes `length` bytes of `line` (a formatted line, cut to its buffer) to stderr, unbuffered.
void writeLine(const char* line, int length) {
  if (length < 0) return;
  size_t left = std::min(size_t(length), std::strlen(line));
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, line, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    line += written;
    left -= size_t(written);
  }
}

// What the program was doing, for the line of a failure.
const char* stage() {
  if (!gStarted) return "the start of its libraries";
  if (gRunning) {
    for (const std::string& name : gSelected)
      if (!gReported.count(name)) return name.c_str();
    return "the benchmarks";
  }
  if (gRan) return "the summary";
  return gSelected.empty() ? "the run" : "the set-up";
}

// Whether `failure` is the system's refusal of a thread (for want of room or under a limit).
bool threadRefused(const std::system_error& failure) {
  return failure.code() == std::errc::resource_unavailable_try_again || failure.code() == std::errc::not_enough_memory;
}

// Whether `what` is TBB's error for a worker thread the system refused.
bool threadRefusedByTBB(const char* what) { return std::strncmp(what, "pthread_create has failed", 25) == 0; }

// The bytes the process maps (VmSize), read without allocating; -1 when unknown.
int64_t mappedBytesNow() {
  static char text[4096];
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = 0;
  const char* at = std::strstr(text, "\nVmSize:");
  return at ? int64_t(std::strtoll(at + 8, nullptr, 10)) << 10 : -1;
}

// The user's limit on processes and threads (ulimit -u) when it binds (not for root); else -1.
int64_t userThreadLimit() {
  struct rlimit r;
  if (::getuid() == 0 || ::getrlimit(RLIMIT_NPROC, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return -1;
  return r.rlim_cur > rlim_t(INT64_MAX) ? INT64_MAX : int64_t(r.rlim_cur);
}

// The line of a thread the system refused, naming the limit that refused it: the address-space
// limit where the room left under it does not hold a thread's stack, else the user's thread
// limit where one binds, else the address-space limit where there is one, else the system's own
// bounds. Written into `line` without allocating; its length.
int sayRefusedThread(char* line, size_t size, const char* what) {
  const int64_t space = dravcore::addressSpaceLimit();
  const int64_t mapped = mappedBytesNow();
  const bool noStackRoom =
      space >= 0 && mapped >= 0 && space - mapped < int64_t(dravcore::defaultThreadStackBytes()) + (int64_t(1) << 20);
  const int64_t users = userThreadLimit();
  if (space >= 0 && (noStackRoom || users < 0))
    return std::snprintf(line, size,
                         "%s: %s does not fit in memory under the address-space limit of %lld MiB (ulimit -v): a "
                         "thread cannot start (%s)\n",
                         gProgram, stage(), static_cast<long long>(space >> 20), what);
  if (users >= 0)
    return std::snprintf(line, size,
                         "%s: %s cannot start a thread under the user's limit of %lld processes and threads "
                         "(ulimit -u): %s\n",
                         gProgram, stage(), static_cast<long long>(users), what);
  return std::snprintf(line, size, "%s: %s cannot start a thread: the system refused it (%s)\n", gProgram, stage(),
                       what);
}

// The line of a failure: out of memory names what did not fit and the address-space limit,
// when there is one; a thread the system refused the limit that refused it; any other exception
// its text. Written without allocating, as memory may have run out.
void sayFailure(const std::exception_ptr& failure) {
  static char line[1024];
  static char bound[128];
  bound[0] = 0;
  const int64_t limit = dravcore::addressSpaceLimit();
  if (limit >= 0)
    std::snprintf(bound, sizeof bound, " under the address-space limit of %lld MiB (ulimit -v)",
                  static_cast<long long>(limit >> 20));
  int length = 0;
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc& e) {
    length =
        std::snprintf(line, sizeof line, "%s: %s does not fit in memory%s: %s\n", gProgram, stage(), bound, e.what());
  } catch (const std::system_error& e) {
    if (threadRefused(e)) length = sayRefusedThread(line, sizeof line, e.what());
    else length = std::snprintf(line, sizeof line, "%s: %s failed: %s\n", gProgram, stage(), e.what());
  } catch (const std::exception& e) {
    if (threadRefusedByTBB(e.what())) length = sayRefusedThread(line, sizeof line, e.what());
    else length = std::snprintf(line, sizeof line, "%s: %s failed: %s\n", gProgram, stage(), e.what());
  } catch (...) {
    length = std::snprintf(line, sizeof line, "%s: %s failed\n", gProgram, stage());
  }
  writeLine(line, length);
}

// An exception nothing catches (thrown on a library's thread, or out of a destructor): its
// line, the temporaries removed, and 1; no destructor runs, as other threads may still work.
[[noreturn]] void endOnUncaught() {
  // One line: a second thread ending alike waits for the first to end the process.
  static std::atomic_flag ending = ATOMIC_FLAG_INIT;
  if (ending.test_and_set())
    for (;;) ::pause();
  const std::exception_ptr failure = std::current_exception();
  if (failure) sayFailure(failure);
  else {
    // The runtime ends here without an exception when it cannot allocate the one being thrown:
    // memory ran out, as a small allocation now shows.
    static char line[512];
    void* volatile probe = std::malloc(256);
    std::free(probe);
    const int64_t limit = dravcore::addressSpaceLimit();
    if (!probe && limit >= 0)
      writeLine(line, std::snprintf(line, sizeof line,
                                    "%s: %s does not fit in memory under the address-space limit of %lld MiB "
                                    "(ulimit -v): no room is left even for its exception\n",
                                    gProgram, stage(), static_cast<long long>(limit >> 20)));
    else if (!probe)
      writeLine(line, std::snprintf(line, sizeof line,
                                    "%s: %s does not fit in memory: no room is left even for its exception\n", gProgram,
                                    stage()));
    else
      writeLine(line,
                std::snprintf(line, sizeof line, "%s: %s ended without an exception to name\n", gProgram, stage()));
  }
  dravcore::removeTemporariesInFlight();
  ::_exit(1);
}

// Refuses an option after argument `first` given twice with the tools' line, the usage and 2. An
// option's value is what follows its '=', else the argument after it when that is no option; an
// option with neither is a flag.
void refuseRepeatedOptions(int argc, char** argv, int first, const char* usage) {
  struct given_t {
    std::string name, value;
    bool flag;
  };
  std::vector<given_t> seen;
  for (int a = first; a < argc; ++a) {
    if (!isOption(argv[a])) continue;
    const char* equals = std::strchr(argv[a], '=');
    const bool valueAfter = !equals && a + 1 < argc && !isOption(argv[a + 1]);
    given_t given{equals ? std::string(argv[a], size_t(equals - argv[a])) : std::string(argv[a]),
                  equals ? equals + 1 : (valueAfter ? argv[a + 1] : ""), !equals && !valueAfter};
    for (const given_t& before : seen)
      if (before.name == given.name) {
        if (before.flag && given.flag) vlxtools::sayGivenTwice(gProgram, given.name);
        else vlxtools::sayGivenTwice(gProgram, given.name, before.value, given.value);
        std::fprintf(stderr, "%s", usage);
        std::exit(2);
      }
    seen.push_back(std::move(given));
  }
}

// Whether all the output so far is written; else false after a line on stderr.
bool outputWritten() {
  errno = 0;
  std::cout.flush();
  if (std::fflush(stdout) == 0 && std::cout && !std::ferror(stdout)) return true;
  // The failed write may lie behind an earlier call that buffered it, its errno gone by now.
  const std::string reason = errno ? std::string(" (") + std::strerror(errno) + ")" : "";
  std::fprintf(stderr, "%s: cannot write its output%s\n", gProgram, reason.c_str());
  return false;
}

}  // namespace

const char* frameProgram() { return gProgram; }

bool colourTerminal() {
  static const bool colour = [] {
    const char* term = std::getenv("TERM");
    if (!term || !::isatty(STDOUT_FILENO)) return false;
    for (const char* taking : {"xterm", "xterm-color", "xterm-256color", "screen", "screen-256color", "tmux",
                               "tmux-256color", "rxvt-unicode", "rxvt-unicode-256color", "linux", "cygwin"})
      if (std::strcmp(term, taking) == 0) return true;
    return false;
  }();
  return colour;
}

const std::vector<const char*>& benchmarkVariables() {
  static const std::vector<const char*> variables(gBenchmarkVariables, gBenchmarkVariables + gBenchmarkVariableCount);
  return variables;
}

void setSelectedBenchmarks(std::vector<std::string> names) { gSelected = std::move(names); }

void endOnClosedOutput() {
  if (!outputWritten()) std::exit(1);
}

CFrameReporter::CFrameReporter(OutputOptions options)
    : ConsoleReporter(colourTerminal() ? OutputOptions(options | OO_Color) : OutputOptions(options & ~OO_Color)) {}

void CFrameReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& r : runs) {
    gReported.insert(r.run_name.str());
    if (!r.error_occurred)
      m_realSeconds[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
  }
  endOnClosedOutput();
}

void runBenchmarks(CFrameReporter& reporter) {
  gRunning = true;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  gRunning = false;
  gRan = true;
}

int runInFrame(int argc, char** argv, const char* usage, benchMain_t run, int modeArguments) {
  gProgram = programName(argv[0]);
  gStarted = true;
  if (!vlxtools::asksForHelp(argc, argv)) refuseRepeatedOptions(argc, argv, 1 + modeArguments, usage);
  std::set_terminate(endOnUncaught);
  // A write past the file-size limit (ulimit -f) fails with EFBIG, which the output check
  // reports, instead of ending the program by the signal.
  ::signal(SIGXFSZ, SIG_IGN);
  // Set before any thread starts; TBB's bound holds while it lives, the smallest of those alive.
  // It is never destroyed: lifted as the program ends, it would have TBB start the workers the
  // limit withheld (a loop that failed leaves its demand behind), one the limit refuses throwing
  // on TBB's thread and one that starts running into the objects exit destroys.
  dravcore::boundMallocArenas();
  const int64_t cpus = int64_t(std::thread::hardware_concurrency());
  const int64_t threads = dravcore::threadsWithinAddressSpace(cpus);
  if (threads < cpus) {
    static const tbb::global_control* const tbbThreads =
        new tbb::global_control(tbb::global_control::max_allowed_parallelism, size_t(threads));
    (void)tbbThreads;
    omp_set_num_threads(int(threads));
  }
  int status = 1;
  try {
    status = run(argc, argv);
  } catch (...) {
    sayFailure(std::current_exception());
    status = 1;
  }
  if (!outputWritten() && status == 0) status = 1;
  return status;
}

}  // namespace vlxbench
