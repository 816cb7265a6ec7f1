// bench_contention's cost of a span of work, the competing load beside it, and --run-one's workload.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "bench/contention/children.h"
#include "bench/contention/pieces.h"
#include "core_system/cpu.h"
#include "core_system/logging.h"
#include "core_system/own_program.h"
#include "tools/command_line/command_line.h"

// Passed unchanged to the competing load's child.
extern char** environ;

namespace vlxbench::contention {

namespace {

double toSeconds(const timeval& t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); }

}  // namespace

// Wall, user and system CPU for the whole process (RUSAGE_SELF) and context switches, each divided
// by runs. The switches use integer division: 7 over 2 gives 3. When span is given, it is zeroed
// first, and the result is instead span's totals divided by runs, with no switches.
cost_t measure(const std::function<void()>& fn, int runs, cost_t* span) {
  if (span) *span = cost_t();
  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  const auto t0 = steady::now();
  for (int r = 0; r < runs; ++r) fn();
  const auto t1 = steady::now();
  getrusage(RUSAGE_SELF, &r1);
  cost_t c;
  c.wall = std::chrono::duration<double>(t1 - t0).count() / runs;
  c.user = (toSeconds(r1.ru_utime) - toSeconds(r0.ru_utime)) / runs;
  c.system = (toSeconds(r1.ru_stime) - toSeconds(r0.ru_stime)) / runs;
  c.voluntary = (r1.ru_nvcsw - r0.ru_nvcsw) / runs;
  c.involuntary = (r1.ru_nivcsw - r0.ru_nivcsw) / runs;
  if (span) c = {span->wall / runs, span->user / runs, span->system / runs, 0, 0};
  return c;
}

// Starts this program again as --busy with the thread count and nice value, then waits 300 ms so
// its threads are running before any timing. A failed start leaves m_pid negative, so stop does
// nothing.
void CCompetingLoad::start(long threads, int nice) {
  std::string self = dravcore::ownProgramPath(), n = std::to_string(threads), level = std::to_string(nice);
  char flag[] = "--busy";
  m_pid = self.empty() ? -1 : startChild({self.data(), flag, n.data(), level.data(), nullptr}, environ);
  if (m_pid < 0) {
    std::printf("could not start the competing load\n");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its threads are running
}

void CCompetingLoad::stop() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGKILL);  // it holds nothing to clean up, and may have been started with SIGTERM ignored
  // Reaped so that no zombie is left and the next level starts clean.
  waitChild(m_pid, nullptr, 0, nullptr);
  m_pid = -1;
}

// Each thread spins on floating point without end. The volatile keeps the loop's work from being
// removed, and the joins block until the process is killed.
[[noreturn]] void busyLoad(long threads, int nice) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the benchmark, however that ends
  if (nice != 0) setpriority(PRIO_PROCESS, 0, nice);
  std::vector<std::thread> team;
  for (long i = 0; i < threads; ++i) {
    team.emplace_back([i, nice] {
      if (nice != 0) setpriority(PRIO_PROCESS, 0, nice);  // a thread's own nice value on Linux
      volatile double x = 1.0 + double(i);
      for (;;) x = x * 1.0000001 + 1e-9;
    });
  }
  for (std::thread& t : team) t.join();
  std::_Exit(0);
}

int runOne(const std::string& name, const std::string& fog, int figures) {
  const workload_t* w = findWorkload(name);
  // The plume runs in the host program, so --run-one refuses it as well as unknown names.
  if (!w || name == "plume") {
    std::fprintf(stderr, "bench_contention: --run-one takes a workload this program runs (");
    const char* comma = "";
    for (const workload_t& each : kWorkloads)
      if (std::strcmp(each.name, "plume") != 0) std::fprintf(stderr, "%s%s", std::exchange(comma, ", "), each.name);
    std::fprintf(stderr, "), not \"%s\"\n", vlxtools::shownArgument(name).c_str());
    return 2;
  }
  // Info-level log lines are discarded, so the figures' output holds only the five numbers.
  dravcore::logChannelInfo2().sink = [](const char*) {};
  dravcore::CScopedFlushDenormals flushDenormals;  // as the workers do
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  pool.resize(0);
  std::function<void()> unit;
  std::unique_ptr<CAdvectionWork> advection;
  std::unique_ptr<pressureWork_t> pressure;
  std::unique_ptr<addWork_t> add;
  std::unique_ptr<noiseWork_t> noise;
  std::unique_ptr<CRaymarchWork> raymarch;
  if (name == "pressure") {
    pressure = std::make_unique<pressureWork_t>(128);
    unit = [&] { pressure->solve(pool); };
  } else if (name == "add") {
    add = std::make_unique<addWork_t>(256);
    unit = [&] { add->add(pool, 1); };
  } else if (name == "noise") {
    noise = std::make_unique<noiseWork_t>(192);
    unit = [&] { noise->fill(); };
  } else if (name == "raymarch") {
    const std::shared_ptr<field_t> field = vlxbench::readFogField("bench_contention", fog.c_str(), "density");
    if (!field) return 2;
    raymarch = std::make_unique<CRaymarchWork>(field);
    unit = [&] { raymarch->frame(); };
  } else {
    advection = std::make_unique<CAdvectionWork>(128, name == "linear"       ? dravcore::kSchemeLinear
                                                      : name == "maccormack" ? dravcore::kSchemeMaccormack
                                                                             : dravcore::kSchemeSmart);
    unit = [&] { advection->step(pool); };
  }
  // One untimed unit first, so first-call costs such as allocation and cold caches stay out of the
  // figures.
  unit();
  // The units are timed as one call, so the figures are totals over all w->units units.
  const cost_t c = measure(
      [&] {
        for (int k = 0; k < w->units; ++k) unit();
      },
      1, nullptr);
  // With no descriptor, the figures go on stdout, where runWorkload also looks for them when the
  // figures pipe stays empty.
  if (figures < 0) {
    std::printf("%.6f %.6f %.6f %ld %ld\n", c.wall, c.user, c.system, c.voluntary, c.involuntary);
    return 0;
  }
  // dprintf gives the count of bytes written, so any positive result means the line was written.
  if (::dprintf(figures, "%.6f %.6f %.6f %ld %ld\n", c.wall, c.user, c.system, c.voluntary, c.involuntary) > 0)
    return 0;
  std::fprintf(stderr, "bench_contention: cannot write its figures on descriptor %d: %s\n", figures,
               std::strerror(errno));
  return 1;
}

}  // namespace vlxbench::contention
