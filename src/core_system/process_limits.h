// What the process's limits leave for the threads it starts and for malloc's arenas.
//
// Threads: the system refuses a thread once the real user runs as many as RLIMIT_NPROC
// (ulimit -u) allows, counted over all of the user's processes; root is not bound by it. Each
// consumer of threads (a library's pool, vlxrender's render threads) starts at most a share of
// the threads the user may still start, less those OpenVDB's task threads take at once, so the
// ones that start after it (the other pools, OpenVDB's task threads) find threads left; under
// such a limit vlxhost's views start no threads of the GL library at all. The stacks of one
// consumer's threads take at most an eighth of the address-space limit (ulimit -v).
//
// Arenas: glibc gives a thread that allocates an arena of its own, each reserving 64 MiB of
// address space, up to eight per CPU. Under an address-space limit (ulimit -v) that reserve
// alone can take the limit, so there the arenas are bounded.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace dravcore {

// Threads of all processes whose real user is `uid`, read from the status files under
// `procRoot` (/proc). Processes that end while they are read are left out.
int64_t threadsOfUser(uid_t uid, const char* procRoot);

// Threads the user may still start: RLIMIT_NPROC less threadsOfUser(getuid(), "/proc"), at
// least 0; -1 when no limit applies (none is set, or the real user is root).
int64_t threadsLeftForUser();

// The threads one consumer may run when `running` of its threads run already: a quarter of
// those the user may still start, counted with its own, less one per CPU but one kept for
// OpenVDB's task threads: (threadsLeftForUser() + running - (CPUs - 1)) / 4, at least 0;
// -1 when no limit applies.
int64_t threadShareForUser(int64_t running);

// The stack size of the threads the process starts without asking for one (RLIMIT_STACK when
// it started, unless changed since), in bytes; 8 MiB when it cannot be read.
size_t defaultThreadStackBytes();

// The most of `threads` new threads whose stacks (defaultThreadStackBytes) fit in an eighth of
// the address-space limit, at least 1, so that one consumer leaves the process room for its
// data, the other consumers and the threads started later; `threads` when there is no limit or
// `threads` is 1 or fewer.
int64_t threadsWithinAddressSpace(int64_t threads);

// The arenas malloc may keep under an address-space limit of `limit` bytes: the main one and
// as many 64 MiB arenas as fit in a sixteenth of the limit, at least one; 0 (glibc's own
// bound) when `limit` is below 0 (no limit).
int64_t mallocArenasWithin(int64_t limit);

// Bounds malloc's arenas to mallocArenasWithin(the address-space limit) when there is a limit
// and the user has set no bound of their own (MALLOC_ARENA_MAX, or glibc.malloc.arena_max in
// GLIBC_TUNABLES). glibc fixes its bound when a ninth arena would be made, so this is called
// before threads start: at a host's start and before a pool starts workers. Calling it again
// is harmless.
void boundMallocArenas();

// The render threads the off-screen GL library starts for each context when LP_NUM_THREADS holds
// `setting` (null: unset) and the process may run on `cpus` CPUs, read as the library reads the
// variable: a number as C reads one (blanks and a sign before it, 0x for hexadecimal and a
// leading 0 for octal, anything after its digits ignored), taken modulo 2^32 and at most 32; a
// value without digits where the number would begin ("", "abc") is as unset: one per CPU, none
// on one CPU.
int64_t glLibraryThreadsOf(const char* setting, int64_t cpus);
// Whether the library reads `setting` as a number of threads (not as unset).
bool glLibraryReadsNumber(const char* setting);
// glLibraryThreadsOf(LP_NUM_THREADS, hardwareThreadCount()).
int64_t glLibraryThreads();

// When the user's thread limit leaves a share of threads (threadShareForUser) below what the
// off-screen GL library would start for each context (glLibraryThreads, one per CPU), sets
// LP_NUM_THREADS to 0 (a context renders on the thread that draws with it), unless the user set
// it to a number (a value the library reads as unset is as unset); so it does when an eighth of
// the address-space limit holds fewer thread stacks than those. Returns the limit that did so,
// in words for the caller's line, or null when it set nothing. The GL library reads the
// variable when its first context is made: called before, while no other thread could read the
// environment.
const char* limitGLLibraryThreads();

}  // namespace dravcore
