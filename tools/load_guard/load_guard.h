// How vlxhost, vlxrender and vlxrender_makefog load a library whose start-up starts threads
// (OpenVDB's logging library starts a pool of them while it initialises and waits for every
// one): the check that the user may still start them, and a guard under which a load that
// cannot get its threads ends the run with one line and the tool's refusal status, within a
// bounded time, never with a hang or an abort.
//
// A program that links this unit defines pthread_create itself (it forwards to the system's):
// the libraries the program loads bind to the program's symbol first, so a refused thread start
// while a library loads is seen as it happens, whichever thread asked for it.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>

namespace vlxtools {

// Thread starts of the process the system refused for want of resources, so far.
uint64_t refusedThreadStarts();

// The threads the libraries start at once while they load and cannot do without: OpenVDB's
// logging library starts a pool of four and waits for them.
constexpr int64_t kThreadsToLoad = 4;

// The longest a load may take before the run is ended: a backstop for a wait on threads that
// no refused start announced; loading takes well under a second.
constexpr unsigned kLoadBoundSeconds = 60;

// True when the user may still start kThreadsToLoad threads, or no thread limit applies; else
// false after one line on stderr: "<tool>: the user may start N more threads (ulimit -u), fewer
// than the 4 <loaders> start while they load: refused".
bool enoughThreadsToLoad(const char* tool, const char* loaders);

// While alive, the load of `library` ends the process with one line on stderr naming it and the
// exit status `status` when a thread start of the process is refused for want of resources (the
// user's thread limit, ulimit -u, or the address space for its stack), when a library ends the
// process (std::terminate, a library that could not start its threads), or when the load still
// runs after kLoadBoundSeconds. `tool` opens each line, `what` names the library that failed
// ("a library of the plug-in"). One guard at a time, on the thread that loads.
class CLoadGuard {
 public:
  CLoadGuard(const char* tool, const std::string& library, const char* what, int status);
  ~CLoadGuard();
  CLoadGuard(const CLoadGuard&) = delete;
  CLoadGuard& operator=(const CLoadGuard&) = delete;

 private:
  void (*m_previousTerminate)();
  struct sigaction m_previousAlarm;
};

}  // namespace vlxtools
