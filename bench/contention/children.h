// The processes bench_contention starts: only programs of its own build, found from the program
// itself (never from the current folder), and ended with it. A stop (SIGHUP, SIGINT, SIGQUIT,
// SIGTERM) ends and reaps them before the data folder is removed, so that no child goes on
// running beside whatever runs next or writes into a removed folder; a child whose parent ends
// otherwise (SIGKILL) is killed by the system.
#pragma once
#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace vlxbench::contention {

// From now on a stop ends and reaps the children before the signal's earlier action (the data
// folder's removal) runs. Call after the data folder is made; a signal that is ignored stays so.
void endChildrenOnTermination();

// The descriptor on which a child started with `figures` finds it: its figures travel there,
// apart from what it writes to stdout and stderr (a library's notices among it).
inline constexpr int kFiguresDescriptor = 3;

// Starts `argv[0]` (an absolute path) with the environment `envp` (null-terminated both), its
// stdout on `out` and its stderr on `err` (-1: /dev/null), and `figures` as its descriptor
// kFiguresDescriptor (-1: none). The child is listed for a stop from its start and is killed
// when this program ends without ending it. -1 when it cannot be started.
pid_t startChild(const std::vector<char*>& argv, char* const* envp, int out = -1, int err = -1, int figures = -1);

// wait4 for a child of startChild (WNOHANG in `options`: no wait); once it is reaped it leaves the
// list of a stop, in the same step. The pid when reaped, 0 when it still runs, -1 on an error.
pid_t waitChild(pid_t pid, int* status, int options, rusage* usage);

}  // namespace vlxbench::contention
