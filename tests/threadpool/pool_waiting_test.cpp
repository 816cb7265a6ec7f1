// Waiting inside and between jobs: a participant that is late (asleep, descheduled, throwing)
// holds the others up without making them burn CPU, participants that all run meet without
// sleeping, and jobs of one participant need nobody.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core_system/thread_pool.h"
#include "core_system/thread_pool_load.h"
#include "core_system/thread_pool_wait.h"
#include "pool_test_util.h"

using namespace dravcore;

namespace {

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Context switches of the calling thread so far.
struct switches_t {
  long voluntary = 0, involuntary = 0;
};
switches_t threadSwitches() {
  rusage r{};
  getrusage(RUSAGE_THREAD, &r);
  return {r.ru_nvcsw, r.ru_nivcsw};
}

// Computes until the calling thread has run for `seconds` of CPU time: the same work whether
// or not the machine lets it run all the while.
void computeFor(double seconds) {
  const double end = threadCpuSeconds() + seconds;
  volatile double x = 1.0;
  while (threadCpuSeconds() < end) {
    for (int i = 0; i < 100; ++i) x = x * 1.0000001 + 1e-9;
  }
}

using threadpool::waitPolicy_t;

constexpr auto kLate = std::chrono::milliseconds(200);
// CPU a waiter may use while another participant is 200 ms late: its spin before sleeping and
// the wake-up, with a wide margin for sanitizers and a busy machine; a waiter that polls takes
// most of the 200 ms.
constexpr double kWaitCpu = 0.03;

// The machine's counters as a pool sees them when other processes keep `g_othersBusy` cores busy
// (none at first) and this process's own CPU time is left out; `g_samples` counts the samples
// the pool took.
std::atomic<int64_t> g_othersBusy{0}, g_samples{0};
bool otherProcessesCounters(const cpu_set_t&, threadpool::machineSample_t& sample) {
  static std::mutex lock;
  static int64_t busy = 0, at = 0;
  std::lock_guard<std::mutex> guard(lock);
  const int64_t now = threadpool::nowNs();
  if (at > 0) busy += g_othersBusy.load() * (now - at);
  at = now;
  sample = threadpool::machineSample_t{};
  sample.busy = busy;
  sample.at = now;
  g_samples.fetch_add(1);
  return true;
}

}  // namespace

TEST(ThreadPoolWaiting, AJobOfOneParticipantNeedsNobody) {
  CThreadPool pool;
  pool.resize(1);
  ASSERT_EQ(pool.workerCount(), 0);
  int64_t chunks = 0;
  double sum = 0;
  ASSERT_TRUE(pool.runOnAllThreads([&] {
    EXPECT_EQ(pool.participants(), 1);
    pool.barrier();
    pool.parallelFor(0, 100, 7, [&](int64_t&, int64_t&) { ++chunks; });
    pool.barrier();
    sum = reduceSum(pool, 2.5);
  }));
  EXPECT_EQ(chunks, 15);
  EXPECT_EQ(sum, 2.5);
}

// The policies that must not poll through a long wait (the spin policy does, by design).
TEST(ThreadPoolWaiting, ALateParticipantKeepsTheOthersAsleep) {
  for (waitPolicy_t policy : {waitPolicy_t::kAdaptive, waitPolicy_t::kSleep}) {
    SCOPED_TRACE(policy == waitPolicy_t::kAdaptive ? "adaptive" : "sleep");
    CThreadPool pool;
    pool.resize(4);
    pool.setWaitPolicy(policy);
    std::vector<double> barrierCpu(4, 0.0);
    std::vector<int64_t> arrivedAfterLate(4, 0);
    std::atomic<bool> lateArrived{false};
    ASSERT_TRUE(pool.runOnAllThreads([&] {
      const int64_t me = pool.currentWorkerIndex();
      pool.barrier();
      const double t0 = threadCpuSeconds();
      if (me == 2) {
        std::this_thread::sleep_for(kLate);
        lateArrived.store(true);
      }
      pool.barrier();
      barrierCpu[size_t(me)] = threadCpuSeconds() - t0;
      arrivedAfterLate[size_t(me)] = lateArrived.load();
    }));
    for (int64_t p = 0; p < 4; ++p) {
      EXPECT_EQ(arrivedAfterLate[size_t(p)], 1) << "participant " << p << " passed the barrier early";
      EXPECT_LT(barrierCpu[size_t(p)], kWaitCpu) << "participant " << p << " polled while waiting";
    }

    // The caller waiting for a worker that finishes late, and workers waiting for their next job.
    const double t0 = threadCpuSeconds();
    ASSERT_TRUE(pool.runOnAllThreads([&] {
      if (pool.currentWorkerIndex() == 3) std::this_thread::sleep_for(kLate);
    }));
    EXPECT_LT(threadCpuSeconds() - t0, kWaitCpu) << "the caller polled for the end of the job";
    const double idle0 = processCpuSeconds();
    std::this_thread::sleep_for(kLate);
    EXPECT_LT(processCpuSeconds() - idle0, kWaitCpu) << "idle workers polled for their next job";
  }
}

