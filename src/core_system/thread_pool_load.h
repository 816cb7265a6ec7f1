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

}  // namespace threadpool
}  // namespace dravcore
