// The processors: how many the process may run on, the SSE control register (flush-to-zero
// and denormals-are-zero) and the time-stamp counter.
#pragma once

#include <cstdint>

#include <immintrin.h>
#include <x86intrin.h>

namespace dravcore {

// Threads this process may run on (CPU affinity), at least 1.
int64_t hardwareThreadCount();

// MXCSR bits: flush-to-zero (bit 15) and denormals-are-zero (bit 6).
constexpr uint32_t kMxcsrFlushDenormals = 0x8040;

inline uint32_t readFpControl() { return _mm_getcsr(); }
inline void restoreFpControl(uint32_t mxcsr) { _mm_setcsr(mxcsr); }

// Sets flush-to-zero and denormals-are-zero on the calling thread; returns the previous MXCSR.
inline uint32_t enableFlushDenormals() {
  const uint32_t previous = _mm_getcsr();
  _mm_setcsr(previous | kMxcsrFlushDenormals);
  return previous;
}

// Flushes denormals on the calling thread for the lifetime of the object, then restores MXCSR.
class CScopedFlushDenormals {
 public:
  CScopedFlushDenormals() : m_previous(enableFlushDenormals()) {}
  ~CScopedFlushDenormals() { restoreFpControl(m_previous); }
  CScopedFlushDenormals(const CScopedFlushDenormals&) = delete;
  CScopedFlushDenormals& operator=(const CScopedFlushDenormals&) = delete;

 private:
  uint32_t m_previous;
};

// The processor's time-stamp counter (change stamps).
inline uint64_t readTimeStampCounter() { return __rdtsc(); }

}  // namespace dravcore
