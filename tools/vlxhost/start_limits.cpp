// vlxhost's set-up for the process's limits: the GL library's threads.
#include "start_limits.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core_system/process_limits.h"

namespace vlxhost {

void applyStartLimits() {
  // The GL library reads it when its first context is made, on the UI thread; it is set here,
  // while no other thread could read the environment. The library starts that many threads for
  // each context and waits without end for one the system refused; the user's other runs may
  // take any share this run leaves them, so under a limit that binds the views start none.
  // Under an address-space limit whose eighth holds fewer stacks than one per CPU (as a pool
  // counts them), a context's threads could be refused for their stacks alike: none start.
  if (std::getenv("LP_NUM_THREADS")) return;
  const int64_t cpus = int64_t(std::thread::hardware_concurrency());
  const int64_t share = dravcore::threadShareForUser(0);
  const char* limit = nullptr;
  if (share >= 0 && share < cpus)
    limit = "few threads are left under the user's limit (ulimit -u)";
  else if (dravcore::threadsWithinAddressSpace(cpus) < cpus)
    limit = "the address-space limit (ulimit -v) holds the stacks of fewer threads than CPUs";
  if (!limit) return;
  setenv("LP_NUM_THREADS", "0", 1);
  std::fprintf(stderr,
               "vlxhost: %s: views render on the thread that draws them (LP_NUM_THREADS=0)\n",
               limit);
}

}  // namespace vlxhost
