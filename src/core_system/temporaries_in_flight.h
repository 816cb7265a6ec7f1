// The temporaries in flight: a fixed table of the files being written under a temporary name
// (the folder's descriptor and the name in it), so that a program stopped by SIGHUP (its
// terminal or session closed), SIGINT, SIGQUIT or SIGTERM removes them before it ends.
// CTemporaryFile keeps its entry; the command-line hosts install the handlers that read the
// table. A program's scratch folder may be listed too: it is removed after the files, once
// they have left it.
//
// The handler may only call what is safe in a signal handler, so the table is fixed in size
// and changed with atomics alone. A program that holds the table (every program linking the
// core exports it) shares it with the plug-ins it loads: their temporaries land in the same
// table, and a plug-in loaded by another host keeps a table of its own, which no handler reads.
#pragma once

#include <signal.h>

namespace dravcore {

// Longest temporary name the table holds, its closing NUL included (a name in a folder is at
// most 255 bytes on the file systems in use).
constexpr int kInFlightNameBytes = 256;

// The signals that remove the temporaries (SIGHUP, SIGINT, SIGQUIT, SIGTERM) blocked in the
// calling thread for the object's life, so that a handler never runs in this thread while it
// holds a place it is filling (or while it starts a child it must list).
class CTerminationSignalsHeld {
 public:
  CTerminationSignalsHeld();
  ~CTerminationSignalsHeld();
  CTerminationSignalsHeld(const CTerminationSignalsHeld&) = delete;
  CTerminationSignalsHeld& operator=(const CTerminationSignalsHeld&) = delete;
  // The thread's signal mask before: what a child forked meanwhile restores before it runs.
  const sigset_t& before() const { return m_before; }

 private:
  sigset_t m_before;
};

// Takes a free place for a temporary the calling thread is about to create; -1 when every
// place is taken (that temporary is then not removed on a signal). The caller holds the
// termination signals (CTerminationSignalsHeld) until it owns or leaves the place: a handler
// waits for a place being filled.
int takeInFlightPlace();
// Records the created temporary `name` (shorter than kInFlightNameBytes) in the folder
// `folder`: from now on a signal removes it, an empty folder when `isFolder` (after every file
// of the table). Nothing for place -1.
void ownInFlightPlace(int place, int folder, const char* name, bool isFolder = false);
// Gives the place back once its temporary is renamed or removed. False when a handler has
// taken it meanwhile: the process is ending and the folder's descriptor must stay open.
bool leaveInFlightPlace(int place);

// Installs the handler for SIGHUP, SIGINT, SIGQUIT and SIGTERM (each where it is not ignored
// or handled already: a run started under nohup keeps SIGHUP ignored): it removes the
// temporaries in the table, restores the signal's default action and raises the signal again,
// so the program ends as the signal would have ended it (SIGQUIT with its core dump, where
// the limits allow one).
void removeTemporariesOnTermination();

// Removes the temporaries in the table now, the files before the folders, with only calls that
// are safe in a signal handler: what the handler does before it ends the process, for a program
// that ends where no destructor will run (an exception nothing catches, on a library's thread).
void removeTemporariesInFlight();

}  // namespace dravcore
