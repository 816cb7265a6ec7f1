// Running collective code on the global thread pool, for tests.
#pragma once

#include <cstdint>
#include <functional>

#include "core_system/thread_pool.h"

namespace vlxtest {

// The participants the test main gives the pool: the owner and 3 workers, whatever the machine.
constexpr int64_t kTestParticipants = 4;

// The global pool with `participants` threads (0: one per hardware thread), owned by the
// calling thread.
inline dravcore::CThreadPool& sizedPool(int64_t participants = kTestParticipants) {
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  pool.resize(participants);
  return pool;
}

// Runs `call` on every participant of one job of the pool sized to `participants`; false when
// the job did not run to its end.
inline bool runOnPool(const std::function<void()>& call, int64_t participants = kTestParticipants) {
  dravcore::CThreadPool& pool = sizedPool(participants);
  return pool.runOnAllThreads([&] { call(); });
}

// As runOnPool, for a call with a result: the owner's result.
inline bool runOnPoolResult(const std::function<bool()>& call, int64_t participants = kTestParticipants) {
  dravcore::CThreadPool& pool = sizedPool(participants);
  bool result = false;
  pool.runOnAllThreads([&] {
    const bool r = call();
    if (pool.isOwnerThread()) result = r;
  });
  return result;
}

}  // namespace vlxtest
