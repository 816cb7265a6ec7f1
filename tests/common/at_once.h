// Runs a test's independent cases at once: each case a run of a program that spends most of its
// time starting and ending, checked afterwards on the test's own thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace vlxtest {

// Calls `run(i)` for every i in [0, count), on up to `width` threads at once; returns when every
// call has. `run` must not use GoogleTest's assertions: it stores what the test checks.
inline void forEachAtOnce(int count, int width, const std::function<void(int)>& run) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < std::min(count, width); ++t)
    threads.emplace_back([&] {
      for (int i; (i = next++) < count;) run(i);
    });
  for (std::thread& thread : threads) thread.join();
}

}  // namespace vlxtest
