// Building blocks of the 8-wide element-wise field kernels: walking a flat index range in
// packets of eight with an exact tail, so a kernel never reads or writes past the range,
// whatever its length.
#pragma once

#include <cstdint>

#include "math/avxsf.h"

namespace dravcore {
namespace packets {

// The first n (1..8) lanes at p; the other lanes read as 0.
inline avxsf load(const float* p, int n) { return n == 8 ? avxsf::load(p) : avxsf::loadPartial(p, n); }
inline void store(float* p, int n, avxsf v) {
  if (n == 8) v.store(p);
  else v.storePartial(p, n);
}

// Lanes below or above 0 (NaN and both zeros are not).
inline avxsf nonZero(avxsf c) { return cmpLt(c, avxsf::zero()) | cmpGt(c, avxsf::zero()); }
// t where t >= 0, else 0 (NaN too).
inline avxsf clampAtZero(avxsf t) { return select(cmpGe(t, avxsf::zero()), t, avxsf::zero()); }
// 1 / l where l > 0, else 0 (l is a length: 0, positive or NaN).
inline avxsf inverseLength(avxsf l) { return select(cmpGt(l, avxsf::zero()), avxsf(1.0f) / l, avxsf::zero()); }

// Calls body(i, n) for the packets of [first, last): n = 8 lanes at i, and one last packet of
// fewer lanes when the length is not a multiple of 8.
template <class Body>
inline void forEachPacket(int64_t first, int64_t last, Body&& body) {
  int64_t i = first;
  for (; i + 8 <= last; i += 8) body(i, 8);
  if (i < last) body(i, static_cast<int>(last - i));
}

}  // namespace packets
}  // namespace dravcore
