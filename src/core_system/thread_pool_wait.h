// How the thread pool's threads wait: a word that waiters poll and then sleep on (a futex),
// the three wait policies and what one wait polls for before it sleeps. Knows nothing of the
// pool: the pool describes each wait by a plan (its policy, its kind, whom it waits for).
#pragma once

#include <time.h>
#include <atomic>
#include <cstdint>

namespace dravcore {
namespace threadpool {

// A word that threads wait on to change, and how many of them sleep on it, so that the thread
// that changes it makes the system call to wake them only when someone sleeps.
struct waitWord_t {
  std::atomic<uint32_t> value{0};
  std::atomic<uint32_t> sleepers{0};
};

// How a waiter waits, from the VLX_WAIT environment setting at resize, so that one build can
// compare them:
//   adaptive (the default)  polls while every participant it awaits is running (their CPU
//       clocks advance), for at most a few times as long as waits of its kind usually take
//       (between 100 us and 1 ms); sleeps as soon as an awaited participant is not running,
//       or when the budget is spent. While the pool's threads spend a good share of their
//       time queued for a core (other work crowds the machine), it waits as sleep does;
//   spin   polls, then yields the core between polls, for up to 200 ms before it sleeps (the
//       next job: 50 us), as the pool did before it slept;
//   sleep  polls 4 us (the next job: 20 us), then sleeps.
enum class waitPolicy_t : uint8_t { kAdaptive, kSpin, kSleep };

// The policy VLX_WAIT names ("adaptive", "spin", "sleep"); adaptive when unset or empty, and
// after a warning for anything else (see thread_pool_settings.cpp).
waitPolicy_t waitPolicySetting();

// Up to this many awaited participants are checked for running at a time.
constexpr int kMaxProbed = 8;

// What one wait polls for and who it waits for.
struct waitPlan_t {
  waitPolicy_t policy;
  bool nextJob;  // a worker waiting for its next job (otherwise a barrier or the end of a job)
  bool crowded;  // adaptive: the pool's threads queue for cores; the wait is one of the sleep policy
  // How long waits of this kind usually take, in nanoseconds (learnt by every wait of the kind).
  std::atomic<int64_t>* typical;
  // Writes the CPU clocks of up to kMaxProbed participants still awaited; returns how many.
  int (*awaited)(const void* ctx, clockid_t* clocks);
  const void* ctx;
};

// Returns once word.value differs from `seen`, waiting as the plan's policy says.
void waitWhileEqual(waitWord_t& word, uint32_t seen, const waitPlan_t& plan);
// Wakes every thread sleeping on the word; call after changing word.value.
void wakeAll(waitWord_t& word);

// Monotonic time in nanoseconds.
int64_t nowNs();
// The calling thread's CPU clock, readable by other threads.
clockid_t ownCpuClock();

}  // namespace threadpool
}  // namespace dravcore
