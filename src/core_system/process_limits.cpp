// What the process's limits leave for the threads it starts and for malloc's arenas.
#include "core_system/process_limits.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core_system/cpu.h"
#include "core_system/memory_budget.h"

namespace dravcore {

namespace {

constexpr int64_t kArenaBytes = int64_t(64) << 20;

// The number after `key` on its line of a status file's text; -1 when absent.
long long statusField(const char* text, const char* key) {
  const char* at = std::strstr(text, key);
  if (!at) return -1;
  char* end = nullptr;
  const long long value = std::strtoll(at + std::strlen(key), &end, 10);
  return end == at + std::strlen(key) ? -1 : value;
}

bool userSetArenaBound() {
  if (std::getenv("MALLOC_ARENA_MAX")) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables && std::strstr(tunables, "glibc.malloc.arena_max");
}

}  // namespace

int64_t threadsOfUser(uid_t uid, const char* procRoot) {
  DIR* dir = opendir(procRoot);
  if (!dir) return 0;
  const std::string root(procRoot);
  int64_t threads = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = open((root + "/" + entry->d_name + "/status").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // "Uid:" and "Threads:" are within the first 2 KiB of the file.
    char text[4096];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    // "Uid:\t<real>\t<effective>..."
    const long long realUid = statusField(text, "\nUid:\t");
    const long long count = statusField(text, "\nThreads:\t");
    if (realUid == static_cast<long long>(uid) && count > 0) threads += count;
  }
  closedir(dir);
  return threads;
}

int64_t threadsLeftForUser() {
  struct rlimit r;
  if (getuid() == 0 || getrlimit(RLIMIT_NPROC, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return -1;
  const int64_t limit = r.rlim_cur > rlim_t(INT64_MAX) ? INT64_MAX : int64_t(r.rlim_cur);
  const int64_t left = limit - threadsOfUser(getuid(), "/proc");
  return left > 0 ? left : 0;
}

int64_t threadShareForUser(int64_t running) {
  const int64_t left = threadsLeftForUser();
  if (left < 0) return -1;
  // OpenVDB's task threads, one per CPU but the caller's, start all at once when a .vdb is
  // read or written.
  const int64_t shared = left + running - (hardwareThreadCount() - 1);
  return shared > 0 ? shared / 4 : 0;
}

size_t defaultThreadStackBytes() {
  size_t stack = 0;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }
  return stack > 0 ? stack : size_t(8) << 20;
}

int64_t threadsWithinAddressSpace(int64_t threads) {
  const int64_t limit = addressSpaceLimit();
  if (threads <= 1 || limit < 0) return threads;
  const uint64_t fit = uint64_t(limit) / 8 / defaultThreadStackBytes();
  return fit < 1 ? 1 : (fit < uint64_t(threads) ? int64_t(fit) : threads);
}

int64_t mallocArenasWithin(int64_t limit) {
  if (limit < 0) return 0;
  const int64_t extra = limit / 16 / kArenaBytes;
  return 1 + (extra > 1 ? extra : 1);
}

int64_t glLibraryThreadsOf(const char* setting, int64_t cpus) {
  // The library's own reading: strtoll in base 0, its default where no digits were found, the
  // result stored in an unsigned 32-bit count and bounded by its most threads.
  constexpr uint32_t kMostThreads = 32;
  const int64_t byDefault = cpus > 1 ? cpus : 0;
  if (!setting) return byDefault < kMostThreads ? byDefault : kMostThreads;
  char* end = nullptr;
  const long long value = std::strtoll(setting, &end, 0);
  if (end == setting) return byDefault < kMostThreads ? byDefault : kMostThreads;
  const uint32_t threads = static_cast<uint32_t>(static_cast<unsigned long long>(value));
  return threads < kMostThreads ? threads : kMostThreads;
}

bool glLibraryReadsNumber(const char* setting) {
  if (!setting) return false;
  char* end = nullptr;
  std::strtoll(setting, &end, 0);
  return end != setting;
}

int64_t glLibraryThreads() { return glLibraryThreadsOf(std::getenv("LP_NUM_THREADS"), hardwareThreadCount()); }

const char* limitGLLibraryThreads() {
  // The library starts that many threads for each context and waits without end for one the
  // system refused; the user's other runs may take any share this run leaves them, so under a
  // limit that binds the contexts start none. Under an address-space limit whose eighth holds
  // fewer stacks than the library's threads (as a pool counts them), a context's threads could
  // be refused for their stacks alike: none start.
  if (glLibraryReadsNumber(std::getenv("LP_NUM_THREADS"))) return nullptr;
  const int64_t threads = glLibraryThreadsOf(nullptr, hardwareThreadCount());
  if (threads == 0) return nullptr;
  const int64_t share = threadShareForUser(0);
  const char* limit = nullptr;
  if (share >= 0 && share < threads) limit = "few threads are left under the user's limit (ulimit -u)";
  else if (threadsWithinAddressSpace(threads) < threads)
    limit = "the address-space limit (ulimit -v) holds the stacks of fewer threads than CPUs";
  if (limit) setenv("LP_NUM_THREADS", "0", 1);
  return limit;
}

void boundMallocArenas() {
  const int64_t arenas = mallocArenasWithin(addressSpaceLimit());
  if (arenas == 0 || userSetArenaBound()) return;
  mallopt(M_ARENA_MAX, arenas > 1024 ? 1024 : int(arenas));
}

}  // namespace dravcore
