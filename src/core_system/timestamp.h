// Stamps: change stamps of field and SDF streams come from the processor's
// time-stamp counter; rebuild stamps come from a monotonic millisecond clock (the
// process CPU clock would repeat or jump between frames).
#pragma once

#include <chrono>
#include <cstdint>

#include "core_system/cpu.h"  // readTimeStampCounter

namespace dravcore {

// Milliseconds of a monotonic clock, truncated to 32 bits.
inline uint32_t monotonicMillis() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace dravcore
