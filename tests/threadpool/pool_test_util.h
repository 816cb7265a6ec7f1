// Helpers of the thread pool tests: log capture and a thread census.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_system/logging.h"
#include "tests/common/log_capture.h"

namespace pooltest {

// Captures the warning, error and fatal channels while alive, without the library's prefix.
struct CLogCapture : vlxtest::LogCapture {
  CLogCapture() : vlxtest::LogCapture({vlxtest::kLogWarning, vlxtest::kLogError, vlxtest::kLogFatal}) {}
};

// Threads of this process right now.
inline int threadCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
  }
  return n;
}

// A thread that has been joined can stay listed for a moment until the kernel reaps it, so
// counts are compared once they have settled: the lowest of a few reads for a baseline, and
// a wait of up to two seconds for an expected count.
inline int baselineThreadCount() {
  // Runtime helpers (a sanitizer's background thread) start with the first thread; start one first.
  std::thread([] {}).join();
  int n = threadCount();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = std::min(n, threadCount());
  }
  return n;
}
inline int settledThreadCount(int expected) {
  int n = threadCount();
  for (int i = 0; i < 2000 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = threadCount();
  }
  return n;
}

}  // namespace pooltest
