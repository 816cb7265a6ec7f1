// The width of jobs in a pool sized to the machine: as many participants as cores other
// processes leave free, judged from the kernel's per-CPU times less the process's own CPU time,
// fixed for each job; a pool sized by a count is left alone.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core_system/thread_pool.h"
#include "core_system/thread_pool_load.h"
#include "core_system/thread_pool_wait.h"

using namespace dravcore;
using threadpool::machineSample_t;

namespace {

// Ticks one CPU spent in each state over a span: user, nice, system, idle, iowait, irq, softirq, steal.
struct cpuTicks_t {
  long long user, nice, system, idle, iowait, irq, softirq, steal;
};

// /proc/stat's text for per-CPU ticks: the total line first, the CPUs' lines, the next lines.
std::string procStat(const std::vector<cpuTicks_t>& cpus) {
  std::string text = "cpu  0 0 0 0 0 0 0 0 0 0\n";
  for (size_t c = 0; c < cpus.size(); ++c) {
    const cpuTicks_t& t = cpus[c];
    text += "cpu" + std::to_string(c);
    for (long long v : {t.user, t.nice, t.system, t.idle, t.iowait, t.irq, t.softirq, t.steal, 0LL, 0LL})
      text += " " + std::to_string(v);
    text += "\n";
  }
  return text + "intr 12345 0 0\nctxt 999\n";
}

// The CPUs this process may run on (its affinity mask, which `taskset` sets): the cores a pool
// sized to the machine shares out.
int64_t allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max<int64_t>(1, int64_t(std::thread::hardware_concurrency()));
}

// Whether this process runs niced (`nice -n 10 ctest`): then the pool counts niced work as
// taking cores for the jobs that otherwise count work of normal priority alone.
bool processNiced() { return getpriority(PRIO_PROCESS, 0) > 0; }

// The participants of a job of a pool of `all` on `cores` CPUs, `taken` of them by other work:
// the cores left free, never fewer than half of the cores (rounded up), at least one and at
// most the pool's.
int64_t widthLeaving(int64_t cores, int64_t taken, int64_t all) {
  return std::clamp(std::max(cores - taken, (cores + 1) / 2), int64_t(1), all);
}

cpu_set_t firstCpus(int n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 0; c < n; ++c) CPU_SET(c, &set);
  return set;
}

// A scripted machine for a pool: other processes keep `g_foreign` cores busy, `g_niced` of
// them with niced work, this one none.
std::atomic<double> g_foreign{0.0}, g_niced{0.0};
std::mutex g_scriptLock;
machineSample_t g_script;

bool scriptedCounters(const cpu_set_t&, machineSample_t& sample) {
  std::lock_guard<std::mutex> lock(g_scriptLock);
  const int64_t now = threadpool::nowNs();
  if (g_script.at > 0) g_script.busy += int64_t(g_foreign.load() * double(now - g_script.at));
  if (g_script.at > 0) g_script.niced += int64_t(g_niced.load() * double(now - g_script.at));
  g_script.at = now;
  sample = g_script;
  return true;
}

// What each participant of one job saw: its index and participant count, and how often each
// index of its loop ran.
struct widthCensus_t {
  std::mutex lock;
  std::set<int64_t> indices;
  std::set<int64_t> counts;
  std::vector<std::atomic<int>> runs = std::vector<std::atomic<int>>(3000);
  std::atomic<int> barrierFaults{0};
};

// Runs one job of a loop and 20 barriers on the pool and takes its census.
void census(CThreadPool& pool, widthCensus_t& c) {
  std::atomic<int> arrived{0};
  ASSERT_TRUE(pool.runOnAllThreads([&] {
    {
      std::lock_guard<std::mutex> guard(c.lock);
      c.indices.insert(pool.currentWorkerIndex());
      c.counts.insert(pool.participants());
    }
    pool.parallelFor(0, int64_t(c.runs.size()), 7, [&](int64_t& b, int64_t& e) {
      for (int64_t i = b; i < e; ++i) c.runs[size_t(i)].fetch_add(1);
    });
    for (int round = 1; round <= 20; ++round) {
      arrived.fetch_add(1);
      pool.barrier();
      if (arrived.load() < round * pool.participants()) c.barrierFaults.fetch_add(1);
      pool.barrier();
    }
  }));
}

