// The one rule for a library's path.
#include "tools/tool_start/library_path.h"

#include <limits.h>
#include <stdlib.h>

namespace vlxtools {

bool isLibraryName(const std::string& name) { return name.find('/') == std::string::npos; }

std::string libraryPath(const std::string& name, const std::string& libFolder, const std::string& sceneFile) {
  if (isLibraryName(name)) {
    const bool fileName = name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0;
    const std::string folder = libFolder.empty() || libFolder.back() == '/' ? libFolder : libFolder + "/";
    return folder + (fileName ? name : "lib" + name + ".so");
  }
  if (name[0] == '/' || sceneFile.empty()) return name;
  char resolved[PATH_MAX];
  const std::string file = realpath(sceneFile.c_str(), resolved) ? std::string(resolved) : sceneFile;
  const size_t slash = file.rfind('/');
  return (slash == std::string::npos ? std::string() : file.substr(0, slash + 1)) + name;
}

}  // namespace vlxtools
