// The library's thread pool, single-program many-threads style.
//
// A job is one callable that every participant runs at the same time: the thread that
// starts the job is participant 0 and worker i is participant i + 1. Inside a job the
// participants share parallel loops (chunks claimed from one atomic cursor), meet at
// barriers, exchange partial results through per-participant scratch entries, and raise
// per-participant flags to make everyone abandon a phase. A thread that waits (at a barrier,
// for the end of a job, a worker for its next job) polls the word it waits for while the
// participants it awaits are running, and sleeps on the word until whoever changes it wakes
// it as soon as one of them is not (descheduled, blocked, asleep), or when the wait outlasts
// what waits of its kind usually take: polling is the fastest way to wait while every
// participant holds a core, and sleeping gives the core to the participant waited for when
// the machine runs other work (see waitPolicy_t). While the machine is crowded (the pool's
// threads queue for cores behind other work) waiters poll only briefly and then sleep. Every
// job runs on every worker, or, in a pool sized to the machine (neither by an explicit count nor
// by VLX_THREADS), on as many participants as cores other processes leave free (at least half
// of the cores): the pool counts the cores they keep busy from the kernel's per-CPU times less
// its process's own CPU time, anew every quarter of a second at the start of a job, so each
// job's participants are fixed at its start. What counts depends on how often the jobs of the
// same call site met last time (syncKind_t): all other work for jobs whose barriers come less
// than a millisecond apart, work of normal priority for those meeting every few milliseconds,
// none for long loops. Workers run with denormals flushed to zero.
//
// Collective calls (parallelFor, barrier, the reductions) must be made the same number of
// times by every participant of a job. A participant that leaves the job early (its callable
// returned or threw) no longer holds the others up: leaving counts as arriving at every
// later barrier.
//
// Outside a job every thread is a group of one: barrier returns at once, parallelFor runs
// every chunk on the caller, participants() is 1, and scratch entries and the abort flag come
// from a small per-thread stack. The owner (the thread that last resized the pool) counts as
// participant 0 there; any other thread outside a job has no participant index.
//
// The pool's own files: thread_pool.cpp (life cycle, workers, running a job),
// thread_pool_loops.cpp (barrier, parallel loops, scratch, abort flags), thread_pool_wait.{h,cpp}
// (polling and sleeping on a word, the wait policies), thread_pool_sampling.cpp (the waits' plans,
// the load samples and the width of jobs), thread_pool_load.{h,cpp} (the kernel's scheduler and
// CPU figures and the pure rules that judge them), thread_pool_settings.cpp (VLX_THREADS, VLX_WAIT, the address-space
// cap), thread_pool_job.h (the job kind and the tables' slots) and thread_pool_context.h (where
// the calling thread stands towards a pool).
#pragma once

#include <sched.h>
#include <time.h>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "core_system/cpu.h"  // hardwareThreadCount, by which the pool is sized
#include "core_system/garray.h"
#include "core_system/thread_pool_job.h"
#include "core_system/thread_pool_load.h"
#include "core_system/thread_pool_wait.h"

namespace dravcore {

class CThreadPool;

// A scratch entry taken by pushScratch: its stack depth (-1 when none could be taken) and the
// participant whose stack holds it.
struct scratchHandle_t {
  CThreadPool* pool;
  int64_t depth;
  int64_t participant;

  // The entry's 128 bytes, or null for a failed push.
  void* entry() const;
};

class CThreadPool {
 public:
  using rangeBody_t = std::function<void(int64_t&, int64_t&)>;

  static constexpr int64_t kMaxWorkers = 1024;
  // Entries each participant's scratch stack holds; reserved before any worker starts, so a
  // push inside a job never allocates. All stacks have the same depth and participants push
  // in step, so a push past the limit fails on every participant alike.
  static constexpr int64_t kScratchDepth = 64;
  static constexpr int64_t kScratchEntryBytes = 128;

  // Empty pool (no worker). Ends the process with the fatal line when its tables cannot be reserved.
  CThreadPool();
  // Stops and joins the workers.
  ~CThreadPool();
  CThreadPool(const CThreadPool&) = delete;
  CThreadPool& operator=(const CThreadPool&) = delete;

  // Workers for a request of n participants: n - 1 for n > 0; otherwise hardware threads - 1,
  // and 1 when that is 0. At most kMaxWorkers.
  static int64_t workerCountFor(int64_t n, int64_t hardwareThreads);

  // Sets the worker count for n participants (0 = participantSetting(), and as many as the
  // machine has when that is 0 too), stops surplus workers, starts missing ones and makes the
  // caller the owner. When the per-participant tables cannot be had it logs
  // "[TPool]: Unable to resize thread pool!" and starts no new worker; workers already running
  // keep running. The count is cut to what the address-space limit leaves room for
  // (workersWithinAddressSpace) and to the pool's share of the user's thread limit
  // (workersWithinThreadLimit); malloc's arenas are bounded under an address-space limit
  // before workers start (boundMallocArenas). When the system cannot start a thread, the workers started
  // so far take the jobs, with one warning. Ignored inside a job.
  void resize(int64_t n);