// Two participants meet at many barriers, one a little later each time (computing a fixed
// amount of CPU time, so a slow or crowded machine changes how long the phases take, not what
// they do). The adaptive waiter sleeps only when the one it waits for is not running, and a
// participant that stops running was switched out against its will, or while the machine
// crowds the pool off its cores: so the voluntary context switches (sleeps) stay within the
// involuntary ones of both, plus the rounds waited while crowded, plus the few waits before
// the pool has learnt how long these barriers take. The sleep policy, checked alike, sleeps
// at nearly every barrier; this tells the two apart on any machine.
TEST(ThreadPoolWaiting, AdaptiveWaitersSleepOnlyWhenTheAwaitedIsNotRunning) {
  constexpr int kRounds = 200;
  for (waitPolicy_t policy : {waitPolicy_t::kAdaptive, waitPolicy_t::kSleep}) {
    SCOPED_TRACE(policy == waitPolicy_t::kAdaptive ? "adaptive" : "sleep");
    CThreadPool pool;
    pool.resize(2);
    pool.setWaitPolicy(policy);
    switches_t used[2];
    long crowdedRounds = 0;
    ASSERT_TRUE(pool.runOnAllThreads([&] {
      const int64_t me = pool.currentWorkerIndex();
      pool.barrier();
      const switches_t s0 = threadSwitches();
      for (int round = 0; round < kRounds; ++round) {
        computeFor(me == 0 ? 300e-6 : 200e-6);
        const bool crowded = pool.crowded();
        pool.barrier();
        if (me == 1 && (crowded || pool.crowded())) ++crowdedRounds;
      }
      const switches_t s1 = threadSwitches();
      used[me] = {s1.voluntary - s0.voluntary, s1.involuntary - s0.involuntary};
    }));
    const long sleeps = used[0].voluntary + used[1].voluntary;
    const long preempted = used[0].involuntary + used[1].involuntary;
    if (policy == waitPolicy_t::kAdaptive) {
      EXPECT_LE(sleeps, preempted + crowdedRounds + kRounds / 10) << "slept while the other participant was running";
    } else {
      EXPECT_GE(sleeps, kRounds / 2) << "the sleep policy should sleep at these barriers";
    }
  }
}

// The waiter that waits for a participant computing far longer than any budget sleeps rather
// than polling all the while, though the participant runs: a budget bounds every poll.
TEST(ThreadPoolWaiting, AdaptivePollingEndsAtItsBudget) {
  CThreadPool pool;
  pool.resize(2);
  pool.setWaitPolicy(waitPolicy_t::kAdaptive);
  double waitCpu = 0;
  ASSERT_TRUE(pool.runOnAllThreads([&] {
    const int64_t me = pool.currentWorkerIndex();
    pool.barrier();
    const double t0 = threadCpuSeconds();
    if (me == 1) computeFor(0.2);
    pool.barrier();
    if (me == 0) waitCpu = threadCpuSeconds() - t0;
  }));
  EXPECT_LT(waitCpu, kWaitCpu) << "polled for a participant computing 200 ms";
}

TEST(ThreadPoolWaiting, AbortsReachParticipantsThatSleep) {
  pooltest::CLogCapture logs;
  CThreadPool pool;
  pool.resize(4);
  // The thrower is late, so the others are asleep at the barrier when it leaves; leaving counts
  // as arriving, and its raised flags reach all of them after the barrier.
  for (int64_t thrower : {int64_t(0), int64_t(3)}) {
    std::atomic<int> sawAbort{0};
    EXPECT_FALSE(pool.runOnAllThreads([&] {
      if (pool.currentWorkerIndex() == thrower) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        throw std::runtime_error("late failure");
      }
      pool.barrier();
      if (pool.testAndClearAbort()) sawAbort.fetch_add(1);
      pool.barrier();
    }));
    EXPECT_EQ(sawAbort.load(), 3) << "thrower " << thrower;
  }
  EXPECT_EQ(pooltest::CLogCapture::errors().size(), 2u);
}

