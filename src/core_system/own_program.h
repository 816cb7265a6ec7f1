// The running program's own path, from what the system records of the program it started, never
// from argv[0] (which whoever starts the program may set to anything): /proc/self/exe, else the
// path the system was given to start it, a relative one taken from the current folder (right only
// while the program stays in the folder it was started from). What a program needs to find the
// files of its own installation (its libraries, the programs beside it).
#pragma once

#include <string>

namespace dravcore {

// The path the system was given to start the running program, made absolute (a relative one is
// taken from the current folder as it is now, which is the start's while the program has not
// changed folder) and free of links; "" when it cannot be resolved.
std::string startedProgramPath();

// The running program's absolute path: /proc/self/exe, or else, where it cannot be read (a chroot,
// a container without /proc), startedProgramPath(); "" when neither gives one.
std::string ownProgramPath();

}  // namespace dravcore
