// The thread pool's view of the machine's load: how long its threads ran and queued for a core
// (the kernel's per-thread scheduler statistics), and the pure rule that turns such samples
// into "crowded"; how many cores other processes keep busy (the kernel's per-CPU times against
// this process's own CPU time), and the pure rules that turn that into a job's width.
#pragma once

#include <sched.h>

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

// The machine's counters at one moment: the time the CPUs this process may run on have been
// busy (summed over them), the part of it spent on niced work, this process's own CPU time
// (all its threads), and when (monotonic); all in nanoseconds.
struct machineSample_t {
  int64_t busy = 0;
  int64_t niced = 0;
  int64_t own = 0;
  int64_t at = 0;
};

// The pool judges its width anew from a sample at the start of a job when the last sample is
// at least this old (nanoseconds): the kernel counts CPU time in ticks of 10 ms, so a shorter
// span would be mostly rounding.
constexpr int64_t kWidthPeriod = 250000000;

// The first judgement, over the span from the pool's start, comes sooner (nanoseconds): a
// process mostly sets up on one thread before its heavy jobs, and with few CPUs busy the ticks'
// rounding weighs little; a short job run soon after its start then runs on the free cores.
constexpr int64_t kFirstWidthPeriod = 100000000;

// The busy time (nanoseconds) summed over the CPUs in `cpus`, from the text of /proc/stat: its
// per-CPU lines "cpuN user nice system idle iowait irq softirq steal ...", in ticks of
// 1 / ticksPerSecond s. Busy is user, nice, system, irq, softirq and steal (the host ran
// something else); `niced`, when given, receives the nice part alone. -1 when the text names
// none of the CPUs.
int64_t cpuBusyNs(const char* procStat, const cpu_set_t& cpus, int64_t ticksPerSecond, int64_t* niced = nullptr);

// The counters now, for the CPUs in `cpus`; false when /proc/stat cannot be read.
bool readMachineSample(const cpu_set_t& cpus, machineSample_t& sample);

// Cores that other processes (and the host) kept busy on average between two samples: the busy
// time of the CPUs less this process's own CPU time, over the time between them; with
// `leaveNicedOut`, the niced part of the busy time left out (this process running at normal
// priority). 0 when the samples are not in order.
double foreignBusyCores(const machineSample_t& before, const machineSample_t& after, bool leaveNicedOut = false);

// Whole cores counted as taken by others after an estimate of `foreign` busy cores, while
// `wasTaken` were: the estimate's nearest whole number once that is above wasTaken, or once
// the estimate has fallen 0.6 below it; wasTaken otherwise, so that an estimate wavering
// around a half does not move the count back and forth.
int64_t takenCoresAfter(int64_t wasTaken, double foreign);

// Participants of a job on `cores` CPUs of which others take `taken`: those left free, but no
// fewer than half of the cores (rounded up), and at least 1 and at most `most` (the pool's
// workers + 1). Once others keep more than half of the cores busy, the job's threads queue for
// cores at any width, and a narrower job would only give up the share of the machine the
// scheduler grants the process for each of its busy threads.
int64_t jobWidthFor(int64_t cores, int64_t taken, int64_t most);

// How closely a kind of job (the jobs started from one call site) holds its participants
// together, as its last run showed: by the time between its barriers (and its end, which all
// participants await too). A participant preempted by other work holds up the next of them.
// Work of normal priority takes a core for whole time slices (milliseconds), so jobs that meet
// that often run best on the cores it leaves free; niced work takes brief turns, which only
// jobs meeting less than a millisecond apart feel. Jobs that meet seldom run best on every core: a
// participant that shares a core slows only its own share, which the others take over.
enum class syncKind_t : uint8_t {
  kTight,   // less than kTightSpacing between meetings: narrowed by all work beside it
  kMedium,  // less than kLooseSpacing: narrowed by work of normal priority
  kLoose,   // every worker
};
constexpr int64_t kTightSpacing = 1000000;   // nanoseconds
constexpr int64_t kLooseSpacing = 10000000;  // nanoseconds

// The kind of a job that ran `ns` nanoseconds and completed `meetings` barriers (its end
// included; at least 1).
syncKind_t syncKindOf(int64_t ns, int64_t meetings);

}  // namespace threadpool
}  // namespace dravcore