// Settings that cannot be read are named in one warning with what is used instead; the pool
// reads them at every resize, but warns once for a value.
TEST(ThreadPoolWaiting, WaitPolicyFromTheEnvironment) {
  pooltest::CLogCapture logs;
  const char* saved = std::getenv("VLX_WAIT");
  const std::string restore = saved ? saved : "";
  struct row {
    const char* value;
    waitPolicy_t policy;
    bool warned;
  } rows[] = {{"spin", waitPolicy_t::kSpin, false},         {"sleep", waitPolicy_t::kSleep, false},
              {"adaptive", waitPolicy_t::kAdaptive, false}, {"", waitPolicy_t::kAdaptive, false},
              {"SPIN", waitPolicy_t::kAdaptive, true},      {"spin ", waitPolicy_t::kAdaptive, true},
              {"spinning", waitPolicy_t::kAdaptive, true}};
  CThreadPool pool;
  for (const row& r : rows) {
    SCOPED_TRACE(std::string("\"") + r.value + "\"");
    pooltest::CLogCapture::clear();
    setenv("VLX_WAIT", r.value, 1);
    EXPECT_EQ(threadpool::waitPolicySetting(), r.policy);
    pool.resize(2);
    pool.resize(2);
    EXPECT_EQ(pool.waitPolicy(), r.policy);
    if (r.warned) {
      ASSERT_EQ(pooltest::CLogCapture::warnings().size(), 1u);
      EXPECT_EQ(pooltest::CLogCapture::warnings()[0], std::string("[Settings]: VLX_WAIT=\"") + r.value +
                                                          "\" cannot be read (adaptive, spin or sleep); adaptive is "
                                                          "used instead.");
    } else {
      EXPECT_TRUE(pooltest::CLogCapture::warnings().empty());
    }
  }
  if (saved) setenv("VLX_WAIT", restore.c_str(), 1);
  else unsetenv("VLX_WAIT");
}

TEST(ThreadPoolWaiting, ParticipantCountFromTheEnvironment) {
  pooltest::CLogCapture logs;
  const char* saved = std::getenv("VLX_THREADS");
  const std::string restore = saved ? saved : "";
  struct row {
    const char* value;
    int64_t participants;  // 0: as many as the machine has
    bool warned;
  } rows[] = {{"3", 3, false}, {"1", 1, false}, {"", 0, false},      {"0", 0, true},
              {"-2", 0, true}, {"4x", 0, true}, {"100000", 0, true}, {"1026", 0, true}};
  CThreadPool pool;
  for (const row& r : rows) {
    SCOPED_TRACE(std::string("\"") + r.value + "\"");
    pooltest::CLogCapture::clear();
    setenv("VLX_THREADS", r.value, 1);
    EXPECT_EQ(participantSetting(), r.participants);
    pool.resize(0);
    pool.resize(0);
    const int64_t expected =
        r.participants > 0 ? r.participants - 1 : CThreadPool::workerCountFor(0, hardwareThreadCount());
    EXPECT_EQ(pool.workerCount(), expected);
    if (r.warned) {
      ASSERT_EQ(pooltest::CLogCapture::warnings().size(), 1u);
      EXPECT_EQ(pooltest::CLogCapture::warnings()[0],
                std::string("[Settings]: VLX_THREADS=\"") + r.value +
                    "\" cannot be read (a whole number from 1 to 1025); one thread per CPU (" +
                    std::to_string(hardwareThreadCount()) + ") is used instead.");
    } else {
      EXPECT_TRUE(pooltest::CLogCapture::warnings().empty());
    }
  }
  pool.resize(2);  // an explicit count wins over the setting
  EXPECT_EQ(pool.workerCount(), 1);
  if (saved) setenv("VLX_THREADS", restore.c_str(), 1);
  else unsetenv("VLX_THREADS");
}

// A waiter of a crowded adaptive pool polls no longer than one of the sleep policy, however
// long the waits of its kind usually are, and then sleeps until the word changes: polling
// on, even yielding the core between polls, takes CPU time from the participants that the
// other work keeps queued.
TEST(ThreadPoolWaiting, CrowdedAdaptiveWaitersSleepAfterAShortPoll) {
  struct row {
    const char* name;
    waitPolicy_t policy;
    bool crowded;
  } rows[] = {{"crowded adaptive", waitPolicy_t::kAdaptive, true}, {"sleep", waitPolicy_t::kSleep, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    for (bool nextJob : {false, true}) {
      SCOPED_TRACE(nextJob ? "next job" : "barrier");
      std::atomic<int64_t> typical{800000};  // waits of this kind took 0.8 ms: a budget of 1 ms
      const threadpool::waitPlan_t plan{
          r.policy, nextJob, r.crowded, &typical, [](const void*, clockid_t*) { return 0; }, nullptr};
      // Three waits in a row; the least CPU of them is judged, which leaves out a first wait's
      // one-off costs (under a sanitizer, its interceptors and shadow memory).
      constexpr int kWaits = 3;
      threadpool::waitWord_t words[kWaits];
      double cpu[kWaits] = {};
      std::thread waiter([&] {
        for (int k = 0; k < kWaits; ++k) {
          const double t0 = threadCpuSeconds();
          threadpool::waitWhileEqual(words[k], 0, plan);
          cpu[k] = threadCpuSeconds() - t0;
        }
      });
      // Each word changes once the waiter sleeps on it (or after 2 s, when it never does).
      int slept = 0;
      for (threadpool::waitWord_t& word : words) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (word.sleepers.load() == 0 && std::chrono::steady_clock::now() < giveUp)
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        slept += word.sleepers.load() != 0;
        word.value.store(1);
        threadpool::wakeAll(word);
      }
      waiter.join();
      EXPECT_EQ(slept, kWaits) << "did not sleep";
      EXPECT_LT(*std::min_element(cpu, cpu + kWaits), 0.0005) << "polled for longer than a sleep-policy wait";
    }
  }
}

