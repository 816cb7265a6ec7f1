// Point-to-triangle distance, 8 points at a time.
#include "sdf/triangle_distance.h"

#include <cfloat>

namespace dravcore {
namespace {

// Below this ratio of (a c - b^2) to a c (the squared sine of the smallest angle at V0) the
// plane and the interior coordinates are dominated by rounding: edges only.
constexpr float kDegenerateSine2 = 1.0e-6f;

inline avxsf clamp01(avxsf x) { return vmax(vmin(x, avxsf(1.0f)), avxsf(0.0f)); }

// Squared distance from (wx, wy, wz) (a point relative to the edge's start) to the segment
// start + u * e, u in [0, 1]; u returned.
inline avxsf segmentDistance2(avxsf wx, avxsf wy, avxsf wz, const vec3_t<float>& e, float invLen2, avxsf& u) {
  const avxsf ex(e.x), ey(e.y), ez(e.z);
  u = clamp01((wx * ex + wy * ey + wz * ez) * avxsf(invLen2));
  const avxsf dx = wx - u * ex, dy = wy - u * ey, dz = wz - u * ez;
  return dx * dx + dy * dy + dz * dz;
}

}  // namespace

triangleQuery_t::triangleQuery_t(const triangle_t& t) {
  v0 = t.v[0];
  v1 = t.v[1];
  e0 = t.v[1] - t.v[0];
  e1 = t.v[2] - t.v[0];
  e2 = t.v[2] - t.v[1];
  a = dot(e0, e0);
  b = dot(e0, e1);
  c = dot(e1, e1);
  const float l2 = dot(e2, e2);
  inv_a = a > 0.0f ? 1.0f / a : 0.0f;
  inv_c = c > 0.0f ? 1.0f / c : 0.0f;
  inv_e2 = l2 > 0.0f ? 1.0f / l2 : 0.0f;
  n = cross(e0, e1);
  const float ac = a * c;
  const float det = ac - b * b;
  const float nn = dot(n, n);
  degenerate = !(ac > 0.0f) || !(det > kDegenerateSine2 * ac) || !(nn > 0.0f) || !std::isfinite(det);
  invDet = degenerate ? 0.0f : 1.0f / det;
  invNormalSq = degenerate ? 0.0f : 1.0f / nn;
}

distance8_t triangleDistance8(const triangleQuery_t& q, avxsf px, avxsf py, avxsf pz) {
  const avxsf wx = px - avxsf(q.v0.x), wy = py - avxsf(q.v0.y), wz = pz - avxsf(q.v0.z);

  // The three edges: V0 + u e0, V0 + u e1, V1 + u e2.
  avxsf u0, u1, u2;
  const avxsf d01 = segmentDistance2(wx, wy, wz, q.e0, q.inv_a, u0);
  const avxsf d02 = segmentDistance2(wx, wy, wz, q.e1, q.inv_c, u1);
  const avxsf w1x = px - avxsf(q.v1.x), w1y = py - avxsf(q.v1.y), w1z = pz - avxsf(q.v1.z);
  const avxsf d12 = segmentDistance2(w1x, w1y, w1z, q.e2, q.inv_e2, u2);

  // Nearest edge (the earlier one on ties) and the weights of its closest point.
  distance8_t r;
  const avxsf one(1.0f), zero(0.0f);
  avxsf best = d01, bw0 = one - u0, bw1 = u0;
  avxsf m = cmpLt(d02, best);
  best = select(m, d02, best);
  bw0 = select(m, one - u1, bw0);
  bw1 = select(m, zero, bw1);
  m = cmpLt(d12, best);
  best = select(m, d12, best);
  bw0 = select(m, zero, bw0);
  bw1 = select(m, one - u2, bw1);

  if (q.degenerate) {
    r.d2 = best;
    r.plane2 = best;
    r.w0 = bw0;
    r.w1 = bw1;
    return r;
  }

  // Projection onto the plane: P = V0 + s e0 + t e1 + h n.
  const avxsf dd = wx * avxsf(q.e0.x) + wy * avxsf(q.e0.y) + wz * avxsf(q.e0.z);
  const avxsf ee = wx * avxsf(q.e1.x) + wy * avxsf(q.e1.y) + wz * avxsf(q.e1.z);
  const avxsf s = (avxsf(q.c) * dd - avxsf(q.b) * ee) * avxsf(q.invDet);
  const avxsf t = (avxsf(q.a) * ee - avxsf(q.b) * dd) * avxsf(q.invDet);
  const avxsf h = wx * avxsf(q.n.x) + wy * avxsf(q.n.y) + wz * avxsf(q.n.z);
  const avxsf plane2 = h * h * avxsf(q.invNormalSq);
  const avxsf inside = cmpGe(s, zero) & cmpGe(t, zero) & cmpLe(s + t, one);

  r.plane2 = plane2;
  r.d2 = select(inside, plane2, best);
  r.w0 = select(inside, vmax((one - s) - t, zero), bw0);
  r.w1 = select(inside, s, bw1);
  return r;
}

distance8_t triangleDistance8(const triangleQuery_t& q, avxsf px, float py, float pz) {
  return triangleDistance8(q, px, avxsf(py), avxsf(pz));
}

float pointTriangleDistSq(const triangle_t& triangle, const vec3_t<float>& p, uint16_t weights[2]) {
  const triangleQuery_t q(triangle);
  const distance8_t r = triangleDistance8(q, avxsf(p.x), p.y, p.z);
  weights[0] = weightToU16(r.w0[0]);
  weights[1] = weightToU16(r.w1[0]);
  return r.d2[0];
}

float pointTriangleDistSqBary(const triangle_t& triangle, const vec3_t<float>& p, float limitSq,
                              uint16_t weights[2]) {
  const triangleQuery_t q(triangle);
  const distance8_t r = triangleDistance8(q, avxsf(p.x), p.y, p.z);
  if (!(r.plane2[0] < limitSq)) return FLT_MAX;
  weights[0] = weightToU16(r.w0[0]);
  weights[1] = weightToU16(r.w1[0]);
  return r.d2[0];
}

}  // namespace dravcore
