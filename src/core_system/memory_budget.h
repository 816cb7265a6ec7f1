// The memory one node evaluation may plan to allocate. One parameter (a voxel size, a picture
// size) can size many buffers at once, each within the per-grid voxel limit; so before the
// big allocations of an evaluation their sizes are added up and the sum checked against one
// limit, and an evaluation above it allocates nothing and says how much it would have needed.
//
// The limit is the VLX_MEMORY_LIMIT environment variable (read once: a whole number of MiB,
// alone or with the suffix M, or of GiB or TiB with the suffix G or T), or else the machine's
// limit: the smallest of half of its physical memory, the room left under the process's
// address-space limit (the limit less what the process maps when the limit is first needed
// and less the pools' share for stacks) and its control group's memory limit. A value that cannot be read is said in
// one warning and the machine's limit used.
#pragma once

#include <cstdint>
#include <string>

namespace dravcore {

// The limit in bytes.
int64_t evaluationMemoryLimit();
// Sets the limit (values below 1 MiB become 1 MiB); returns the previous one. For tests.
int64_t setEvaluationMemoryLimit(int64_t bytes);

// The machine's limit in bytes, as described above.
int64_t machineMemoryLimit();
// The process's address-space limit (RLIMIT_AS) in bytes; -1 when there is none.
int64_t addressSpaceLimit();
// The bytes of address space the process maps, from the VmSize line of `procSelfStatus` (the
// text of /proc/self/status); -1 when there is no such line.
int64_t mappedBytes(const std::string& procSelfStatus);
// The bytes of address space the process maps now (mappedBytes of its /proc/self/status); -1
// when that cannot be read.
int64_t processMappedBytes();
// The room left under the address-space limit for what is yet to be allocated: the limit less
// what the process maps now and less the eighth of it the pools may take for their threads'
// stacks (workersWithinAddressSpace), but at least an eighth of the limit (so that an odd
// figure never leaves nothing); nothing is taken for what is mapped when that cannot be read;
// -1 without a limit.
int64_t addressSpaceRoom();
// The smallest memory limit of the control groups in `procSelfCgroup` (the text of
// /proc/self/cgroup) and their ancestors, under `mountRoot` (/sys/fs/cgroup): memory.max of
// the unified hierarchy, memory.limit_in_bytes under <mountRoot>/memory of the older one;
// "max" is none. -1 when there is none.
int64_t cgroupMemoryLimit(const std::string& procSelfCgroup, const std::string& mountRoot);
// "<n>", "<n>M", "<n>G" or "<n>T" (n a whole number above 0, read by readSettingNumber; the
// suffix in either case) in bytes; false for anything else or a value beyond 2^63 bytes.
bool parseMemoryLimit(const char* text, int64_t& bytes);
// The limit a VLX_MEMORY_LIMIT value gives: the machine's limit when it is not set (null);
// when it cannot be read, the machine's limit after the warning
// "VLX_MEMORY_LIMIT=\"<value>\" cannot be read (...); the machine's limit of <n> MiB is used instead."
int64_t memoryLimitFromSetting(const char* setting, int64_t machineLimit);

// The bytes one evaluation will allocate, added up without overflow (an overflow or a
// negative size makes the total unknown, which is above any limit).
class memoryEstimate_t {
 public:
  // `count` buffers of `elements` elements of `elementBytes` bytes each.
  memoryEstimate_t& add(int64_t count, int64_t elements, int64_t elementBytes);
  // -1 when unknown.
  int64_t bytes() const { return m_bytes; }
  bool withinLimit() const;
  // "<tag>: One evaluation needs <n> MiB, above the memory limit of <limit> MiB
  // (VLX_MEMORY_LIMIT)!"
  std::string limitMessage(const char* tag) const;
  // withinLimit, logging limitMessage as an error when not.
  bool check(const char* tag) const;

 private:
  int64_t m_bytes = 0;
};

}  // namespace dravcore
