// Where the calling thread stands towards a pool (inside the thread pool's own files only):
// the job it is running as a participant, and the scratch stack and abort flag it has on its
// own outside a shared job.
#pragma once

#include <cstdint>

#include "core_system/thread_pool.h"

namespace dravcore {
namespace threadpool {

// The pool whose job the thread is running (null outside any job), its participant index,
// whether the job is shared with workers, how many parallel loops it has entered in this job,
// and, in a job run on its caller alone, how many barriers it passed.
struct participantContext_t {
  const CThreadPool* pool;
  int64_t index;
  int64_t loops;
  bool shared;
  int64_t soloBarriers;
};
extern thread_local participantContext_t t_context;

// Scratch stack and abort flag of a thread that is not in a shared job. Fixed storage, so
// taking an entry never allocates.
struct soloState_t {
  scratchEntry_t entries[CThreadPool::kScratchDepth];
  int64_t depth;
  uint8_t flag;
};
extern thread_local soloState_t t_solo;

// Makes the calling thread a participant for a scope and restores what it was before.
class CContextScope {
 public:
  CContextScope(const CThreadPool* pool, int64_t index, bool shared) : m_saved(t_context) {
    t_context = {pool, index, 0, shared, 0};
  }
  ~CContextScope() { t_context = m_saved; }
  CContextScope(const CContextScope&) = delete;
  CContextScope& operator=(const CContextScope&) = delete;

 private:
  participantContext_t m_saved;
};

}  // namespace threadpool
}  // namespace dravcore
