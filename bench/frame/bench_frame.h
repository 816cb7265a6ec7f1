// The frame every benchmark program runs in, so that what they must do alike is done once; each
// program keeps its own benchmarks and figures in the function the frame runs.
//
// - The environment: before the libraries start (they read their variables in their own
//   initializers), the benchmark library's BENCHMARK_ variables are taken out of it, to be
//   checked and passed on by bench/frame/benchmark_flags.h, and so is V, from which that library reads
//   its --v flag: a variable of the user's shell, not ours, which the library then never reads.
// - The command line: unless it asks for help, an option given twice is refused with the tools'
//   line ("<program>: <option>: given twice, "<first>" and "<second>""; a flag's without its
//   values), the usage and 2. The programs' own reading of it is beside this file
//   (bench_usage.h, benchmark_flags.h, benchmark_filter.h).
// - Threads: under an address-space limit (ulimit -v), TBB and OpenMP may start only as many
//   threads as the limit holds the stacks of (dravcore::threadsWithinAddressSpace; the thread
//   pool bounds its own workers alike), up to the process's end, and malloc's arenas are bounded.
// - Failures: an exception out of the set-up or a run (out of memory above all) ends the program
//   with one line naming what did not fit and 1 (written without allocating); one thrown in a
//   library's initializer (a thread it cannot start) or on a library's thread, where nothing
//   catches it, ends it alike, its temporaries (the data folder) removed first. A thread the
//   system refuses is named with the limit that refused it (the address-space limit, the user's
//   thread limit), and an exception the runtime had no memory left to make as out of memory.
// - Output: checked after each row of the table and at the end; a write error ends the program
//   with a line on stderr and 1. SIGXFSZ is ignored, so a write past the file-size limit
//   (ulimit -f) is such an error.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace vlxbench {

// A program's own main, run in the frame.
using benchMain_t = int (*)(int argc, char** argv);

// Runs `run` in the frame (see above) and returns the status the program ends with. The first
// `modeArguments` arguments name the program's mode (bench_contention --widths) and are no
// options: an option of the same name after them is no repeat.
int runInFrame(int argc, char** argv, const char* usage, benchMain_t run, int modeArguments = 0);

// The program's name in its lines (the file name of argv[0], as runInFrame was given it).
const char* frameProgram();

// Ends the program with a line on stderr and 1 when its output cannot be written (a full disk,
// its reader gone: SIGPIPE is ignored where it has data to remove); the data folder is removed
// on the way out.
void endOnClosedOutput();

// Whether the console table may be in colour: stdout a terminal whose TERM is one the benchmark
// library colours its own table for (its rule for --benchmark_color=auto).
bool colourTerminal();

// The BENCHMARK_ variables of the environment ("NAME=value"), taken out of it before the
// libraries started.
const std::vector<const char*>& benchmarkVariables();

// The benchmarks the filter selected (bench/frame/benchmark_flags.h), in the order they run: the line
// of a failure during the runs names the first of them not yet reported.
void setSelectedBenchmarks(std::vector<std::string> names);

// The console table of the benchmark library in colour only when its output is a terminal that
// takes colour (the library's own rule for its default table); it records each benchmark it
// reports, for the line of a failure, and its run time, for the program's summary, and checks
// the output after each row.
class CFrameReporter : public benchmark::ConsoleReporter {
 public:
  explicit CFrameReporter(OutputOptions options = OO_Tabular);
  void ReportRuns(const std::vector<Run>& runs) override;

  // The real time of an iteration in seconds of each run reported without an error, by the
  // run's name as the library gives it ("BM_X/iterations:3/real_time", "BM_X/..._median").
  const std::map<std::string, double>& realSeconds() const { return m_realSeconds; }

 private:
  std::map<std::string, double> m_realSeconds;
};

// Throws std::bad_alloc when an allocation that reports its failure (a field's resize, an
// aligned allocation) did not take place, so that the frame ends the run with its line.
inline void requireAllocated(bool allocated) {
  if (!allocated) throw std::bad_alloc();
}

// Starts the threads `first` to `last` - 1 of a program's own team into `threads`, thread t
// running body(t). When the system refuses one, release() lets those started end, they are
// joined and the failure is thrown on (a std::thread destroyed while it runs would end the
// process where no line names the cause).
template <class Body, class Release>
void startThreads(std::vector<std::thread>& threads, int first, int last, Body body, Release release) {
  try {
    for (int t = first; t < last; ++t) threads.emplace_back(body, t);
  } catch (...) {
    release();
    for (std::thread& thread : threads) thread.join();
    threads.clear();
    throw;
  }
}

// Runs the benchmarks the filter selected, reported by `reporter`.
void runBenchmarks(CFrameReporter& reporter);

}  // namespace vlxbench
