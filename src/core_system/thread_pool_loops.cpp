// The collective calls inside a job: barriers, parallel loops and their chunk hand-out,
// scratch entries for reductions and the participants' abort flags.
#include "core_system/thread_pool.h"

#include <cstring>

#include "core_system/dcheck.h"
#include "core_system/logging.h"
#include "core_system/thread_pool_context.h"

namespace dravcore {

using threadpool::participantContext_t;
using threadpool::scratchEntry_t;
using threadpool::soloState_t;
using threadpool::t_context;
using threadpool::t_solo;
using threadpool::wakeAll;

namespace {

// End of the chunk that starts at `begin`, without overflow near the int64 limits.
int64_t chunkEnd(int64_t begin, int64_t last, int64_t grain) {
  const uint64_t left = static_cast<uint64_t>(last) - static_cast<uint64_t>(begin);
  return left > static_cast<uint64_t>(grain) ? begin + grain : last;
}

}  // namespace

void* scratchHandle_t::entry() const { return pool ? pool->scratchEntry(participant, depth) : nullptr; }

// ------------------------------------------------------------------ barrier and loops

void CThreadPool::barrier() {
  if (!inSharedJob()) {
    if (inAnyJob()) ++t_context.soloBarriers;
    return;
  }
  VLX_DCHECK_LT(t_context.index, m_participants);
  const uint32_t generation = m_generation.value.load();
  m_members[t_context.index].value.arrived.store(generation + 1, std::memory_order_relaxed);
  if (m_barrierCount.value.fetch_sub(1) == 1) {
    // Last to arrive: the next barrier waits for everyone still in the job.
    m_barrierCount.value.store(m_active.value.load());
    m_generation.value.fetch_add(1);
    wakeAll(m_generation);
  } else {
    wait(m_generation, generation, false, awaitedAtBarrier, this);
  }
}

void CThreadPool::parallelFor(int64_t first, int64_t last, int64_t grain, const rangeBody_t& body) {
  if (!body) throw std::bad_function_call();
  runLoop(first, last, grain, const_cast<rangeBody_t*>(&body),
          [](void* ctx, int64_t& b, int64_t& e) { (*static_cast<const rangeBody_t*>(ctx))(b, e); });
}

void CThreadPool::runLoop(int64_t first, int64_t last, int64_t grain, void* ctx, rangeFn_t fn) {
  if (grain < 1) grain = 1;
  participantContext_t& context = t_context;
  if (context.pool != this || !context.shared) {
    for (int64_t c = first; c < last;) {
      int64_t b = c;
      int64_t e = chunkEnd(c, last, grain);
      c = e;
      fn(ctx, b, e);
    }
    return;
  }

  // Chunk j covers [first + j * grain, first + (j + 1) * grain) clipped to last; segment s
  // holds chunks [chunks * s / P, chunks * (s + 1) / P).
  const uint64_t span = static_cast<uint64_t>(last) - static_cast<uint64_t>(first);
  const uint64_t step = static_cast<uint64_t>(grain);
  const uint64_t chunks = first < last ? span / step + (span % step != 0) : 0;
  const int64_t participants = m_participants;
  auto segmentStart = [&](int64_t s) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(chunks) * static_cast<uint64_t>(s) /
                                 static_cast<uint64_t>(participants));
  };

  // Whoever reaches loop k first resets its cursors; the barrier publishes them to everyone.
  const int64_t loop = context.loops++;
  loopSet_t& set = m_loopSets[loop & 1];
  threadpool::pad128<std::atomic<uint64_t>>* cursors = m_segmentCursors.data + (loop & 1) * participants;
  if (set.loop.exchange(loop) != loop) {
    for (int64_t s = 0; s < participants; ++s) cursors[s].value.store(segmentStart(s), std::memory_order_relaxed);
  }
  barrier();
  // Every participant has started loop `loop` by now, and none can start loop + 2 (the next
  // user of this set) before all pass the next barrier: another number here means some
  // participant made a different number of collective calls.
  VLX_DCHECK_EQ(set.loop.load(std::memory_order_relaxed), loop);

  for (int64_t j = 0; j < participants; ++j) {
    const int64_t s = (context.index + j) % participants;
    const uint64_t end = segmentStart(s + 1);
    std::atomic<uint64_t>& cursor = cursors[s].value;
    uint64_t k = cursor.load(std::memory_order_relaxed);
    // k < end <= chunks keeps every claim inside [first, last), even for callers that break
    // the collective contract.
    while (k < end) {
      const uint64_t take = (end - k) / 8 > 1 ? (end - k) / 8 : 1;
      if (!cursor.compare_exchange_weak(k, k + take, std::memory_order_relaxed)) continue;
      for (uint64_t c = k; c < k + take; ++c) {
        int64_t begin = static_cast<int64_t>(static_cast<uint64_t>(first) + c * step);
        int64_t stop = chunkEnd(begin, last, grain);
        fn(ctx, begin, stop);
      }
      k = cursor.load(std::memory_order_relaxed);
    }
  }
}