  // Runs the callable (no arguments) on every worker and on the caller, which is
  // participant 0; returns when all have finished. Jobs from different threads run one after
  // the other. An exception thrown by the callable on any participant aborts the job: the
  // flags of all participants are raised, an error is logged, the others finish, and the
  // result is false. A job started inside a job runs on its caller alone.
  template <typename F>
  bool runOnAllThreads(F&& callable) {
    using callable_t = std::remove_reference_t<F>;
    threadpool::CJobSingle::CJobinstance<callable_t> job(&callable);
    return runJob(job);
  }

  // Shares [first, last) among the participants in chunks [first + k * grain, ...), each
  // handed to one participant once. The chunks are split into one contiguous segment per
  // participant; a participant claims runs of chunks from its own segment by compare-and-swap
  // (a share of what is left, down to single chunks), then helps with the others' segments in
  // the same way, and calls the body once per chunk. The same participant thus tends to get
  // the same part of a range in every loop, which keeps its data in its caches. Starts
  // with a barrier and has none at its end: read other participants' results, or change
  // data a later loop reads, only after a barrier. An empty range (first >= last) calls the
  // body nowhere; a grain below 1 counts as 1. An empty std::function throws
  // std::bad_function_call on every participant.
  void parallelFor(int64_t first, int64_t last, int64_t grain, const rangeBody_t& body);
  // Any other callable taking (int64_t&, int64_t&) is called directly, without a std::function.
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, rangeBody_t>>>
  void parallelFor(int64_t first, int64_t last, int64_t grain, F&& body) {
    auto* target = &body;
    runLoop(first, last, grain, const_cast<void*>(static_cast<const void*>(target)),
            [](void* ctx, int64_t& b, int64_t& e) { (*static_cast<decltype(target)>(ctx))(b, e); });
  }
  // [0, last), one index per chunk.
  void parallelFor(int64_t last, const rangeBody_t& body) { parallelFor(0, last, 1, body); }
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, rangeBody_t>>>
  void parallelFor(int64_t last, F&& body) {
    parallelFor(0, last, 1, std::forward<F>(body));
  }

  // Returns when every participant of the job has arrived (at once outside a job).
  void barrier();

  // True when every running worker has finished its job (true with 0 workers).
  bool allDone() const;
  // Inside a job: true on participant 0. Outside: true on the thread that last resized.
  bool isOwnerThread() const;
  // Inside a job: the caller's participant index. Outside: 0 on the owner, -1 elsewhere.
  int64_t currentWorkerIndex() const;
  // Participants of the caller's job (workers + 1); 1 outside a job.
  int64_t participants() const;
  // Workers running: the most that take part in a job.
  int64_t workerCount() const { return m_running.load(std::memory_order_acquire); }
  std::thread::id ownerThreadId() const { return m_owner.load(std::memory_order_acquire); }

  // Appends one zeroed 128-byte entry to the caller's scratch stack. Every participant pushes in
  // step, so all get the same depth; after a barrier any participant may read the entries that
  // all others hold at that depth (scratchEntry). Depth -1 when the stack is full.
  scratchHandle_t pushScratch();
  // Removes the top entry of the caller's scratch stack (nothing for a failed push or an empty stack).
  void popScratch(const scratchHandle_t& handle);
  // Entry `depth` of participant `participant`'s stack, null when out of range.
  void* scratchEntry(int64_t participant, int64_t depth);

  // Abort flags (byte 0 of each participant slot).
  void setAllSlotFlags();
  void raiseSlotFlag();         // the caller's own flag
  bool anySlotFlagSet() const;  // after a barrier: some participant raised its flag
  void clearOwnSlotFlag();
  // After a barrier: when any flag is set, clears the caller's own and returns true (abandon the phase).
  bool testAndClearAbort();
  // Zeroes every participant slot and every scratch entry. Between jobs, or inside one between
  // two barriers with no other participant touching slots or scratch.
  void clearSlots();

  // How waits of this pool's threads wait; resize sets it from VLX_WAIT.
  void setWaitPolicy(threadpool::waitPolicy_t policy) { m_policy.store(policy, std::memory_order_relaxed); }
  threadpool::waitPolicy_t waitPolicy() const { return m_policy.load(std::memory_order_relaxed); }
  // True while the pool's threads are crowded off the cores (as of the last sample): adaptive
  // waits then poll only as briefly as those of the sleep policy before they sleep.
  bool crowded() const { return m_contended.load(std::memory_order_relaxed); }

