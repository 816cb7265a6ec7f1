// The folder the tools load their libraries from, found from the running program.
#include "tools/tool_start/library_folder.h"

#include <limits.h>
#include <stdlib.h>

#include <cstdio>

#include "core_system/own_program.h"
#include "tools/tool_start/library_path.h"

namespace vlxtools {

// The path /proc/self/exe gives comes first; only when it is "" does the path the system started
// the program by stand in. A path that is "" or not absolute gives "". Example:
// "/opt/v/bin/vlxhost" gives "/opt/v/bin/../lib", which realpath turns into "/opt/v/lib" when it
// exists; when it cannot resolve it, the unresolved path is returned.
std::string libraryFolderOf(const std::string& programPath) {
  const std::string program = programPath.empty() ? dravcore::startedProgramPath() : programPath;
  if (program.empty() || program[0] != '/') return "";
  const std::string lib = program.substr(0, program.rfind('/')) + "/../lib";
  char resolved[PATH_MAX];
  return realpath(lib.c_str(), resolved) ? std::string(resolved) : lib;
}

std::string libraryFolder(const char* tool) {
  const std::string folder = libraryFolderOf(dravcore::ownProgramPath());
  if (folder.empty())
    std::fprintf(stderr, "%s: cannot find the program's own folder, beside which its libraries are: refused\n", tool);
  return folder;
}

// A name holding "/" never looks up the lib folder, so it neither prints libraryFolder's line nor
// fails when the program's path cannot be had.
std::string findLibrary(const char* tool, const std::string& name, const std::string& relativeTo) {
  if (!isLibraryName(name)) return libraryPath(name, "", relativeTo);
  const std::string folder = libraryFolder(tool);
  return folder.empty() ? folder : libraryPath(name, folder, relativeTo);
}

}  // namespace vlxtools
