// 64-byte aligned storage for every framework buffer, with a test seam that makes
// allocations fail on demand (allocation failures are reported by a false result,
// and tests need to reach those paths without exhausting memory).
#pragma once
#include <cstddef>
#include <cstdint>

namespace dravcore {

constexpr std::size_t kBufferAlignment = 64;

// Returns null when the memory cannot be had or when the failure seam says so.
void* alignedAlloc(std::size_t bytes);
void alignedFree(void* p);

namespace testing {
// After `n` more successful allocations, every allocation fails until reset (n < 0 disables).
void failAllocationsAfter(int64_t n);
void resetAllocationFailures();
}  // namespace testing

}  // namespace dravcore
