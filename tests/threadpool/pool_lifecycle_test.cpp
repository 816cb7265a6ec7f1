// Sizing, ownership, stopping and restarting the pool, failed resizes and the FP state.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cfloat>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core_system/cpu.h"
#include "core_system/memory.h"
#include "core_system/thread_pool.h"
#include "pool_test_util.h"
#include "tests/common/run_command.h"

using namespace dravcore;

namespace {

struct jobCensus_t {
  std::mutex mutex;
  std::vector<int64_t> indices;
  std::vector<std::thread::id> ids;
  std::vector<int64_t> participants;
  std::thread::id ownerSeen{};
};

// Runs one job and records who took part.
bool census(CThreadPool& pool, jobCensus_t& out) {
  return pool.runOnAllThreads([&] {
    std::lock_guard<std::mutex> lock(out.mutex);
    out.indices.push_back(pool.currentWorkerIndex());
    out.ids.push_back(std::this_thread::get_id());
    out.participants.push_back(pool.participants());
    if (pool.isOwnerThread()) {
      EXPECT_EQ(out.ownerSeen, std::thread::id{}) << "two participants claim to be participant 0";
      out.ownerSeen = std::this_thread::get_id();
    }
  });
}

std::vector<int64_t> sorted(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}
std::vector<int64_t> iota(int64_t n) {
  std::vector<int64_t> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
  return v;
}

}  // namespace

TEST(ThreadPoolSize, WorkerCountForRequests) {
  struct row {
    int64_t n, hardware, workers;
  } rows[] = {
      {1, 8, 0},       {2, 8, 1},       {5, 1, 4},    // explicit participant counts
      {0, 1, 1},       {0, 2, 1},       {0, 16, 15},  // 0: the machine's threads - 1, never 0
      {0, 0, 1},       {-3, 8, 7},                    // nonsense counts act like 0
      {5000, 8, 1024}, {0, 5000, 1024},               // capped at the reserved tables
  };
  for (const row& r : rows) {
    EXPECT_EQ(CThreadPool::workerCountFor(r.n, r.hardware), r.workers) << "n=" << r.n << " hw=" << r.hardware;
  }
  EXPECT_GE(hardwareThreadCount(), 1);
}

TEST(ThreadPoolSize, JobsRunOnEveryParticipantOnce) {
  CThreadPool pool;
  for (int64_t n : {1, 2, 4}) {
    pool.resize(n);
    ASSERT_EQ(pool.workerCount(), n - 1);
    jobCensus_t c;
    ASSERT_TRUE(census(pool, c));
    EXPECT_EQ(sorted(c.indices), iota(n));
    EXPECT_EQ(std::set<std::thread::id>(c.ids.begin(), c.ids.end()).size(), static_cast<size_t>(n));
    EXPECT_EQ(c.ownerSeen, std::this_thread::get_id());
    for (int64_t p : c.participants) EXPECT_EQ(p, n);
  }
  pool.resize(0);
  EXPECT_EQ(pool.workerCount(), CThreadPool::workerCountFor(0, hardwareThreadCount()));
}

TEST(ThreadPoolSize, OutsideAJobEveryThreadIsAlone) {
  CThreadPool pool;
  EXPECT_FALSE(pool.isOwnerThread());  // nobody resized yet
  EXPECT_EQ(pool.currentWorkerIndex(), -1);
  pool.resize(3);
  EXPECT_TRUE(pool.isOwnerThread());
  EXPECT_EQ(pool.currentWorkerIndex(), 0);
  EXPECT_EQ(pool.participants(), 1);
  EXPECT_TRUE(pool.allDone());
  pool.barrier();  // opens at once

  std::thread other([&] {
    EXPECT_FALSE(pool.isOwnerThread());
    EXPECT_EQ(pool.currentWorkerIndex(), -1);
    EXPECT_EQ(pool.participants(), 1);
    pool.barrier();
  });
  other.join();
}

TEST(ThreadPoolSize, SecondResizeKeepsWorkersAndMovesOwnership) {
  CThreadPool pool;
  pool.resize(4);
  const int threadsAfterFirst = pooltest::baselineThreadCount();
  jobCensus_t before;
  ASSERT_TRUE(census(pool, before));

  std::thread other([&] { pool.resize(4); });
  other.join();
  EXPECT_EQ(pooltest::settledThreadCount(threadsAfterFirst), threadsAfterFirst);
  EXPECT_FALSE(pool.isOwnerThread());
  EXPECT_EQ(pool.currentWorkerIndex(), -1);

  jobCensus_t after;
  ASSERT_TRUE(census(pool, after));
  std::set<std::thread::id> a(before.ids.begin(), before.ids.end()), b(after.ids.begin(), after.ids.end());
  EXPECT_EQ(a, b) << "the same worker threads serve both jobs";
}

