// Sequencing helpers shared by the two V-cycles and their set-ups (not part of the API).
#pragma once

#include <cstdint>
#include <cstdio>
#include <new>

#include "core_system/logging.h"
#include "core_system/thread_pool.h"

namespace dravcore {
namespace mgsteps {

// Levels with fewer voxels than this are handled by participant 0 alone: their loops are
// shorter than the barriers a shared loop would need.
constexpr int64_t kSerialVoxels = 16384;

// Runs the steps of a V-cycle in order. A shared step is one collective loop, which opens with
// the pool's barrier, so it also waits for whatever participant 0 did alone before it. A step
// run by participant 0 alone first waits at a barrier for the shared step before it.
class stepper_t {
 public:
  explicit stepper_t(CThreadPool& pool) : m_pool(pool), m_leader(pool.currentWorkerIndex() <= 0) {}
  bool leader() const { return m_leader; }
  template <typename Fn>
  void run(bool serial, Fn&& fn) {
    if (serial) {
      if (m_lastShared) m_pool.barrier();
      if (m_leader) fn(true);
      m_lastShared = false;
    } else {
      fn(false);
      m_lastShared = true;
    }
  }
  // A collective call that may return without any barrier (an empty obstacle list): make sure
  // participant 0's own steps are finished first.
  template <typename Fn>
  void collective(Fn&& fn) {
    if (!m_lastShared) m_pool.barrier();
    fn();
    m_lastShared = true;
  }
  void finish() { m_pool.barrier(); }

 private:
  CThreadPool& m_pool;
  bool m_leader;
  bool m_lastShared = true;
};

// "<prefix><text of std::bad_alloc>" on the error channel, composed without the framework's
// allocator (which is what just failed).
inline void logAllocFailure(const char* prefix) {
  char line[256];
  std::snprintf(line, sizeof(line), "%s%s", prefix, std::bad_alloc().what());
  logError(line);
}

constexpr const char* kAllocP1 = "[MG]: Unable to alloc auxilary memory! p1=";
constexpr const char* kAllocP2 = "[MG]: Unable to alloc auxilary memory! p2=";
constexpr const char* kAllocP3 = "[MG]: Unable to alloc auxilary memory! p3=";
constexpr const char* kAllocCoarse = "[MG]: ";
constexpr const char* kFallbackLine = "[MG]: Invalid MG Dispatcher internal state, fallback to CG solver!";

}  // namespace mgsteps
}  // namespace dravcore
