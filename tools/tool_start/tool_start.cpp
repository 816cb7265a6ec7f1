// The tools' common start: the signals that would leave a temporary, and malloc's arenas.
#include "tools/tool_start/tool_start.h"

#include <signal.h>

#include "core_system/process_limits.h"
#include "core_system/temporaries_in_flight.h"

namespace vlxtools {

void startTool() {
  dravcore::removeTemporariesOnTermination();
  // The write past the limit then returns EFBIG to its writer, whose failed-write path says so
  // and removes the temporary; by default the signal would end the process mid-write.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
  // Before any thread allocates.
  dravcore::boundMallocArenas();
}

}  // namespace vlxtools