TEST(ThreadPoolSize, GrowingAndShrinkingStartsAndEndsExactlyTheDifference) {
  const int base = pooltest::baselineThreadCount();
  CThreadPool pool;
  pool.resize(5);
  EXPECT_EQ(pooltest::settledThreadCount(base + 4), base + 4);
  pool.resize(2);
  EXPECT_EQ(pooltest::settledThreadCount(base + 1), base + 1);
  jobCensus_t c;
  ASSERT_TRUE(census(pool, c));
  EXPECT_EQ(sorted(c.indices), iota(2));
  pool.resize(4);
  EXPECT_EQ(pooltest::settledThreadCount(base + 3), base + 3);
  pool.stop();
  EXPECT_EQ(pooltest::settledThreadCount(base), base);
}

TEST(ThreadPoolSize, JobFromAThreadThatDidNotResize) {
  CThreadPool pool;
  pool.resize(4);  // this thread is the owner
  jobCensus_t c;
  std::vector<int64_t> visits(1000);
  std::thread::id runner;
  bool ok = false;
  std::thread other([&] {
    runner = std::this_thread::get_id();
    ok = census(pool, c) && pool.runOnAllThreads([&] {
      pool.parallelFor(0, 1000, 16, [&](int64_t& b, int64_t& e) {
        for (int64_t i = b; i < e; ++i) ++visits[static_cast<size_t>(i)];
      });
    });
  });
  other.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(sorted(c.indices), iota(4));
  EXPECT_EQ(c.ownerSeen, runner) << "the thread that starts a job is its participant 0";
  for (int64_t v : visits) ASSERT_EQ(v, 1);
  EXPECT_TRUE(pool.isOwnerThread()) << "a job does not move ownership";
}

TEST(ThreadPoolSize, JobsFromTwoThreadsRunOneAfterTheOther) {
  CThreadPool pool;
  pool.resize(3);
  std::atomic<int> inside{0}, overlaps{0};
  auto client = [&](float seed) {
    for (int round = 0; round < 25; ++round) {
      float got = 0.0f;
      pool.runOnAllThreads([&] {
        if (inside.fetch_add(1) >= pool.participants()) overlaps.fetch_add(1);
        const float mine = seed + static_cast<float>(pool.currentWorkerIndex());
        const float m = reduceMax(pool, mine);
        if (pool.isOwnerThread()) got = m;
        pool.barrier();
        inside.fetch_sub(1);
      });
      EXPECT_EQ(got, seed + 2.0f);
    }
  };
  std::thread a(client, 100.0f), b(client, 200.0f);
  a.join();
  b.join();
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(ThreadPoolLifecycle, StopAndRestartCycles) {
  const int base = pooltest::baselineThreadCount();
  CThreadPool pool;
  for (int cycle = 0; cycle < 30; ++cycle) {
    pool.resize(4);
    ASSERT_EQ(pooltest::settledThreadCount(base + 3), base + 3);
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.runOnAllThreads([&] { ran.fetch_add(1); }));
    ASSERT_EQ(ran.load(), 4);
    pool.stop();
    ASSERT_EQ(pool.workerCount(), 0);
    ASSERT_EQ(pooltest::settledThreadCount(base), base);
    // A stopped pool still runs jobs, on the caller alone.
    ASSERT_TRUE(pool.runOnAllThreads([&] { ran.fetch_add(1); }));
    ASSERT_EQ(ran.load(), 5);
  }
}

TEST(ThreadPoolLifecycle, StoppedWorkersSitOutUntilTheNextResize) {
  const int base = pooltest::baselineThreadCount();
  CThreadPool pool;
  pool.resize(5);
  pool.stopWorker(1);  // worker 1 ends; workers 2 and 3 idle outside jobs
  EXPECT_EQ(pool.workerCount(), 1);
  EXPECT_EQ(pooltest::settledThreadCount(base + 3), base + 3);
  jobCensus_t c;
  ASSERT_TRUE(census(pool, c));
  EXPECT_EQ(sorted(c.indices), iota(2));

  pool.resize(5);  // only worker 1 is started again
  EXPECT_EQ(pooltest::settledThreadCount(base + 4), base + 4);
  jobCensus_t d;
  ASSERT_TRUE(census(pool, d));
  EXPECT_EQ(sorted(d.indices), iota(5));

  pool.signalStopAll();
  EXPECT_EQ(pooltest::settledThreadCount(base), base);
  jobCensus_t e;
  ASSERT_TRUE(census(pool, e));  // no hang waiting for ended workers
  EXPECT_EQ(sorted(e.indices), iota(1));
}

