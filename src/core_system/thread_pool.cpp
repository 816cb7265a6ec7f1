// The thread pool's life cycle and its jobs: construction, sizing, stopping, the workers'
// loop, and running one job on the participants. Collective calls inside a job are in
// thread_pool_loops.cpp, the waits in thread_pool_wait.cpp, the waits' plans and the load
// samples in thread_pool_sampling.cpp.
#include "core_system/thread_pool.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "core_system/cpu.h"
#include "core_system/logging.h"
#include "core_system/process_limits.h"
#include "core_system/thread_pool_context.h"

namespace dravcore {

using threadpool::CContextScope;
using threadpool::CJobSingle;
using threadpool::ownCpuClock;
using threadpool::scratchEntry_t;
using threadpool::t_context;
using threadpool::wakeAll;

namespace threadpool {
thread_local participantContext_t t_context{nullptr, -1, 0, false, 0};
thread_local soloState_t t_solo;
}  // namespace threadpool

namespace {

void logJobAbort(const char* what) {
  text_t line("[TPool]: Job aborted by an exception: ");
  line.append(what);
  logError(line);
}

}  // namespace

// ------------------------------------------------------------------ construction

CThreadPool::CThreadPool() {
  const bool reserved = m_stopFlags.reserve(kMaxWorkers) && m_doneFlags.reserve(kMaxWorkers) &&
                        m_jobs.reserve(kMaxWorkers) && m_threads.reserve(kMaxWorkers) && m_calls.reserve(kMaxWorkers) &&
                        m_slots.reserve(kMaxWorkers + 1) && m_members.reserve(kMaxWorkers + 1) &&
                        m_scratch.reserve(kMaxWorkers + 1) && m_segmentCursors.reserve(2 * (kMaxWorkers + 1));
  if (!reserved) {
    logFatalWithLocation("[TPool]: Unable to allocate internal memory buffers!");
    std::terminate();
  }
  clearLocked();
}

CThreadPool::~CThreadPool() {
  std::lock_guard<std::mutex> lock(m_jobLock);
  clearLocked();
}

namespace {
std::atomic<bool> g_globalPoolBuilt{false};
}  // namespace

CThreadPool& globalThreadPool() {
  static CThreadPool pool;
  g_globalPoolBuilt.store(true, std::memory_order_release);
  return pool;
}

void stopGlobalThreadPool() {
  if (g_globalPoolBuilt.load(std::memory_order_acquire)) globalThreadPool().stop();
}

int64_t CThreadPool::workerCountFor(int64_t n, int64_t hardwareThreads) {
  int64_t workers = 0;
  if (n > 0) {
    workers = n - 1;
  } else {
    workers = (hardwareThreads > 1 ? hardwareThreads : 1) - 1;
    if (workers == 0) workers = 1;
  }
  return workers < kMaxWorkers ? workers : kMaxWorkers;
}

// ------------------------------------------------------------------ sizing and stopping

void CThreadPool::resize(int64_t n) {
  if (inAnyJob()) return;
  std::lock_guard<std::mutex> lock(m_jobLock);
  const int64_t workers = workersWithinThreadLimit(
      workersWithinAddressSpace(workerCountFor(n > 0 ? n : participantSetting(), hardwareThreadCount())),
      m_running.load(std::memory_order_relaxed));
  // Before the first workers allocate: each would otherwise reserve an arena of its own.
  if (workers > m_running.load(std::memory_order_relaxed)) boundMallocArenas();
  m_owner.store(std::this_thread::get_id(), std::memory_order_release);
  m_policy.store(threadpool::waitPolicySetting(), std::memory_order_relaxed);
  followLoadFor(n);

  // Surplus workers end before their table entries go.
  for (int64_t i = workers; i < m_threads.size; ++i) stopWorkerLocked(i);

  // The worker and participant tables were reserved past kMaxWorkers at construction and do
  // not allocate here; the scratch stacks do, before any worker that would use them starts.
  bool sized = m_stopFlags.resize(workers) && m_doneFlags.resize(workers) && m_jobs.resize(workers) &&
               m_threads.resize(workers) && m_calls.resize(workers) && m_slots.resize(workers + 1) &&
               m_members.resize(workers + 1) && m_scratch.resize(workers + 1) &&
               m_segmentCursors.resize(2 * (workers + 1));
  for (int64_t p = 0; sized && p <= workers; ++p) {
    GArray<scratchEntry_t>& stack = m_scratch[p];
    if (stack.capacity < kScratchDepth) sized = stack.reserve(kScratchDepth - stack.capacity);
  }
  resetJobState(1);
  if (!sized) {
    // Workers already running keep their complete tables; no new one starts.
    logWarning("[TPool]: Unable to resize thread pool!");
    return;
  }

  // Start the missing workers. One above a stopped one may still be alive: it is kept. When
  // the system cannot start a thread, the pool keeps the workers it has and runs its jobs on them.
  for (int64_t i = m_running.load(std::memory_order_relaxed); i < workers; ++i) {
    std::thread& thread = m_threads[i].value;
    if (!thread.joinable()) {
      m_doneFlags[i].value.store(1, std::memory_order_relaxed);
      m_stopFlags[i].value.store(0, std::memory_order_relaxed);
      m_jobs[i].value = nullptr;
      try {
        thread = std::thread(&CThreadPool::workerMain, this, i);
      } catch (const std::exception& e) {
        reportStartFailure(i, workers, e.what());
        break;
      }
    }
    m_running.store(i + 1, std::memory_order_release);
  }
  if (m_running.load(std::memory_order_relaxed) == workers) m_startFailedFor = -1;
}

// One warning for a worker count the system would not start threads for; the resizes after it
// that ask for the same count try again without a word.
void CThreadPool::reportStartFailure(int64_t started, int64_t workers, const char* what) {
  if (m_startFailedFor == workers) return;
  m_startFailedFor = workers;
  char line[256];
  std::snprintf(
      line, sizeof line, "[TPool]: Only %lld of %lld worker threads could be started (%s); jobs run on %lld threads.",
      static_cast<long long>(started), static_cast<long long>(workers), what, static_cast<long long>(started + 1));
  logWarning(line);
}

void CThreadPool::stopWorkerLocked(int64_t i) {
  if (i < 0 || i >= m_threads.size) return;
  std::thread& thread = m_threads[i].value;
  if (thread.joinable()) {
    m_stopFlags[i].value.store(1, std::memory_order_release);
    callWorker(i);
    thread.join();
  }
  if (m_running.load(std::memory_order_relaxed) > i) m_running.store(i, std::memory_order_release);
}

void CThreadPool::stopAllLocked() {
  // Tell everyone first so the workers end side by side, then join them.
  for (int64_t i = 0; i < m_threads.size; ++i) {
    if (!m_threads[i].value.joinable()) continue;
    m_stopFlags[i].value.store(1, std::memory_order_release);
    callWorker(i);
  }
  for (int64_t i = 0; i < m_threads.size; ++i) {
    if (m_threads[i].value.joinable()) m_threads[i].value.join();
  }
  m_running.store(0, std::memory_order_release);
}

void CThreadPool::signalStopAll() {
  if (inAnyJob()) return;
  std::lock_guard<std::mutex> lock(m_jobLock);
  stopAllLocked();
}

void CThreadPool::stopWorker(int64_t i) {
  if (inAnyJob()) return;
  std::lock_guard<std::mutex> lock(m_jobLock);
  stopWorkerLocked(i);
}

void CThreadPool::stop() {
  if (inAnyJob()) return;
  std::lock_guard<std::mutex> lock(m_jobLock);
  stopAllLocked();
  clearLocked();
}

void CThreadPool::clear() {
  if (inAnyJob()) return;
  std::lock_guard<std::mutex> lock(m_jobLock);
  clearLocked();
}

void CThreadPool::clearLocked() {
  stopAllLocked();
  resetJobState(1);
  // Sizes go to 0; capacities stay for the next resize (scratch stacks are freed).
  m_stopFlags.resize(0);
  m_doneFlags.resize(0);
  m_jobs.resize(0);
  m_threads.resize(0);
  m_calls.resize(0);
  m_slots.resize(0);
  m_members.resize(0);
  m_scratch.resize(0);
  m_segmentCursors.resize(0);
  m_active.value.store(0);
}

void CThreadPool::resetJobState(int64_t participants) {
  m_participants = participants;
  m_active.value.store(static_cast<uint64_t>(participants));
  m_barrierCount.value.store(participants);
  for (loopSet_t& set : m_loopSets) set.loop.store(-1);
  for (int64_t p = 0; p < m_slots.size; ++p) m_slots[p].value.store(0, std::memory_order_relaxed);
  const uint32_t generation = m_generation.value.load();
  for (int64_t p = 0; p < m_members.size; ++p) {
    m_members[p].value.arrived.store(generation, std::memory_order_relaxed);
    m_members[p].value.inJob.store(p < participants, std::memory_order_relaxed);
  }
  for (int64_t p = 0; p < m_scratch.size; ++p) m_scratch[p].resize(0);
}

// ------------------------------------------------------------------ workers and jobs

void CThreadPool::workerMain(int64_t index) {
  enableFlushDenormals();
  m_members[index + 1].value.clock.store(ownCpuClock(), std::memory_order_relaxed);
  m_members[index + 1].value.tid.store(int32_t(syscall(SYS_gettid)), std::memory_order_relaxed);
  std::atomic<uint8_t>& stopFlag = m_stopFlags[index].value;
  std::atomic<uint8_t>& doneFlag = m_doneFlags[index].value;
  auto called = [&] {
    return stopFlag.load(std::memory_order_acquire) != 0 || doneFlag.load(std::memory_order_acquire) == 0;
  };
  threadpool::waitWord_t& calls = m_calls[index].value;
  for (;;) {
    for (;;) {
      const uint32_t seen = calls.value.load(std::memory_order_acquire);
      if (called()) break;
      wait(calls, seen, true, awaitedForNextJob, this);
    }
    if (stopFlag.load(std::memory_order_acquire) != 0) break;
    // Written before the done flag was cleared (release), read after it was seen clear (acquire).
    CJobSingle::IJobbase* job = m_jobs[index].value;
    {
      CContextScope scope(this, index + 1, true);
      runParticipant(*job);
      leaveJob();
    }
    // The job and its callable are not touched after this.
    doneFlag.store(1, std::memory_order_release);
    if (m_jobEnd.value.fetch_sub(1) == 1) wakeAll(m_jobEnd);
  }
  stopFlag.store(0, std::memory_order_release);
  doneFlag.store(1, std::memory_order_release);
}

bool CThreadPool::runParticipant(CJobSingle::IJobbase& job) {
  // Raises every flag and logs one line per job, from whichever participant failed first.
  // Runs inside the handler: the exception's text lives only as long as the exception.
  auto fail = [this](const char* what) {
    setAllSlotFlags();
    if (!t_context.shared || !m_jobFailed.exchange(true)) logJobAbort(what);
  };
  try {
    job.run();
    return true;
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown exception");
  }
  return false;
}

void CThreadPool::leaveJob() {
  // Leaving counts as arriving at the current barrier and shrinks every later one.
  m_members[t_context.index].value.inJob.store(0, std::memory_order_relaxed);
  m_active.value.fetch_sub(1);
  if (m_barrierCount.value.fetch_sub(1) == 1) {
    m_barrierCount.value.store(m_active.value.load());
    m_generation.value.fetch_add(1);
    wakeAll(m_generation);
  }
}

bool CThreadPool::runJob(CJobSingle::IJobbase& job) {
  if (inAnyJob()) {
    // Jobs do not nest: one started inside a job runs on its caller alone.
    CContextScope scope(this, 0, false);
    const bool ok = runParticipant(job);
    job.destroy();
    return ok;
  }

  std::lock_guard<std::mutex> lock(m_jobLock);
  // The caller's share is computed like the workers' (denormals flushed); its own state comes back after.
  CScopedFlushDenormals flush;
  // The job's workers, fixed for the whole job: every participant meets at each barrier.
  const int64_t running = m_running.load(std::memory_order_acquire);
  const int64_t workers = running > 0 ? jobWidth(job.kind(), running + 1) - 1 : 0;
  if (workers == 0) {
    // A job narrowed to its caller alone is judged like a shared one (its barriers and its end),
    // so that its kind can widen its next job.
    const int64_t startedAt = threadpool::nowNs();
    CContextScope scope(this, 0, false);
    const bool ok = runParticipant(job);
    if (running > 0) noteJobKind(job.kind(), threadpool::nowNs() - startedAt, t_context.soloBarriers + 1);
    job.destroy();
    return ok;
  }

  const clockid_t ownerClock = ownCpuClock();
  m_ownerClock.store(ownerClock, std::memory_order_relaxed);
  m_members[0].value.clock.store(ownerClock, std::memory_order_relaxed);
  m_members[0].value.tid.store(int32_t(syscall(SYS_gettid)), std::memory_order_relaxed);
  resetJobState(workers + 1);
  const int64_t startedAt = threadpool::nowNs();
  const uint32_t generationAtStart = m_generation.value.load(std::memory_order_relaxed);
  m_jobFailed.store(false);
  m_jobEnd.value.store(static_cast<uint32_t>(workers));
  for (int64_t i = 0; i < workers; ++i) {
    m_jobs[i].value = &job;
    m_doneFlags[i].value.store(0, std::memory_order_release);
    callWorker(i);
  }
  {
    CContextScope scope(this, 0, true);
    runParticipant(job);
    leaveJob();
  }
  for (uint32_t left; (left = m_jobEnd.value.load(std::memory_order_acquire)) != 0;) {
    wait(m_jobEnd, left, false, awaitedAtJobEnd, this);
  }

  // Every barrier of the job and its end opened a new generation.
  noteJobKind(job.kind(), threadpool::nowNs() - startedAt,
              int64_t(m_generation.value.load(std::memory_order_relaxed) - generationAtStart));
  for (int64_t i = 0; i < workers; ++i) m_jobs[i].value = nullptr;
  resetJobState(1);
  job.destroy();
  return !m_jobFailed.load();
}

// Tells worker i that its stop flag or its job is set.
void CThreadPool::callWorker(int64_t i) {
  threadpool::waitWord_t& calls = m_calls[i].value;
  calls.value.fetch_add(1);
  wakeAll(calls);
}

bool CThreadPool::allDone() const {
  const int64_t workers = m_running.load(std::memory_order_acquire);
  for (int64_t i = 0; i < workers; ++i) {
    if (m_doneFlags[i].value.load(std::memory_order_acquire) == 0) return false;
  }
  return true;
}

bool CThreadPool::inAnyJob() const { return t_context.pool == this; }
bool CThreadPool::inSharedJob() const { return t_context.pool == this && t_context.shared; }

bool CThreadPool::isOwnerThread() const {
  if (inAnyJob()) return t_context.index == 0;
  return m_owner.load(std::memory_order_acquire) == std::this_thread::get_id();
}

int64_t CThreadPool::currentWorkerIndex() const {
  if (inAnyJob()) return t_context.index;
  return m_owner.load(std::memory_order_acquire) == std::this_thread::get_id() ? 0 : -1;
}

int64_t CThreadPool::participants() const { return inSharedJob() ? m_participants : 1; }

}  // namespace dravcore
