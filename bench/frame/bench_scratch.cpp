// A benchmark's data folder: made, listed for a stop, and removed without allocating.
#include "bench/frame/bench_scratch.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "bench/frame/bench_frame.h"
#include "core_system/temporaries_in_flight.h"

namespace vlxbench {

namespace {

// Subfolders deeper than this are not entered (a data folder holds files alone).
constexpr int kMostDepth = 16;
// Tries of the removal before its failure is named.
constexpr int kRemovalTries = 3;

// One entry of a folder's listing as getdents64 gives it.
struct folderEntry_t {
  uint64_t inode;
  int64_t next;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Removes all the folder open as `folder` holds; 0 or the error of what is left. The listing is
// read again from its start until a pass removes nothing, as entries removed while it is read
// may hide others.
int removeContents(int folder, int depth) {
  if (depth > kMostDepth) return ELOOP;
  alignas(8) char listing[2048];
  for (;;) {
    if (::lseek(folder, 0, SEEK_SET) < 0) return errno;
    bool removed = false;
    int failure = 0;
    for (;;) {
      const long bytes = ::syscall(SYS_getdents64, folder, listing, sizeof listing);
      if (bytes < 0) return errno;
      if (bytes == 0) break;
      for (long at = 0; at < bytes;) {
        const folderEntry_t* entry = reinterpret_cast<const folderEntry_t*>(listing + at);
        at += entry->length;
        const char* name = listing + (at - entry->length) + offsetof(folderEntry_t, name);
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (::unlinkat(folder, name, 0) == 0) {
          removed = true;
          continue;
        }
        if (errno == ENOENT) continue;
        if (errno != EISDIR) {
          failure = errno;
          continue;
        }
        const int sub = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = sub < 0 ? errno : removeContents(sub, depth + 1);
        if (sub >= 0) ::close(sub);
        if (error == 0 && ::unlinkat(folder, name, AT_REMOVEDIR) != 0) error = errno;
        if (error == 0) removed = true;
        else failure = error;
      }
    }
    if (!removed) return failure;
  }
}

}  // namespace

int removeFolderTree(int parent, const char* name) {
  const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return errno == ENOENT ? 0 : errno;
  const int error = removeContents(folder, 0);
  ::close(folder);
  if (error != 0) return error;
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

CBenchScratch::CBenchScratch(const std::string& prefix, std::initializer_list<const char*> names) {
  dravcore::removeTemporariesOnTermination();
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
  // No stop between making the folder and listing it.
  const dravcore::CTerminationSignalsHeld held;
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::temp_directory_path(ec);
  std::string pattern = ((ec ? std::filesystem::path("/tmp") : parent) / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    std::perror(("cannot make a data folder " + pattern).c_str());
    return;
  }
  m_folder = pattern;
  const std::filesystem::path made(m_folder);
  m_parentFd = ::open(made.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  m_folderFd = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  list(m_parentFd, made.filename().c_str(), true);
  for (const char* name : names) list(m_folderFd, name, false);
}

CBenchScratch::~CBenchScratch() {
  if (!m_folder.empty()) {
    // By the parent's descriptor where it is open (the folder is found where it was made).
    const size_t slash = m_folder.rfind('/');
    const bool byParent = m_parentFd >= 0 && slash != std::string::npos;
    const char* name = byParent ? m_folder.c_str() + slash + 1 : m_folder.c_str();
    int error = 0;
    for (int attempt = 0; attempt < kRemovalTries; ++attempt)
      if ((error = removeFolderTree(byParent ? m_parentFd : AT_FDCWD, name)) == 0) break;
    if (error != 0) {
      static char line[1024];
      const int length = std::snprintf(line, sizeof line, "%s: cannot remove its data folder %s: %s\n", frameProgram(),
                                       m_folder.c_str(), std::strerror(error));
      const ssize_t written = length > 0 ? ::write(STDERR_FILENO, line, std::strlen(line)) : 0;
      (void)written;
    }
  }
  for (const int place : m_places)
    if (!dravcore::leaveInFlightPlace(place)) return;  // a stop is removing them: its descriptors stay open
  if (m_folderFd >= 0) ::close(m_folderFd);
  if (m_parentFd >= 0) ::close(m_parentFd);
}

void CBenchScratch::list(int folderFd, const char* name, bool isFolder) {
  if (folderFd < 0) return;
  const int place = dravcore::takeInFlightPlace();
  dravcore::ownInFlightPlace(place, folderFd, name, isFolder);
  if (place >= 0) m_places.push_back(place);
}

}  // namespace vlxbench