TEST(ThreadPoolLifecycle, CallsThatWouldResizeFromInsideAJobAreIgnored) {
  CThreadPool pool;
  pool.resize(3);
  std::atomic<int> nestedRuns{0};
  ASSERT_TRUE(pool.runOnAllThreads([&] {
    pool.resize(8);
    pool.stop();
    pool.stopWorker(0);
    // A job inside a job runs on its caller alone, as that group's participant 0.
    pool.runOnAllThreads([&] {
      EXPECT_EQ(pool.participants(), 1);
      EXPECT_EQ(pool.currentWorkerIndex(), 0);
      pool.barrier();
      nestedRuns.fetch_add(1);
    });
    pool.barrier();
  }));
  EXPECT_EQ(nestedRuns.load(), 3);
  EXPECT_EQ(pool.workerCount(), 2);
}

TEST(ThreadPoolLifecycle, FailedResizeStartsNoWorkerAndJobsStillRun) {
  pooltest::CLogCapture logs;
  const int base = pooltest::baselineThreadCount();
  CThreadPool pool;

  dravcore::testing::failAllocationsAfter(0);
  pool.resize(4);
  dravcore::testing::resetAllocationFailures();
  // The logging layer cannot allocate its line either while allocations fail, so only the
  // warning channel's use is certain; the exact text is checked when the line can be built.
  ASSERT_EQ(pooltest::CLogCapture::warnings().size(), 1u);
  const std::string line = pooltest::CLogCapture::warnings()[0];
  EXPECT_TRUE(line.empty() || line == "[TPool]: Unable to resize thread pool!") << line;
  EXPECT_EQ(pool.workerCount(), 0);
  EXPECT_EQ(pooltest::settledThreadCount(base), base);
  EXPECT_TRUE(pool.isOwnerThread());

  jobCensus_t c;
  ASSERT_TRUE(census(pool, c));
  EXPECT_EQ(sorted(c.indices), iota(1));
  float reduced = 0.0f;
  std::vector<int> visits(100);
  ASSERT_TRUE(pool.runOnAllThreads([&] {
    pool.parallelFor(0, 100, 7, [&](int64_t& b, int64_t& e) {
      for (int64_t i = b; i < e; ++i) ++visits[static_cast<size_t>(i)];
    });
    pool.barrier();
    reduced = reduceMax(pool, 3.0f);
  }));
  EXPECT_EQ(reduced, 3.0f);
  for (int v : visits) EXPECT_EQ(v, 1);

  // Growing a running pool that cannot get the new tables keeps the workers it has.
  pool.resize(2);
  ASSERT_EQ(pool.workerCount(), 1);
  pooltest::CLogCapture::clear();
  dravcore::testing::failAllocationsAfter(1);  // one more scratch stack, then nothing
  pool.resize(6);
  dravcore::testing::resetAllocationFailures();
  EXPECT_EQ(pooltest::CLogCapture::warnings().size(), 1u);
  EXPECT_EQ(pool.workerCount(), 1);
  EXPECT_EQ(pooltest::settledThreadCount(base + 1), base + 1);
  jobCensus_t d;
  ASSERT_TRUE(census(pool, d));
  EXPECT_EQ(sorted(d.indices), iota(2));

  pool.resize(6);  // memory is back: the missing workers start
  EXPECT_EQ(pool.workerCount(), 5);
  EXPECT_TRUE(pooltest::CLogCapture::errors().empty());
}

// Makes every thread started while it lives fail: the default stack it asks for is larger
// than any address space, so the system refuses to create the thread.
struct CThreadsCannotStart {
  pthread_attr_t saved{};
  CThreadsCannotStart() {
    pthread_getattr_default_np(&saved);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t(1) << 50);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~CThreadsCannotStart() {
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&saved);
  }
};

// A pool whose threads cannot all start keeps those that did and runs every job on them, with
// one warning however often it is resized to the count it cannot reach.
TEST(ThreadPoolLifecycle, ThreadsThatCannotStartLeaveTheJobsToTheOthers) {
  pooltest::CLogCapture logs;
  struct row {
    int64_t before, asked;  // participants started while threads could start, then asked for
  } rows[] = {{0, 4}, {3, 6}};
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.before << " then " << r.asked << " participants");
    pooltest::CLogCapture::clear();
    CThreadPool pool;
    if (r.before > 0) pool.resize(r.before);
    const int64_t kept = r.before > 0 ? r.before - 1 : 0;
    {
      CThreadsCannotStart failing;
      pool.resize(r.asked);
      pool.resize(r.asked);
    }
    ASSERT_EQ(pooltest::CLogCapture::warnings().size(), 1u);
    EXPECT_NE(pooltest::CLogCapture::warnings()[0].find("Only " + std::to_string(kept) + " of " +
                                                        std::to_string(r.asked - 1) + " worker threads"),
              std::string::npos)
        << pooltest::CLogCapture::warnings()[0];
    EXPECT_EQ(pool.workerCount(), kept);
    EXPECT_TRUE(pool.isOwnerThread());

    jobCensus_t c;
    ASSERT_TRUE(census(pool, c));
    EXPECT_EQ(sorted(c.indices), iota(kept + 1));
    std::vector<int> visits(100);
    float reduced = 0.0f;
    ASSERT_TRUE(pool.runOnAllThreads([&] {
      pool.parallelFor(0, 100, 7, [&](int64_t& b, int64_t& e) {
        for (int64_t i = b; i < e; ++i) ++visits[static_cast<size_t>(i)];
      });
      pool.barrier();
      const float most = reduceMax(pool, float(pool.currentWorkerIndex()));
      if (pool.isOwnerThread()) reduced = most;
    }));
    EXPECT_EQ(reduced, float(kept));
    for (int v : visits) EXPECT_EQ(v, 1);

    // Threads can start again: the next resize starts the missing workers.
    pool.resize(r.asked);
    EXPECT_EQ(pool.workerCount(), r.asked - 1);
    EXPECT_EQ(pooltest::CLogCapture::warnings().size(), 1u);
    EXPECT_TRUE(pooltest::CLogCapture::errors().empty());
  }
}

