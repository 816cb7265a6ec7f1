// The pool's waits: poll the word, check now and then that the participants awaited still
// run, sleep on the word through the kernel when the plan's policy says so.
#include "core_system/thread_pool_wait.h"

#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core_system/cpu.h"

namespace dravcore {
namespace threadpool {

namespace {

// Waits of the sleep policy, and adaptive waits of a crowded pool: a barrier of a job whose
// participants all hold a core opens within a few microseconds; a worker polls a little
// longer for its next job.
constexpr int64_t kSleepPolicySpin = 4000;
constexpr int64_t kSleepPolicyJobSpin = 20000;
// Waits of the spin policy: poll, yield the core between polls after the first few, sleep
// only after this long (the next job: after the short poll the pool always had for it).
constexpr int64_t kSpinPolicySpin = 200000000;
constexpr int64_t kSpinPolicyJobSpin = 50000;
constexpr int kPausesBeforeYield = 64;
// Adaptive waits poll for a few times the typical wait of their kind, within these bounds:
// at least as long as a sleep and wake-up through the kernel costs on a busy machine, at most
// a millisecond. A kind whose waits usually outlast the upper bound polls only the lower one.
constexpr int64_t kMinSpin = 100000;
constexpr int64_t kMaxSpin = 1000000;
constexpr int64_t kBudgetFactor = 4;
// They check whether the awaited participants run every kProbeInterval of polling, the first
// time after kFirstProbe (most barriers have opened by then); a participant whose CPU clock
// advanced by less than a quarter of the time between two checks is not running.
constexpr int64_t kFirstProbe = 20000;
constexpr int64_t kProbeInterval = 50000;

// CPU time of a thread by its clock; -1 when the thread is gone.
int64_t cpuNs(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return -1;
  return int64_t(t.tv_sec) * 1000000000 + int64_t(t.tv_nsec);
}

// The adaptive poll's view of the participants awaited: their CPU times at the last check.
class CRunningProbe {
 public:
  explicit CRunningProbe(const waitPlan_t& plan) : m_plan(plan) {}

  // False when some participant awaited now and at the last check has not run in between.
  bool allRunning(int64_t now) {
    clockid_t clocks[kMaxProbed];
    int64_t times[kMaxProbed];
    const int n = std::min(m_plan.awaited(m_plan.ctx, clocks), kMaxProbed);
    bool running = true;
    for (int i = 0; i < n; ++i) {
      times[i] = cpuNs(clocks[i]);
      if (times[i] < 0) running = false;
      for (int j = 0; j < m_count && running && m_last >= 0; ++j) {
        if (m_clocks[j] == clocks[i] && 4 * (times[i] - m_times[j]) < now - m_last) running = false;
      }
    }
    for (int i = 0; i < n; ++i) {
      m_clocks[i] = clocks[i];
      m_times[i] = times[i];
    }
    m_count = n;
    m_last = now;
    return running;
  }

 private:
  const waitPlan_t& m_plan;
  clockid_t m_clocks[kMaxProbed];
  int64_t m_times[kMaxProbed];
  int m_count = 0;
  int64_t m_last = -1;
};

// How long an adaptive wait of a kind that usually takes `typical` polls.
int64_t adaptiveBudget(int64_t typical) {
  if (typical > kMaxSpin) return kMinSpin;
  return std::min(kMaxSpin, std::max(kMinSpin, kBudgetFactor * typical));
}

void sleepWhileEqual(waitWord_t& word, uint32_t seen) {
  // The sleeper count goes up before the last look at the word, and the waker changes the
  // word before it reads the count (all sequentially consistent): either the waker sees a
  // sleeper and wakes it, or the sleeper sees the new value. The kernel sleeps only while
  // the word still holds `seen`, so a change between the look and the sleep is not lost.
  for (;;) {
    word.sleepers.fetch_add(1);
    if (word.value.load() == seen) {
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word.value), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    }
    word.sleepers.fetch_sub(1);
    if (word.value.load(std::memory_order_acquire) != seen) return;
  }
}

}  // namespace

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

clockid_t ownCpuClock() {
  clockid_t clock{};
  if (pthread_getcpuclockid(pthread_self(), &clock) != 0) return CLOCK_THREAD_CPUTIME_ID;
  return clock;
}

void waitWhileEqual(waitWord_t& word, uint32_t seen, const waitPlan_t& plan) {
  const int64_t start = nowNs();
  // An adaptive wait of a crowded pool waits as the sleep policy does: polling longer, even
  // yielding the core between polls, takes CPU time from the participants queued behind
  // the other work, and the budget learnt on a free machine says nothing about their delays.
  const bool adaptive = plan.policy == waitPolicy_t::kAdaptive && !plan.crowded;
  int64_t budget = 0;
  if (adaptive) budget = adaptiveBudget(plan.typical->load(std::memory_order_relaxed));
  else if (plan.policy == waitPolicy_t::kSpin) budget = plan.nextJob ? kSpinPolicyJobSpin : kSpinPolicySpin;
  else budget = plan.nextJob ? kSleepPolicyJobSpin : kSleepPolicySpin;
  CRunningProbe probe(plan);
  int64_t nextProbe = start + kFirstProbe;
  bool opened = false;
  for (int i = 1;; ++i) {
    if (word.value.load(std::memory_order_acquire) != seen) {
      opened = true;
      break;
    }
    if ((i & 15) == 0) {
      const int64_t now = nowNs();
      if (now - start > budget) break;
      if (adaptive && now >= nextProbe) {
        if (!probe.allRunning(now)) break;
        nextProbe = now + kProbeInterval;
      }
    }
    if (plan.policy == waitPolicy_t::kSpin && i > kPausesBeforeYield) sched_yield();
    else _mm_pause();
  }
  if (!opened) sleepWhileEqual(word, seen);
  if (adaptive) {
    // Learn the kind's typical wait: a running average over the last several waits, each
    // counted up to twice the upper bound (a longer wait says no more).
    std::atomic<int64_t>& typical = *plan.typical;
    const int64_t took = std::min(nowNs() - start, 2 * kMaxSpin);
    const int64_t t = typical.load(std::memory_order_relaxed);
    typical.store(t + (took - t) / 8, std::memory_order_relaxed);
  }
}

void wakeAll(waitWord_t& word) {
  if (word.sleepers.load() != 0) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word.value), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
}

}  // namespace threadpool
}  // namespace dravcore
