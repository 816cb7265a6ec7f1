// Our pool beside other work on the machine, against TBB and OpenMP under the same load.
// Each piece of work runs on an otherwise idle machine (apart from whatever else runs on it,
// see the load printed) and then beside a competing load this program starts itself: a
// second process with as many busy threads as there are CPUs, stopped at the end. With that
// load a fair share of the machine is half of it, so a slowdown (loaded / idle time) of 2x is
// what fair scheduling gives.
//
// The work: one 128^3 frame of the plume scene, the 128^3 pressure solve (open faces, random
// right-hand side, to max|b - A x| <= 1e-4) with OpenVDB's tools::poisson IC-PCG (on TBB)
// beside it, and the FieldMath add at 256^3 (d = d + s, 20 adds a run) with the same add as an
// OpenMP loop beside it. For each: seconds a run idle and loaded, the slowdown, and the user
// and system CPU seconds of this process a run (getrusage) idle and loaded.
//
// The pool's participant count follows VLX_THREADS when it is set (all CPUs otherwise).
//
// With --policies it compares the pool's wait policies instead: each workload runs in a
// process of its own with VLX_WAIT=sleep and adaptive in turns, then spin (so each starts a
// fresh pool), beside 0, 2, 4, 8 and 16 extra busy threads (a second process) of low (nice 19)
// and of normal priority, with --threads participants (8; 0 leaves the pool sized to the machine,
// following the cores other processes leave free). The workloads (a run of each takes about a second on an idle
// machine, the plume longer):
//   plume       the example plume's 48 frames at 80 x 120 x 80 voxels (4 cm, a fixed box), a
//               vlxhost process a run, timed whole;
//   linear, maccormack, smart
//               steps of one advection scheme on 128^3 (a swirl of up to 2 voxels per step);
//   pressure    MG-preconditioned CG solves of the 128^3 pressure system above;
//   add         FieldMath adds at 256^3;
//   noise       fills of a 192^3 field with 4-octave simplex noise (the scalar noise node);
//   raymarch    preview ray-march frames, 640 x 480, level 0, of a 128^3 fog volume
//               (made with vlxrender_makefog, which sits beside this program).
// All but the plume run in this program again (--run-one), which times its work after one
// unmeasured round and hands its figures to the table on a descriptor of their own, apart from
// its stdout (where the thread pool's notices go). Per run: wall, user and system CPU seconds,
// voluntary and involuntary context switches (of the timed work; the plume's of its process,
// from wait4), peak memory (wait4), and the 1-minute load average at its end; per level the
// median of the runs. A run is stopped at twice the fastest run of its workload and level plus
// 5 s (spin, run last, can take many times as long under load). The background levels are the
// outer loop, so the load average settles at each; each level's rows go to stderr as it ends, the
// table of each workload to stdout at the end, then a summary of adaptive / the faster of spin
// and sleep.
// A second build given by --reference (its vlxhost; its bench_contention beside it runs the
// other workloads) runs adaptive in the same turns.
//   bench_contention --policies [--workloads plume,linear,maccormack,smart,pressure,add,noise,raymarch]
//                    [--levels 0,2,4,8,16] [--runs R] [--frames 48] [--threads 8|0] [--timeout SECONDS]
//                    [--host bin/vlxhost] [--reference OLD/bin/vlxhost]
//   bench_contention --plume [options]   the same for the plume alone
//   bench_contention --plume-scene FILE   writes the plume's scene (for vlxhost run, /usr/bin/time -v)
//
// With --widths it compares the default pool (sized to the machine, its jobs as wide as the
// cores other processes leave free) with pools of fixed widths (VLX_THREADS): the plume and the
// pressure solve, each run a process of its own, the default and every width in turns, beside
// 1, 2 and 4 busy threads of low and of normal priority. A row per workload and level: the
// default's median time, the best fixed width's, their ratio (goal <= 1.05), and every width's
// time. The widths tried are those near the cores the busy threads leave free (--widths sets them).
// --help prints the usage; the options are read by the tools' rule (tools/command_line: a value
// that is another of its options is missing, an empty program or file name is refused), and one
// it does not know, or a value it cannot take, is refused with a line and the usage (exit 2). The
// inputs of the runs (the plume's scene, the fog) are written before any run, and one it cannot
// write (or a program it cannot run) is refused with a line naming it (exit 2); a table in which
// a run failed (an error, a signal, no figures; not a stop at the time limit) ends with 1.
// The programs it starts are those beside its own path (found without /proc too), never the
// current folder's; a stop ends and reaps them before their data folder is removed.
//
// The modes live in bench/contention/, a file each, with what they share in contention.h.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/contention/children.h"
#include "bench/contention/contention.h"
#include "bench/frame/bench_frame.h"
#include "bench/plume_scene.h"
#include "core_system/own_program.h"
#include "core_system/shown_text.h"
#include "tools/command_line/command_line.h"

