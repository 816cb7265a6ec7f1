// Lines of a collective call (one made by every participant of a thread-pool job) logged once.
#pragma once

#include "core_system/thread_pool.h"

namespace dravcore {

// True on participant 0 of a job and on any thread outside one: a collective call that logs
// only where this holds writes each of its lines once.
inline bool logsForCall() { return globalThreadPool().currentWorkerIndex() <= 0; }

}  // namespace dravcore