// Takes the first sample, then one a width period later: the job after that runs at the
// width the scripted load leaves.
void judgeAfterAPeriod(CThreadPool& pool) {
  pool.runOnAllThreads([] {});
  std::this_thread::sleep_for(std::chrono::nanoseconds(threadpool::kWidthPeriod) + std::chrono::milliseconds(20));
  pool.runOnAllThreads([] {});
}

class CThreadsSetting {
 public:
  explicit CThreadsSetting(const char* value) {
    const char* saved = std::getenv("VLX_THREADS");
    m_had = saved != nullptr;
    if (m_had) m_saved = saved;
    if (value) setenv("VLX_THREADS", value, 1);
    else unsetenv("VLX_THREADS");
  }
  ~CThreadsSetting() {
    if (m_had) setenv("VLX_THREADS", m_saved.c_str(), 1);
    else unsetenv("VLX_THREADS");
  }

 private:
  bool m_had = false;
  std::string m_saved;
};

}  // namespace

// From two readings of /proc/stat a second apart and the process's own CPU time between them:
// the cores others kept busy, the whole cores counted as taken after the last count, and the width.
TEST(ThreadPoolWidth, CoresLeftFreeMakeTheWidth) {
  const cpuTicks_t idle{0, 0, 0, 100, 0, 0, 0, 0}, busy{90, 0, 10, 0, 0, 0, 0, 0};
  const cpuTicks_t niced{0, 100, 0, 0, 0, 0, 0, 0}, stolen{0, 0, 0, 0, 0, 0, 0, 100};
  const cpuTicks_t half{40, 0, 10, 50, 0, 0, 0, 0}, underHalf{35, 0, 10, 55, 0, 0, 0, 0};
  const cpuTicks_t irq{0, 0, 0, 0, 0, 60, 40, 0}, waitIo{0, 0, 0, 0, 100, 0, 0, 0};
  struct row {
    const char* name;
    std::vector<cpuTicks_t> span;  // per CPU, over one second
    int allowed;                   // the process may run on CPUs 0 .. allowed - 1
    double own;                    // the process's own CPU seconds in that second
    int64_t wasTaken, most;
    int64_t taken, width;
    int64_t normal = -1;  // taken by work of normal priority alone; -1: as taken
  } rows[] = {
      {"idle machine", {idle, idle, idle, idle, idle, idle, idle, idle}, 8, 0.0, 0, 8, 0, 8},
      {"one core busy elsewhere", {idle, idle, idle, busy, idle, idle, idle, idle}, 8, 0.0, 0, 8, 1, 7},
      {"the process's own time is left out", {busy, busy, busy, busy, busy, busy, busy, busy}, 8, 7.0, 0, 8, 1, 7},
      {"all busy with own work", {busy, busy, busy, busy, busy, busy, busy, busy}, 8, 8.0, 3, 8, 0, 8},
      {"niced work takes cores, not of normal priority",
       {niced, niced, idle, idle, idle, idle, idle, idle},
       8,
       0.0,
       0,
       8,
       2,
       6,
       0},
      {"the host's steal, interrupts count; waiting for I/O does not",
       {stolen, irq, waitIo, idle, idle, idle, idle, idle},
       8,
       0.0,
       0,
       8,
       2,
       6},
      {"only the CPUs the process may run on", {idle, idle, idle, idle, busy, busy, busy, busy}, 4, 0.0, 0, 4, 0, 4},
      {"half a core rounds up from none", {half, idle, idle, idle, idle, idle, idle, idle}, 8, 0.0, 0, 8, 1, 7},
      {"under half a core keeps none", {underHalf, idle, idle, idle, idle, idle, idle, idle}, 8, 0.0, 0, 8, 0, 8},
      {"under half a core keeps a count of one",
       {underHalf, idle, idle, idle, idle, idle, idle, idle},
       8,
       0.0,
       1,
       8,
       1,
       7},
      {"1.45 cores keep a count of two", {busy, underHalf, idle, idle, idle, idle, idle, idle}, 8, 0.0, 2, 8, 2, 6},
      {"a count falls once 0.6 below", {half, idle, idle, idle, idle, idle, idle, idle}, 8, 0.0, 2, 8, 1, 7},
      {"six cores taken leave half of them", {busy, busy, busy, busy, busy, busy, idle, idle}, 8, 0.0, 0, 8, 6, 4},
      {"never below half of the cores", {busy, busy, busy, busy, busy, busy, busy, busy}, 8, 0.0, 0, 8, 8, 4},
      {"never below one participant", {busy}, 1, 0.0, 0, 2, 1, 1},
      {"never above the pool's participants", {idle, idle, idle, idle, idle, idle, idle, idle}, 8, 0.0, 0, 5, 0, 5},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<cpuTicks_t> before(r.span.size(), cpuTicks_t{5000, 300, 700, 90000, 40, 3, 9, 11}), after = before;
    for (size_t c = 0; c < after.size(); ++c) {
      const cpuTicks_t& d = r.span[c];
      cpuTicks_t& a = after[c];
      a = {a.user + d.user,     a.nice + d.nice, a.system + d.system,   a.idle + d.idle,
           a.iowait + d.iowait, a.irq + d.irq,   a.softirq + d.softirq, a.steal + d.steal};
    }
    const cpu_set_t cpus = firstCpus(r.allowed);
    machineSample_t first, second;
    first.busy = threadpool::cpuBusyNs(procStat(before).c_str(), cpus, 100, &first.niced);
    second.busy = threadpool::cpuBusyNs(procStat(after).c_str(), cpus, 100, &second.niced);
    first.own = 2000000000, second.own = 2000000000 + int64_t(r.own * 1e9);
    first.at = 10000000000, second.at = 11000000000;
    ASSERT_GE(first.busy, 0);
    const int64_t taken = threadpool::takenCoresAfter(r.wasTaken, threadpool::foreignBusyCores(first, second));
    EXPECT_EQ(taken, r.taken);
    EXPECT_EQ(threadpool::jobWidthFor(r.allowed, taken, r.most), r.width);
    EXPECT_EQ(threadpool::takenCoresAfter(r.wasTaken, threadpool::foreignBusyCores(first, second, true)),
              r.normal < 0 ? r.taken : r.normal);
  }
}

