// The machine's load as the benchmarks report it beside their figures.
#pragma once
#include <dirent.h>

#include <cstdio>
#include <string>

namespace vlxbench {

// The 1-minute load average, or -1 when it cannot be read.
inline double loadAverage() {
  double load = -1.0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1.0;
    std::fclose(f);
  }
  return load;
}

// Seconds the threads of this process have run on a core and have waited, runnable, for one
// (sums over the threads alive now, from /proc/self/task/*/schedstat; zeros when unreadable).
// On a shared machine a frame's wall time mixes both; a thread blocked on another (a barrier,
// an idle worker) counts in neither.
struct schedTimes_t {
  double run = 0.0;
  double wait = 0.0;
};

inline schedTimes_t processSchedTimes() {
  schedTimes_t t;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return t;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/schedstat";
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      unsigned long long run = 0, wait = 0;
      if (std::fscanf(f, "%llu %llu", &run, &wait) == 2) {
        t.run += 1e-9 * static_cast<double>(run);
        t.wait += 1e-9 * static_cast<double>(wait);
      }
      std::fclose(f);
    }
  }
  closedir(dir);
  return t;
}

}  // namespace vlxbench
