// Preloaded (LD_PRELOAD) into a program by the tests that stop a run in the middle of a
// write: the program's first rename of a temporary (a name holding ".tmp") never returns.
// Before it waits, it writes one byte to the descriptor VLX_HOLD_FD names, so the test knows
// that a temporary is complete and in flight, and can signal the program.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

int heldRename(int oldFolder, const char* oldName, int newFolder, const char* newName) {
  const char* hold = std::getenv("VLX_HOLD_FD");
  if (hold && std::strstr(oldName, ".tmp")) {
    [[maybe_unused]] const ssize_t told = ::write(std::atoi(hold), "h", 1);
    for (;;) ::pause();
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