// ------------------------------------------------------------------ scratch and slots

scratchHandle_t CThreadPool::pushScratch() {
  if (!inSharedJob()) {
    soloState_t& solo = t_solo;
    if (solo.depth >= kScratchDepth) return {this, -1, 0};
    std::memset(solo.entries[solo.depth].bytes, 0, sizeof(scratchEntry_t));
    return {this, solo.depth++, 0};
  }
  const int64_t p = t_context.index;
  GArray<scratchEntry_t>& stack = m_scratch[p];
  if (stack.size >= kScratchDepth || stack.size >= stack.capacity) return {this, -1, p};
  std::memset(stack.data[stack.size].bytes, 0, sizeof(scratchEntry_t));
  const int64_t depth = stack.size++;
  return {this, depth, p};
}

void CThreadPool::popScratch(const scratchHandle_t& handle) {
  if (handle.depth < 0) return;
  VLX_DCHECK_EQ(handle.pool, this);
  if (!inSharedJob()) {
    VLX_DCHECK_EQ(handle.depth, t_solo.depth - 1);  // entries are popped in reverse order of their pushes
    if (t_solo.depth > 0) --t_solo.depth;
    return;
  }
  GArray<scratchEntry_t>& stack = m_scratch[t_context.index];
  VLX_DCHECK_EQ(handle.participant, t_context.index);
  VLX_DCHECK_EQ(handle.depth, stack.size - 1);
  if (stack.size > 0) stack.resize(stack.size - 1);
}

void* CThreadPool::scratchEntry(int64_t participant, int64_t depth) {
  if (depth < 0 || depth >= kScratchDepth) return nullptr;
  if (!inSharedJob()) return participant == 0 ? t_solo.entries[depth].bytes : nullptr;
  if (participant < 0 || participant >= m_participants) return nullptr;
  return m_scratch[participant].data[depth].bytes;
}

void CThreadPool::setAllSlotFlags() {
  if (!inSharedJob()) {
    t_solo.flag = 1;
    return;
  }
  for (int64_t p = 0; p < m_participants; ++p) m_slots[p].value.store(1, std::memory_order_release);
}

void CThreadPool::raiseSlotFlag() {
  if (!inSharedJob()) t_solo.flag = 1;
  else m_slots[t_context.index].value.store(1, std::memory_order_release);
}

bool CThreadPool::anySlotFlagSet() const {
  if (!inSharedJob()) return t_solo.flag != 0;
  for (int64_t p = 0; p < m_participants; ++p) {
    if (m_slots[p].value.load(std::memory_order_acquire) != 0) return true;
  }
  return false;
}

void CThreadPool::clearOwnSlotFlag() {
  if (!inSharedJob()) t_solo.flag = 0;
  else m_slots[t_context.index].value.store(0, std::memory_order_release);
}

bool CThreadPool::testAndClearAbort() {
  if (!anySlotFlagSet()) return false;
  clearOwnSlotFlag();
  return true;
}

void CThreadPool::clearSlots() {
  if (!inSharedJob()) {
    t_solo.flag = 0;
    for (int64_t d = 0; d < t_solo.depth; ++d) std::memset(t_solo.entries[d].bytes, 0, sizeof(scratchEntry_t));
    return;
  }
  for (int64_t p = 0; p < m_participants; ++p) {
    m_slots[p].value.store(0, std::memory_order_release);
    GArray<scratchEntry_t>& stack = m_scratch[p];
    if (stack.size > 0)
      std::memset(static_cast<void*>(stack.data), 0, static_cast<size_t>(stack.size) * sizeof(scratchEntry_t));
  }
}

void reportScratchOverflow() { logError("[TPool]: Scratch stack overflow!"); }

}  // namespace dravcore
