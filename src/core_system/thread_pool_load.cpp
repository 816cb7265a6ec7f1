// Reads the kernel's scheduler statistics for the pool's load samples, and the pure rule that
// judges them.
#include "core_system/thread_pool_load.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace dravcore {
namespace threadpool {

namespace {

constexpr double kContendedShare = 0.10;
constexpr double kUncontendedShare = 0.05;

// Reads a small /proc file into text; false when unreadable.
bool readProcFile(const char* path, char* text, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, text, size - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  return true;
}

}  // namespace

bool threadSchedTimes(int32_t tid, int64_t& run, int64_t& queued) {
  char path[64], text[96];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", int(tid));
  if (!readProcFile(path, text, sizeof text)) return false;
  long long r = 0, q = 0;
  if (std::sscanf(text, "%lld %lld", &r, &q) != 2) return false;
  run = r;
  queued = q;
  return true;
}

bool crowdedAfter(bool wasCrowded, int64_t run, int64_t queued) {
  const double share = double(queued) / double(run + queued);
  return wasCrowded ? share > kUncontendedShare : share > kContendedShare;
}

}  // namespace threadpool
}  // namespace dravcore
