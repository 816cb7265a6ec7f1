// Point-to-triangle distance, 8 points at a time.
#include "sdf/triangle_distance.h"

#include <cfloat>

namespace dravcore {
float pointTriangleDistSq(const triangle_t& triangle, const vec3_t<float>& p, uint16_t weights[2]) {
  const triangleQuery_t q(triangle);
  // The point fills all 8 lanes and only lane 0 is read, so a voxel gets the same bits as on the
  // packet path.
  const distance8_t r = triangleDistance8(q, avxsf(p.x), p.y, p.z);
  weights[0] = weightToU16(r.w0[0]);
  weights[1] = weightToU16(r.w1[0]);
  return r.d2[0];
}

float pointTriangleDistSqBary(const triangle_t& triangle, const vec3_t<float>& p, float limitSq, uint16_t weights[2]) {
  const triangleQuery_t q(triangle);
  const distance8_t r = triangleDistance8(q, avxsf(p.x), p.y, p.z);
  // The negated test also returns FLT_MAX for a NaN plane distance; for a degenerate triangle
  // plane2 equals d2.
  if (!(r.plane2[0] < limitSq)) return FLT_MAX;
  weights[0] = weightToU16(r.w0[0]);
  weights[1] = weightToU16(r.w1[0]);
  return r.d2[0];
}

}  // namespace dravcore
