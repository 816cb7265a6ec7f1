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

  explicit triangleQuery_t(const triangle_t& t);
};

// Squared distances and weights of 8 points.
struct distance8_t {
  avxsf d2;     // squared distance to the triangle
  avxsf plane2;  // squared distance to the triangle's plane (= d2 for a degenerate triangle)
  avxsf w0, w1;  // weights of V0 and V1 in [0, 1] (before the 65534 scaling)
};

// Distances of the points (px[i], py, pz) for the 8 lanes of px.
distance8_t triangleDistance8(const triangleQuery_t& q, avxsf px, float py, float pz);
distance8_t triangleDistance8(const triangleQuery_t& q, avxsf px, avxsf py, avxsf pz);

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
float pointTriangleDistSqBary(const triangle_t& triangle, const vec3_t<float>& p, float limitSq,
                              uint16_t weights[2]);

}  // namespace dravcore
