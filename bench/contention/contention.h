// What the three modes of bench_contention share: the pieces of work they time, their cost,
// the competing load of busy threads, and the workloads run a process a run.
#pragma once
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vlxbench::contention {

using steady = std::chrono::steady_clock;

// ------------------------------------------------------------------ cost and load

// Wall, user and system seconds of a span of this process, and its context switches.
struct cost_t {
  double wall = 0, user = 0, system = 0;
  long voluntary = 0, involuntary = 0;
};

// Runs fn `runs` times; the cost of one run (the mean). A work that times only part of a run
// adds that part to `span`, which then stands for the run.
cost_t measure(const std::function<void()>& fn, int runs, cost_t* span);

// The competing load: this program again, with --busy THREADS NICE.
class CCompetingLoad {
 public:
  void start(long threads = sysconf(_SC_NPROCESSORS_ONLN), int nice = 0);
  void stop();
  ~CCompetingLoad() { stop(); }

 private:
  pid_t m_pid = -1;
};

// `threads` threads at the given nice level, each computing without end (until the process is ended).
[[noreturn]] void busyLoad(long threads, int nice);

// Runs `units` of the workload in this process after one unmeasured round (a step, solve, ...)
// and writes the cost of the measured ones as "wall user system voluntary involuntary" on the
// descriptor `figures` (its parent's, apart from the notices on stdout), else on stdout.
int runOne(const std::string& name, const std::string& fog, int figures);

// ------------------------------------------------------------------ workloads, a process a run

struct run_t {
  double wall = 0, user = 0, system = 0, load = 0;
  long voluntary = 0, involuntary = 0, peakMB = 0;
  bool ok = false;       // exited 0 within the time limit (and reported its cost when asked to)
  bool stopped = false;  // stopped at the time limit: marked, but no failure (see failed())
};

// A run that failed: it could not start, ended with an error or by a signal of its own, or gave
// no cost when asked to.
inline bool failed(const run_t& run) { return !run.ok && !run.stopped; }

// The runs of a table, and how many of them failed.
struct tally_t {
  int runs = 0, failures = 0;
  void add(const run_t& run) { ++runs, failures += failed(run); }
};

// A table's status: 0 when none of its runs failed, else 1 after a line on stderr saying how many.
int tableStatus(const tally_t& tally);

// Runs argv[0] with the environment given on top of ours (less its VLX_WAIT and VLX_THREADS);
// the child's cost from wait4. With `output`, what the child writes to stdout is kept there, and
// with `withErrors` what it writes to stderr too; with `figures`, what it writes on its
// descriptor kFiguresDescriptor.
run_t runChild(std::vector<std::string> argv, const std::vector<std::string>& env, double timeout, std::string* output,
               bool withErrors = false, std::string* figures = nullptr);

// The run of median wall time.
run_t median(std::vector<run_t> runs);

// A workload of the table: its name on the command line, what it is (with the count of
// `units`, and %s for that count's noun), how many a run does.
struct workload_t {
  const char* name;
  const char* what;
  int units;
};

inline constexpr workload_t kWorkloads[] = {
    {"plume", "the plume, 80 x 120 x 80 voxels, fixed box: %d frames, one vlxhost process a run", 48},
    {"linear", "advection, linear, 128^3: %d steps", 300},
    {"maccormack", "advection, MacCormack, 128^3: %d steps", 120},
    {"smart", "advection, smart, 128^3: %d steps", 80},
    {"pressure", "pressure solve, MG-preconditioned CG, 128^3, open faces, to 1e-4: %d solves", 16},
    {"add", "FieldMath add, 256^3: %d adds", 300},
    {"noise", "noise fill, simplex, 4 octaves, 192^3: %d fills", 4},
    {"raymarch", "preview ray-march, 640 x 480, level 0, 128^3 fog: %d frames", 12},
};

// The workload of that name, or null.
const workload_t* findWorkload(const std::string& name);

// The workloads named in the options; false after naming one that is unknown.
bool findWorkloads(const std::vector<std::string>& names, std::vector<const workload_t*>& workloads);

// Options of the policy and width comparisons.
struct policyOptions_t {
  std::string self, host, reference;
  std::vector<std::string> workloads;
  std::vector<int> levels{0, 2, 4, 8, 16};
  int runs = 1, frames = 48, threads = 8;
  double timeout = 300;
};

// One run of workload `w` by the given build (its vlxhost, or its bench_contention beside it)
// with the environment settings given (VLX_THREADS and VLX_WAIT are unset otherwise).
run_t runWorkload(const workload_t& w, const std::string& host, const std::vector<std::string>& env,
                  const std::string& folder, double timeout);

// A level of background: that many busy threads at that nice value (none for 0 threads).
struct level_t {
  int threads, nice;
};

// Each count of busy threads but 0 at low and at normal priority.
std::vector<level_t> levelsOf(const std::vector<int>& counts);

// "none", or the count of busy threads and their priority ("4 low").
std::string background(const level_t& level);

// The program that writes the fog volume, beside `self`.
std::string makefogOf(const std::string& self);

// The files writeInputs writes into the folder: the plume's scene and the fog volume.
inline constexpr const char* kInputNames[] = {"plume.json", "fog.vdb"};

// Writes the plume's scene and, when the ray-march runs, the fog volume into the folder (a
// CBenchScratch listing kInputNames, so that a stop removes them); false after one line naming
// the file it cannot write and the reason, before any run.
bool writeInputs(const policyOptions_t& o, const std::vector<const workload_t*>& workloads, const std::string& folder);

// ------------------------------------------------------------------ the modes

// Ours against TBB and OpenMP, in this process, idle and beside as many busy threads as CPUs.
int peersMain();

// The wait policies (VLX_WAIT) beside busy threads of low and normal priority.
int policiesMain(const policyOptions_t& o);

// Options of the width comparison.
struct widthOptions_t {
  std::vector<int> widths;  // the fixed widths tried at every level; empty: those near the cores left free
};

// The default pool against fixed widths (VLX_THREADS) beside busy threads.
int widthsMain(const policyOptions_t& o, const widthOptions_t& wo);

}  // namespace vlxbench::contention
