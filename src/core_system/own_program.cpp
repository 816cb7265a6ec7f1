// The running program's own path, from /proc/self/exe or the path it was started by.
#include "core_system/own_program.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

namespace dravcore {

std::string startedProgramPath() {
  char resolved[PATH_MAX];
  const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (!started || !realpath(started, resolved) || resolved[0] != '/') return "";
  return resolved;
}

std::string ownProgramPath() {
  char exe[PATH_MAX];
  // A link that fills the buffer may have been cut short: taken as unreadable.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
  if (n > 0 && size_t(n) < sizeof exe && exe[0] == '/') return std::string(exe, size_t(n));
  return startedProgramPath();
}

}  // namespace dravcore