  // Reads the machine's counters for the width of jobs (see machineSample_t), for the CPUs
  // given; false when it cannot.
  using counterReader_t = bool (*)(const cpu_set_t& cpus, threadpool::machineSample_t& sample);
  // Where a pool sized to the machine reads its counters: readMachineSample unless a test gives
  // its own. Forgets the samples taken so far (the next job runs on every worker).
  void setCounterReader(counterReader_t reader);

  // Ends every worker (a worker busy in a job finishes it first) and joins it.
  void signalStopAll();
  // The same for worker i; workers above i stay alive but sit out jobs until the next resize.
  void stopWorker(int64_t i);
  // signalStopAll, then clear: 0 workers until the next resize.
  void stop();
  // Returns the pool to 0 workers, emptying its tables (capacities stay); ends workers first.
  void clear();

 private:
  using rangeFn_t = void (*)(void* ctx, int64_t& begin, int64_t& end);
  template <typename T>
  using table_t = GArray<threadpool::pad128<T>>;

  bool runJob(threadpool::CJobSingle::IJobbase& job);
  bool runParticipant(threadpool::CJobSingle::IJobbase& job);
  void leaveJob();
  void runLoop(int64_t first, int64_t last, int64_t grain, void* ctx, rangeFn_t fn);
  void workerMain(int64_t index);
  void reportStartFailure(int64_t started, int64_t workers, const char* what);
  void stopWorkerLocked(int64_t i);
  void stopAllLocked();
  void clearLocked();
  void resetJobState(int64_t participants);
  bool inSharedJob() const;
  bool inAnyJob() const;
  void wait(threadpool::waitWord_t& word, uint32_t seen, bool nextJob,
            int (*awaited)(const void* ctx, clockid_t* clocks), const void* ctx);
  static int awaitedAtBarrier(const void* ctx, clockid_t* clocks);
  static int awaitedAtJobEnd(const void* ctx, clockid_t* clocks);
  static int awaitedForNextJob(const void* ctx, clockid_t* clocks);
  bool contended();
  void sampleLoad();
  void followLoadFor(int64_t n);
  int64_t jobWidth(const void* kind, int64_t most);
  void noteJobKind(const void* kind, int64_t ns, int64_t meetings);
  static size_t kindSlot(const void* kind);
  void callWorker(int64_t i);

  // What waiters read about a participant: its thread's CPU clock, whether it is still in the
  // job, and the barrier it last arrived at (the generation that barrier opens to).
  struct participant_t {
    std::atomic<clockid_t> clock{0};
    std::atomic<int32_t> tid{0};
    std::atomic<uint32_t> arrived{0};
    std::atomic<uint8_t> inJob{0};
  };

  // Worker tables (one entry per worker).
  table_t<std::atomic<uint8_t>> m_stopFlags;
  table_t<std::atomic<uint8_t>> m_doneFlags;
  table_t<threadpool::CJobSingle::IJobbase*> m_jobs;
  table_t<std::thread> m_threads;
  table_t<threadpool::waitWord_t> m_calls;  // advanced when the worker is given a job or told to stop
  // Participant tables (workers + 1 entries).
  table_t<std::atomic<uint8_t>> m_slots;
  table_t<participant_t> m_members;
  GArray<GArray<threadpool::scratchEntry_t>> m_scratch;

  int64_t m_participants = 1;              // of the running job; written before workers are woken
  std::atomic<int64_t> m_running{0};       // workers 0 .. m_running - 1 are alive and take jobs
  std::atomic<std::thread::id> m_owner{};  // the thread that last resized
  std::atomic<bool> m_jobFailed{false};
  std::atomic<threadpool::waitPolicy_t> m_policy{threadpool::waitPolicy_t::kAdaptive};
  std::atomic<clockid_t> m_ownerClock{0};  // CPU clock of the last job's participant 0
  // Whether the pool's threads wait for a core (see contended()), sampled every few milliseconds
  // by one waiter at a time; the sums are those of the last sample.
  std::atomic<int64_t> m_nextSample{0};
  std::atomic<bool> m_contended{false};
  int64_t m_sampledRun = 0;
  int64_t m_sampledQueued = 0;
  // The width of jobs (all under m_jobLock): whether it follows the machine's load, the CPUs
  // this process may run on, whether this process runs niced (then niced work competes with it
  // as equals), the cores others take as last judged (all work, and work of normal priority),
  // the sample that judgement started from, and how each kind of job last met (a direct-mapped
  // table by kind; a kind not found counts as meeting often).
  struct jobKindEntry_t {
    const void* kind = nullptr;
    threadpool::syncKind_t sync = threadpool::syncKind_t::kTight;
  };
  static constexpr size_t kKindSlots = 64;
  bool m_followLoad = false;
  cpu_set_t m_cpus{};
  bool m_ownNiced = false;
  int64_t m_takenCores = 0;
  int64_t m_takenNormal = 0;
  jobKindEntry_t m_kinds[kKindSlots];
  threadpool::machineSample_t m_widthSample;
  int64_t m_nextWidthSample = 0;
  counterReader_t m_readCounters = threadpool::readMachineSample;
  std::mutex m_jobLock;           // one job, resize or stop at a time
  int64_t m_startFailedFor = -1;  // the worker count whose threads could not all start (warned once)

