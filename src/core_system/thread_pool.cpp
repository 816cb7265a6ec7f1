#include "core_system/thread_pool.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "core_system/cpu.h"
#include "core_system/dcheck.h"
#include "core_system/logging.h"

namespace dravcore {

using threadpool::CJobSingle;
using threadpool::scratchEntry_t;

namespace {

// Where the calling thread stands: the pool whose job it is running (null outside any job),
// its participant index, whether the job is shared with workers, and how many parallel
// loops it has entered in this job.
struct participantContext_t {
  const CThreadPool* pool;
  int64_t index;
  int64_t loops;
  bool shared;
};
thread_local participantContext_t t_context{nullptr, -1, 0, false};

// Scratch stack and abort flag of a thread that is not in a shared job. Fixed storage, so
// taking an entry never allocates.
struct soloState_t {
  scratchEntry_t entries[CThreadPool::kScratchDepth];
  int64_t depth;
  uint8_t flag;
};
thread_local soloState_t t_solo;

// Makes the calling thread a participant for a scope and restores what it was before.
class CContextScope {
 public:
  CContextScope(const CThreadPool* pool, int64_t index, bool shared) : m_saved(t_context) {
    t_context = {pool, index, 0, shared};
  }
  ~CContextScope() { t_context = m_saved; }
  CContextScope(const CContextScope&) = delete;
  CContextScope& operator=(const CContextScope&) = delete;

 private:
  participantContext_t m_saved;
};

// End of the chunk that starts at `begin`, without overflow near the int64 limits.
int64_t chunkEnd(int64_t begin, int64_t last, int64_t grain) {
  const uint64_t left = static_cast<uint64_t>(last) - static_cast<uint64_t>(begin);
  return left > static_cast<uint64_t>(grain) ? begin + grain : last;
}

// Waits of the sleep policy: a barrier of a job whose participants all hold a core opens
// within a few microseconds; a worker polls a little longer for its next job.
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
// The pool counts as contended while its threads spent more than kContendedShare of their time
// of the last kSamplePeriod queued for a core (run delay against run time), and no longer
// once that share falls below kUncontendedShare. Low-priority work beside the pool barely
// delays it (the scheduler gives it a small share), work of equal priority does.
constexpr int64_t kSamplePeriod = 20000000;
constexpr double kContendedShare = 0.10;
constexpr double kUncontendedShare = 0.05;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// CPU time of a thread by its clock; -1 when the thread is gone.
int64_t cpuNs(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return -1;
  return int64_t(t.tv_sec) * 1000000000 + int64_t(t.tv_nsec);
}

// Reads a small /proc file into text; false when unreadable.
bool readProcFile(const char* path, char* text, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, text, size - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  return true;
}

// Nanoseconds a thread of this process has run and has waited queued for a core; false when
// unreadable.
bool threadSchedTimes(int32_t tid, int64_t& run, int64_t& queued) {
  char path[64], text[96];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", int(tid));
  if (!readProcFile(path, text, sizeof text)) return false;
  long long r = 0, q = 0;
  if (std::sscanf(text, "%lld %lld", &r, &q) != 2) return false;
  run = r;
  queued = q;
  return true;
}

// Threads of the whole machine that run or wait for a core now; -1 when unreadable.
int64_t runnableThreads() {
  char text[128];
  if (!readProcFile("/proc/loadavg", text, sizeof text)) return -1;
  long long running = 0;
  if (std::sscanf(text, "%*f %*f %*f %lld/", &running) != 1) return -1;  // load averages, then running/total
  return running;
}

// Whether a thread of this process runs or waits for a core now (state R).
bool threadRunnable(int32_t tid) {
  char path[64], text[512];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid));
  if (!readProcFile(path, text, sizeof text)) return false;
  const char* name = std::strrchr(text, ')');  // the name may hold spaces and parentheses
  return name && name[1] == ' ' && name[2] == 'R';
}

clockid_t ownCpuClock() {
  clockid_t clock{};
  if (pthread_getcpuclockid(pthread_self(), &clock) != 0) return CLOCK_THREAD_CPUTIME_ID;
  return clock;
}

