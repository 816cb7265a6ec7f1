// The tools' load of a library under a bound: the threads-left check, the guard's three ends
// (a refused thread start, a library that ends the process, the time bound) and the program's
// own pthread_create that sees a refused start while a library loads.
#include "tools/load_guard/load_guard.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>

#include "core_system/process_limits.h"
#include "core_system/shown_text.h"

namespace vlxtools {

namespace {

// A line prepared before the load, so that it is written without allocating, from any thread
// or from a signal handler.
struct preparedLine_t {
  char text[1024];
  size_t length;
};

// What the guard alive ends the run with, set before g_loading is.
preparedLine_t g_threadRefused, g_terminated, g_outOfTime;
int g_status = 1;
std::atomic<bool> g_loading{false};
std::atomic<uint64_t> g_refusedStarts{0};

void prepare(preparedLine_t& line, const char* format, const char* tool, const char* library, const char* what) {
  const int n = std::snprintf(line.text, sizeof line.text, format, tool, library, what);
  line.length = n < 0 ? 0 : (size_t(n) < sizeof line.text ? size_t(n) : sizeof line.text - 1);
}

// Async-signal-safe: one write of the line, then the end of the process without its exit
// handlers (a library half loaded may hold locks they would wait for).
[[noreturn]] void endWith(const preparedLine_t& line) {
  for (size_t done = 0; done < line.length;) {
    const ssize_t n = write(STDERR_FILENO, line.text + done, line.length - done);
    if (n <= 0 && errno != EINTR) break;
    if (n > 0) done += size_t(n);
  }
  _exit(g_status);
}

[[noreturn]] void endByTerminate() {
  // Log lines the library wrote before it ended the process go out first.
  std::fflush(stdout);
  endWith(g_terminated);
}

void endByAlarm(int) { endWith(g_outOfTime); }

}  // namespace

uint64_t refusedThreadStarts() { return g_refusedStarts.load(std::memory_order_acquire); }

bool enoughThreadsToLoad(const char* tool, const char* loaders) {
  const int64_t left = dravcore::threadsLeftForUser();
  if (left < 0 || left >= kThreadsToLoad) return true;
  std::fprintf(stderr,
               "%s: the user may start %lld more thread%s (ulimit -u), fewer than the %lld %s "
               "start while they load: refused\n",
               tool, static_cast<long long>(left), left == 1 ? "" : "s", static_cast<long long>(kThreadsToLoad),
               loaders);
  return false;
}

CLoadGuard::CLoadGuard(const char* tool, const std::string& library, const char* what, int status) {
  // The lines name the library as every line names a file.
  const std::string shown = dravcore::shownText(library);
  prepare(g_threadRefused,
          "%s: %s: %s could not start a thread while loading (the user's thread limit, ulimit "
          "-u, for instance): refused\n",
          tool, shown.c_str(), what);
  prepare(g_terminated,
          "%s: %s: %s ended the run while loading (one that could not start its threads under "
          "the user's limit, ulimit -u, for instance): refused\n",
          tool, shown.c_str(), what);
  char bound[128];
  std::snprintf(bound, sizeof bound,
                "%%s: %%s: still loading after %u s (%%s waiting for threads that did not "
                "start, for instance): refused\n",
                kLoadBoundSeconds);
  prepare(g_outOfTime, bound, tool, shown.c_str(), what);
  g_status = status;
  m_previousTerminate = std::set_terminate(endByTerminate);
  struct sigaction onAlarm = {};
  onAlarm.sa_handler = endByAlarm;
  sigemptyset(&onAlarm.sa_mask);
  sigaction(SIGALRM, &onAlarm, &m_previousAlarm);
  g_loading.store(true, std::memory_order_release);
  alarm(kLoadBoundSeconds);
}

CLoadGuard::~CLoadGuard() {
  alarm(0);
  g_loading.store(false, std::memory_order_release);
  sigaction(SIGALRM, &m_previousAlarm, nullptr);
  std::set_terminate(m_previousTerminate);
}

}  // namespace vlxtools

// The program's thread start, which the libraries it loads bind to before the system's: it
// forwards to the next one (the system's, or one preloaded before it) and, while a library
// loads under a CLoadGuard, ends the run with the guard's line when a start is refused for want
// of resources, since the library that asked may wait for that thread without end.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                     void* (*start)(void*), void* arg) {
  using startFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const startFn next = reinterpret_cast<startFn>(dlsym(RTLD_NEXT, "pthread_create"));
  const int result = next(thread, attr, start, arg);
  if (result != EAGAIN) return result;
  vlxtools::g_refusedStarts.fetch_add(1, std::memory_order_acq_rel);
  if (vlxtools::g_loading.load(std::memory_order_acquire)) vlxtools::endWith(vlxtools::g_threadRefused);
  return result;
}