// With twice as many busy threads as CPUs beside it, a pool crowded off its cores runs every
// job on every participant: a job that meets at a barrier every few microseconds, and one long
// parallel loop. Each job is whole: every chunk of its loop runs once and its barriers open.
// (The busy threads are the process's own; the machine's counters are those of a machine that
// runs nothing else, so that other processes of a shared machine do not narrow the jobs. The
// pool judges its width from them all the while: once other processes take every core, its
// next job is narrowed.)
TEST(ThreadPoolWaiting, UnderContentionEveryJobKeepsItsParticipants) {
  const char* saved = std::getenv("VLX_THREADS");
  const std::string restore = saved ? saved : "";
  unsetenv("VLX_THREADS");
  std::atomic<bool> stop{false};
  std::vector<std::thread> crowd;
  for (int64_t i = 0; i < 2 * hardwareThreadCount(); ++i) {
    crowd.emplace_back([&stop] {
      volatile double x = 1.0;
      while (!stop.load(std::memory_order_relaxed)) x = x * 1.0000001 + 1e-9;
    });
  }
  CThreadPool pool;
  pool.resize(0);
  g_othersBusy.store(0);
  pool.setCounterReader(otherProcessesCounters);
  const int64_t firstSample = g_samples.load();
  pool.setWaitPolicy(waitPolicy_t::kAdaptive);
  const int64_t all = pool.workerCount() + 1;
  int64_t narrowestBarriers = all, narrowestLoop = all;
  int crowdedJobs = 0;
  // Until the pool has judged its width twice (the first sample only starts the count).
  auto judged = [&] { return g_samples.load() - firstSample >= 3; };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (std::chrono::steady_clock::now() < end && (crowdedJobs < 20 || !judged())) {
    std::atomic<int64_t> chunks{0}, width{0};
    ASSERT_TRUE(pool.runOnAllThreads([&] {
      if (pool.isOwnerThread()) width.store(pool.participants());
      for (int round = 0; round < 50; ++round) {
        computeFor(20e-6);
        pool.barrier();
      }
    }));
    narrowestBarriers = std::min(narrowestBarriers, width.load());
    ASSERT_TRUE(pool.runOnAllThreads([&] {
      if (pool.isOwnerThread()) width.store(pool.participants());
      pool.parallelFor(0, 2000, 1, [&](int64_t&, int64_t&) {
        computeFor(50e-6);
        chunks.fetch_add(1);
      });
    }));
    EXPECT_EQ(chunks.load(), 2000);
    narrowestLoop = std::min(narrowestLoop, width.load());
    crowdedJobs += pool.crowded();
  }
  stop.store(true);
  for (std::thread& t : crowd) t.join();
  EXPECT_GT(crowdedJobs, 0) << "the busy threads never crowded the pool";
  EXPECT_TRUE(judged()) << "the pool took " << g_samples.load() - firstSample << " samples in 8 s";
  EXPECT_EQ(narrowestBarriers, all) << "a barrier-bound job was narrowed";
  EXPECT_EQ(narrowestLoop, all) << "a long parallel loop was narrowed";

  // The same counters with every core taken by other processes: two width periods later (the
  // first may judge a span that began before them) a job of a kind not seen yet is narrowed.
  g_othersBusy.store(hardwareThreadCount());
  for (int period = 0; period < 2; ++period) {
    pool.runOnAllThreads([] {});
    std::this_thread::sleep_for(std::chrono::nanoseconds(threadpool::kWidthPeriod) + std::chrono::milliseconds(20));
  }
  std::atomic<int64_t> narrowed{0};
  pool.runOnAllThreads([&] {
    if (pool.isOwnerThread()) narrowed.store(pool.participants());
  });
  g_othersBusy.store(0);
  if (all > 1) {
    EXPECT_LT(narrowed.load(), all) << "the pool never judged a width from these counters";
  }
  if (saved) setenv("VLX_THREADS", restore.c_str(), 1);
}