// The adaptive poll's view of the participants awaited: their CPU times at the last check.
class CRunningProbe {
 public:
  explicit CRunningProbe(const threadpool::waitPlan_t& plan) : m_plan(plan) {}

  // False when some participant awaited now and at the last check has not run in between.
  bool allRunning(int64_t now) {
    clockid_t clocks[threadpool::kMaxProbed];
    int64_t times[threadpool::kMaxProbed];
    const int n = std::min(m_plan.awaited(m_plan.ctx, clocks), threadpool::kMaxProbed);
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
  const threadpool::waitPlan_t& m_plan;
  clockid_t m_clocks[threadpool::kMaxProbed];
  int64_t m_times[threadpool::kMaxProbed];
  int m_count = 0;
  int64_t m_last = -1;
};

// How long an adaptive wait of a kind that usually takes `typical` polls.
int64_t adaptiveBudget(int64_t typical) {
  if (typical > kMaxSpin) return kMinSpin;
  return std::min(kMaxSpin, std::max(kMinSpin, kBudgetFactor * typical));
}

void logJobAbort(const char* what) {
  text_t line("[TPool]: Job aborted by an exception: ");
  line.append(what);
  logError(line);
}

}  // namespace

namespace threadpool {

namespace {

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

waitPolicy_t waitPolicySetting() {
  if (const char* setting = std::getenv("VLX_WAIT")) {
    if (std::strcmp(setting, "spin") == 0) return waitPolicy_t::kSpin;
    if (std::strcmp(setting, "sleep") == 0) return waitPolicy_t::kSleep;
  }
  return waitPolicy_t::kAdaptive;
}

void waitWhileEqual(waitWord_t& word, uint32_t seen, const waitPlan_t& plan) {
  const int64_t start = nowNs();
  int64_t budget = 0;
  switch (plan.policy) {
    case waitPolicy_t::kSpin: budget = plan.nextJob ? kSpinPolicyJobSpin : kSpinPolicySpin; break;
    case waitPolicy_t::kSleep: budget = plan.nextJob ? kSleepPolicyJobSpin : kSleepPolicySpin; break;
    case waitPolicy_t::kAdaptive: budget = adaptiveBudget(plan.typical->load(std::memory_order_relaxed)); break;
  }
  const bool adaptive = plan.policy == waitPolicy_t::kAdaptive;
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
      if (adaptive && !plan.crowded && now >= nextProbe) {
        if (!probe.allRunning(now)) break;
        nextProbe = now + kProbeInterval;
      }
    }
    if ((plan.policy == waitPolicy_t::kSpin || plan.crowded) && i > kPausesBeforeYield) sched_yield();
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

int64_t nextJobWidth(int64_t width, int64_t participants, int64_t cpus, double others, bool crowded) {
  int64_t target = participants;
  if (crowded) {
    const double free = double(cpus) - others;
    target = std::max<int64_t>(1, std::min<int64_t>(participants, std::llround(free)));
  }
  width = std::max<int64_t>(1, std::min(width, participants));
  return width + (target > width) - (target < width);
}

void wakeAll(waitWord_t& word) {
  if (word.sleepers.load() != 0) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word.value), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
}

}  // namespace threadpool

using threadpool::waitWhileEqual;
using threadpool::wakeAll;

void* scratchHandle_t::entry() const { return pool ? pool->scratchEntry(participant, depth) : nullptr; }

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

CThreadPool& globalThreadPool() {
  static CThreadPool pool;
  return pool;
}

int64_t hardwareThreadCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int64_t>(hardware) : 1;
}

