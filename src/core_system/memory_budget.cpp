#include "core_system/memory_budget.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "core_system/logging.h"

namespace dravcore {
namespace {

constexpr int64_t kMiB = int64_t(1) << 20;

int64_t defaultLimit() {
  if (const char* setting = std::getenv("VLX_MEMORY_LIMIT")) {
    char* end = nullptr;
    const long long mib = std::strtoll(setting, &end, 10);
    if (end != setting && *end == '\0' && mib >= 1 && mib <= (INT64_MAX >> 20)) return mib * kMiB;
  }
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return int64_t(8) << 30;
  int64_t total = 0;
  if (__builtin_mul_overflow(int64_t(pages), int64_t(pageSize), &total)) return INT64_MAX / 2;
  return total / 2;
}

std::atomic<int64_t>& limit() {
  static std::atomic<int64_t> value{defaultLimit()};
  return value;
}

// n MiB, rounded up.
std::string mebibytes(int64_t bytes) { return std::to_string(bytes / kMiB + (bytes % kMiB != 0 ? 1 : 0)); }

}  // namespace

int64_t evaluationMemoryLimit() { return limit().load(std::memory_order_relaxed); }

int64_t setEvaluationMemoryLimit(int64_t bytes) {
  return limit().exchange(bytes < kMiB ? kMiB : bytes, std::memory_order_relaxed);
}

memoryEstimate_t& memoryEstimate_t::add(int64_t count, int64_t elements, int64_t elementBytes) {
  int64_t perBuffer = 0, all = 0;
  if (m_bytes < 0 || count < 0 || elements < 0 || elementBytes < 0 ||
      __builtin_mul_overflow(elements, elementBytes, &perBuffer) || __builtin_mul_overflow(perBuffer, count, &all) ||
      __builtin_add_overflow(m_bytes, all, &m_bytes))
    m_bytes = -1;
  return *this;
}

bool memoryEstimate_t::withinLimit() const { return m_bytes >= 0 && m_bytes <= evaluationMemoryLimit(); }

std::string memoryEstimate_t::limitMessage(const char* tag) const {
  const std::string need = m_bytes < 0 ? std::string("more than 2^63 bytes") : mebibytes(m_bytes) + " MiB";
  return std::string(tag) + ": One evaluation needs " + need + ", above the memory limit of " +
         mebibytes(evaluationMemoryLimit()) + " MiB (VLX_MEMORY_LIMIT)!";
}

bool memoryEstimate_t::check(const char* tag) const {
  if (withinLimit()) return true;
  logError(limitMessage(tag).c_str());
  return false;
}

}  // namespace dravcore
