// Reads the kernel's scheduler statistics for the pool's load samples, and the pure rules
// that judge them.
#include "core_system/thread_pool_load.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace dravcore {
namespace threadpool {

namespace {

constexpr double kContendedShare = 0.10;
constexpr double kUncontendedShare = 0.05;
// A kind narrows when its participants wait at barriers for more than this share of their time.
constexpr double kNarrowingShare = 0.5;
constexpr int64_t kFirstProbeGap = 1000000000;
constexpr int64_t kLongestProbeGap = 16000000000;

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

int64_t runnableThreads() {
  char text[128];
  if (!readProcFile("/proc/loadavg", text, sizeof text)) return -1;
  long long running = 0;
  if (std::sscanf(text, "%*f %*f %*f %lld/", &running) != 1) return -1;  // load averages, then running/total
  return running;
}

bool threadRunnable(int32_t tid) {
  char path[64], text[512];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid));
  if (!readProcFile(path, text, sizeof text)) return false;
  const char* name = std::strrchr(text, ')');  // the name may hold spaces and parentheses
  return name && name[1] == ' ' && name[2] == 'R';
}

bool crowdedAfter(bool wasCrowded, int64_t run, int64_t queued) {
  const double share = double(queued) / double(run + queued);
  return wasCrowded ? share > kUncontendedShare : share > kContendedShare;
}

int64_t nextJobWidth(int64_t width, int64_t participants, int64_t cpus, double others, bool crowded) {
  int64_t target = participants;
  if (crowded) {
    const double free = double(cpus) - others;
    target = std::max<int64_t>(1, std::min<int64_t>(participants, std::llround(free)));
  }
  width = std::max<int64_t>(1, std::min(width, participants));
  return width + (target > width) - (target < width);
}

bool runsNarrowed(const jobKind_t& kind, int64_t nowNs) { return kind.narrows && nowNs < kind.nextProbeNs; }

void learnJobKind(jobKind_t& kind, double waitShare, int64_t nowNs) {
  waitShare = std::min(1.0, std::max(0.0, waitShare));
  kind.waitShare = kind.measured == 0 ? waitShare : kind.waitShare + 0.25 * (waitShare - kind.waitShare);
  ++kind.measured;
  const bool narrows = kind.measured >= 2 && kind.waitShare > kNarrowingShare;
  if (narrows) {
    kind.probeGapNs = kind.narrows ? std::min(kLongestProbeGap, 2 * kind.probeGapNs) : kFirstProbeGap;
    kind.nextProbeNs = nowNs + kind.probeGapNs;
  }
  kind.narrows = narrows;
}

}  // namespace threadpool
}  // namespace dravcore
