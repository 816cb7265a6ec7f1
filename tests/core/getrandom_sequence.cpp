// A stand-in for getrandom giving a known sequence, so a test knows the names a writer draws.
#include "tests/core/getrandom_sequence.h"

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

// The next value of the sequence; kSequenceDraws or more: the system's source.
#ifdef VLX_DRAW_SEQUENCE_FROM_LOAD
std::atomic<int> next{0};
#else
std::atomic<int> next{vlxtest::kSequenceDraws};
#endif

}  // namespace

namespace vlxtest {

void startDrawSequence() { next.store(0); }

}  // namespace vlxtest

// Visible, so that a preloaded copy stands in for the system's in the whole program.
extern "C" __attribute__((visibility("default"))) ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  const int value = next.load() < vlxtest::kSequenceDraws ? next.fetch_add(1) : vlxtest::kSequenceDraws;
  if (value >= vlxtest::kSequenceDraws) return ::syscall(SYS_getrandom, buffer, length, flags);
  std::memset(buffer, value, length);
  return static_cast<ssize_t>(length);
}
