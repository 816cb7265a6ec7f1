// The table of temporaries in flight and the termination signals' handler that removes them.
#include "core_system/temporaries_in_flight.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace dravcore {
namespace inflight {

// A place's state: free, being filled or owned by a thread of process `pid` ((pid << 2) | phase,
// so that a child forked with a copy of the table never touches its parent's temporaries), or
// taken by a handler (the process is ending).
constexpr int64_t kFree = 0, kFilling = 1, kOwned = 2, kTaken = 3;
constexpr int kPlaces = 64;

struct place_t {
  std::atomic<int64_t> state;
  int folder;
  int removeFlags;  // 0 for a file, AT_REMOVEDIR for a folder
  char name[kInFlightNameBytes];
};

struct table_t {
  uint64_t layout;  // kLayout: another build's table is not used
  place_t places[kPlaces];
};

static_assert(std::atomic<int64_t>::is_always_lock_free, "the handler changes places with atomics alone");
constexpr uint64_t kLayout = (uint64_t{2} << 32) | sizeof(table_t);

}  // namespace inflight
}  // namespace dravcore

// The table of this program. Visible, so that the plug-ins a program loads find it by name
// (the core's link options export it from every program that links the core).
extern "C" __attribute__((visibility("default"))) dravcore::inflight::table_t vlxTemporariesInFlight;
dravcore::inflight::table_t vlxTemporariesInFlight{dravcore::inflight::kLayout, {}};

namespace dravcore {

namespace {

using namespace inflight;

// The program's table when it exports one of this layout (a plug-in in vlxhost), else this
// copy's own.
table_t& processTable() {
  static table_t* const table = [] {
    auto* shared = static_cast<table_t*>(::dlsym(RTLD_DEFAULT, "vlxTemporariesInFlight"));
    return shared && shared->layout == kLayout ? shared : &vlxTemporariesInFlight;
  }();
  return *table;
}

int64_t stateOf(int64_t phase) { return (static_cast<int64_t>(::getpid()) << 2) | phase; }

std::atomic<table_t*> handlerTable{nullptr};

// The signals that end a run and remove its temporaries first: a closed terminal or session,
// Ctrl-C, Ctrl-\ and a plain kill.
constexpr int kTerminationSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// `set` holding exactly the termination signals.
void terminationSignals(sigset_t& set) {
  sigemptyset(&set);
  for (const int signal : kTerminationSignals) sigaddset(&set, signal);
}

// Removes this process's temporaries, then ends it by the signal's default action. Only calls
// that are safe in a handler.
void removeAndEnd(int signal) {
  const int savedErrno = errno;
  removeTemporariesInFlight();
  struct sigaction byDefault;
  std::memset(&byDefault, 0, sizeof byDefault);
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  ::sigaction(signal, &byDefault, nullptr);
  // Blocked in this thread until the handler returns; then its default action ends the process.
  ::raise(signal);
  errno = savedErrno;
}

}  // namespace

void removeTemporariesInFlight() {
  // The handler's table once set (reading it is safe in a handler), else the program's own.
  table_t* table = handlerTable.load(std::memory_order_acquire);
  if (!table) table = &processTable();
  const int64_t filling = stateOf(kFilling), owned = stateOf(kOwned);
  // The files first, then the folders they have left.
  constexpr int kFilesThenFolders[] = {0, AT_REMOVEDIR};
  for (const int removeFlags : kFilesThenFolders)
    for (place_t& place : table->places) {
      int64_t state = place.state.load(std::memory_order_acquire);
      // Another thread of this process (one that holds the signal blocked) is creating the
      // file: it owns or leaves the place in a moment.
      while (state == filling) {
        ::sched_yield();
        state = place.state.load(std::memory_order_acquire);
      }
      if (state == owned && place.removeFlags == removeFlags &&
          place.state.compare_exchange_strong(state, kTaken, std::memory_order_acq_rel))
        ::unlinkat(place.folder, place.name, removeFlags);
    }
}

CTerminationSignalsHeld::CTerminationSignalsHeld() {
  sigset_t held;
  terminationSignals(held);
  ::pthread_sigmask(SIG_BLOCK, &held, &m_before);
}

CTerminationSignalsHeld::~CTerminationSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &m_before, nullptr); }

int takeInFlightPlace() {
  table_t& table = processTable();
  for (int i = 0; i < kPlaces; ++i) {
    int64_t state = kFree;
    if (table.places[i].state.compare_exchange_strong(state, stateOf(kFilling), std::memory_order_acq_rel)) return i;
  }
  return -1;
}

void ownInFlightPlace(int place, int folder, const char* name, bool isFolder) {
  if (place < 0) return;
  place_t& p = processTable().places[place];
  p.folder = folder;
  p.removeFlags = isFolder ? AT_REMOVEDIR : 0;
  std::strncpy(p.name, name, sizeof p.name - 1);
  p.name[sizeof p.name - 1] = '\0';
  p.state.store(stateOf(kOwned), std::memory_order_release);
}

bool leaveInFlightPlace(int place) {
  if (place < 0) return true;
  place_t& p = processTable().places[place];
  int64_t state = p.state.load(std::memory_order_acquire);
  while (state != kTaken)
    if (p.state.compare_exchange_weak(state, kFree, std::memory_order_acq_rel)) return true;
  return false;
}

void removeTemporariesOnTermination() {
  handlerTable.store(&processTable(), std::memory_order_release);
  for (const int signal : kTerminationSignals) {
    struct sigaction now;
    if (::sigaction(signal, nullptr, &now) != 0) continue;
    // An ignored signal stays ignored (a run started in the background or under nohup), a handler set by
    // someone else stays in place.
    if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL) continue;
    struct sigaction on;
    std::memset(&on, 0, sizeof on);
    on.sa_handler = removeAndEnd;
    terminationSignals(on.sa_mask);
    on.sa_flags = SA_RESTART;
    ::sigaction(signal, &on, nullptr);
  }
}

}  // namespace dravcore
