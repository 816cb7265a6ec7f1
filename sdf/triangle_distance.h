// Point-to-triangle distance for the mesh voxelizers.
//
// The closest point of a triangle to P is either the projection of P onto the triangle's
// plane (when it falls inside the triangle) or the closest point of one of its three edge
// segments. All of it is computed 8 points at a time (one AVX packet); the one-point
// functions run the same packet code, so a voxel gets bit for bit the same result whichever
// path computed it.
//
// The result is the squared distance and the barycentric weights of the closest point for
// the corners V0 and V1, scaled by 65534 and truncated (V2 takes the rest): the first half
// of a nearest-triangle record.
//
// Triangles of (nearly) zero area have no usable plane: they are measured by their edges
// alone, so they give finite distances and weights (never NaN).
#pragma once

#include <cmath>
#include <cstdint>

#include "math/avxsf.h"
#include "math/vec.h"

namespace dravcore {

// A triangle prepared for distance queries.
struct triangleQuery_t {
  vec3_t<float> v0, e0, e1, e2, v1;  // corners V0, V1; edges V1 - V0, V2 - V0, V2 - V1
  float a, b, c;                     // e0.e0, e0.e1, e1.e1
  float inv_a, inv_c, inv_e2;        // 1 / a, 1 / c, 1 / e2.e2 (0 for a zero-length edge)
  float invDet;                      // 1 / (a c - b^2); 0 when the triangle is degenerate
  vec3_t<float> n;                   // unnormalized face normal e0 x e1
  float invNormalSq;                 // 1 / n.n; 0 when degenerate
  bool degenerate;                   // no usable plane: edges only

  triangleQuery_t() = default;
  inline explicit triangleQuery_t(const triangle_t& t);
};

// Squared distances and weights of 8 points.
struct distance8_t {
  avxsf d2;      // squared distance to the triangle
  avxsf plane2;  // squared distance to the triangle's plane (= d2 for a degenerate triangle)
  avxsf w0, w1;  // weights of V0 and V1 in [0, 1] (before the 65534 scaling)
};

// Distances of the points (px[i], py, pz) for the 8 lanes of px. Inline: the voxelizers call
// it in their innermost loops.
inline distance8_t triangleDistance8(const triangleQuery_t& q, avxsf px, avxsf py, avxsf pz);
inline distance8_t triangleDistance8(const triangleQuery_t& q, avxsf px, float py, float pz) {
  return triangleDistance8(q, px, avxsf(py), avxsf(pz));
}

// The 16-bit weight of a weight in [0, 1]: truncate(w * 65534), clamped to 0..65534.
inline uint16_t weightToU16(float w) {
  const float s = w * 65534.0f;
  if (!(s > 0.0f)) return 0;
  if (s >= 65534.0f) return 65534;
  return static_cast<uint16_t>(s);
}

// Squared distance from P to the triangle; always writes the weight pair.
float pointTriangleDistSq(const triangle_t& triangle, const vec3_t<float>& p, uint16_t weights[2]);

// FLT_MAX (pair untouched) when P is at least sqrt(limitSq) away from the triangle's plane
// (for a degenerate triangle: from the triangle); otherwise pointTriangleDistSq, which can
// exceed the limit for points beside the triangle.
float pointTriangleDistSqBary(const triangle_t& triangle, const vec3_t<float>& p, float limitSq, uint16_t weights[2]);

// ---------------------------------------------------------------------- kernel

namespace triangle_distance_detail {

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

}  // namespace triangle_distance_detail

inline triangleQuery_t::triangleQuery_t(const triangle_t& t) {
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
  degenerate =
      !(ac > 0.0f) || !(det > triangle_distance_detail::kDegenerateSine2 * ac) || !(nn > 0.0f) || !std::isfinite(det);
  invDet = degenerate ? 0.0f : 1.0f / det;
  invNormalSq = degenerate ? 0.0f : 1.0f / nn;
}

inline distance8_t triangleDistance8(const triangleQuery_t& q, avxsf px, avxsf py, avxsf pz) {
  using triangle_distance_detail::segmentDistance2;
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

}  // namespace dravcore