namespace {

using namespace vlxbench::contention;

const char kUsage[] =
    "bench_contention                      ours against TBB and OpenMP, idle and beside as many busy threads as CPUs\n"
    "bench_contention --policies [--workloads plume,linear,maccormack,smart,pressure,add,noise,raymarch]\n"
    "                 [--levels 0,2,4,8,16] [--runs R] [--frames 48] [--threads 8|0] [--timeout SECONDS]\n"
    "                 [--host bin/vlxhost] [--reference OLD/bin/vlxhost]\n"
    "                                      the wait policies (VLX_WAIT) beside busy threads of low and normal "
    "priority\n"
    "bench_contention --plume [options]    the same for the plume alone\n"
    "bench_contention --widths [--workloads plume,pressure] [--levels 1,2,4] [--widths 5,6,7,8] [--runs 3]\n"
    "                 [--frames 48] [--timeout SECONDS] [--host bin/vlxhost]\n"
    "                                      the default pool against fixed widths (VLX_THREADS) beside busy threads:\n"
    "                                      a row per level, with the best width and default / best\n"
    "bench_contention --plume-scene FILE   writes the plume's scene (for vlxhost run, /usr/bin/time -v)\n"
    "bench_contention --help               this text\n"
    "A table in which a run failed ends with status 1; inputs it cannot make are refused before any run (2).\n";

// A comma-separated list.
std::vector<std::string> splitList(const std::string& value) {
  std::vector<std::string> items;
  for (size_t p = 0; p <= value.size();) {
    const size_t comma = std::min(value.find(',', p), value.size());
    if (comma > p) items.push_back(value.substr(p, comma - p));
    p = comma + 1;
  }
  return items;
}

// The program's name, which opens its lines.
constexpr const char* kProgram = "bench_contention";

// Every option the program takes, on any of its command lines: a value that is one of them is
// missing ("--plume-scene --host").
const vlxtools::ToolOptions kOptions{
    kProgram,
    {"--policies", "--plume", "--widths", "--plume-scene", "--workloads", "--levels", "--runs", "--frames", "--threads",
     "--timeout", "--host", "--reference", "--busy", "--run-one"}};

// The value of `key`, a whole number from `lowest` to `highest` (the tools' rule); false after
// a line.
bool readNumber(const std::string& key, const std::string& value, long long lowest, long long highest, int& out) {
  long long n = 0;
  if (!vlxtools::readWholeNumber(value.c_str(), lowest, highest, n)) {
    std::fprintf(stderr, "%s: %s takes a whole number from %lld to %lld, not \"%s\"\n", kProgram, key.c_str(), lowest,
                 highest, vlxtools::shownArgument(value).c_str());
    return false;
  }
  out = static_cast<int>(n);
  return true;
}

// The value of `key`, a comma-separated list of whole numbers from `lowest` to `highest`, at
// least one; false after a line.
bool readNumbers(const std::string& key, const std::string& value, long long lowest, long long highest,
                 std::vector<int>& out) {
  std::vector<int> numbers;
  for (const std::string& item : splitList(value)) {
    numbers.push_back(0);
    if (!readNumber(key, item, lowest, highest, numbers.back())) return false;
  }
  int none = 0;
  if (numbers.empty()) return readNumber(key, value, lowest, highest, none);  // "" or ",": refused with its line
  out = numbers;
  return true;
}

// The options after --policies, --plume or --widths, each read by the tools' rule of an option's
// value; false after a line on one that is unknown, given no value or a value it does not take.
bool readPolicyOptions(int argc, char** argv, policyOptions_t& o, widthOptions_t& wo) {
  if (std::strcmp(argv[1], "--plume") == 0) o.workloads = {"plume"};
  else if (std::strcmp(argv[1], "--widths") == 0) o.workloads = {"plume", "pressure"};
  else
    for (const workload_t& w : kWorkloads) o.workloads.push_back(w.name);
  vlxtools::ValueOption host{"--host", "a program", true}, reference{"--reference", "a program", true},
      runs{"--runs", "a whole number", false}, frames{"--frames", "a whole number", false},
      threads{"--threads", "a whole number", false}, timeout{"--timeout", "a number of seconds", false},
      workloads{"--workloads", "a list of workloads", false}, levels{"--levels", "a list of whole numbers", false},
      widths{"--widths", "a list of whole numbers", false};
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 1; i < args.size(); ++i) {
    switch (vlxtools::readValueOption(
        kOptions, args, i, {&host, &reference, &runs, &frames, &threads, &timeout, &workloads, &levels, &widths})) {
      case vlxtools::OptionRead::Taken: continue;
      case vlxtools::OptionRead::Refused: return false;
      case vlxtools::OptionRead::Other: vlxtools::sayUnexpectedArgument(kProgram, args[i].c_str()); return false;
    }
  }
  if (host.given()) o.host = host.value();
  if (reference.given()) o.reference = reference.value();
  int seconds = 0;
  if ((runs.given() && !readNumber(runs.name, runs.value(), 1, 1000, o.runs)) ||
      (frames.given() && !readNumber(frames.name, frames.value(), 1, 100000, o.frames)) ||
      (threads.given() && !readNumber(threads.name, threads.value(), 0, 1025, o.threads)) ||
      (timeout.given() && !readNumber(timeout.name, timeout.value(), 1, 86400, seconds)) ||
      (levels.given() && !readNumbers(levels.name, levels.value(), 0, 4096, o.levels)) ||
      (widths.given() && !readNumbers(widths.name, widths.value(), 1, 1025, wo.widths)))
    return false;
  if (timeout.given()) o.timeout = seconds;
  if (workloads.given()) {
    o.workloads = splitList(workloads.value());
    if (o.workloads.empty()) {
      std::fprintf(stderr, "%s: --workloads takes a list of workloads, not \"%s\"\n", kProgram,
                   vlxtools::shownArgument(workloads.value()).c_str());
      return false;
    }
    std::vector<const workload_t*> known;
    if (!findWorkloads(o.workloads, known)) return false;
  }
  return true;
}

