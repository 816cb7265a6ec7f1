// The running program's own path, found from the program itself and never from the current
// folder or argv[0] (which whoever starts the program chooses): what a program needs to find the
// files of its own installation (its libraries, the programs beside it).
#pragma once

#include <string>

namespace dravcore {

// The path the system was given to start the running program, made absolute (a relative one is
// taken from the current folder, as the start took it) and free of links; "" when it cannot be
// resolved.
std::string startedProgramPath();

// The running program's absolute path: /proc/self/exe, or else, where it cannot be read (a chroot,
// a container without /proc), startedProgramPath(); "" when neither gives one.
std::string ownProgramPath();

}  // namespace dravcore
