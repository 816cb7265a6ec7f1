// Preloaded (LD_PRELOAD) into a program by the tests of running short of threads: from the Nth
// thread the program starts on (N counted from 0, given by VLX_REFUSE_THREADS_FROM), every start
// is refused with EAGAIN, as the system refuses one under the user's thread limit (ulimit -u).
// The first refusal comes 100 ms late, so that the threads started before it have begun to wait
// for the others, as they have when the user's other processes take the threads one by one.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

using startFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<long> g_started{0};
std::atomic<bool> g_refusedOnce{false};

}  // namespace

// Visible, so that it stands in for the system's in the whole program (a program that defines
// its own comes first and reaches this one as the next).
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                     void* (*start)(void*), void* arg) {
  static const startFn next = reinterpret_cast<startFn>(dlsym(RTLD_NEXT, "pthread_create"));
  static const char* const from = std::getenv("VLX_REFUSE_THREADS_FROM");
  if (from && g_started.fetch_add(1) >= std::atol(from)) {
    if (!g_refusedOnce.exchange(true)) usleep(100000);
    return EAGAIN;
  }
  return next(thread, attr, start, arg);
}