// Text that names none of the allowed CPUs, or has only a cut-off line for one, gives no sample.
TEST(ThreadPoolWidth, UnreadableCountersGiveNoSample) {
  const cpu_set_t two = firstCpus(2);
  EXPECT_EQ(threadpool::cpuBusyNs("cpu  1 2 3 4 5 6 7 8\nintr 1\n", two, 100), -1);
  EXPECT_EQ(threadpool::cpuBusyNs("cpu0 100 0 0 0 0 0 0 0\ncpu1 50 0 0", two, 100), 1000000000);
  EXPECT_EQ(threadpool::cpuBusyNs("", two, 100), -1);
  machineSample_t now;
  EXPECT_TRUE(threadpool::readMachineSample(firstCpus(1), now));
}

// While other processes keep cores busy, each job of a pool sized to the machine runs on the
// cores left free, the width fixed for the whole job: every participant counts the same
// participants, meets the others at each barrier, and every chunk of its loop runs once. When
// the load goes, the next judged job has every worker again.
TEST(ThreadPoolWidth, AJobRunsOnTheCoresLeftFree) {
  CThreadsSetting unset(nullptr);
  CThreadPool pool;
  pool.resize(0);
  pool.setCounterReader(scriptedCounters);
  const int64_t all = pool.workerCount() + 1, cores = allowedCpus();
  for (const int64_t taken : {cores / 2, int64_t(0)}) {
    SCOPED_TRACE("cores taken " + std::to_string(taken));
    g_foreign.store(double(taken));
    judgeAfterAPeriod(pool);
    const int64_t width = widthLeaving(cores, taken, all);
    widthCensus_t c;
    census(pool, c);
    EXPECT_EQ(c.counts, std::set<int64_t>{width});
    ASSERT_EQ(int64_t(c.indices.size()), width);
    EXPECT_EQ(*c.indices.rbegin(), width - 1);
    for (size_t i = 0; i < c.runs.size(); ++i) ASSERT_EQ(c.runs[i].load(), 1) << "index " << i;
    EXPECT_EQ(c.barrierFaults.load(), 0);
  }
}

// The first judgement covers the time since the pool started: the first job a first period
// after it (a process's set-up in between) already runs on the cores left free.
TEST(ThreadPoolWidth, TheFirstJudgementCountsFromThePoolsStart) {
  CThreadsSetting unset(nullptr);
  const int64_t cores = allowedCpus();
  g_foreign.store(double(cores / 2));
  CThreadPool pool;
  pool.setCounterReader(scriptedCounters);
  pool.resize(0);
  std::this_thread::sleep_for(std::chrono::nanoseconds(threadpool::kFirstWidthPeriod) + std::chrono::milliseconds(20));
  widthCensus_t c;
  census(pool, c);
  EXPECT_EQ(c.counts, std::set<int64_t>{widthLeaving(cores, cores / 2, pool.workerCount() + 1)});
}

