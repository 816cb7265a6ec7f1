// What vlxhost sets up at its start, before any thread, for the process's limits, and how it
// loads the plug-ins under the user's thread limit.
#pragma once

#include <cstdint>
#include <string>

namespace vlxhost {

// Bounds malloc's arenas under an address-space limit (dravcore::boundMallocArenas) and, when
// the user's thread limit leaves a share of threads (dravcore::threadShareForUser) below what
// the off-screen GL library would start for each view (one per CPU), sets LP_NUM_THREADS to 0
// (the views render on the thread that draws them), unless the user set it; says so in one
// line on stderr.
void applyStartLimits();

// The threads the plug-ins' libraries start at once while they load and cannot do without:
// OpenVDB's logging library starts a pool of four and waits for them.
constexpr int64_t kThreadsToLoad = 4;

// True when the user may still start kThreadsToLoad threads, or no thread limit applies; else
// false after one line on stderr saying how many are left.
bool enoughThreadsToLoad();

// While alive, a library that ends the process while a plug-in loads (one that could not start
// its threads because another process of the user took them first) ends it with one line naming
// the plug-in and the status `status` instead of an abort.
class LoadGuard {
 public:
  LoadGuard(const std::string& plugin, int status);
  ~LoadGuard();
  LoadGuard(const LoadGuard&) = delete;
  LoadGuard& operator=(const LoadGuard&) = delete;

 private:
  void (*mPrevious)();
};

}  // namespace vlxhost