TEST(ThreadPoolLifecycle, ConstructionWithoutMemoryEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        logChannelFatal().sink = [](const char*) { std::fputs("fatal channel written\n", stderr); };
        dravcore::testing::failAllocationsAfter(2);
        CThreadPool pool;
      },
      "fatal channel written");
}

// Stopping the library's pool before its first use (a node's Term after a run that needed no
// pool) makes none: without memory, making it would end the process. A probe of its own, since
// the tests' main has made this program's pool.
TEST(ThreadPoolLifecycle, StoppingTheLibrarysPoolBeforeItsFirstUseMakesNone) {
  std::string output;
  EXPECT_EQ(vlxtest::runCommand(VLX_POOL_STOP_PROBE, output), 0) << output;
  EXPECT_EQ(output, "");
}

TEST(ThreadPoolLifecycle, WorkersFlushDenormalsAndTheCallerGetsItsStateBack) {
  const uint32_t hostState = readFpControl();
  CThreadPool pool;
  EXPECT_EQ(readFpControl(), hostState) << "constructing a pool leaves the caller's FP state alone";
  pool.resize(3);

  std::atomic<int> flushed{0};
  ASSERT_TRUE(pool.runOnAllThreads([&] {
    volatile float smallest = FLT_MIN;
    volatile float half = smallest * 0.5f;  // a denormal unless flushed
    if (half == 0.0f) flushed.fetch_add(1);
  }));
  EXPECT_EQ(flushed.load(), 3) << "every participant, the caller included, flushes during a job";
  EXPECT_EQ(readFpControl(), hostState);
  volatile float smallest = FLT_MIN;
  volatile float half = smallest * 0.5f;
  if ((hostState & kMxcsrFlushDenormals) == 0) {
    EXPECT_NE(half, 0.0f);
  }
}

TEST(ThreadPoolLifecycle, GlobalPoolIsOneObject) {
  CThreadPool& a = globalThreadPool();
  CThreadPool& b = globalThreadPool();
  EXPECT_EQ(&a, &b);
  a.resize(2);
  std::atomic<int> ran{0};
  EXPECT_TRUE(a.runOnAllThreads([&] { ran.fetch_add(1); }));
  EXPECT_EQ(ran.load(), 2);
  a.stop();
}

// Under an address-space limit a pool starts no more workers than an eighth of it holds
// stacks for, with one warning; without a limit, or below the cut, the count stands.
TEST(ThreadPoolLifecycle, WorkerCountsFollowTheAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit this test could set";
#endif
  pooltest::CLogCapture logs;
  pooltest::CLogCapture::clear();
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  if (saved.rlim_cur == RLIM_INFINITY) {
    EXPECT_EQ(workersWithinAddressSpace(1024), 1024);
  }
  size_t stack = 0;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  // 64 GiB (lowering only): far above what the process has mapped.
  struct rlimit tight = saved;
  tight.rlim_cur = std::min<rlim_t>(saved.rlim_cur, rlim_t(64) << 30);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  const int64_t fit = static_cast<int64_t>(tight.rlim_cur / 8 / stack);
  const int64_t cut = workersWithinAddressSpace(fit + 100), kept = workersWithinAddressSpace(fit - 1);
  setrlimit(RLIMIT_AS, &saved);
  EXPECT_EQ(cut, fit);
  EXPECT_EQ(kept, fit - 1);
  ASSERT_EQ(pooltest::CLogCapture::warnings().size(), 1u);
  EXPECT_NE(pooltest::CLogCapture::warnings()[0].find("The stacks of " + std::to_string(fit + 100) + " worker threads"),
            std::string::npos)
      << pooltest::CLogCapture::warnings()[0];
}
