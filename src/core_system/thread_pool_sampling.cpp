// How the pool's waits are planned, the load samples that tell whether its threads are
// crowded off the cores, and the samples that set a job's width from the cores other
// processes leave free.
#include "core_system/thread_pool.h"

#include <sys/resource.h>

#include <cstdint>

#include "core_system/cpu.h"
#include "core_system/thread_pool_load.h"

namespace dravcore {

using threadpool::nowNs;

namespace {

// The pool's threads are sampled at most this often: whether they are crowded is judged by
// their time queued for a core against their run time over the last period (nanoseconds).
constexpr int64_t kSamplePeriod = 20000000;

}  // namespace

// ------------------------------------------------------------------ waiting

void CThreadPool::wait(threadpool::waitWord_t& word, uint32_t seen, bool nextJob,
                       int (*awaited)(const void* ctx, clockid_t* clocks), const void* ctx) {
  threadpool::waitPolicy_t policy = m_policy.load(std::memory_order_relaxed);
  // A crowded pool's waiters poll as briefly as the sleep policy's and then give up the core:
  // the participant they wait for is likely queued behind other work.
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
// kSamplePeriod (one thread at a time): whether they are crowded off the cores.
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
  m_nextSample.store(nowNs() + kSamplePeriod, std::memory_order_release);
}

// ------------------------------------------------------------------ the width of jobs

// A pool sized to the machine (no explicit count, no VLX_THREADS) sizes its jobs to the cores
// left free; the samples taken so far stay, since resize(0) comes before many jobs. The first
// sample is taken here, so that the first judgement (kFirstWidthPeriod on) covers the time since
// the pool started rather than waiting a period from its first job: a process's set-up, before
// its heavy jobs, then counts towards the span.
void CThreadPool::followLoadFor(int64_t n) {
  m_followLoad = n <= 0 && participantSetting() == 0;
  if (sched_getaffinity(0, sizeof m_cpus, &m_cpus) != 0 || CPU_COUNT(&m_cpus) == 0) {
    CPU_ZERO(&m_cpus);
    for (int64_t c = 0; c < hardwareThreadCount() && c < CPU_SETSIZE; ++c) CPU_SET(c, &m_cpus);
  }
  m_ownNiced = getpriority(PRIO_PROCESS, 0) > 0;
  if (m_followLoad && m_widthSample.at == 0 && m_readCounters(m_cpus, m_widthSample))
    m_nextWidthSample = m_widthSample.at + threadpool::kFirstWidthPeriod;
}

void CThreadPool::setCounterReader(counterReader_t reader) {
  std::lock_guard<std::mutex> lock(m_jobLock);
  m_readCounters = reader;
  m_takenCores = 0;
  m_takenNormal = 0;
  m_widthSample = {};
  m_nextWidthSample = 0;
}

// The kind's slot in the table: the tags of different kinds may lie a byte apart, so their
// addresses are mixed (Fibonacci hashing) rather than cut.
size_t CThreadPool::kindSlot(const void* kind) {
  return size_t((uint64_t(reinterpret_cast<uintptr_t>(kind)) * 0x9E3779B97F4A7C15ull) >> 58) % kKindSlots;
}

// Participants of the job of `kind` starting now, of at most `most`: all of them, unless the
// pool follows the machine's load; then those the cores left free allow, for what the kind's
// meetings feel (see syncKind_t), judged anew from a sample when the last is kWidthPeriod old
// (the first sample only starts the count).
int64_t CThreadPool::jobWidth(const void* kind, int64_t most) {
  if (!m_followLoad) return most;
  const int64_t now = nowNs();
  if (now >= m_nextWidthSample) {
    threadpool::machineSample_t sample;
    if (m_readCounters(m_cpus, sample)) {
      if (m_widthSample.at > 0) {
        m_takenCores = threadpool::takenCoresAfter(m_takenCores, threadpool::foreignBusyCores(m_widthSample, sample));
        m_takenNormal = threadpool::takenCoresAfter(m_takenNormal,
                                                    threadpool::foreignBusyCores(m_widthSample, sample, !m_ownNiced));
      }
      m_widthSample = sample;
    }
    m_nextWidthSample = now + threadpool::kWidthPeriod;
  }
  const jobKindEntry_t& entry = m_kinds[kindSlot(kind)];
  const threadpool::syncKind_t sync = entry.kind == kind ? entry.sync : threadpool::syncKind_t::kTight;
  if (sync == threadpool::syncKind_t::kLoose) return most;
  const int64_t taken = sync == threadpool::syncKind_t::kTight ? m_takenCores : m_takenNormal;
  return threadpool::jobWidthFor(CPU_COUNT(&m_cpus), taken, most);
}

// Remembers how often the job of `kind` that ran `ns` nanoseconds met (its barriers and its end).
void CThreadPool::noteJobKind(const void* kind, int64_t ns, int64_t meetings) {
  if (!m_followLoad) return;
  jobKindEntry_t& entry = m_kinds[kindSlot(kind)];
  entry.kind = kind;
  entry.sync = threadpool::syncKindOf(ns, meetings);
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
