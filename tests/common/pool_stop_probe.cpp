// Stops the library's pool before anything has used it, with every allocation failing from the
// start, as a node's Term does after a run that needed no pool with no memory left: exits 0 when
// the stop made no pool (making one would end the process on its fatal line).
#include "core_system/memory.h"
#include "core_system/thread_pool.h"

int main() {
  dravcore::testing::failAllocationsAfter(0);
  dravcore::stopGlobalThreadPool();
  return 0;
}
