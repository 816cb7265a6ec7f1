// vlxhost's set-up for the process's limits: the GL library's threads.
#include "start_limits.h"

#include <cstdio>

#include "core_system/process_limits.h"

namespace vlxhost {

void applyStartLimits() {
  if (const char* limit = dravcore::limitGLLibraryThreads())
    std::fprintf(stderr,
                 "vlxhost: %s: views render on the thread that draws them (LP_NUM_THREADS=0)\n",
                 limit);
}

}  // namespace vlxhost