// `path` made absolute when it names a program that can be run; else false after a line naming
// it as `what` with the system's reason.
bool runnableProgram(const char* what, std::string& path) {
  char absolute[PATH_MAX];
  struct stat status;
  errno = 0;
  if (::access(path.c_str(), X_OK) == 0 && ::realpath(path.c_str(), absolute) && ::stat(absolute, &status) == 0) {
    if (S_ISREG(status.st_mode)) {
      path = absolute;
      return true;
    }
    errno = EISDIR;
  }
  std::fprintf(stderr, "%s: cannot run %s %s: %s\n", kProgram, what, dravcore::shownText(path).c_str(),
               std::strerror(errno ? errno : ENOENT));
  return false;
}

// This program's path and, unless --host named one, the vlxhost beside it: the programs a run
// starts are those of its own build, never the current folder's. The host, the fog's maker (for
// the ray-march) and the reference (and the bench_contention beside the reference, which runs its
// other workloads) are refused when they cannot be run, before any work. False after the line.
bool findOwnBuild(policyOptions_t& o) {
  o.self = dravcore::ownProgramPath();
  if (o.self.empty()) {
    std::fprintf(stderr,
                 "bench_contention: cannot find the program's own folder, beside which its programs are: refused\n");
    return false;
  }
  if (o.host.empty()) o.host = o.self.substr(0, o.self.rfind('/') + 1) + "vlxhost";
  const bool plume = std::find(o.workloads.begin(), o.workloads.end(), "plume") != o.workloads.end();
  if (plume && !runnableProgram("the host", o.host)) return false;
  std::string makefog = makefogOf(o.self);
  if (std::find(o.workloads.begin(), o.workloads.end(), "raymarch") != o.workloads.end() &&
      !runnableProgram("the fog's maker", makefog))
    return false;
  if (o.reference.empty()) return true;
  if (!runnableProgram("the reference", o.reference)) return false;
  std::string besideReference = o.reference.substr(0, o.reference.rfind('/') + 1) + "bench_contention";
  return (plume && o.workloads.size() == 1) || runnableProgram("the reference's", besideReference);
}

