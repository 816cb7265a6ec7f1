// Where vlxhost and vlxrender_makefog load their libraries from: the lib folder beside the
// running program's folder (bin/../lib), found from the program itself as an absolute path,
// never taken from the current folder.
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

}  // namespace vlxtools