  struct alignas(128) counter64_t {
    std::atomic<int64_t> value{0};
  };

  // Loops alternate between two sets of cursors, so resetting one set for loop k cannot
  // disturb a slower participant still claiming chunks of loop k - 1. `loop` is the sequence
  // number of the loop that last reset the set.
  struct alignas(128) loopSet_t {
    std::atomic<int64_t> loop{-1};
  };
  counter64_t m_active;  // participants inside the job's callable
  // Typical durations of barrier and job-end waits, and of waits for the next job (ns).
  counter64_t m_typicalBarrierWait;
  counter64_t m_typicalJobWait;
  counter64_t m_barrierCount;  // participants still to arrive at the current barrier
  // Each word on cache lines of its own (the member after it is aligned alike).
  alignas(128) threadpool::waitWord_t m_generation;  // advanced each time a barrier opens
  alignas(128) threadpool::waitWord_t m_jobEnd;      // workers still running the current job
  loopSet_t m_loopSets[2];
  // Per loop set, one cursor per participant: the next unclaimed chunk of that participant's
  // segment (2 x participants entries, set k at k * participants).
  table_t<std::atomic<uint64_t>> m_segmentCursors;
};

// The library's pool, created on first use and destroyed at unload.
CThreadPool& globalThreadPool();

// Stops the library's pool (its threads end) when it has been created; a pool never used is not
// created only to be stopped, so an end (a node's Term, a window's close) builds nothing.
void stopGlobalThreadPool();

// The most of `workers` whose stacks (the default thread stack size) fit in an eighth of the
// address-space limit, at least 1, so that a large pool leaves the process room for its data,
// the other libraries' pools and the threads started later; `workers` when there is no limit.
// One warning when it cuts a count.
int64_t workersWithinAddressSpace(int64_t workers);

// The most of `workers` that one pool with `running` workers started may run under the user's
// thread limit: `workers` when no limit applies (threadShareForUser), else its share of the
// threads the user may still start, never fewer than `running` (those do not start again).
// A cut count stands for a second for the same request. One warning when it cuts a count.
int64_t workersWithinThreadLimit(int64_t workers, int64_t running);

// The participant count the VLX_THREADS environment setting asks for (a whole number from 1 to
// kMaxWorkers + 1); 0 when it is unset or empty, and after a warning for anything else.
int64_t participantSetting();

// Logs the scratch overflow of a reduction (all participants see it alike).
void reportScratchOverflow();

// Combines one value per participant: every participant passes its own value and gets back
// combine(...combine(combine(v0, v1), v2)..., vP-1) in participant order, the same on all.
// A collective call (a scratch push, two barriers, a pop); valid outside a job (returns value).
template <typename T, typename Combine>
T reduceParticipants(CThreadPool& pool, const T& value, Combine combine) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= CThreadPool::kScratchEntryBytes,
                "a reduced value fits one scratch entry");
  const scratchHandle_t h = pool.pushScratch();
  if (h.depth < 0) {
    reportScratchOverflow();
    return value;
  }
  std::memcpy(h.entry(), &value, sizeof(T));
  pool.barrier();
  T result;
  std::memcpy(&result, pool.scratchEntry(0, h.depth), sizeof(T));
  const int64_t n = pool.participants();
  for (int64_t p = 1; p < n; ++p) {
    T other;
    std::memcpy(&other, pool.scratchEntry(p, h.depth), sizeof(T));
    result = combine(result, other);
  }
  pool.barrier();
  pool.popScratch(h);
  return result;
}

inline float reduceMax(CThreadPool& pool, float value) {
  return reduceParticipants(pool, value, [](float a, float b) { return b > a ? b : a; });
}
// The largest value, or NaN when any participant passed NaN.
inline float reduceMaxOrNaN(CThreadPool& pool, float value) {
  return reduceParticipants(pool, value, [](float a, float b) { return (b > a || b != b) && a == a ? b : a; });
}
inline float reduceMin(CThreadPool& pool, float value) {
  return reduceParticipants(pool, value, [](float a, float b) { return b < a ? b : a; });
}
inline double reduceSum(CThreadPool& pool, double value) {
  return reduceParticipants(pool, value, [](double a, double b) { return a + b; });
}
// True on every participant when any participant passed true.
inline bool reduceAny(CThreadPool& pool, bool value) {
  return reduceParticipants(pool, value, [](bool a, bool b) { return a || b; });
}

}  // namespace dravcore
