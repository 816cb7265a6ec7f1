// Pools started under the process's limits, each in a child process of its own: an
// address-space limit (ulimit -v) and the user's thread limit (ulimit -u); and the count of a
// user's threads the thread limit is checked against.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core_system/process_limits.h"
#include "core_system/thread_pool.h"
#include "pool_test_util.h"
#include "tests/common/log_capture.h"
#include "tests/common/other_user.h"
#include "tests/common/scratch_dir.h"

using namespace dravcore;

namespace {

// Address space this process maps now (VmSize), in bytes.
int64_t mappedBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 7, "VmSize:") == 0) return std::atoll(line.c_str() + 7) << 10;
  }
  return -1;
}

// A pool asked for as many workers as it may have, under an address-space limit 768 MiB above
// what the process maps: every participant allocates in a job, as jobs do, and afterwards half
// of that room is still there for the data. Exits 0 when all of that went through.
[[noreturn]] void runPoolUnderAddressSpaceLimit() {
  const int64_t room = int64_t(768) << 20;
  struct rlimit limit;
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = rlim_t(mappedBytes() + room);
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  CThreadPool pool;
  pool.resize(CThreadPool::kMaxWorkers + 1);
  const bool ran = pool.runOnAllThreads([] {
    std::vector<char> scratch(size_t(64) << 10, 1);
    if (scratch.back() != 1) std::abort();
  });
  try {
    std::vector<char> data(size_t(room / 2));
    std::memset(data.data(), 1, data.size());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "no room left for the data beside a pool of %lld workers\n",
                 static_cast<long long>(pool.workerCount()));
    std::_Exit(3);
  }
  pool.stop();
  std::_Exit(ran && pool.workerCount() == 0 ? 0 : 4);
}

// Threads that can be started now: started until the system refuses one (at most 1024), then
// ended; returns once the system has counted them off again.
int startableThreads() {
  const int baseline = pooltest::threadCount();
  std::mutex lock;
  std::condition_variable release;
  bool done = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 1024; ++i) {
    try {
      threads.emplace_back([&] {
        std::unique_lock<std::mutex> guard(lock);
        release.wait(guard, [&] { return done; });
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    done = true;
  }
  release.notify_all();
  for (std::thread& t : threads) t.join();
  pooltest::settledThreadCount(baseline);
  return int(threads.size());
}

// As a user with a thread limit of its own, two pools asked for as many workers as they may
// have: both start workers and run a job, and at least half the threads that could start
// before them still can (for the other libraries' pools and threads). Exits 0 when so.
[[noreturn]] void runPoolsUnderThreadLimit(uid_t user) {
  const rlim_t threads = 16 + 3 * rlim_t(std::thread::hardware_concurrency());
  const struct rlimit limit = {threads, threads};
  if (setrlimit(RLIMIT_NPROC, &limit) != 0 || setgid(user) != 0 || setuid(user) != 0) std::_Exit(2);
  const int before = startableThreads();
  CThreadPool first, second;
  first.resize(CThreadPool::kMaxWorkers + 1);
  second.resize(CThreadPool::kMaxWorkers + 1);
  const bool ran = first.runOnAllThreads([] {}) && second.runOnAllThreads([] {});
  const int after = startableThreads();
  std::fprintf(stderr, "%d threads could start, then pools of %lld and %lld workers, then %d threads\n", before,
               static_cast<long long>(first.workerCount()), static_cast<long long>(second.workerCount()), after);
  const bool fair = first.workerCount() >= 1 && second.workerCount() >= 1 && 2 * after >= before;
  first.stop();
  second.stop();
  std::_Exit(ran && fair ? 0 : 1);
}

// The counts the two limits cut to, as their warnings give them, for one and for many started:
// stacks sized so that one, then three fit in an eighth of the address-space limit; then as a
// user with no threads left to start, pools with one and with three workers running. Exits 0
// when each warning reads as expected.
[[noreturn]] void warnCutCounts(uid_t user) {
  vlxtest::LogCapture log({vlxtest::kLogWarning});
  const int64_t limit = mappedBytes() + (int64_t(1) << 30);
  const struct rlimit space = {rlim_t(limit), RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &space) != 0) std::_Exit(2);
  for (int64_t fit : {1, 3}) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t(limit / 8 / fit) & ~size_t(4095));
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
    workersWithinAddressSpace(fit + 4);
  }
  const struct rlimit none = {0, 0};
  if (setrlimit(RLIMIT_NPROC, &none) != 0 || (geteuid() == 0 && (setgid(user) != 0 || setuid(user) != 0)))
    std::_Exit(2);
  workersWithinThreadLimit(7, 1);
  workersWithinThreadLimit(9, 3);
  const std::vector<std::string> expected = {
      "[TPool]: The stacks of 5 worker threads would take more than an eighth of the address-space limit; 1 is "
      "started.",
      "[TPool]: The stacks of 7 worker threads would take more than an eighth of the address-space limit; 3 are "
      "started.",
      "[TPool]: 7 worker threads would take more than the pool's share of the threads the user may still start "
      "(ulimit -u); 1 is started.",
      "[TPool]: 9 worker threads would take more than the pool's share of the threads the user may still start "
      "(ulimit -u); 3 are started.",
  };
  const std::vector<std::string> lines = vlxtest::LogCapture::warnings();
  for (const std::string& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
  std::_Exit(lines == expected ? 0 : 1);
}

}  // namespace

