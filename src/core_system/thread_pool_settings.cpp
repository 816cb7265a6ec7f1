// The pool's environment settings, VLX_THREADS and VLX_WAIT. A value that cannot be read is
// named in one warning with what is used instead; the pool reads its settings at every resize,
// so the same value is not named again.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core_system/env_setting.h"
#include "core_system/thread_pool.h"

namespace dravcore {

namespace {

// Warns about an unreadable value of `name` unless the last one warned about was the same.
void warnOnceUnreadable(std::string& lastWarned, const char* name, const char* value, const char* expected,
                        const std::string& usedInstead) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  if (lastWarned == value) return;
  lastWarned = value;
  warnUnreadableSetting(name, value, expected, usedInstead.c_str());
}

}  // namespace

int64_t participantSetting() {
  const char* setting = environmentSetting("VLX_THREADS");
  if (!setting || !*setting) return 0;
  char* end = nullptr;
  const long long n = std::strtoll(setting, &end, 10);
  if (end != setting && *end == '\0' && n >= 1 && n <= CThreadPool::kMaxWorkers + 1) return n;
  static std::string lastWarned;
  warnOnceUnreadable(lastWarned, "VLX_THREADS", setting, "a whole number from 1 to 1025",
                     "one thread per CPU (" + std::to_string(hardwareThreadCount()) + ")");
  return 0;
}

namespace threadpool {

waitPolicy_t waitPolicySetting() {
  const char* setting = environmentSetting("VLX_WAIT");
  if (!setting || !*setting) return waitPolicy_t::kAdaptive;
  if (std::strcmp(setting, "adaptive") == 0) return waitPolicy_t::kAdaptive;
  if (std::strcmp(setting, "spin") == 0) return waitPolicy_t::kSpin;
  if (std::strcmp(setting, "sleep") == 0) return waitPolicy_t::kSleep;
  static std::string lastWarned;
  warnOnceUnreadable(lastWarned, "VLX_WAIT", setting, "adaptive, spin or sleep", "adaptive");
  return waitPolicy_t::kAdaptive;
}

}  // namespace threadpool
}  // namespace dravcore
