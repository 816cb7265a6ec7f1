// How many processors the process may run on.
#include "core_system/cpu.h"

#include <sched.h>

#include <thread>

namespace dravcore {

int64_t hardwareThreadCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int64_t>(hardware) : 1;
}

}  // namespace dravcore
