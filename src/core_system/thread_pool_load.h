// The thread pool's view of the machine's load: how long its threads ran and queued for a core
// (the kernel's per-thread scheduler statistics), and the pure rule that turns such samples
// into "crowded".
#pragma once

#include <cstdint>

namespace dravcore {
namespace threadpool {

// Nanoseconds the thread `tid` of this process has run and has waited queued for a core;
// false when unreadable.
bool threadSchedTimes(int32_t tid, int64_t& run, int64_t& queued);

// Whether the pool counts as crowded after a sample in which its threads ran `run` and queued
// `queued` nanoseconds (run > 0): while it was not, when more than a tenth of their time was queued;
// while it was, until that share falls below a twentieth. Low-priority work beside the pool
// barely delays it (the scheduler gives it a small share), work of equal priority does.
bool crowdedAfter(bool wasCrowded, int64_t run, int64_t queued);

}  // namespace threadpool
}  // namespace dravcore
