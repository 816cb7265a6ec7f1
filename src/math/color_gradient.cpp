// CColorGradient: RGB colours spread over a value range, looked up by the nearest lower entry.
#include "math/color_gradient.h"

namespace dravcore {

CColorGradient::CColorGradient() {
  if (!colours.resize(1, vec3_t<float>(0.0f))) {
    // Without even one entry the table is unusable; every lookup reads entry 0.
  }
  syncCount();
}

void CColorGradient::syncCount() {
  const int64_t n = colours.size > 0 ? colours.size : 1;
  count = static_cast<float>(n);
  last = static_cast<float>(n - 1);
}

bool CColorGradient::fill(int64_t n, const vec3_t<float>& colour) {
  const int64_t wanted = n < 1 ? 1 : n;
  if (!colours.resize(wanted)) {
    colours.resize(colours.size > 0 ? 1 : 0);
    syncCount();
    return false;
  }
  for (auto& c : colours) c = colour;
  syncCount();
  return true;
}

int64_t CColorGradient::indexOf(float v, float lower, float upper) const {
  float x = (v - lower) / (upper - lower) * count;
  if (!(x >= 0.0f)) x = 0.0f;
  if (x > last) x = last;
  return static_cast<int64_t>(x);
}

}  // namespace dravcore
