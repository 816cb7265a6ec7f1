// Building blocks of the 8-wide voxel kernels of the solver (not part of the API): one
// body written for a voxel and for a packet of eight, row-wise loops over a grid's interior,
// and dot-product lanes.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "math/avxsf.h"
#include "math/field3d.h"
#include "solver/solver_kernels.h"

namespace dravcore {
namespace rowkernels {

// One voxel or a packet of eight, so a kernel body is written once for both.
struct scalarLane {
  using V = float;
  static float load(const float* p) { return *p; }
  static void store(float* p, float v) { *p = v; }
};
struct packetLane {
  using V = avxsf;
  static avxsf load(const float* p) { return avxsf::load(p); }
  static void store(float* p, avxsf v) { v.store(p); }
};

// op(lane, i) for packets of eight from i0, then single voxels up to i1 (never past it).
template <typename Op>
inline void forRange(int64_t i0, int64_t i1, Op&& op) {
  int64_t i = i0;
  for (; i + 8 <= i1; i += 8) op(packetLane{}, i);
  for (; i < i1; ++i) op(scalarLane{}, i);
}

// Sum of the six neighbours, added in the order -x, +x, -y, +y, -z, +z.
template <typename L>
inline typename L::V neighbourSum(L, const float* a, int64_t i, int64_t nx, int64_t s) {
  return L::load(a + i - 1) + L::load(a + i + 1) + L::load(a + i - nx) + L::load(a + i + nx) + L::load(a + i - s) +
         L::load(a + i + s);
}
// The same for values v = a * scale formed voxel by voxel.
template <typename L>
inline typename L::V scaledNeighbourSum(L, const float* a, int64_t i, int64_t nx, int64_t s, typename L::V scale) {
  return L::load(a + i - 1) * scale + L::load(a + i + 1) * scale + L::load(a + i - nx) * scale +
         L::load(a + i + nx) * scale + L::load(a + i - s) * scale + L::load(a + i + s) * scale;
}

inline float zeroWhereZero(float d, float v) { return d == 0.0f ? 0.0f : v; }
inline avxsf zeroWhereZero(avxsf d, avxsf v) { return select(cmpEq(d, avxsf::zero()), avxsf::zero(), v); }
// 0 where m is -0.0 (a zero with its sign bit set), else v.
inline float zeroWhereNegativeZero(float m, float v) { return m == 0.0f && std::signbit(m) ? 0.0f : v; }
inline avxsf zeroWhereNegativeZero(avxsf m, avxsf v) {
  // The compare keeps the bits of m only where m is a zero; blendv then tests the sign bit.
  const __m256 negZero = _mm256_and_ps(cmpEq(m, avxsf::zero()).v, m.v);
  return _mm256_blendv_ps(v.v, _mm256_setzero_ps(), negZero);
}
inline float minOne(float d) { return d < 1.0f ? d : 1.0f; }
inline avxsf minOne(avxsf d) { return vmin(d, avxsf(1.0f)); }

// Dot-product lanes of one chunk: lane k takes elements k and k + 4 of each packet.
struct dotAccum {
  __m256d acc = _mm256_setzero_pd();
  double tail[4] = {0.0, 0.0, 0.0, 0.0};
  void add(avxsf v, int64_t) {
    acc = _mm256_add_pd(acc, _mm256_cvtps_pd(_mm256_castps256_ps128(v.v)));
    acc = _mm256_add_pd(acc, _mm256_cvtps_pd(_mm256_extractf128_ps(v.v, 1)));
  }
  void add(float v, int64_t i) { tail[i & 3] += static_cast<double>(v); }
  // lanes = the chunk's four sums.
  void storeInto(lanes4_t& lanes) const {
    alignas(32) double t[4];
    _mm256_store_pd(t, acc);
    for (int k = 0; k < 4; ++k) lanes.v[k] = t[k] + tail[k];
  }
};

// Planes [k0, k1): the face planes, the face rows and the two x faces of every row of `out` get
// 0; fn(first, last) computes the interior voxels [first, last) of each interior row.
template <typename RowFn>
void forInteriorRows(const fieldTopology_t& t, float* out, int64_t k0, int64_t k1, RowFn&& fn) {
  const int64_t nx = t.nx, ny = t.ny, nz = t.nz, s = t.slice;
  const bool noInterior = nx < 3 || ny < 3 || nz < 3;
  for (int64_t k = k0; k < k1; ++k) {
    float* plane = out + s * k;
    if (noInterior || k == 0 || k == nz - 1) {
      std::memset(plane, 0, sizeof(float) * static_cast<size_t>(s));
      continue;
    }
    std::memset(plane, 0, sizeof(float) * static_cast<size_t>(nx));
    std::memset(plane + nx * (ny - 1), 0, sizeof(float) * static_cast<size_t>(nx));
    for (int64_t j = 1; j < ny - 1; ++j) {
      const int64_t row = s * k + nx * j;
      out[row] = 0.0f;
      out[row + nx - 1] = 0.0f;
      fn(row + 1, row + nx - 1);
    }
  }
}

}  // namespace rowkernels
}  // namespace dravcore
