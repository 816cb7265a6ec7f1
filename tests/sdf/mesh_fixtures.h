// Closed, consistently wound test meshes (counter-clockwise seen from outside), as indexed
// meshes and as triangle soups. Shared corners are the same point, so their positions are
// bit-equal in the soup.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core_system/garray.h"
#include "math/vec.h"

namespace sdftest {

// Points are stored once and triangles refer to them by index, so corners shared by neighbouring
// triangles are the same stored point.
struct indexedMesh_t {
  std::vector<dravcore::vec3_t<float>> points;
  std::vector<int32_t> triangles;  // three point indices a triangle
};

// Copies each triangle's three corners out by index. Integer division drops a trailing partial
// triangle, and indices are not range-checked.
inline dravcore::GArray<dravcore::triangle_t> soupOf(const indexedMesh_t& m) {
  dravcore::GArray<dravcore::triangle_t> out;
  out.resize(static_cast<int64_t>(m.triangles.size() / 3));
  for (size_t t = 0; t < m.triangles.size() / 3; ++t)
    for (int c = 0; c < 3; ++c) out[t].v[c] = m.points[m.triangles[t * 3 + c]];
  return out;
}

// Axis-aligned box, 12 triangles, outward winding.
inline indexedMesh_t boxMesh(dravcore::vec3_t<float> lo, dravcore::vec3_t<float> hi) {
  indexedMesh_t m;
  // Bit 0 of i picks x, bit 1 picks y and bit 2 picks z from hi or lo; for example, i = 5 (binary
  // 101) gives (hi.x, lo.y, hi.z).
  for (int i = 0; i < 8; ++i) m.points.push_back({(i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z});
  // Each quad lists one face's corners counter-clockwise seen from outside; {0, 4, 6, 2}, for
  // example, is the x = lo face, whose normal points to -x.
  const int quads[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
  // Splits each quad along its q[0]-q[2] diagonal into two triangles that keep the quad's winding.
  for (const auto& q : quads) m.triangles.insert(m.triangles.end(), {q[0], q[1], q[2], q[0], q[2], q[3]});
  return m;
}

// UV sphere with nu segments around z and nv rings.
inline indexedMesh_t sphereMesh(dravcore::vec3_t<float> c, float r, int nu, int nv) {
  indexedMesh_t m;
  const double pi = 3.14159265358979323846;
  // The pole at -z is index 0, followed by nv - 1 rings of nu points and then the +z pole, giving
  // 2 + nu (nv - 1) points.
  m.points.push_back({c.x, c.y, c.z - r});
  for (int j = 1; j < nv; ++j) {
    const double th = pi * j / nv;
    for (int i = 0; i < nu; ++i) {
      const double ph = 2.0 * pi * i / nu;
      m.points.push_back({c.x + static_cast<float>(r * std::sin(th) * std::cos(ph)),
                          c.y + static_cast<float>(r * std::sin(th) * std::sin(ph)),
                          c.z - static_cast<float>(r * std::cos(th))});
    }
  }
  m.points.push_back({c.x, c.y, c.z + r});
  const int top = static_cast<int>(m.points.size()) - 1;
  // Maps ring j (1 to nv - 1) and segment i to a point index; i % nu wraps the last segment back,
  // so with nu = 16, ring(1, 16) = ring(1, 0) = 1.
  auto ring = [&](int j, int i) { return 1 + (j - 1) * nu + (i % nu); };
  for (int i = 0; i < nu; ++i) m.triangles.insert(m.triangles.end(), {0, ring(1, i + 1), ring(1, i)});
  for (int j = 1; j < nv - 1; ++j)
    for (int i = 0; i < nu; ++i)
      m.triangles.insert(m.triangles.end(), {ring(j, i), ring(j, i + 1), ring(j + 1, i + 1), ring(j, i),
                                             ring(j + 1, i + 1), ring(j + 1, i)});
  for (int i = 0; i < nu; ++i) m.triangles.insert(m.triangles.end(), {top, ring(nv - 1, i), ring(nv - 1, i + 1)});
  return m;
}

// Torus around z: major radius R, minor radius r, nu x nv quads (2 nu nv triangles).
inline indexedMesh_t torusMesh(dravcore::vec3_t<float> c, float R, float r, int nu, int nv) {
  indexedMesh_t m;
  const double pi = 3.14159265358979323846;
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nv; ++j) {
      const double u = 2.0 * pi * i / nu, v = 2.0 * pi * j / nv;
      // rr is the point's distance from the z axis at tube angle v.
      const double rr = R + r * std::cos(v);
      m.points.push_back({c.x + static_cast<float>(rr * std::cos(u)), c.y + static_cast<float>(rr * std::sin(u)),
                          c.z + static_cast<float>(r * std::sin(v))});
    }
  // Both indices wrap, so the last row and column of quads join the first, closing the torus
  // without duplicate points.
  auto id = [&](int i, int j) { return (i % nu) * nv + (j % nv); };
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nv; ++j)
      m.triangles.insert(m.triangles.end(),
                         {id(i, j), id(i + 1, j), id(i + 1, j + 1), id(i, j), id(i + 1, j + 1), id(i, j + 1)});
  return m;
}

// Reverses every triangle's winding.
inline void reverseWinding(indexedMesh_t& m) {
  // Swapping the second and third corners flips every normal, so an outward-wound mesh becomes
  // inward-wound.
  for (size_t t = 0; t < m.triangles.size(); t += 3) std::swap(m.triangles[t + 1], m.triangles[t + 2]);
}

// Exact distance from p to the mesh (double precision brute force).
inline double meshDistance(const indexedMesh_t& m, const dravcore::vec3_t<double>& p);

namespace detail {
// Projects p onto line ab and clamps t to [0, 1]; a zero-length segment uses t = 0, which is the
// squared distance to a.
inline double segDist2(const dravcore::vec3_t<double>& p, const dravcore::vec3_t<double>& a,
                       const dravcore::vec3_t<double>& b) {
  const dravcore::vec3_t<double> ab = b - a, ap = p - a;
  const double l2 = dravcore::dot(ab, ab);
  double t = l2 > 0 ? dravcore::dot(ap, ab) / l2 : 0.0;
  t = t < 0 ? 0 : (t > 1 ? 1 : t);
  const dravcore::vec3_t<double> d = ap - ab * t;
  return dravcore::dot(d, d);
}
}  // namespace detail

// Squared distance from p to triangle (a, b, c) in double.
inline double triangleDistance2(const dravcore::vec3_t<double>& p, const dravcore::vec3_t<double>& a,
                                const dravcore::vec3_t<double>& b, const dravcore::vec3_t<double>& c) {
  using dravcore::cross;
  using dravcore::dot;
  // n is not normalised; nn = |n|^2 is zero for collinear or single-point triangles, which skip
  // straight to the edge distances.
  const dravcore::vec3_t<double> n = cross(b - a, c - a);
  const double nn = dot(n, n);
  if (nn > 0) {
    // q is p projected onto the plane, and |p - q|^2 = h^2 nn.
    const double h = dot(p - a, n) / nn;
    const dravcore::vec3_t<double> q = p - n * h;
    // q lies inside when it is on the inner side of all three edges; otherwise the closest point
    // is on an edge, and the code takes the minimum of the three segment distances.
    if (dot(cross(b - a, q - a), n) >= 0 && dot(cross(c - b, q - b), n) >= 0 && dot(cross(a - c, q - c), n) >= 0)
      return h * h * nn;
  }
  return std::min(detail::segDist2(p, a, b), std::min(detail::segDist2(p, b, c), detail::segDist2(p, c, a)));
}

inline double meshDistance(const indexedMesh_t& m, const dravcore::vec3_t<double>& p) {
  // With no triangles the result is sqrt(1e300) = 1e150.
  double best = 1e300;
  for (size_t t = 0; t < m.triangles.size(); t += 3) {
    auto P = [&](int k) {
      const auto& q = m.points[m.triangles[t + k]];
      return dravcore::vec3_t<double>(q.x, q.y, q.z);
    };
    // Compares squared distances and takes the square root only once, at the end.
    best = std::min(best, triangleDistance2(p, P(0), P(1), P(2)));
  }
  return std::sqrt(best);
}

}  // namespace sdftest
