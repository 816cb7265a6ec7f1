// The pool's environment settings, VLX_THREADS and VLX_WAIT, and the machine's limits on its
// worker count (address space, the user's threads). A value that cannot be read is named in one warning with what is
// used instead; the pool reads its settings at every resize, so the same value is not named again.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core_system/cpu.h"
#include "core_system/env_setting.h"
#include "core_system/logging.h"
#include "core_system/process_limits.h"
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

// "<n> is started." for one, "<n> are started." for none or many.
std::string startedCount(int64_t n) { return std::to_string(n) + (n == 1 ? " is started." : " are started."); }

// Warns about a cut worker count unless the last one warned about by the same rule was the same.
void warnOnceCut(int64_t& lastWarned, int64_t workers, const std::string& line) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  if (lastWarned == workers) return;
  lastWarned = workers;
  logWarning(line.c_str());
}

}  // namespace

int64_t workersWithinAddressSpace(int64_t workers) {
  const int64_t cap = threadsWithinAddressSpace(workers);
  if (cap < workers) {
    static int64_t lastWarned = -1;
    warnOnceCut(lastWarned, workers,
                "[TPool]: The stacks of " + std::to_string(workers) +
                    " worker threads would take more than an eighth of the address-space limit; " + startedCount(cap));
  }
  return cap;
}

int64_t workersWithinThreadLimit(int64_t workers, int64_t running) {
  if (workers <= running) return workers;
  // Counting the user's threads reads every process's status (some milliseconds); a pool held
  // at its share asks again at every resize, so the answer stands for a second.
  static std::mutex lock;
  static int64_t lastWorkers = -1, lastRunning = -1, lastCap = 0;
  static std::chrono::steady_clock::time_point lastCounted;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> guard(lock);
    if (workers == lastWorkers && running == lastRunning && now - lastCounted < std::chrono::seconds(1)) return lastCap;
  }
  const int64_t share = threadShareForUser(running);
  if (share < 0 || share >= workers) return workers;
  const int64_t cap = share > running ? share : running;
  {
    std::lock_guard<std::mutex> guard(lock);
    lastWorkers = workers;
    lastRunning = cap;
    lastCap = cap;
    lastCounted = now;
  }
  static int64_t lastWarned = -1;
  warnOnceCut(lastWarned, workers,
              "[TPool]: " + std::to_string(workers) +
                  " worker threads would take more than the pool's share of the threads the user may still start "
                  "(ulimit -u); " +
                  startedCount(cap));
  return cap;
}

int64_t participantSetting() {
  const char* setting = environmentSetting("VLX_THREADS");
  if (!setting || !*setting) return 0;
  int64_t n = 0;
  const char* end = nullptr;
  if (readSettingNumber(setting, n, end) && *end == '\0' && n >= 1 && n <= CThreadPool::kMaxWorkers + 1) return n;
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
