// Waiting inside and between jobs: a participant that is late (asleep, descheduled, throwing)
// holds the others up without making them burn CPU, and jobs of one participant need nobody.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core_system/thread_pool.h"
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

TEST(ThreadPoolWaiting, ALateParticipantKeepsTheOthersAsleep) {
  CThreadPool pool;
  pool.resize(4);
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

TEST(ThreadPoolWaiting, ParticipantCountFromTheEnvironment) {
  const char* saved = std::getenv("VLX_THREADS");
  const std::string restore = saved ? saved : "";
  struct row {
    const char* value;
    int64_t participants;  // 0: as many as the machine has
  } rows[] = {{"3", 3}, {"1", 1}, {"0", 0}, {"-2", 0}, {"4x", 0}, {"", 0}, {"100000", 0}};
  CThreadPool pool;
  for (const row& r : rows) {
    setenv("VLX_THREADS", r.value, 1);
    EXPECT_EQ(participantSetting(), r.participants) << r.value;
    pool.resize(0);
    const int64_t expected = r.participants > 0 ? r.participants - 1 : CThreadPool::workerCountFor(0, hardwareThreadCount());
    EXPECT_EQ(pool.workerCount(), expected) << r.value;
  }
  pool.resize(2);  // an explicit count wins over the setting
  EXPECT_EQ(pool.workerCount(), 1);
  if (saved) setenv("VLX_THREADS", restore.c_str(), 1);
  else unsetenv("VLX_THREADS");
}
