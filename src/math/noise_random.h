// noiseRandom_t: the small pseudo-random generator behind the noise tables.
//
// A linear congruential generator with the classic C runtime constants, seeded and
// drawn exactly like srand/rand. Each user owns its own instance, so building a table
// neither reads nor disturbs the process-wide rand() state, and two instances seeded
// alike give the same sequence on any thread and any platform.
#pragma once

#include <cstdint>

namespace dravcore {

struct noiseRandom_t {
  uint32_t state = 1;  // rand() without a prior srand() behaves as if seeded with 1

  explicit noiseRandom_t(uint32_t seed = 1) : state(seed) {}

  // Restarts the sequence, as srand(seed) does.
  void seed(uint32_t s) { state = s; }

  // Next value in 0..32767, as rand() does.
  int32_t next() {
    state = state * 214013u + 2531011u;
    return static_cast<int32_t>((state >> 16) & 0x7FFFu);
  }
};

}  // namespace dravcore
