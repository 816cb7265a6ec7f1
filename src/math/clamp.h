// Clamping of numbers into a range: one family, value first, then the bounds.
#pragma once

#include <cfloat>

namespace dravcore {

// x clamped into [lo, hi]: lo when x >= lo is false (so NaN gives lo), hi when x > hi, else x.
template <typename T>
constexpr T clampTo(T x, T lo, T hi) {
  if (!(x >= lo)) return lo;
  if (x > hi) return hi;
  return x;
}

// x clamped into [lo, the largest finite float]: NaN gives lo, +infinity the largest float.
constexpr float clampMin(float x, float lo) { return clampTo(x, lo, FLT_MAX); }

}  // namespace dravcore
