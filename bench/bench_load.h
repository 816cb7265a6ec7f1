// The machine's load as the benchmarks report it beside their figures.
#pragma once
#include <cstdio>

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

}  // namespace vlxbench
