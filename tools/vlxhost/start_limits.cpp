// vlxhost's set-up for the process's limits: malloc's arenas, the GL library's threads, and the
// threads the plug-ins' libraries need while they load.
#include "start_limits.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core_system/process_limits.h"

namespace vlxhost {

void applyStartLimits() {
  dravcore::boundMallocArenas();
  // The GL library reads it when its first context is made, on the UI thread; it is set here,
  // while no other thread could read the environment.
  if (std::getenv("LP_NUM_THREADS")) return;
  const int64_t share = dravcore::threadShareForUser(0);
  if (share < 0 || share >= int64_t(std::thread::hardware_concurrency())) return;
  setenv("LP_NUM_THREADS", std::to_string(share).c_str(), 1);
  if (share == 0)
    std::fprintf(
        stderr,
        "vlxhost: few threads are left under the user's limit (ulimit -u): views render on the "
        "thread that draws them (LP_NUM_THREADS=0)\n");
  else
    std::fprintf(
        stderr,
        "vlxhost: few threads are left under the user's limit (ulimit -u): views render on %lld "
        "threads (LP_NUM_THREADS)\n",
        static_cast<long long>(share));
}

}  // namespace vlxhost
