// The folder the tools load their libraries from, found from the running program.
#include "tools/tool_start/library_folder.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdio>

#include "tools/tool_start/library_path.h"

namespace vlxtools {

std::string libraryFolderOf(const std::string& programPath) {
  std::string program = programPath;
  char resolved[PATH_MAX];
  if (program.empty()) {
    // The path the system was given to start the program (not argv[0], which whoever starts it
    // chooses, nor dladdr's name of the program, which is argv[0]). A relative one is taken from
    // the current folder, as the start took it: the tools never change it.
    const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (!started || !realpath(started, resolved)) return "";
    program = resolved;
  }
  if (program[0] != '/') return "";
  const std::string lib = program.substr(0, program.rfind('/')) + "/../lib";
  return realpath(lib.c_str(), resolved) ? std::string(resolved) : lib;
}

std::string libraryFolder(const char* tool) {
  char exe[PATH_MAX];
  // A link that fills the buffer may have been cut short: taken as unreadable.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
  const bool read = n > 0 && size_t(n) < sizeof exe;
  const std::string folder = libraryFolderOf(read ? std::string(exe, size_t(n)) : std::string());
  if (folder.empty())
    std::fprintf(stderr, "%s: cannot find the program's own folder, beside which its libraries are: refused\n", tool);
  return folder;
}

std::string findLibrary(const char* tool, const std::string& name, const std::string& relativeTo) {
  if (!isLibraryName(name)) return libraryPath(name, "", relativeTo);
  const std::string folder = libraryFolder(tool);
  return folder.empty() ? folder : libraryPath(name, folder, relativeTo);
}

}  // namespace vlxtools
