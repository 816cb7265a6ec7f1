// Utility fills. Positions inside a sphere's box are walked by repeated addition of the voxel
// size from the first voxel of each row (and layer), as the fills have always done, so the
// sphere edges are reproducible bit for bit.
#include "math/field_utility.h"
#include "math/clamp.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "core_system/thread_pool.h"
#include "math/field_kernels.h"

namespace dravcore {
namespace {

using field_t = CDataField3D<float>;

// Float bound inside which a float converts to int64 safely (well above any grid index).
constexpr float kIndexLimit = 4.0e18f;

// r clamped to [0, FLT_MAX]; NaN gives 0.
float clampRadius(float r) { return clampMin(r, 0.0f); }

// World coordinate of index i on an axis with origin o.
float worldOf(int64_t o, int64_t i, float v) { return static_cast<float>(o + i) * v; }

// Index bounds of one axis of a sphere box, grid-relative; false when empty.
bool axisBounds(float c, float r, float v, float inv, int64_t o, int64_t n, int64_t& lo, int64_t& hi) {
  const float l = std::floor((c - r) * inv);
  const float h = std::floor((c + r + v) * inv);
  if (std::isnan(l) || std::isnan(h)) return false;
  lo = std::max(static_cast<int64_t>(clampTo(l, -kIndexLimit, kIndexLimit)), o) - o;
  hi = std::min(static_cast<int64_t>(clampTo(h, -kIndexLimit, kIndexLimit)), o + n) - o;
  return hi > lo;
}

struct sphere_t {
  vec3_t<float> centre;
  float radius;
  float value;
};

// Writes the sphere's value into its voxels of z layers [zFirst, zLast). y advances by adding v
// per row from the box's first row, x per voxel; z likewise per layer when `zByAddition` is
// set (the lattice), else each layer's z comes from its index.
void drawSphereLayers(field_t& field, const sphere_t& s, int64_t zFirst, int64_t zLast, bool zByAddition) {
  const fieldTopology_t& t = field.topology;
  int64_t lo[3], hi[3];
  if (!sphereIndexBox(t, s.centre, s.radius, lo, hi)) return;
  if (hi[2] <= zFirst || lo[2] >= zLast) return;
  const float v = t.voxel, r2 = s.radius * s.radius;
  const int64_t zEnd = std::min(hi[2], zLast);
  float pz = worldOf(t.oz, lo[2], v);
  for (int64_t k = lo[2]; k < zEnd; ++k, pz += v) {
    if (k < zFirst) continue;
    const float dz = (zByAddition ? pz : worldOf(t.oz, k, v)) - s.centre.z;
    float py = worldOf(t.oy, lo[1], v);
    for (int64_t j = lo[1]; j < hi[1]; ++j, py += v) {
      const float dy = py - s.centre.y;
      float* row = field.data.data + t.slice * k + t.nx * j;
      float px = worldOf(t.ox, lo[0], v);
      for (int64_t i = lo[0]; i < hi[0]; ++i, px += v) {
        const float dx = px - s.centre.x;
        if ((dx * dx + dy * dy) + dz * dz <= r2) row[i] = s.value;
      }
    }
  }
}

// ------------------------------------------------------------------ the jittered lattice

constexpr float kTwoOverMax = 6.103702e-05f;   // 2 / 32767
constexpr float kOneOverMax = 3.0518509e-05f;  // 1 / 32767

struct lattice_t {
  int64_t cells[3];
  vec3_t<float> min;  // world position of the field's first voxel
  float d, m;         // cell size, mean radius
  float a0, a1, r0, r1;
  vec3_t<float> jitter;
};

// The classic C runtime generator step: state * 214013 + 2531011, value (state >> 16) & 0x7fff.
inline float drawUnit(uint32_t& state) {
  state = state * 214013u + 2531011u;
  return static_cast<float>((state >> 16) & 0x7fffu);
}

// The sphere of cell (i, j, k), given the cell's lattice x and y (built by the caller by
// repeated addition of d from min + m).
sphere_t cellSphere(const lattice_t& L, int64_t i, int64_t j, int64_t k, float latticeX, float latticeY) {
  const uint32_t nx = static_cast<uint32_t>(L.cells[0]), ny = static_cast<uint32_t>(L.cells[1]);
  // The seed mixes k with ny twice; existing scenes rely on the patterns it gives.
  uint32_t state = 12u * static_cast<uint32_t>(k) * ny * ny + 542u * nx * static_cast<uint32_t>(j) +
                   16583u * static_cast<uint32_t>(i);
  const float u1 = drawUnit(state), u2 = drawUnit(state), u3 = drawUnit(state);
  const float u4 = drawUnit(state), u5 = drawUnit(state);
  sphere_t s;
  s.centre.x = (u1 * kTwoOverMax - 1.0f) * L.jitter.x + latticeX;
  s.centre.y = (u2 * kTwoOverMax - 1.0f) * L.jitter.y + latticeY;
  s.centre.z = (u3 * kTwoOverMax - 1.0f) * L.jitter.z + ((static_cast<float>(k) * L.d + L.m) + L.min.z);
  s.radius = clampRadius(L.r0 + (u4 * kOneOverMax) * (L.r1 - L.r0));
  s.value = L.a0 + (u5 * kOneOverMax) * (L.a1 - L.a0);
  return s;
}

// Cell layers whose spheres may reach voxel layers [zFirst, zLast): a conservative range from
// the largest radius and jitter (all layers when those are not finite).
void candidateLayers(const lattice_t& L, const fieldTopology_t& t, int64_t zFirst, int64_t zLast, int64_t& kFirst,
                     int64_t& kLast) {
  kFirst = 0;
  kLast = L.cells[2];
  const double v = t.voxel;
  const double reach = std::max(std::fabs(double(L.r0)), std::fabs(double(L.r1))) + std::fabs(double(L.jitter.z));
  const double zlo = double(t.oz + zFirst) * v, zhi = double(t.oz + zLast - 1) * v;
  const double base = double(L.m) + double(L.min.z);
  const double slack = reach + 2.0 * v + 1e-4 * (std::fabs(zlo) + std::fabs(zhi) + std::fabs(base) + reach);
  const double first = std::ceil((zlo - slack - base) / L.d);
  const double last = std::floor((zhi + slack - base) / L.d);
  if (!std::isfinite(first) || !std::isfinite(last)) return;
  kFirst = static_cast<int64_t>(std::clamp(first, 0.0, double(L.cells[2])));
  kLast = static_cast<int64_t>(std::clamp(last + 1.0, 0.0, double(L.cells[2])));
}

// Draws, into voxel layers [zFirst, zLast), every cell sphere that reaches them, in (k, j, i) order.
void drawLatticeLayers(field_t& field, const lattice_t& L, int64_t zFirst, int64_t zLast) {
  int64_t kFirst, kLast;
  candidateLayers(L, field.topology, zFirst, zLast, kFirst, kLast);
  for (int64_t k = kFirst; k < kLast; ++k) {
    float latticeY = L.min.y + L.m;
    for (int64_t j = 0; j < L.cells[1]; ++j, latticeY += L.d) {
      float latticeX = L.min.x + L.m;
      for (int64_t i = 0; i < L.cells[0]; ++i, latticeX += L.d)
        drawSphereLayers(field, cellSphere(L, i, j, k, latticeX, latticeY), zFirst, zLast, true);
    }
  }
}

}  // namespace

bool sphereIndexBox(const fieldTopology_t& t, const vec3_t<float>& c, float r, int64_t lo[3], int64_t hi[3]) {
  if (t.count == 0) return false;
  const float v = t.voxel, inv = 1.0f / v;
  const int64_t o[3] = {t.ox, t.oy, t.oz}, n[3] = {t.nx, t.ny, t.nz};
  for (int a = 0; a < 3; ++a)
    if (!axisBounds(c[a], r, v, inv, o[a], n[a], lo[a], hi[a])) return false;
  return true;
}

void fillSphere(field_t& field, const vec3_t<float>& centre, float radius, float value) {
  CThreadPool& pool = globalThreadPool();
  fieldOpParallel(field);
  pool.barrier();
  const sphere_t s{centre, clampRadius(radius), value};
  int64_t lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  const bool any = sphereIndexBox(field.topology, s.centre, s.radius, lo, hi);
  pool.parallelFor(any ? lo[2] : 0, any ? hi[2] : 0, 1,
                   [&](int64_t& first, int64_t& last) { drawSphereLayers(field, s, first, last, false); });
}

bool jitteredCellCounts(const field_t& field, float d, int64_t cells[3]) {
  cells[0] = cells[1] = cells[2] = 0;
  const fieldTopology_t& t = field.topology;
  const bbox_t<float> box = field.worldBounds();
  const float inv = 1.0f / d;
  const int64_t n[3] = {t.nx, t.ny, t.nz};
  for (int a = 0; a < 3; ++a) {
    const float count = std::trunc((box.max[a] - box.min[a]) * inv);
    if (!(count >= 1.0f)) continue;  // none, negative or NaN
    if (count > 2.0f * static_cast<float>(n[a])) {
      cells[0] = cells[1] = cells[2] = 0;
      return false;
    }
    cells[a] = static_cast<int64_t>(count);
  }
  return true;
}

bool scatterJitteredSpheres(field_t& field, float a0, float a1, float r0, float r1, float d,
                            const vec3_t<float>& jitter) {
  if (!(d < 0.0f || d > 0.0f) || field.empty()) return true;
  CThreadPool& pool = globalThreadPool();
  fieldOpParallel(field);
  pool.barrier();

  lattice_t L;
  const bool accepted = jitteredCellCounts(field, d, L.cells);
  const bbox_t<float> box = field.worldBounds();
  L.min = box.min;
  L.d = d;
  L.m = (r0 + r1) * 0.5f;
  L.a0 = a0;
  L.a1 = a1;
  L.r0 = r0;
  L.r1 = r1;
  L.jitter = jitter;
  const bool any = L.cells[0] > 0 && L.cells[1] > 0 && L.cells[2] > 0;

  // Each participant owns the voxel layers of its chunks and draws every sphere reaching them.
  pool.parallelFor(0, any ? field.topology.nz : 0, 4,
                   [&](int64_t& first, int64_t& last) { drawLatticeLayers(field, L, first, last); });
  return accepted;
}

void fillWorldPosition(field_t& x, field_t& y, field_t& z, const vec3_t<float>& offset, const vec3_t<float>& scale) {
  if (!field_t::sameTopology(x, y) || !field_t::sameTopology(x, z)) return;
  const fieldTopology_t& t = x.topology;
  const float v = t.voxel;
  globalThreadPool().parallelFor(0, t.nz, 2, [&](int64_t& first, int64_t& last) {
    for (int64_t k = first; k < last; ++k) {
      const float wz = worldOf(t.oz, k, v) * scale.z + offset.z;
      for (int64_t j = 0; j < t.ny; ++j) {
        const float wy = worldOf(t.oy, j, v) * scale.y + offset.y;
        const int64_t row = t.slice * k + t.nx * j;
        for (int64_t i = 0; i < t.nx; ++i) {
          x.data[row + i] = worldOf(t.ox, i, v) * scale.x + offset.x;
          y.data[row + i] = wy;
          z.data[row + i] = wz;
        }
      }
    }
  });
}

void addRadialVector(field_t& x, field_t& y, field_t& z, const vec3_t<float>& c, float radius, float strength) {
  if (!field_t::sameTopology(x, y) || !field_t::sameTopology(x, z)) return;
  const fieldTopology_t& t = x.topology;
  const float v = t.voxel;
  int64_t lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  const bool any = sphereIndexBox(t, c, clampRadius(radius), lo, hi);
  globalThreadPool().parallelFor(any ? lo[2] : 0, any ? hi[2] : 0, 1, [&](int64_t& first, int64_t& last) {
    for (int64_t k = first; k < last; ++k) {
      const float dz = c.z - worldOf(t.oz, k, v);
      float py = worldOf(t.oy, lo[1], v);
      for (int64_t j = lo[1]; j < hi[1]; ++j, py += v) {
        const float dy = c.y - py;
        const int64_t row = t.slice * k + t.nx * j;
        float px = worldOf(t.ox, lo[0], v);
        for (int64_t i = lo[0]; i < hi[0]; ++i, px += v) {
          const float dx = c.x - px;
          const float dd = (dx * dx + dy * dy) + dz * dz;
          const float len = dd == 0.0f ? 0.0f : std::sqrt(dd);
          float w = 1.0f - len / radius;
          if (!(w >= 0.0f)) w = 0.0f;
          w = w * strength;
          const float f = len > 0.0001f ? w / len : w;
          x.data[row + i] += dx * f;
          y.data[row + i] += dy * f;
          z.data[row + i] += dz * f;
        }
      }
    }
  });
}

void blendToVector(field_t& x, field_t& y, field_t& z, const vec3_t<float>& target, float factor) {
  if (!field_t::sameTopology(x, y) || !field_t::sameTopology(x, z)) return;
  const fieldTopology_t& t = x.topology;
  globalThreadPool().parallelFor(0, t.nz, 2, [&](int64_t& first, int64_t& last) {
    for (int64_t i = t.slice * first; i < t.slice * last; ++i) {
      x.data[i] = x.data[i] + (target.x - x.data[i]) * factor;
      y.data[i] = y.data[i] + (target.y - y.data[i]) * factor;
      z.data[i] = z.data[i] + (target.z - z.data[i]) * factor;
    }
  });
}

void copyScalarParameters(field_t& field, const float* values, bool broadcast) {
  float* d = field.data.data;
  globalThreadPool().parallelFor(0, field.topology.count, 4096, [&](int64_t& first, int64_t& last) {
    if (broadcast) std::fill(d + first, d + last, values[0]);
    else std::memcpy(d + first, values + first, static_cast<size_t>(last - first) * sizeof(float));
  });
}

}  // namespace dravcore
