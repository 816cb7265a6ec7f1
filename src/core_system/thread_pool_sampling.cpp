// How the pool's waits are planned and what its load samples decide: whether its threads are
// crowded off the cores, and on how many participants its next job runs.
#include "core_system/thread_pool.h"

#include <algorithm>
#include <cstdint>

#include "core_system/thread_pool_load.h"

namespace dravcore {

using threadpool::nowNs;

namespace {

// The pool's threads are sampled at most this often: whether they are crowded is judged by
// their time queued for a core against their run time over the last period (nanoseconds).
constexpr int64_t kSamplePeriod = 20000000;

}  // namespace

// The workers of the next job: all running ones, or, for a pool that narrows its jobs while
// crowded, the first m_width - 1 of them for a kind of job that has been found to spend most of
// its time waiting at barriers. A crowded pool's job of any other kind runs on every worker
// and is measured (`measured` is then its kind).
int64_t CThreadPool::workersForJob(const void* kindKey, threadpool::jobKind_t*& measured) {
  measured = nullptr;
  const int64_t running = m_running.load(std::memory_order_acquire);
  if (running == 0 || m_pinned.load(std::memory_order_relaxed) ||
      m_policy.load(std::memory_order_relaxed) != threadpool::waitPolicy_t::kAdaptive)
    return running;
  // A job of the owner alone has nobody who waits and samples.
  sampleLoad();
  if (!m_contended.load(std::memory_order_relaxed)) return running;
  threadpool::jobKind_t& kind = jobKind(kindKey);
  if (threadpool::runsNarrowed(kind, nowNs())) return std::min(running, m_width.load(std::memory_order_relaxed) - 1);
  measured = &kind;
  return running;
}

// The table entry of a kind of job, taken over from another kind when the table is full.
threadpool::jobKind_t& CThreadPool::jobKind(const void* key) {
  const size_t start = (reinterpret_cast<uintptr_t>(key) >> 4) % kJobKinds;
  for (size_t i = 0; i < kJobKinds; ++i) {
    threadpool::jobKind_t& kind = m_kinds[(start + i) % kJobKinds];
    if (kind.key == key) return kind;
    if (kind.key == nullptr) {
      kind.key = key;
      return kind;
    }
  }
  threadpool::jobKind_t& evicted = m_kinds[start];
  evicted = threadpool::jobKind_t();
  evicted.key = key;
  return evicted;
}

// Learns from a measured job of `workers` + 1 participants that started at `startNs` and whose
// owner began to wait for its end at `endWaitNs`: the share of the participants' time spent
// waiting at barriers and, for the owner, for the end of the job.
void CThreadPool::learnFromJob(threadpool::jobKind_t& kind, int64_t workers, int64_t startNs, int64_t endWaitNs) {
  m_measuring.store(false, std::memory_order_relaxed);
  const int64_t end = nowNs();
  int64_t waited = end - endWaitNs;
  for (int64_t p = 0; p <= workers; ++p) waited += m_members[p].value.waitedNs.load(std::memory_order_relaxed);
  const double spent = double(workers + 1) * double(std::max<int64_t>(1, end - startNs));
  threadpool::learnJobKind(kind, double(waited) / spent, end);
}

// ------------------------------------------------------------------ waiting

void CThreadPool::wait(threadpool::waitWord_t& word, uint32_t seen, bool nextJob,
                       int (*awaited)(const void* ctx, clockid_t* clocks), const void* ctx) {
  threadpool::waitPolicy_t policy = m_policy.load(std::memory_order_relaxed);
  // A crowded pool's waiters poll yielding the core between polls, so that a participant queued
  // behind the waiter runs at once, and sleep when their budget is spent.
  const bool crowded = policy == threadpool::waitPolicy_t::kAdaptive && contended();
  const threadpool::waitPlan_t plan{
      policy, nextJob, crowded, nextJob ? &m_typicalJobWait.value : &m_typicalBarrierWait.value, awaited, ctx};
  threadpool::waitWhileEqual(word, seen, plan);
}

// Whether the pool's threads have lately spent a good share of their time queued for a core.
bool CThreadPool::contended() {
  sampleLoad();
  return m_contended.load(std::memory_order_relaxed);
}

// Takes a new sample of how the pool's threads are scheduled when the last is older than
// kSamplePeriod (one thread at a time): whether they are crowded off the cores and, for a pool
// that narrows its jobs, the width of the next job.
void CThreadPool::sampleLoad() {
  const int64_t now = nowNs();
  int64_t next = m_nextSample.load(std::memory_order_relaxed);
  if (now < next || !m_nextSample.compare_exchange_strong(next, INT64_MAX, std::memory_order_acquire)) return;
  int64_t run = 0, queued = 0;
  // The owner and the running workers: their table entries stay while a resize changes others.
  const int64_t members = m_running.load(std::memory_order_acquire) + 1;
  for (int64_t p = 0; p < members; ++p) {
    const int32_t tid = m_members[p].value.tid.load(std::memory_order_relaxed);
    int64_t r = 0, q = 0;
    if (tid > 0 && threadpool::threadSchedTimes(tid, r, q)) {
      run += r;
      queued += q;
    }
  }
  const int64_t dRun = run - m_sampledRun, dQueued = queued - m_sampledQueued;
  m_sampledRun = run;
  m_sampledQueued = queued;
  // A thread that ended or started since the last sample makes the differences meaningless once.
  if (dRun > 0 && dQueued >= 0) {
    m_contended.store(threadpool::crowdedAfter(m_contended.load(std::memory_order_relaxed), dRun, dQueued),
                      std::memory_order_relaxed);
  }
  if (!m_pinned.load(std::memory_order_relaxed) &&
      m_policy.load(std::memory_order_relaxed) == threadpool::waitPolicy_t::kAdaptive) {
    const bool crowded = m_contended.load(std::memory_order_relaxed);
    if (crowded) {
      // The other threads that run or queue now: the machine's runnable threads but the pool's own.
      int64_t others = threadpool::runnableThreads();
      for (int64_t p = 0; p < members && others > 0; ++p) {
        const int32_t tid = m_members[p].value.tid.load(std::memory_order_relaxed);
        if (tid > 0 && threadpool::threadRunnable(tid)) --others;
      }
      others = std::max<int64_t>(others, 0);
      m_others = m_others < 0 ? double(others) : m_others + 0.25 * (double(others) - m_others);
    } else {
      m_others = -1;
    }
    m_width.store(threadpool::nextJobWidth(m_width.load(std::memory_order_relaxed), members, hardwareThreadCount(),
                                           m_others, crowded),
                  std::memory_order_relaxed);
  }
  m_nextSample.store(nowNs() + kSamplePeriod, std::memory_order_release);
}

// Participants in the job that have not arrived at the barrier opening to the next generation.
int CThreadPool::awaitedAtBarrier(const void* ctx, clockid_t* clocks) {
  const CThreadPool& pool = *static_cast<const CThreadPool*>(ctx);
  const uint32_t target = pool.m_generation.value.load(std::memory_order_relaxed) + 1;
  int n = 0;
  for (int64_t p = 0; p < pool.m_participants && n < threadpool::kMaxProbed; ++p) {
    const participant_t& member = pool.m_members[p].value;
    if (!member.inJob.load(std::memory_order_relaxed)) continue;
    if (int32_t(member.arrived.load(std::memory_order_relaxed) - target) < 0) clocks[n++] = member.clock.load();
  }
  return n;
}

// Workers still running the job.
int CThreadPool::awaitedAtJobEnd(const void* ctx, clockid_t* clocks) {
  const CThreadPool& pool = *static_cast<const CThreadPool*>(ctx);
  int n = 0;
  for (int64_t i = 0; i + 1 < pool.m_participants && n < threadpool::kMaxProbed; ++i) {
    if (pool.m_doneFlags[i].value.load(std::memory_order_relaxed) == 0)
      clocks[n++] = pool.m_members[i + 1].value.clock.load();
  }
  return n;
}

// The thread that started the last job, which most likely starts the next.
int CThreadPool::awaitedForNextJob(const void* ctx, clockid_t* clocks) {
  const CThreadPool& pool = *static_cast<const CThreadPool*>(ctx);
  const clockid_t owner = pool.m_ownerClock.load(std::memory_order_relaxed);
  if (owner == 0) return 0;
  clocks[0] = owner;
  return 1;
}
}  // namespace dravcore
