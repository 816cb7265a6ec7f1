// bench_contention --widths: the default pool against pools of fixed widths beside busy threads.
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

// Fixed widths tried beside `busy` busy threads: the cores they leave free, one fewer, one
// more, and every CPU.
std::vector<int> widthsNear(int busy, int cpus) {
  std::vector<int> widths;
  for (int w : {cpus - busy - 1, cpus - busy, cpus - busy + 1, cpus}) {
    w = std::max(1, std::min(cpus, w));
    if (std::find(widths.begin(), widths.end(), w) == widths.end()) widths.push_back(w);
  }
  std::sort(widths.begin(), widths.end());
  return widths;
}

// One level of the width comparison: workload w run with the default pool (variant 0) and each
// fixed width (VLX_THREADS), in turns that rotate from run to run; the median of each. Every run
// is counted in `tally`.
std::vector<run_t> runWidthLevel(const policyOptions_t& o, const workload_t& w, const std::string& folder,
                                 const std::vector<int>& widths, tally_t& tally) {
  const std::string host = std::strcmp(w.name, "plume") == 0 ? o.host : o.self;
  std::vector<std::vector<run_t>> runs(widths.size() + 1);
  for (int r = 0; r < o.runs; ++r)
    for (size_t k = 0; k < runs.size(); ++k) {
      const size_t v = (k + size_t(r)) % runs.size();
      std::vector<std::string> env;
      if (v > 0) env.push_back("VLX_THREADS=" + std::to_string(widths[v - 1]));
      runs[v].push_back(runWorkload(w, host, env, folder, o.timeout));
      tally.add(runs[v].back());
    }
  std::vector<run_t> medians;
  for (const std::vector<run_t>& byVariant : runs) medians.push_back(median(byVariant));
  return medians;
}

// Prints one row: the default pool's time, the best fixed width's, their ratio, and every width's time.
void printWidthRow(const workload_t& w, const level_t& level, const std::vector<int>& widths,
                   const std::vector<run_t>& x) {
  size_t best = 1;
  for (size_t v = 2; v < x.size(); ++v)
    if (x[v].ok && (!x[best].ok || x[v].wall < x[best].wall)) best = v;
  const double ratio = x[0].wall / x[best].wall;
  std::printf("  %-9s %-10s %8.3f%s %8.3f%s %5d %7.2f%s  %5.2f  ", w.name, background(level).c_str(), x[0].wall,
              x[0].ok ? " " : "!", x[best].wall, x[best].ok ? " " : "!", widths[best - 1], ratio,
              ratio > 1.05 ? "*" : " ", x[0].load);
  for (size_t v = 1; v < x.size(); ++v) std::printf(" %d:%.3f%s", widths[v - 1], x[v].wall, x[v].ok ? "" : "!");
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int widthsMain(const policyOptions_t& o, const widthOptions_t& wo) {
  std::vector<const workload_t*> workloads;
  if (!findWorkloads(o.workloads, workloads)) return 2;
  const vlxbench::CBenchScratch scratch("vlx_widths_", {kInputNames[0], kInputNames[1]});
  endChildrenOnTermination();  // before the stop's removal of the folder
  const std::string& folder = scratch.folder();
  if (folder.empty() || !writeInputs(o, workloads, folder)) return 2;
  const int cpus = int(sysconf(_SC_NPROCESSORS_ONLN));
  std::printf(
      "The default pool against fixed widths (VLX_THREADS), beside k busy threads of low (nice 19) and normal "
      "priority (a second process); a process a run, the default and the widths in turns, %d run(s) each (median "
      "shown); %d CPUs; load average (1 minute) at the start %.2f.\n",
      o.runs, cpus, vlxbench::loadAverage());
  std::printf("  %-9s %-10s %9s %9s %5s %8s  %5s   %s\n", "work", "background", "default", "best", "width", "ratio",
              "load", "every width: seconds ('*' ratio above 1.05, '!' a failed run)");
  std::fflush(stdout);
  const auto started = steady::now();
  tally_t tally;
  for (const level_t& level : levelsOf(o.levels)) {
    CCompetingLoad load;
    if (level.threads > 0) load.start(level.threads, level.nice);
    const std::vector<int> widths = wo.widths.empty() ? widthsNear(level.threads, cpus) : wo.widths;
    for (const workload_t* w : workloads) printWidthRow(*w, level, widths, runWidthLevel(o, *w, folder, widths, tally));
    load.stop();
  }
  std::printf("  The whole table took %.0f s.\n", std::chrono::duration<double>(steady::now() - started).count());
  return tableStatus(tally);
}

}  // namespace vlxbench::contention
