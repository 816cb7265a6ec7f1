// Internal to the shell jobs: index, bound and lane helpers both shell voxelizers use, and
// the pool set-up they share.
#pragma once
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <utility>

#include "math/avxsf.h"
#include "math/clamp.h"
#include "sdf/shell_jobs.h"
#include "sdf/triangle_distance.h"

namespace dravcore {
namespace voxelize {

constexpr const char* kInitGrid = "[Voxelizator]: Unable to init SDF grid!";

// Float to index with saturation (huge bands and margins stay defined).
inline int64_t toIndex(float x) {
  constexpr float kLimit = 4.0e18f;
  if (!(x > -kLimit)) return x != x ? 0 : -static_cast<int64_t>(kLimit);
  if (!(x < kLimit)) return static_cast<int64_t>(kLimit);
  return static_cast<int64_t>(x);
}
inline int64_t floorToIndex(float x) { return toIndex(std::floor(x)); }
inline int64_t ceilToIndex(float x) { return toIndex(std::ceil(x)); }

inline void triangleBounds(const triangle_t& t, vec3_t<float>& mn, vec3_t<float>& mx) {
  mn = mx = t.v[0];
  for (int c = 1; c < 3; ++c)
    for (int a = 0; a < 3; ++a) {
      mn[a] = std::min(mn[a], t.v[c][a]);
      mx[a] = std::max(mx[a], t.v[c][a]);
    }
}

// Bounds of all the shell's triangles.
void shellBounds(const shellView_t& tris, vec3_t<float>& mn, vec3_t<float>& mx);

// Index range of one axis of a box grown by `margin`: floor / ceil of the scaled ends, minus
// the origin, clamped to the grid. False when it misses the grid.
inline bool axisRange(float mn, float mx, float margin, float inv, int64_t origin, int64_t n, int64_t& lo,
                      int64_t& hi) {
  lo = floorToIndex((mn - margin) * inv) - origin;
  hi = ceilToIndex((mx + margin) * inv) - origin;
  if (hi < 0 || lo > n - 1) return false;
  lo = clampTo<int64_t>(lo, 0, n - 1);
  hi = clampTo<int64_t>(hi, 0, n - 1);
  return lo <= hi;
}

// The x range of a row (world y, z) whose distance to the triangle's plane can be below
// `reach`, intersected with [lo, hi]; false when the row has none. One voxel of slack on
// either side covers the rounding of the bound itself.
inline __attribute__((always_inline)) bool planeRowRange(const triangleQuery_t& q, const vec3_t<float>& unitNormal,
                                                         float py, float pz, float reach, float v, float inv,
                                                         int64_t ox, int64_t& lo, int64_t& hi) {
  if (q.degenerate) return true;
  const float c0 = unitNormal.y * (py - q.v0.y) + unitNormal.z * (pz - q.v0.z);
  const float nx = unitNormal.x;
  if (std::fabs(nx) > 1.0e-3f) {
    float a = q.v0.x + (-reach - c0) / nx;
    float b = q.v0.x + (reach - c0) / nx;
    if (a > b) std::swap(a, b);
    const int64_t l = floorToIndex(a * inv) - ox - 1;
    const int64_t h = ceilToIndex(b * inv) - ox + 1;
    lo = std::max(lo, l);
    hi = std::min(hi, h);
    return lo <= hi;
  }
  (void)v;
  return std::fabs(c0) < reach * 1.001f + 1.0e-6f * (std::fabs(py) + std::fabs(pz) + 1.0f);
}

// World x positions of lanes ox + i .. ox + i + 7 at voxel size v.
inline avxsf laneX(int64_t ox, int64_t i, float v) {
  const float b = static_cast<float>(ox + i);
  // Lattice indices stay far below 2^24 in practice; the per-lane conversion keeps them exact
  // whatever the base.
  return avxsf(b, static_cast<float>(ox + i + 1), static_cast<float>(ox + i + 2), static_cast<float>(ox + i + 3),
               static_cast<float>(ox + i + 4), static_cast<float>(ox + i + 5), static_cast<float>(ox + i + 6),
               static_cast<float>(ox + i + 7)) *
         avxsf(v);
}

// A lower bound of the squared distances of 8 points (px, and a row whose squared y-z
// distance to the box is yz2) to a triangle: their squared distances to its bounding box.
inline avxsf boxBound8(avxsf px, float mnx, float mxx, float yz2) {
  const avxsf dx = vmax(vmax(avxsf(mnx) - px, px - avxsf(mxx)), avxsf(0.0f));
  return dx * dx + avxsf(yz2);
}

// Squared distance of a coordinate to [lo, hi].
inline float gap2(float p, float lo, float hi) {
  const float d = p < lo ? lo - p : (p > hi ? p - hi : 0.0f);
  return d * d;
}

// Lanes that can still improve: the bound (less a margin for the rounding of the distance
// kernel) is below the lane's current value. Other lanes would not be stored anyway.
inline int mayImprove(avxsf bound, const float* cur) {
  return movemask(cmpLt(bound, avxsf::loadAligned(cur) * avxsf(1.0001f)));
}

// The pool's grid for a world box (alignment 2, within the size limit), storage not
// initialized. Logs the grid line on failure.
bool poolGrid(sdfPool_t& pool, float v, const vec3_t<float>& mn, const vec3_t<float>& mx, spareStorage_t* spare);

// Record array of one record per voxel, not initialized.
bool recordsUninitialized(GArray<sdfTriRef_t>& records, int64_t count, spareStorage_t* spare);

int64_t slabHeightFor(int64_t nz, int64_t participants, int64_t perParticipant, int64_t minHeight = 2);

}  // namespace voxelize
}  // namespace dravcore
