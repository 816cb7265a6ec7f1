// The library-path rule, and a library as a line names it.
#include "tools/tool_start/library_path.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "core_system/shown_text.h"

namespace vlxtools {

bool isLibraryName(const std::string& name) { return name.find('/') == std::string::npos; }

// realpath works only for a file that exists. Otherwise a relative name is joined to the current
// folder, and it stays as given if getcwd fails. The result keeps its trailing "/", so a name can
// be appended to it directly.
std::string folderOfFile(const std::string& file) {
  std::string absolute = file;
  char resolved[PATH_MAX];
  if (realpath(file.c_str(), resolved)) {
    absolute = resolved;
  } else if (file.empty() || file[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) absolute = std::string(cwd) + "/" + file;
  }
  const size_t slash = absolute.rfind('/');
  return slash == std::string::npos ? std::string("/") : absolute.substr(0, slash + 1);
}

// With libFolder "/opt/v/lib": "SoftimageVortalis" gives "/opt/v/lib/libSoftimageVortalis.so", and
// "x.so" gives "/opt/v/lib/x.so". With relativeTo "/s" and no "/" at its end, "p/x.so" gives
// "/s/p/x.so".
std::string libraryPath(const std::string& name, const std::string& libFolder, const std::string& relativeTo) {
  if (isLibraryName(name)) {
    const bool fileName = name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0;
    const std::string folder = libFolder.empty() || libFolder.back() == '/' ? libFolder : libFolder + "/";
    return folder + (fileName ? name : "lib" + name + ".so");
  }
  // `name` is never empty here, because "" holds no "/" and so takes the branch above; this makes
  // name[0] in range.
  if (name[0] == '/' || relativeTo.empty()) return name;
  return relativeTo + (relativeTo.back() == '/' ? "" : "/") + name;
}

bool holdsNulByte(const std::string& path) { return path.find('\0') != std::string::npos; }

std::string shownLibraryPath(const std::string& path) { return dravcore::shownText(path); }

// dlerror often opens with the path, as in "<path>: cannot open shared object file". That opening
// is cut off so the path is shown only once. A reason that is no longer than the opening is kept
// whole.
std::string cannotLoadText(const char* kind, const std::string& path, const std::string& why) {
  const std::string opening = path + ": ";
  const bool repeats = why.size() > opening.size() && why.compare(0, opening.size(), opening) == 0;
  return std::string("cannot load ") + kind + " " + shownLibraryPath(path) + ": " +
         dravcore::shownText(repeats ? why.substr(opening.size()) : why);
}

std::string nulByteText(const char* kind, const std::string& path) {
  return cannotLoadText(kind, path, "no file is named so (a NUL byte in the name)");
}

}  // namespace vlxtools
