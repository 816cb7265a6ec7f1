// Triangle scenes generated in code for the KD-tree tests and benchmark, a brute-force nearest
// hit over all triangles with the same watertight test, and ray packet helpers.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core_system/garray.h"
#include "core_system/thread_pool.h"
#include "mediums/kdtree.h"

namespace kdscenes {

using dravcore::GArray;
using dravcore::triangle_t;
using dravcore::vec3_t;

// The global pool sized to n participants for a scope.
struct PoolOf {
  explicit PoolOf(int64_t n) { dravcore::globalThreadPool().resize(n); }
  ~PoolOf() { dravcore::globalThreadPool().resize(0); }
};

// Small deterministic generator (no global state).
struct rng_t {
  uint64_t s;
  explicit rng_t(uint64_t seed) : s(seed * 2654435761u + 1) {}
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33);
  }
  float uniform() { return static_cast<float>(next() & 0xFFFFFF) / 16777216.0f; }  // [0, 1)
  float range(float a, float b) { return a + (b - a) * uniform(); }
};

inline void add(GArray<triangle_t>& out, vec3_t<float> a, vec3_t<float> b, vec3_t<float> c) {
  triangle_t t;
  t.v[0] = a, t.v[1] = b, t.v[2] = c;
  out.push_back(t);
}

// A closed bumpy sphere: an octahedron subdivided `levels` times (8 x 4^levels triangles),
// projected onto the sphere with radial bumps; every vertex has at most six triangles.
inline void bumpySphere(GArray<triangle_t>& out, int levels, vec3_t<float> centre, float radius) {
  auto place = [&](vec3_t<double> p) {
    const double len = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    p = p / len;
    const double r = radius * (1.0 + 0.04 * std::sin(11.0 * p.x) * std::sin(13.0 * p.y) * std::sin(7.0 * p.z + 1.0));
    return vec3_t<float>(centre.x + static_cast<float>(r * p.x), centre.y + static_cast<float>(r * p.y),
                         centre.z + static_cast<float>(r * p.z));
  };
  const int n = 1 << levels;
  const vec3_t<double> axes[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (int face = 0; face < 8; ++face) {
    const vec3_t<double> A = axes[face & 1], B = axes[2 + ((face >> 1) & 1)], C = axes[4 + ((face >> 2) & 1)];
    // Barycentric grid over the face: point (i, j) = A + (B - A) i / n + (C - A) j / n.
    auto grid = [&](int i, int j) { return place(A + (B - A) * (double(i) / n) + (C - A) * (double(j) / n)); };
    for (int i = 0; i < n; ++i)
      for (int j = 0; i + j < n; ++j) {
        add(out, grid(i, j), grid(i + 1, j), grid(i, j + 1));
        if (i + j + 1 < n) add(out, grid(i + 1, j), grid(i + 1, j + 1), grid(i, j + 1));
      }
  }
}

// A closed bumpy torus: 2 x rings x segments triangles.
inline void bumpyTorus(GArray<triangle_t>& out, int rings, int segments, float major, float minor) {
  auto point = [&](int i, int j) {
    const double u = 2.0 * M_PI * (i % rings) / rings, v = 2.0 * M_PI * (j % segments) / segments;
    const double r = minor * (1.0 + 0.08 * std::sin(9.0 * u) * std::sin(5.0 * v));
    return vec3_t<float>(static_cast<float>((major + r * std::cos(v)) * std::cos(u)),
                         static_cast<float>((major + r * std::cos(v)) * std::sin(u)),
                         static_cast<float>(r * std::sin(v)));
  };
  for (int i = 0; i < rings; ++i)
    for (int j = 0; j < segments; ++j) {
      add(out, point(i, j), point(i + 1, j), point(i + 1, j + 1));
      add(out, point(i, j), point(i + 1, j + 1), point(i, j + 1));
    }
}

// A flat grid in the plane z = height over [0, n) x [0, n) in unit cells: 2 n^2 triangles.
inline void flatGrid(GArray<triangle_t>& out, int n, float height) {
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const float fx = static_cast<float>(x), fy = static_cast<float>(y);
      add(out, {fx, fy, height}, {fx + 1, fy, height}, {fx + 1, fy + 1, height});
      add(out, {fx, fy, height}, {fx + 1, fy + 1, height}, {fx, fy + 1, height});
    }
}

