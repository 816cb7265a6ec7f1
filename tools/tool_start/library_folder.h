// Where the tools load their libraries from: the lib folder beside the running program's folder
// (bin/../lib), found from the program itself as an absolute path, never taken from the current
// folder; and findLibrary, which gives that folder to the library-path rule (library_path.h).
#pragma once

#include <string>

namespace vlxtools {

// The lib folder beside the running program's folder, absolute, without links where it can be
// resolved; "" after one line on stderr, opened by `tool`, when the program's own path cannot be
// had (the caller refuses the run).
std::string libraryFolder(const char* tool);

// The same from `programPath`, the running program as /proc/self/exe names it ("" when it could
// not be read, as in a chroot or a container without /proc): then from the path the system
// started the program by, made absolute and free of links; "" when neither gives one.
std::string libraryFolderOf(const std::string& programPath);

// The file library `name` is loaded from (libraryPath's rule, library_path.h), with the lib folder
// found from the running program only when `name` is a name alone; `relativeTo` is the folder a
// path is taken from ("" for a name on the command line). "" after libraryFolder's line when that
// folder is needed and cannot be found (the caller refuses the run).
std::string findLibrary(const char* tool, const std::string& name, const std::string& relativeTo);

}  // namespace vlxtools
