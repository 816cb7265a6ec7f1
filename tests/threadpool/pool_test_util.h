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

namespace pooltest {

// Captures the warning, error and fatal channels while alive, without the library's prefix.
class CLogCapture {
 public:
  CLogCapture() {
    dravcore::logChannel_t* channels[3] = {&dravcore::logChannelWarning(), &dravcore::logChannelError(),
                                           &dravcore::logChannelFatal()};
    for (int c = 0; c < 3; ++c) {
      m_prefixes[c] = channels[c]->prefix.str();
      channels[c]->prefix.makeEmpty();
    }
    m_saved[0] = dravcore::logChannelWarning().sink;
    m_saved[1] = dravcore::logChannelError().sink;
    m_saved[2] = dravcore::logChannelFatal().sink;
    dravcore::logChannelWarning().sink = capture<0>;
    dravcore::logChannelError().sink = capture<1>;
    dravcore::logChannelFatal().sink = capture<2>;
    clear();
  }
  ~CLogCapture() {
    dravcore::logChannelWarning().sink = m_saved[0];
    dravcore::logChannelError().sink = m_saved[1];
    dravcore::logChannelFatal().sink = m_saved[2];
    dravcore::logChannelWarning().prefix.assign(m_prefixes[0].c_str());
    dravcore::logChannelError().prefix.assign(m_prefixes[1].c_str());
    dravcore::logChannelFatal().prefix.assign(m_prefixes[2].c_str());
  }
  static std::vector<std::string> warnings() { return lines(0); }
  static std::vector<std::string> errors() { return lines(1); }
  static std::vector<std::string> fatals() { return lines(2); }
  static void clear() {
    std::lock_guard<std::mutex> lock(mutex());
    for (int c = 0; c < 3; ++c) store()[c].clear();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>* store() {
    static std::vector<std::string> s[3];
    return s;
  }
  static std::vector<std::string> lines(int channel) {
    std::lock_guard<std::mutex> lock(mutex());
    return store()[channel];
  }
  template <int Channel>
  static void capture(const char* line) {
    std::lock_guard<std::mutex> lock(mutex());
    store()[Channel].push_back(line);
  }
  dravcore::logSink_t m_saved[3];
  std::string m_prefixes[3];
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
