// The voxel box of a world box, and the rounding to an alignment it uses.
#include "math/voxel_bounds.h"

#include <cmath>
#include <limits>

namespace dravcore {
namespace {

int64_t floorDiv(int64_t v, int64_t a) {
  int64_t q = v / a;
  if (v % a != 0 && v < 0) --q;
  return q;
}

int64_t ceilDiv(int64_t v, int64_t a) {
  int64_t q = v / a;
  if (v % a != 0 && v > 0) ++q;
  return q;
}

}  // namespace

int64_t roundDownTo(int64_t v, int64_t a) {
  const int64_t q = floorDiv(v, a);
  return q < std::numeric_limits<int64_t>::min() / a ? std::numeric_limits<int64_t>::min() / a * a : q * a;
}

int64_t roundUpTo(int64_t v, int64_t a) {
  const int64_t q = ceilDiv(v, a);
  return q > std::numeric_limits<int64_t>::max() / a ? std::numeric_limits<int64_t>::max() / a * a : q * a;
}

bool boxToVoxelBounds(float voxel, const vec3_t<float>& boxMin, const vec3_t<float>& boxMax, voxelBounds_t& out,
                      int64_t alignment) {
  const float r = 1.0f / voxel;
  if (!std::isfinite(r)) return false;
  const int64_t a = alignment > 1 ? alignment : 1;
  const float limit = static_cast<float>(kMaxFieldIndex);
  for (int axis = 0; axis < 3; ++axis) {
    // Bounds are checked as floats before they become integers.
    const float lo = std::floor(boxMin[axis] * r);
    const float hi = std::ceil(boxMax[axis] * r);
    if (!(std::fabs(lo) <= limit) || !(std::fabs(hi) <= limit)) return false;
    out.lo[axis] = roundDownTo(static_cast<int64_t>(lo), a);
    out.hi[axis] = roundUpTo(static_cast<int64_t>(hi), a);
    // At least 4 voxels on every axis; a short axis is widened on its own.
    if (out.hi[axis] - out.lo[axis] < 4) out.hi[axis] = out.lo[axis] + 4;
  }
  return true;
}

}  // namespace dravcore