// glibc reserves 64 MiB of address space for the arena of each thread that allocates, and the
// pool's stacks take more; under a limit both are bounded so that the data keeps its room.
TEST(ThreadPoolLimits, PoolUnderAnAddressSpaceLimitLeavesRoomForTheData) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit this test could set";
#endif
  // A fresh process: glibc fixes its arena bound once, and this one's threads have arenas already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runPoolUnderAddressSpaceLimit(), ::testing::ExitedWithCode(0), "");
}

// The thread limit binds any user but root, counted over all of the user's processes: the
// child runs as a user of its own that runs no other process, which root can become.
TEST(ThreadPoolLimits, PoolsUnderTheUsersThreadLimitLeaveThreadsForOthers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own threads count against the limit";
#endif
  const vlxtest::OtherUser user;
  if (!user.taken()) GTEST_SKIP() << user.whyNot();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runPoolsUnderThreadLimit(user.uid()), ::testing::ExitedWithCode(0), "");
}

// A warning that cuts a count reads right for one thread and for many.
TEST(ThreadPoolLimits, CutCountsReadForOneAndForMany) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit this test could set";
#endif
  const vlxtest::OtherUser user;
  if (geteuid() == 0 && !user.taken()) GTEST_SKIP() << user.whyNot();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(warnCutCounts(user.uid()), ::testing::ExitedWithCode(0), "");
}

// The limit counts the threads of the processes whose real user is the caller's: status files
// of other users, of the effective user alone, and entries that are no process are left out.
TEST(ThreadPoolLimits, ThreadsOfAUserAreCountedOverItsProcesses) {
  vlxtest::ScratchDir proc("proc");
  struct process {
    const char* entry;
    const char* status;
  } processes[] = {
      {"100", "Name:\tsh\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t1000\t1000\t1000\t1000\nThreads:\t1\n"},
      {"101", "Name:\tvlxhost\nUid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\nThreads:\t37\n"},
      {"102", "Name:\tsetuid\nUid:\t1000\t0\t0\t0\nThreads:\t2\n"},    // real user 1000
      {"103", "Name:\tsu\nUid:\t0\t1000\t1000\t1000\nThreads:\t5\n"},  // effective alone
      {"104", "Name:\tother\nUid:\t10001\t10001\t10001\t10001\nThreads:\t9\n"},
      {"self", "Name:\tlink\nUid:\t1000\t1000\t1000\t1000\nThreads:\t100\n"},  // not a process entry
      {"105", "Name:\tzombie\nUid:\t1000\t1000\t1000\t1000\n"},                // no thread line
  };
  for (const process& p : processes) proc.write(std::string(p.entry) + "/status", p.status);
  EXPECT_EQ(threadsOfUser(1000, proc.str().c_str()), 1 + 37 + 2);
  EXPECT_EQ(threadsOfUser(10001, proc.str().c_str()), 9);
  EXPECT_EQ(threadsOfUser(4242, proc.str().c_str()), 0);
  EXPECT_EQ(threadsOfUser(1000, proc.file("missing").c_str()), 0);
}
