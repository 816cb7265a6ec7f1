// Preloaded (LD_PRELOAD) into a program by the tests that stop a run in the middle of a
// write: the program's first rename of a temporary (a name holding ".tmp") never returns.
// Before it waits, it writes one byte to the descriptor VLX_HOLD_FD names, so the test knows
// that a temporary is complete and in flight, and can signal the program.
//
// From before that byte to the wait the thread holds every signal, so that it takes a signal
// only inside the wait, where it runs nothing else. The thread sanitizer's runtime takes
// a signal in a handler of its own and runs the program's at the thread's next call into it;
// it sets up the thread's record of such signals in the thread's first wait, and a signal taken
// while it did so went into a second record that the first then replaced: the signal was lost
// and the run stayed held, its handler never run.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

int heldRename(int oldFolder, const char* oldName, int newFolder, const char* newName) {
  const char* hold = std::getenv("VLX_HOLD_FD");
  if (hold && std::strstr(oldName, ".tmp")) {
    sigset_t every, before;
    sigfillset(&every);
    ::pthread_sigmask(SIG_BLOCK, &every, &before);
    [[maybe_unused]] const ssize_t told = ::write(std::atoi(hold), "h", 1);
    // Returns once a handler has run; a signal the handler raised again stays pending, held,
    // until the next call takes it.
    for (;;) ::sigsuspend(&before);
  }
  return static_cast<int>(::syscall(SYS_renameat2, oldFolder, oldName, newFolder, newName, 0));
}

}  // namespace

// Visible, so that they stand in for the system's in the whole program: a rename in a folder
// and one by path.
extern "C" __attribute__((visibility("default"))) int renameat(int oldFolder, const char* oldName, int newFolder,
                                                               const char* newName) {
  return heldRename(oldFolder, oldName, newFolder, newName);
}

extern "C" __attribute__((visibility("default"))) int rename(const char* oldName, const char* newName) {
  return heldRename(AT_FDCWD, oldName, AT_FDCWD, newName);
}