// Random triangles of size about `size` in the cube [0, extent)^3.
inline void randomSoup(GArray<triangle_t>& out, int count, float extent, float size, uint64_t seed) {
  rng_t r(seed);
  for (int i = 0; i < count; ++i) {
    const vec3_t<float> c(r.range(0, extent), r.range(0, extent), r.range(0, extent));
    auto jitter = [&] { return vec3_t<float>(r.range(-size, size), r.range(-size, size), r.range(-size, size)); };
    add(out, c + jitter(), c + jitter(), c + jitter());
  }
}

// A soup heavy in degenerate, non-finite and duplicated (reordered) triangles.
inline void degenerateMix(GArray<triangle_t>& out, int count, uint64_t seed) {
  GArray<triangle_t> base;
  randomSoup(base, count, 10.0f, 1.0f, seed);
  rng_t r(seed + 7);
  for (int64_t i = 0; i < base.size; ++i) {
    const triangle_t& t = base[i];
    out.push_back(t);
    switch (r.next() % 5) {
      case 0: add(out, t.v[1], t.v[2], t.v[0]); break;              // same triangle, rotated
      case 1: add(out, t.v[0], t.v[0], t.v[2]); break;              // two equal corners
      case 2: add(out, t.v[0], t.v[1], {t.v[2].x, NAN, 0}); break;  // not finite
      case 3: add(out, t.v[2], t.v[1], t.v[0]); break;              // same triangle, flipped
      default: break;
    }
  }
}

// A fan of triangles around one point: cells keep every reference down to the depth limit.
inline void fan(GArray<triangle_t>& out, int count) {
  for (int i = 0; i < count; ++i) {
    const double a0 = 2.0 * M_PI * i / count, a1 = 2.0 * M_PI * (i + 1) / count;
    add(out, {0, 0, 0}, {static_cast<float>(std::cos(a0)), static_cast<float>(std::sin(a0)), 0},
        {static_cast<float>(std::cos(a1)), static_cast<float>(std::sin(a1)), 0});
  }
}

// Fills invDir and negMask of a packet whose org and dir are set.
inline void finish(dravcore::rayPacket8_t& p) { dravcore::finishRayPacket(p); }

inline void setRay(dravcore::rayPacket8_t& p, int lane, vec3_t<float> org, vec3_t<float> dir) {
  for (int k = 0; k < 3; ++k) {
    p.org[k][lane] = org[k];
    p.dir[k][lane] = dir[k];
  }
}

inline dravcore::rayHit_t noHit() { return {dravcore::kNoHit, 0, 0, FLT_MAX}; }

// Nearest hit over every acceptable triangle with the tree's own triangle test.
struct bruteForce_t {
  std::vector<dravcore::kdleafBlock_t> blocks;

  explicit bruteForce_t(const GArray<triangle_t>& tris) {
    std::vector<int64_t> keep;
    for (int64_t i = 0; i < tris.size; ++i) {
      const triangle_t& t = tris[i];
      bool ok = !(t.v[0] == t.v[1] || t.v[1] == t.v[2] || t.v[0] == t.v[2]);
      for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k) ok = ok && std::isfinite(t.v[c][k]);
      if (ok) keep.push_back(i);
    }
    for (size_t b = 0; b < (keep.size() + 7) / 8; ++b) {
      dravcore::kdleafBlock_t blk;
      for (int l = 0; l < 8; ++l) {
        const int64_t id = keep[std::min(keep.size() - 1, 8 * b + l)];
        const triangle_t& t = tris[id];
        blk.ax[l] = t.v[0].x, blk.ay[l] = t.v[0].y, blk.az[l] = t.v[0].z;
        blk.bx[l] = t.v[1].x, blk.by[l] = t.v[1].y, blk.bz[l] = t.v[1].z;
        blk.cx[l] = t.v[2].x, blk.cy[l] = t.v[2].y, blk.cz[l] = t.v[2].z;
        blk.id[l] = static_cast<uint32_t>(id);
      }
      blocks.push_back(blk);
    }
  }

  void trace(const dravcore::kdray_t& ray, dravcore::rayHit_t& hit) const {
    for (const auto& b : blocks) dravcore::intersectTriangleBlock(b, ray, hit);
  }
};

}  // namespace kdscenes