// The participants of the next job started from `body`'s call site.
template <typename F>
int64_t participantsOf(CThreadPool& pool, F& body) {
  std::atomic<int64_t> seen{0};
  pool.runOnAllThreads([&] {
    body();
    seen.store(pool.participants());
  });
  return seen.load();
}

// How often a job meets (its barriers, its end) sets what narrows it, as its kind's last run showed.
TEST(ThreadPoolWidth, EachKindOfJobIsNarrowedByTheWorkItFeels) {
  using threadpool::syncKind_t;
  struct row {
    int64_t ns, meetings;
    syncKind_t kind;
  } rows[] = {{20000, 2, syncKind_t::kTight},     {999999, 1, syncKind_t::kTight},   {1000000, 1, syncKind_t::kMedium},
              {2600000, 2, syncKind_t::kMedium},  {9999999, 1, syncKind_t::kMedium}, {10000000, 1, syncKind_t::kLoose},
              {150000000, 3, syncKind_t::kLoose}, {150000000, 0, syncKind_t::kLoose}};
  for (const row& r : rows) EXPECT_EQ(threadpool::syncKindOf(r.ns, r.meetings), r.kind) << r.ns << " " << r.meetings;

  // Half of the cores busy with other work, half of that niced, until the test ends.
  struct CScriptedLoad {
    ~CScriptedLoad() {
      g_foreign.store(0.0);
      g_niced.store(0.0);
    }
  } scripted;
  CThreadsSetting unset(nullptr);
  CThreadPool pool;
  pool.resize(0);
  pool.setCounterReader(scriptedCounters);
  const int64_t cores = allowedCpus(), all = pool.workerCount() + 1;
  const int64_t foreign = cores / 2, niced = cores / 4;
  g_foreign.store(double(foreign));
  g_niced.store(double(niced));
  judgeAfterAPeriod(pool);
  // Ten barriers 1.5 ms apart: a loaded machine would have to delay each by 8.5 ms on average
  // to make them seem loose. One 30 ms sleep is loose however late it ends.
  auto medium = [&] {
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(1500));
      pool.barrier();
    }
  };
  auto loose = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
  const int64_t byAll = widthLeaving(cores, foreign, all);
  // Work of normal priority alone; niced work too when this process runs niced itself.
  const int64_t byNormal = widthLeaving(cores, processNiced() ? foreign : foreign - niced, all);
  // A kind's first job counts as meeting often.
  const auto mediumStart = std::chrono::steady_clock::now();
  EXPECT_EQ(participantsOf(pool, medium), byAll);
  const auto mediumTook = std::chrono::steady_clock::now() - mediumStart;
  EXPECT_EQ(participantsOf(pool, loose), byAll);
  // Its ten barriers and its end (11 meetings) must have come less than 10 ms apart for the job
  // to count as medium: a machine that held its threads off the cores for longer (a loaded one,
  // with this process niced) makes it loose, and the rule below cannot be seen there.
  if (mediumTook >= 11 * std::chrono::milliseconds(10))
    GTEST_SKIP() << "the machine delayed the medium job's meetings to "
                 << std::chrono::duration<double, std::milli>(mediumTook).count() / 11
                 << " ms apart on average: it ran as a loose job, which only an idle enough machine avoids";
  EXPECT_EQ(participantsOf(pool, medium), byNormal);
  EXPECT_EQ(participantsOf(pool, loose), all);
}

// A pool sized by VLX_THREADS or by an explicit count keeps every worker in every job, however
// busy the machine.
TEST(ThreadPoolWidth, ACountedPoolIsLeftAlone) {
  const int64_t cores = allowedCpus();
  const std::string count = std::to_string(cores);
  CThreadsSetting setting(count.c_str());
  for (const bool explicitCount : {false, true}) {
    SCOPED_TRACE(explicitCount ? "explicit count" : "VLX_THREADS");
    CThreadPool pool;
    pool.resize(explicitCount ? cores : 0);
    pool.setCounterReader(scriptedCounters);
    g_foreign.store(double(cores));
    judgeAfterAPeriod(pool);
    widthCensus_t c;
    census(pool, c);
    EXPECT_EQ(c.counts, std::set<int64_t>{cores});
  }
}
