// Waiting inside and between jobs: a participant that is late (asleep, descheduled, throwing)
// holds the others up without making them burn CPU, participants that all run meet without
// sleeping, and jobs of one participant need nobody.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core_system/thread_pool.h"
#include "core_system/thread_pool_load.h"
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

TEST(ThreadPoolWaiting, JobWidthStepsTowardsTheCpusOthersLeaveFree) {
  struct row {
    int64_t width, participants, cpus;
    double others;
    bool crowded;
    int64_t next;
  } rows[] = {
      {8, 8, 8, 0.0, false, 8},  {5, 8, 8, -1.0, false, 6},  // not crowded: back to every participant
      {8, 8, 8, 8.0, true, 7},   {8, 8, 8, 0.0, true, 8},    // crowded: one step a sample towards free CPUs
      {2, 8, 8, 4.4, true, 3},   {4, 8, 8, 4.4, true, 4},    {5, 8, 8, 4.6, true, 4},
      {1, 8, 8, 8.0, true, 1},   {1, 8, 8, 30.0, true, 1},    // never below the caller itself
      {12, 8, 8, 0.0, false, 8}, {0, 8, 8, 0.0, false, 2},    // a width out of range is brought in first
      {1, 1, 8, 9.0, true, 1},   {16, 16, 8, 0.0, true, 15},  // more participants than CPUs
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "width " << r.width << " of " << r.participants << ", others " << r.others
                                      << (r.crowded ? ", crowded" : ""));
    EXPECT_EQ(threadpool::nextJobWidth(r.width, r.participants, r.cpus, r.others, r.crowded), r.next);
  }
}

// Kinds of jobs learn whether they narrow from the wait shares of their full-width jobs.
TEST(ThreadPoolWaiting, AJobKindNarrowsWhenItsJobsMostlyWait) {
  struct row {
    const char* name;
    std::vector<double> shares;
    bool narrows;
  } rows[] = {
      {"one job says too little", {0.9}, false},
      {"mostly waiting", {0.9, 0.8}, true},
      {"long loops", {0.1, 0.2, 0.15}, false},
      {"one slow tail among long loops", {0.1, 0.1, 0.95}, false},
      {"a probe that waits little widens it again", {0.9, 0.9, 0.9, 0.0, 0.0, 0.0}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    threadpool::jobKind_t kind;
    int64_t now = 1000;
    for (double share : r.shares) threadpool::learnJobKind(kind, share, now += 1000);
    EXPECT_EQ(kind.narrows, r.narrows);
    EXPECT_EQ(threadpool::runsNarrowed(kind, now + 1), r.narrows);
    if (r.narrows) {
      EXPECT_FALSE(threadpool::runsNarrowed(kind, now + 1000000001)) << "no probe at full width";
    }
  }
}

// With twice as many busy threads as CPUs beside it, a pool sized by setting soon runs a job
// that meets at a barrier every few microseconds on fewer participants, and keeps one long
// parallel loop on every participant; a pool sized by an explicit count never narrows. Each
// job is whole whatever its width: every chunk of its loop runs once and its barriers open.
TEST(ThreadPoolWaiting, UnderContentionOnlyJobsThatMostlyWaitAtBarriersNarrow) {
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
  for (bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "explicit count" : "by setting");
    CThreadPool pool;
    if (pinned) pool.resize(hardwareThreadCount() + 1);
    else pool.resize(0);
    pool.setWaitPolicy(waitPolicy_t::kAdaptive);
    const int64_t all = pool.workerCount() + 1;
    int64_t narrowestBarriers = all, narrowestLoop = all;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(pinned ? 1 : 8);
    while (std::chrono::steady_clock::now() < end && (pinned || narrowestBarriers == all)) {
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
    }
    EXPECT_EQ(narrowestLoop, all) << "a long parallel loop was narrowed";
    if (pinned) {
      EXPECT_EQ(narrowestBarriers, all);
    } else {
      EXPECT_LT(narrowestBarriers, all) << "the barrier-bound jobs kept every participant on a crowded machine";
    }
  }
  stop.store(true);
  for (std::thread& t : crowd) t.join();
  if (saved) setenv("VLX_THREADS", restore.c_str(), 1);
}