// The usage after a refused command line, and its status.
int refused() {
  std::fprintf(stderr, "%s", kUsage);
  return 2;
}

// --plume-scene FILE: writes the plume's scene.
int writePlumeScene(int argc, char** argv) {
  vlxtools::ValueOption scene{"--plume-scene", "a file name", true};
  const std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  if (vlxtools::readValueOption(kOptions, args, i, {&scene}) != vlxtools::OptionRead::Taken) return refused();
  if (i + 1 < args.size()) {
    vlxtools::sayUnexpectedArgument(kProgram, args[i + 1].c_str());
    return refused();
  }
  errno = 0;
  if (vlxbench::writeHostPlumeScene(scene.value().c_str(), 0.04f, 48)) return 0;
  std::fprintf(stderr, "%s: cannot write the plume's scene %s: %s\n", kProgram,
               dravcore::shownText(scene.value()).c_str(), std::strerror(errno ? errno : EIO));
  return 2;
}

}  // namespace

static int contentionMain(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--busy") == 0) {
    // The busy load this program starts of itself: --busy [THREADS [NICE]].
    int threads = int(sysconf(_SC_NPROCESSORS_ONLN)), nice = 0;
    if ((argc > 2 && !readNumber("--busy", argv[2], 0, 4096, threads)) ||
        (argc > 3 && !readNumber("--busy", argv[3], -20, 19, nice)))
      return 2;
    busyLoad(threads, nice);
  }
  // A run of one workload, as the tables start it: --run-one NAME [FOG [DESCRIPTOR]], its figures
  // on DESCRIPTOR (else stdout).
  if (argc >= 3 && std::strcmp(argv[1], "--run-one") == 0) {
    int figures = -1;
    if (argc > 4 && !readNumber("--run-one", argv[4], 0, 1 << 20, figures)) return 2;
    return runOne(argv[2], argc > 3 ? argv[3] : "", figures);
  }
  // --help anywhere answers with the usage before anything runs.
  if (vlxtools::asksForHelp(argc, argv)) {
    std::printf("%s", kUsage);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--plume-scene") == 0) return writePlumeScene(argc, argv);
  if (argc >= 2 && (std::strcmp(argv[1], "--plume") == 0 || std::strcmp(argv[1], "--policies") == 0)) {
    policyOptions_t o;
    widthOptions_t wo;
    if (!readPolicyOptions(argc, argv, o, wo)) return refused();
    return findOwnBuild(o) ? policiesMain(o) : 2;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--widths") == 0) {
    policyOptions_t o;
    o.levels = {1, 2, 4};
    o.runs = 3;
    widthOptions_t wo;
    if (!readPolicyOptions(argc, argv, o, wo)) return refused();
    return findOwnBuild(o) ? widthsMain(o, wo) : 2;
  }
  if (argc >= 2) {
    vlxtools::sayUnexpectedArgument(kProgram, argv[1]);
    return refused();
  }
  return peersMain();
}

// Its first argument names the mode (--policies, --widths, ...).
int main(int argc, char** argv) { return vlxbench::runInFrame(argc, argv, kUsage, contentionMain, 1); }
