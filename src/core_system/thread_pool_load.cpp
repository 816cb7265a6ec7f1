// Reads the kernel's scheduler statistics for the pool's load samples, and the pure rule that
// judges them.
#include "core_system/thread_pool_load.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core_system/thread_pool_wait.h"

namespace dravcore {
namespace threadpool {

namespace {

// The share of a thread's time spent queued for a core that marks it crowded, and the share it
// must fall to before the mark clears.
constexpr double kContendedShare = 0.10;
constexpr double kUncontendedShare = 0.05;
// A core counts as taken by others once they keep it busy half of the time, and as free again
// once the estimate falls 0.6 below the count.
constexpr double kTakenFalls = 0.6;

// Reads a small /proc file into text; false when unreadable.
bool readProcFile(const char* path, char* text, size_t size) {
  // One read of at most size - 1 bytes, so the text is always NUL-terminated; an empty or failed
  // read counts as unreadable.
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, text, size - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  return true;
}

}  // namespace

// Takes the first two numbers of the task's schedstat line as its run time and its time queued for
// a core.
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

// With run and queued both 0 the share is NaN and both comparisons are false, so the result is not
// crowded.
bool crowdedAfter(bool wasCrowded, int64_t run, int64_t queued) {
  // Example: run 900, queued 100 gives share 0.10; that is not above 0.10, so it is not newly
  // crowded, but it stays crowded if it already was.
  const double share = double(queued) / double(run + queued);
  return wasCrowded ? share > kUncontendedShare : share > kContendedShare;
}

int64_t cpuBusyNs(const char* procStat, const cpu_set_t& cpus, int64_t ticksPerSecond, int64_t* niced) {
  int64_t ticks = 0, nicedTicks = 0;
  bool found = false;
  // Sums only the CPUs in `cpus`; a line without a newline (cut off by a short read) is skipped.
  // Returns -1 when no such line was found.
  for (const char* line = procStat; line && *line; line = std::strchr(line, '\n'), line = line ? line + 1 : nullptr) {
    // Only whole per-CPU lines: "cpu" and the CPU's number, then its times.
    if (std::strncmp(line, "cpu", 3) != 0 || line[3] < '0' || line[3] > '9' || !std::strchr(line, '\n')) continue;
    char* end = nullptr;
    const long cpu = std::strtol(line + 3, &end, 10);
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &cpus)) continue;
    long long t[8] = {};
    const char* at = end;
    for (long long& field : t) {
      field = std::strtoll(at, &end, 10);
      at = end;
    }
    // Idle (t[3]) and iowait (t[4]) are left out of the busy time. Example: 250 ticks at 100 per
    // second gives 2.5e9 ns.
    const long long user = t[0], nice = t[1], system = t[2], irq = t[5], softirq = t[6], steal = t[7];
    ticks += user + nice + system + irq + softirq + steal;
    nicedTicks += nice;
    found = true;
  }
  if (!found) return -1;
  if (niced) *niced = int64_t(double(nicedTicks) * 1e9 / double(ticksPerSecond));
  return int64_t(double(ticks) * 1e9 / double(ticksPerSecond));
}

bool readMachineSample(const cpu_set_t& cpus, machineSample_t& sample) {
  // The per-CPU lines come first; a line takes at most about 220 characters.
  static const long configured = sysconf(_SC_NPROCESSORS_CONF);
  static const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  // 256 bytes for each configured CPU, plus two more, leaves room for every per-CPU line; the
  // aggregate line and the lines after them may be cut off.
  std::string text(size_t(256) * size_t((configured > 0 ? configured : 1) + 2), '\0');
  const int fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t size = 0;
  for (ssize_t n; size + 1 < text.size() && (n = read(fd, &text[size], text.size() - 1 - size)) > 0;) size += size_t(n);
  close(fd);
  text[size] = '\0';
  timespec own{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own);
  int64_t niced = 0;
  const int64_t busy = cpuBusyNs(text.c_str(), cpus, ticksPerSecond > 0 ? ticksPerSecond : 100, &niced);
  if (busy < 0) return false;
  sample.busy = busy;
  sample.niced = niced;
  sample.own = int64_t(own.tv_sec) * 1000000000 + int64_t(own.tv_nsec);
  sample.at = nowNs();
  return true;
}

// Example: busy grew 3e9 ns and own CPU time grew 1e9 ns over 1e9 ns of wall time, so others kept
// 2.0 cores busy.
double foreignBusyCores(const machineSample_t& before, const machineSample_t& after, bool leaveNicedOut) {
  if (after.at <= before.at) return 0.0;
  int64_t busy = after.busy - before.busy;
  if (leaveNicedOut) busy -= after.niced - before.niced;
  const double foreign = double(busy - (after.own - before.own)) / double(after.at - before.at);
  return foreign > 0.0 ? foreign : 0.0;
}

// Rises at once to the rounded estimate, but falls only after the estimate drops 0.6 below the
// count. Example: with 2 taken, 1.5 keeps 2 and 1.3 gives 1.
int64_t takenCoresAfter(int64_t wasTaken, double foreign) {
  const int64_t nearest = int64_t(std::floor(foreign + 0.5));
  if (nearest > wasTaken || foreign <= double(wasTaken) - kTakenFalls) return nearest;
  return wasTaken;
}

syncKind_t syncKindOf(int64_t ns, int64_t meetings) {
  // A meeting count of 0 or 1 counts as one meeting.
  const int64_t spacing = ns / (meetings > 1 ? meetings : 1);
  return spacing < kTightSpacing   ? syncKind_t::kTight
         : spacing < kLooseSpacing ? syncKind_t::kMedium
                                   : syncKind_t::kLoose;
}

// Example: 8 cores with 5 taken gives half = 4 and 3 free, so the width is 4, then cut to most.
int64_t jobWidthFor(int64_t cores, int64_t taken, int64_t most) {
  const int64_t half = (cores + 1) / 2;
  const int64_t width = cores - taken > half ? cores - taken : half;
  return width < 1 ? 1 : (width > most ? most : width);
}

}  // namespace threadpool
}  // namespace dravcore
