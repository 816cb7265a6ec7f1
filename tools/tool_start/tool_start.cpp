// The tools' common start: the signals that would leave a temporary, and malloc's arenas.
#include "tools/tool_start/tool_start.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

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

std::string libraryFolder() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "../lib";
  const std::string path(exe, size_t(n));
  const std::string lib = path.substr(0, path.rfind('/')) + "/../lib";
  char resolved[PATH_MAX];
  return realpath(lib.c_str(), resolved) ? std::string(resolved) : lib;
}

}  // namespace vlxtools
