// The thread pool's view of the machine's load: how long its threads ran and queued for a core
// (the kernel's per-thread scheduler statistics), how many threads of the machine are runnable,
// and the pure rules that turn such samples into "crowded" and into the width of the next job.
#pragma once

#include <cstdint>

namespace dravcore {
namespace threadpool {

// Nanoseconds the thread `tid` of this process has run and has waited queued for a core;
// false when unreadable.
bool threadSchedTimes(int32_t tid, int64_t& run, int64_t& queued);
// Threads of the whole machine that run or wait for a core now; -1 when unreadable.
int64_t runnableThreads();
// Whether the thread `tid` of this process runs or waits for a core now (state R).
bool threadRunnable(int32_t tid);

// Whether the pool counts as crowded after a sample in which its threads ran `run` and queued
// `queued` nanoseconds (run > 0): while it was not, when more than a tenth of their time was queued;
// while it was, until that share falls below a twentieth. Low-priority work beside the pool
// barely delays it (the scheduler gives it a small share), work of equal priority does.
bool crowdedAfter(bool wasCrowded, int64_t run, int64_t queued);

// The participant count for the next job of a pool that adapts its width, one step from
// `width` towards its target: all `participants` while the pool is not crowded, otherwise the
// CPUs (`cpus`) that the other runnable threads of the machine (`others`) leave free, at least 1.
// One step per sample lets pools of several processes on one machine settle on a share each.
int64_t nextJobWidth(int64_t width, int64_t participants, int64_t cpus, double others, bool crowded);

// What a crowded pool has learnt about one kind of job (one place in the code that starts
// jobs): how much of their time its participants spend waiting at barriers when the job runs
// on every worker. A job whose participants meet at many barriers waits at each one for the
// participant the scheduler has queued, so on a crowded machine it finishes sooner on the
// CPUs the other work leaves free; a job of long parallel loops waits little, and loses its
// share of the machine when narrowed. Only the owner of the pool reads and writes these.
struct jobKind_t {
  const void* key = nullptr;
  double waitShare = 0;     // running average of the wait share of its jobs at full width
  int64_t measured = 0;     // full-width jobs measured
  bool narrows = false;     // its jobs run on the free CPUs while the pool is crowded
  int64_t nextProbeNs = 0;  // a narrowed kind runs one job at full width again from then on,
  int64_t probeGapNs = 0;   // and waits this long to the probe after it
};

// Whether the next job of the kind runs narrowed at time `nowNs` (the pool being crowded):
// once it has been judged to narrow, until its next probe at full width is due.
bool runsNarrowed(const jobKind_t& kind, int64_t nowNs);

// Learns from a job of the kind that ran on every worker while the pool was crowded, whose
// participants spent `waitShare` (0 to 1) of their time in the job waiting at barriers or for
// its end. The kind narrows once the average over two or more such jobs is above one half
// (they spend most of their time waiting); a kind that narrows is probed at full width again
// after 1 s, then after twice as long each time the probe confirms it (at most 16 s).
void learnJobKind(jobKind_t& kind, double waitShare, int64_t nowNs);

}  // namespace threadpool
}  // namespace dravcore
