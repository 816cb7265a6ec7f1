// bench_contention --policies: the pool's wait policies beside busy threads of low and normal priority.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bench/bench_load.h"
#include "bench/contention/children.h"
#include "bench/contention/contention.h"
#include "bench/frame/bench_scratch.h"

namespace vlxbench::contention {

namespace {

// The policy comparison's set-up and results: table[level][workload][variant] is the median run.
struct policyTable_t {
  struct variant_t {
    const char* name;
    std::string host, wait;
  };
  std::vector<const workload_t*> workloads;
  std::vector<variant_t> variants;
  std::vector<level_t> levels;
  std::string folder;
  std::vector<std::vector<std::vector<run_t>>> table;
  tally_t tally;  // every run, not only the medians
};

// The rows of one workload at one level.
void printPolicyRows(FILE* out, const policyOptions_t& o, const policyTable_t& t, size_t l, size_t w) {
  const std::vector<run_t>& x = t.table[l][w];
  const double best = std::min(x[0].wall, x[1].wall);
  for (size_t v = 0; v < t.variants.size(); ++v) {
    char ref[16] = "";
    if (!o.reference.empty()) std::snprintf(ref, sizeof ref, "%.2f", x[v].wall / x.back().wall);
    std::fprintf(out, "  %-12s %-9s %8.3f%s %8.3f %8.3f %6.1f%% %9ld %9ld %7ld %6.2f %9.2f %9s\n",
                 background(t.levels[l]).c_str(), t.variants[v].name, x[v].wall, x[v].ok ? " " : "!", x[v].user,
                 x[v].system, x[v].user > 0 ? 100.0 * x[v].system / x[v].user : 0.0, x[v].voluntary, x[v].involuntary,
                 x[v].peakMB, x[v].load, x[v].wall / best, ref);
  }
}

// Runs every workload with every variant beside level l's background; appends the medians to
// the table and prints the level's rows to stderr (for a run that is cut short).
void runPolicyLevel(const policyOptions_t& o, policyTable_t& t, size_t l) {
  const auto levelStart = steady::now();
  const double loadBefore = vlxbench::loadAverage();
  const level_t& level = t.levels[l];
  // The in-process workloads run in this program (the host's folder need not hold it).
  const auto hostOf = [&](const policyTable_t::variant_t& v, const workload_t& w) {
    return std::strcmp(w.name, "plume") == 0 || v.host != o.host ? v.host : o.self;
  };
  CCompetingLoad load;
  if (level.threads > 0) load.start(level.threads, level.nice);
  const size_t variants = t.variants.size();
  std::vector<std::vector<std::vector<run_t>>> runs(t.workloads.size(), std::vector<std::vector<run_t>>(variants));
  std::vector<double> fastest(t.workloads.size(), 0.0);  // of the runs that finished at this level
  for (int r = 0; r < o.runs; ++r)
    for (size_t w = 0; w < t.workloads.size(); ++w)
      for (size_t k = 0; k < variants; ++k) {
        // Spin comes last: under load it can take many times as long as the others, so every
        // run is stopped at twice the fastest of the level (plus 5 s for a process's set-up),
        // which leaves the ratios to the faster policy as they are. The others turn from run
        // to run.
        const size_t v = k + 1 == variants ? 0 : 1 + (k + size_t(r) + w + l) % (variants - 1);
        const double limit = fastest[w] > 0 ? std::min(o.timeout, 2.0 * fastest[w] + 5.0) : o.timeout;
        const workload_t& work = *t.workloads[w];
        std::vector<std::string> env = {"VLX_WAIT=" + t.variants[v].wait};
        if (o.threads > 0) env.push_back("VLX_THREADS=" + std::to_string(o.threads));
        runs[w][v].push_back(runWorkload(work, hostOf(t.variants[v], work), env, t.folder, limit));
        const run_t& done = runs[w][v].back();
        t.tally.add(done);
        if (done.ok && (fastest[w] == 0 || done.wall < fastest[w])) fastest[w] = done.wall;
      }
  load.stop();
  t.table.emplace_back();
  for (auto& byVariant : runs) {
    t.table.back().emplace_back();
    for (auto& r : byVariant) t.table.back().back().push_back(median(r));
  }
  std::fprintf(stderr, "background %-10s done in %4.0f s; load average %.2f before, %.2f at the end\n",
               background(level).c_str(), std::chrono::duration<double>(steady::now() - levelStart).count(), loadBefore,
               vlxbench::loadAverage());
  for (size_t w = 0; w < t.workloads.size(); ++w) {
    std::fprintf(stderr, "%s\n", t.workloads[w]->name);
    printPolicyRows(stderr, o, t, l, w);
  }
}

// Adaptive / the faster of spin and sleep (variants 2, 0 and 1).
double adaptiveRatio(const std::vector<run_t>& x) { return x[2].wall / std::min(x[0].wall, x[1].wall); }

// A stopped run's time is only a lower bound: a level is judged when the faster of spin and
// sleep finished, and the adaptive run finished too or was stopped beyond the goal already.
bool judged(const std::vector<run_t>& x) {
  return (x[0].wall < x[1].wall ? x[0].ok : x[1].ok) && (x[2].ok || adaptiveRatio(x) > 1.10);
}

// Counts of the goals missed over the whole table.
struct misses_t {
  int ratio = 0, idle = 0, system = 0;
};

// Each workload's table on stdout, with the ratios judged per level.
misses_t printPolicyTables(const policyOptions_t& o, const policyTable_t& t) {
  misses_t missed;
  for (size_t w = 0; w < t.workloads.size(); ++w) {
    std::printf("\n");
    std::printf(t.workloads[w]->what,
                std::strcmp(t.workloads[w]->name, "plume") == 0 ? o.frames : t.workloads[w]->units);
    std::printf("\n  %-12s %-9s %8s %8s %8s %7s %9s %9s %7s %6s %9s %9s\n", "background", "policy", "wall s", "user s",
                "sys s", "sys/usr", "vol.csw", "invol.csw", "peakMB", "load", "/best s|s", "/ref");
    for (size_t l = 0; l < t.levels.size(); ++l) {
      const std::vector<run_t>& x = t.table[l][w];
      printPolicyRows(stdout, o, t, l, w);
      const bool idle = t.levels[l].threads == 0;
      if (judged(x)) {
        missed.ratio += adaptiveRatio(x) > 1.10;
        missed.idle += idle && x[0].ok && x[2].wall / x[0].wall > 1.05;
      }
      missed.system += !idle && x[2].ok && x[2].system > 0.10 * x[2].user;
      std::printf("  %-12s adaptive / faster of spin and sleep %s%.2f (goal <= 1.10)%s", "", x[2].ok ? "" : "at least ",
                  adaptiveRatio(x), judged(x) ? "" : ", not judged: a run was stopped");
      if (idle)
        std::printf("; adaptive / spin %.2f (goal <= 1.05)%s", x[2].wall / x[0].wall,
                    x[0].ok && x[2].ok ? "" : ", not judged: a run was stopped");
      if (idle && !o.reference.empty()) std::printf("; adaptive / reference %.2f", x[2].wall / x.back().wall);
      std::printf("\n");
    }
  }
  return missed;
}

// The ratios of every workload at every level in one table, and the counts of missed goals.
void printPolicySummary(const policyOptions_t& o, const policyTable_t& t, const misses_t& missed, double seconds) {
  std::printf(
      "\nSummary: adaptive / faster of spin and sleep (goal <= 1.10; '*' missed, '+' missed by at least this: adaptive "
      "was stopped, '?' not judged: a run was stopped)");
  std::printf("\n  %-12s %8s", "workload", "a/spin");
  for (const level_t& level : t.levels) std::printf(" %9s", background(level).c_str());
  for (size_t w = 0; w < t.workloads.size(); ++w) {
    const std::vector<run_t>& idle = t.table[0][w];
    if (t.levels[0].threads == 0)
      std::printf("\n  %-12s %7.2f%s", t.workloads[w]->name, idle[2].wall / idle[0].wall,
                  idle[0].ok && idle[2].ok ? " " : "?");
    else std::printf("\n  %-12s %8s", t.workloads[w]->name, "-");
    for (size_t l = 0; l < t.levels.size(); ++l) {
      const std::vector<run_t>& x = t.table[l][w];
      std::printf(" %8.2f%s", adaptiveRatio(x),
                  !judged(x)                ? "?"
                  : !x[2].ok                ? "+"
                  : adaptiveRatio(x) > 1.10 ? "*"
                                            : " ");
    }
  }
  std::printf(
      "\n  a/spin: adaptive / spin with no background (goal <= 1.05).\n"
      "  '!' after a wall time: the run failed or was stopped (at %.0f s, or at 2 x the fastest run + 5 s). Levels "
      "where adaptive missed: %d of "
      "%zu; adaptive / spin above 1.05 with no background: %d; adaptive's system CPU above 10%% of user when "
      "loaded: %d.\n  The whole table took %.0f s.\n",
      o.timeout, missed.ratio, t.levels.size() * t.workloads.size(), missed.idle, missed.system, seconds);
}

}  // namespace

int policiesMain(const policyOptions_t& o) {
  policyTable_t t;
  if (!findWorkloads(o.workloads, t.workloads)) return 2;
  const vlxbench::CBenchScratch scratch("vlx_policies_", {kInputNames[0], kInputNames[1]});
  endChildrenOnTermination();  // before the stop's removal of the folder
  t.folder = scratch.folder();
  if (t.folder.empty() || !writeInputs(o, t.workloads, t.folder)) return 2;
  t.variants = {{"spin", o.host, "spin"}, {"sleep", o.host, "sleep"}, {"adaptive", o.host, "adaptive"}};
  if (!o.reference.empty()) t.variants.push_back({"reference", o.reference, "adaptive"});
  t.levels = levelsOf(o.levels);

  std::printf(
      "Wait policies: each workload with %s threads, a process of its own a run, with VLX_WAIT=spin, sleep "
      "and adaptive%s in turns, %d run(s) each (median shown); %ld CPUs; load average (1 minute) at the start "
      "%.2f.\n",
      o.threads > 0 ? std::to_string(o.threads).c_str() : "the default pool's",
      o.reference.empty() ? "" : " and the reference", o.runs, sysconf(_SC_NPROCESSORS_ONLN), vlxbench::loadAverage());
  std::printf("host %s%s%s\n", o.host.c_str(), o.reference.empty() ? "" : "; reference ", o.reference.c_str());
  std::fflush(stdout);

  const auto started = steady::now();
  for (size_t l = 0; l < t.levels.size(); ++l) runPolicyLevel(o, t, l);
  const misses_t missed = printPolicyTables(o, t);
  printPolicySummary(o, t, missed, std::chrono::duration<double>(steady::now() - started).count());
  return tableStatus(t.tally);
}

}  // namespace vlxbench::contention
