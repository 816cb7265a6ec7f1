// vlxhost's set-up for the process's limits: malloc's arenas, the GL library's threads, and the
// threads the plug-ins' libraries need while they load.
#include "start_limits.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "core_system/process_limits.h"

namespace vlxhost {

namespace {

// The line and status of the plug-in being loaded under a LoadGuard.
char gLoadLine[1024];
int gLoadStatus = 2;

[[noreturn]] void endLoad() {
  std::fputs(gLoadLine, stderr);
  std::fflush(stdout);
  _exit(gLoadStatus);
}

}  // namespace

void applyStartLimits() {
  dravcore::boundMallocArenas();
  // The GL library reads it when its first context is made, on the UI thread; it is set here,
  // while no other thread could read the environment. The library starts that many threads for
  // each context and waits without end for one the system refused; the user's other runs may
  // take any share this run leaves them, so under a limit that binds the views start none.
  if (std::getenv("LP_NUM_THREADS")) return;
  const int64_t share = dravcore::threadShareForUser(0);
  if (share < 0 || share >= int64_t(std::thread::hardware_concurrency())) return;
  setenv("LP_NUM_THREADS", "0", 1);
  std::fprintf(stderr,
               "vlxhost: few threads are left under the user's limit (ulimit -u): views render on "
               "the thread that draws them (LP_NUM_THREADS=0)\n");
}

bool enoughThreadsToLoad() {
  const int64_t left = dravcore::threadsLeftForUser();
  if (left < 0 || left >= kThreadsToLoad) return true;
  std::fprintf(stderr,
               "vlxhost: the user may start %lld more thread%s (ulimit -u), fewer than the %lld "
               "the plug-ins' libraries start while they load: refused\n",
               static_cast<long long>(left), left == 1 ? "" : "s",
               static_cast<long long>(kThreadsToLoad));
  return false;
}

LoadGuard::LoadGuard(const std::string& plugin, int status) {
  std::snprintf(gLoadLine, sizeof gLoadLine,
                "vlxhost: %s: a library of the plug-in ended the run while loading (one that "
                "could not start its threads under the user's limit, ulimit -u, for instance): "
                "refused\n",
                plugin.c_str());
  gLoadStatus = status;
  mPrevious = std::set_terminate(endLoad);
}

LoadGuard::~LoadGuard() { std::set_terminate(mPrevious); }

}  // namespace vlxhost
