// 64-byte aligned storage for the framework's buffers, with a seam that fails allocations.
#include "core_system/memory.h"

#include <atomic>
#include <cstdlib>

namespace dravcore {
namespace {
std::atomic<int64_t> g_allocBudget{-1};  // < 0: unlimited

bool allocationAllowed() {
  int64_t budget = g_allocBudget.load(std::memory_order_relaxed);
  while (budget >= 0) {
    if (budget == 0) return false;
    if (g_allocBudget.compare_exchange_weak(budget, budget - 1, std::memory_order_relaxed)) return true;
  }
  return true;
}
}  // namespace

void* alignedAlloc(std::size_t bytes) {
  if (!allocationAllowed()) return nullptr;
  void* p = nullptr;
  if (posix_memalign(&p, kBufferAlignment, bytes == 0 ? kBufferAlignment : bytes) != 0) return nullptr;
  return p;
}

void alignedFree(void* p) { std::free(p); }

namespace testing {
void failAllocationsAfter(int64_t n) { g_allocBudget.store(n < 0 ? -1 : n, std::memory_order_relaxed); }
void resetAllocationFailures() { g_allocBudget.store(-1, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace dravcore