int64_t participantSetting() {
  if (const char* setting = std::getenv("VLX_THREADS")) {
    char* end = nullptr;
    const long long n = std::strtoll(setting, &end, 10);
    if (end != setting && *end == '\0' && n >= 1 && n <= CThreadPool::kMaxWorkers + 1) return n;
  }
  return 0;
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
  const int64_t workers = workerCountFor(n > 0 ? n : participantSetting(), hardwareThreadCount());
  m_owner.store(std::this_thread::get_id(), std::memory_order_release);
  m_policy.store(threadpool::waitPolicySetting(), std::memory_order_relaxed);
  m_pinned.store(n > 0, std::memory_order_relaxed);
  const int64_t widthFor = m_running.load(std::memory_order_relaxed);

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

  // Start the missing workers. One above a stopped one may still be alive: it is kept.
  for (int64_t i = m_running.load(std::memory_order_relaxed); i < workers; ++i) {
    std::thread& thread = m_threads[i].value;
    if (!thread.joinable()) {
      m_doneFlags[i].value.store(1, std::memory_order_relaxed);
      m_stopFlags[i].value.store(0, std::memory_order_relaxed);
      m_jobs[i].value = nullptr;
      thread = std::thread(&CThreadPool::workerMain, this, i);
    }
    m_running.store(i + 1, std::memory_order_release);
  }
  // A pool with other workers than before starts its jobs at full width; one that keeps them
  // keeps the width it has learnt.
  if (workers != widthFor) m_width.store(m_running.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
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
  const int64_t workers = workersForJob();
  if (workers == 0) {
    CContextScope scope(this, 0, false);
    const bool ok = runParticipant(job);
    job.destroy();
    return ok;
  }

  const clockid_t ownerClock = ownCpuClock();
  m_ownerClock.store(ownerClock, std::memory_order_relaxed);
  m_members[0].value.clock.store(ownerClock, std::memory_order_relaxed);
  m_members[0].value.tid.store(int32_t(syscall(SYS_gettid)), std::memory_order_relaxed);
  resetJobState(workers + 1);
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

// The workers of the next job: all running ones, or the first m_width - 1 of them for a pool
// that narrows its jobs.
int64_t CThreadPool::workersForJob() {
  const int64_t running = m_running.load(std::memory_order_acquire);
  if (running == 0 || m_pinned.load(std::memory_order_relaxed) ||
      m_policy.load(std::memory_order_relaxed) != threadpool::waitPolicy_t::kAdaptive)
    return running;
  // A job of the owner alone has nobody who waits and samples.
  sampleLoad();
  return std::min(running, m_width.load(std::memory_order_relaxed) - 1);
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

// ------------------------------------------------------------------ barrier and loops

void CThreadPool::barrier() {
  if (!inSharedJob()) return;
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

// ------------------------------------------------------------------ waiting

void CThreadPool::wait(threadpool::waitWord_t& word, uint32_t seen, bool nextJob,
                       int (*awaited)(const void* ctx, clockid_t* clocks), const void* ctx) {
  threadpool::waitPolicy_t policy = m_policy.load(std::memory_order_relaxed);
  // A crowded pool's waiters poll yielding the core between polls, so that a participant queued
  // behind the waiter runs at once, and sleep when their budget is spent.
  const bool crowded = policy == threadpool::waitPolicy_t::kAdaptive && contended();
  const threadpool::waitPlan_t plan{
      policy, nextJob, crowded, nextJob ? &m_typicalJobWait.value : &m_typicalBarrierWait.value, awaited, ctx};
  waitWhileEqual(word, seen, plan);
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
    if (tid > 0 && threadSchedTimes(tid, r, q)) {
      run += r;
      queued += q;
    }
  }
  const int64_t dRun = run - m_sampledRun, dQueued = queued - m_sampledQueued;
  m_sampledRun = run;
  m_sampledQueued = queued;
  // A thread that ended or started since the last sample makes the differences meaningless once.
  if (dRun > 0 && dQueued >= 0) {
    const double share = double(dQueued) / double(dRun + dQueued);
    const bool was = m_contended.load(std::memory_order_relaxed);
    m_contended.store(was ? share > kUncontendedShare : share > kContendedShare, std::memory_order_relaxed);
  }
  if (!m_pinned.load(std::memory_order_relaxed) &&
      m_policy.load(std::memory_order_relaxed) == threadpool::waitPolicy_t::kAdaptive) {
    const bool crowded = m_contended.load(std::memory_order_relaxed);
    if (crowded) {
      // The other threads that run or queue now: the machine's runnable threads but the pool's own.
      int64_t others = runnableThreads();
      for (int64_t p = 0; p < members && others > 0; ++p) {
        const int32_t tid = m_members[p].value.tid.load(std::memory_order_relaxed);
        if (tid > 0 && threadRunnable(tid)) --others;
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
