// CColorGradient: a table of RGB colours spread evenly over a value range, looked
// up by the nearest lower entry (never interpolated).
#pragma once

#include <cstdint>

#include "core_system/garray.h"
#include "math/vec.h"

namespace dravcore {

class CColorGradient {
 public:
  float count = 1.0f;  // number of entries, as a float
  float last = 0.0f;   // count - 1
  float lo = 0.0f;     // value mapped to entry 0
  float hi = 1.0f;     // value mapped to the end of the table
  GArray<vec3_t<float>> colours;

  // One black entry over [0, 1].
  CColorGradient();

  // max(n, 1) entries, every one set to `colour`. When the table cannot grow it is cut
  // to its first entry and the result is false.
  bool fill(int64_t n, const vec3_t<float>& colour);

  // Entry index of v over [lower, upper]: below or NaN gives 0, at or above the top the last.
  int64_t indexOf(float v, float lower, float upper) const;
  const vec3_t<float>& lookup(float v) const { return colours[indexOf(v, lo, hi)]; }
  const vec3_t<float>& lookup(float v, float lower, float upper) const { return colours[indexOf(v, lower, upper)]; }

 private:
  void syncCount();
};

}  // namespace dravcore
