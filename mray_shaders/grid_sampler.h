// Trilinear sampling of a float grid without tree walks: the grid's 8^3 blocks in a flat
// table over its leaves (and one block around them), each block a leaf's 512 values or
// one value for the whole block. Values, weights and order of operations are those of
// OpenVDB's box sampler, so the results are the same bit for bit.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "mray_shader.h"

namespace vlxmi {

class ScalarGridSampler {
 public:
  // Index-space point of an object-space point.
  using MapFn = void (*)(const void* context, const double in[3], double out[3]);
  // Sample at an index-space point through the grid's own tree (points the table misses).
  using TreeSampleFn = float (*)(const void* context, const double q[3]);

  // A table entry is the address of a leaf's 512 values, or of one value standing for the
  // whole block with one of these tags in its low bits.
  static constexpr uintptr_t kUniform = 1;   // a finite value (0 as +0): every sample in the block
  static constexpr uintptr_t kConstant = 2;  // a value that is not finite
  static constexpr uintptr_t kTags = 3;

  ScalarGridSampler() = default;
  ScalarGridSampler(const ScalarGridSampler&) = delete;
  ScalarGridSampler& operator=(const ScalarGridSampler&) = delete;

  // The map: (p - translate) * invScale per axis when `simple`, else mapFn(context, ...).
  void setMap(bool simple, const double translate[3], const double invScale[3], MapFn mapFn, TreeSampleFn treeFn,
              const void* context) {
    m_simple = simple;
    for (int a = 0; a < 3; ++a) m_translate[a] = translate[a], m_invScale[a] = invScale[a];
    m_mapFn = mapFn;
    m_treeFn = treeFn;
    m_context = context;
  }
  // The table: blocks lo .. lo + dim - 1 (block coordinates) in x-major order. Without a
  // table every sample goes to the tree.
  void setTable(const int32_t lo[3], const int32_t dim[3], std::vector<uintptr_t> entries) {
    m_entries = std::move(entries);
    for (int a = 0; a < 3; ++a) {
      m_first[a] = static_cast<uint64_t>(static_cast<int64_t>(lo[a]) * 8);
      // Voxel i is read with i + 1: both must lie in the table.
      m_span[a] = m_entries.empty() ? 0 : static_cast<uint64_t>(dim[a]) * 8 - 1;
    }
    m_strideX = static_cast<uint64_t>(dim[1]) * static_cast<uint64_t>(dim[2]);
    m_strideY = static_cast<uint64_t>(dim[2]);
  }

  // The object-space box outside which every sample reads exactly 0 (lo > hi: none is
  // non-zero anywhere). Grids without one (a background other than 0, a map that is not
  // linear) leave it unset.
  void setZeroOutside(const double lo[3], const double hi[3]) {
    for (int a = 0; a < 3; ++a) m_zeroLo[a] = lo[a], m_zeroHi[a] = hi[a];
    m_hasZeroBox = true;
  }
  bool zeroOutside(double lo[3], double hi[3]) const {
    for (int a = 0; a < 3; ++a) lo[a] = m_zeroLo[a], hi[a] = m_zeroHi[a];
    return m_hasZeroBox;
  }

  void toIndex(const miVector& p, double q[3]) const {
    const double in[3] = {p.x, p.y, p.z};
    if (m_simple) {
      for (int a = 0; a < 3; ++a) q[a] = (in[a] - m_translate[a]) * m_invScale[a];
    } else {
      m_mapFn(m_context, in, q);
    }
  }

  // The value at object-space point p.
  __attribute__((always_inline)) float sampleObject(const miVector& p) const {
    if (!m_simple) return sampleMapped(p);
    return sampleIndex((static_cast<double>(p.x) - m_translate[0]) * m_invScale[0],
                       (static_cast<double>(p.y) - m_translate[1]) * m_invScale[1],
                       (static_cast<double>(p.z) - m_translate[2]) * m_invScale[2]);
  }

  // The value at index-space point q.
  __attribute__((always_inline)) float sampleIndex(double q0, double q1, double q2) const {
    const double f0 = std::floor(q0), f1 = std::floor(q1), f2 = std::floor(q2);
    // Voxel coordinates relative to the table's first voxel. NaN and points beyond the
    // 64-bit range convert to INT64_MIN and fail the test too.
    const uint64_t ui = static_cast<uint64_t>(_mm_cvttsd_si64(_mm_set_sd(f0))) - m_first[0];
    const uint64_t uj = static_cast<uint64_t>(_mm_cvttsd_si64(_mm_set_sd(f1))) - m_first[1];
    const uint64_t uk = static_cast<uint64_t>(_mm_cvttsd_si64(_mm_set_sd(f2))) - m_first[2];
    if (ui >= m_span[0] || uj >= m_span[1] || uk >= m_span[2]) return sampleTree(q0, q1, q2);
    const double w0 = q0 - f0, w1 = q1 - f1, w2 = q2 - f2;
    // The table starts on a block boundary: ui & 7 is the position within the block.
    const uint32_t o = offset(ui, uj, uk);
    const uintptr_t e0 = m_entries[(ui >> 3) * m_strideX + (uj >> 3) * m_strideY + (uk >> 3)];
    // All eight voxels lie in that block unless the position is 7 on some axis.
    const bool oneBlock = (o & (o >> 1) & (o >> 2) & 0111u) == 0;
    if (!oneBlock || (e0 & kConstant)) return sampleAcross(ui, uj, uk, w0, w1, w2, e0, o);
    // Eight equal finite values v interpolate to v + 0 = v whatever the weights (eight
    // zeros of either sign to +0), so a sample within uniform blocks of one value is it.
    if (e0 & kUniform) return *address(e0);
    // Corner values: lo = d(a, c, 0), hi = d(a, c, 1) for (a, c) = (0, 0), (0, 1), (1, 0), (1, 1).
    const float* v = address(e0) + o;
    const __m128 p0 = _mm_movelh_ps(pair(v), pair(v + 8)), p1 = _mm_movelh_ps(pair(v + 64), pair(v + 72));
    return interpolate(_mm_shuffle_ps(p0, p1, _MM_SHUFFLE(2, 0, 2, 0)), _mm_shuffle_ps(p0, p1, _MM_SHUFFLE(3, 1, 3, 1)),
                       w0, w1, w2);
  }

 private:
  // lerp(a, b, w) = a + float(double(b - a) * w): four along z, two along y, one along x.
  static float interpolate(__m128 lo, __m128 hi, double w0, double w1, double w2) {
    const __m128 z =
        _mm_add_ps(lo, _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm_sub_ps(hi, lo)), _mm256_set1_pd(w2))));
    const __m128 ylo = _mm_shuffle_ps(z, z, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 yhi = _mm_shuffle_ps(z, z, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 y = _mm_add_ps(ylo, _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(_mm_sub_ps(yhi, ylo)), _mm_set1_pd(w1))));
    const float x0 = _mm_cvtss_f32(y), x1 = _mm_cvtss_f32(_mm_shuffle_ps(y, y, _MM_SHUFFLE(1, 1, 1, 1)));
    return x0 + static_cast<float>(static_cast<double>(x1 - x0) * w0);
  }

  // A sample whose eight voxels span several blocks (up to eight), or lie in a block of a
  // value that is not finite; e0 and o are the block and offset of voxel (i, j, k).
  __attribute__((noinline)) float sampleAcross(uint64_t ui, uint64_t uj, uint64_t uk, double w0, double w1, double w2,
                                               uintptr_t e0, uint32_t o) const {
    const bool sx = (ui & 7) == 7, sy = (uj & 7) == 7, sz = (uk & 7) == 7;
    if (sx + sy + sz == 1) {
      // Across one face: block B follows block A on that axis, where the voxel position
      // goes from 7 to 0 (the offset by 7 steps of that axis).
      const uint64_t at = (ui >> 3) * m_strideX + (uj >> 3) * m_strideY + (uk >> 3);
      const uint32_t unit = sx ? 64u : (sy ? 8u : 1u);
      const uintptr_t e1 = m_entries[at + (sx ? m_strideX : (sy ? m_strideY : 1u))];
      if ((e0 & e1 & kUniform) && *address(e0) == *address(e1)) return *address(e0);
      const float* A = address(e0);
      const float* B = address(e1);
      if (!((e0 | e1) & kTags)) {
        // Two leaves: the corner values lie as in one block, half of them in B.
        const float* a = A + o;
        const float* b = B + (o - 7u * unit);
        if (sx) {
          const __m128 p0 = _mm_movelh_ps(pair(a), pair(a + 8)), p1 = _mm_movelh_ps(pair(b), pair(b + 8));
          return interpolate(_mm_shuffle_ps(p0, p1, _MM_SHUFFLE(2, 0, 2, 0)),
                             _mm_shuffle_ps(p0, p1, _MM_SHUFFLE(3, 1, 3, 1)), w0, w1, w2);
        }
        if (sy) {
          const __m128 p0 = _mm_movelh_ps(pair(a), pair(b)), p1 = _mm_movelh_ps(pair(a + 64), pair(b + 64));
          return interpolate(_mm_shuffle_ps(p0, p1, _MM_SHUFFLE(2, 0, 2, 0)),
                             _mm_shuffle_ps(p0, p1, _MM_SHUFFLE(3, 1, 3, 1)), w0, w1, w2);
        }
        return interpolate(_mm_setr_ps(a[0], a[8], a[64], a[72]), _mm_setr_ps(b[0], b[8], b[64], b[72]), w0, w1, w2);
      }
      const uint32_t maskA = (e0 & kTags) ? 0u : 511u, maskB = (e1 & kTags) ? 0u : 511u;
      float d[2][2][2];
      for (int a = 0; a < 2; ++a)
        for (int c = 0; c < 2; ++c)
          for (int e = 0; e < 2; ++e) {
            const uint32_t step = static_cast<uint32_t>(a * 64 + c * 8 + e);
            const bool inB = sx ? a != 0 : (sy ? c != 0 : e != 0);
            d[a][c][e] = inB ? B[(o + step - 8u * unit) & maskB] : A[(o + step) & maskA];
          }
      return interpolate(_mm_setr_ps(d[0][0][0], d[0][1][0], d[1][0][0], d[1][1][0]),
                         _mm_setr_ps(d[0][0][1], d[0][1][1], d[1][0][1], d[1][1][1]), w0, w1, w2);
    }
    // Per axis: the table offset and the position within the block of voxel i and of
    // voxel i + 1.
    const uint64_t bx[2] = {(ui >> 3) * m_strideX, ((ui + 1) >> 3) * m_strideX};
    const uint64_t by[2] = {(uj >> 3) * m_strideY, ((uj + 1) >> 3) * m_strideY};
    const uint64_t bz[2] = {uk >> 3, (uk + 1) >> 3};
    const uint32_t ox[2] = {static_cast<uint32_t>(ui & 7) << 6, static_cast<uint32_t>((ui + 1) & 7) << 6};
    const uint32_t oy[2] = {static_cast<uint32_t>(uj & 7) << 3, static_cast<uint32_t>((uj + 1) & 7) << 3};
    const uint32_t oz[2] = {static_cast<uint32_t>(uk & 7), static_cast<uint32_t>((uk + 1) & 7)};
    uintptr_t b[2][2][2];
    uintptr_t all = kUniform;
    for (int a = 0; a < 2; ++a)
      for (int c = 0; c < 2; ++c)
        for (int e = 0; e < 2; ++e) {
          b[a][c][e] = m_entries[bx[a] + by[c] + bz[e]];
          all &= b[a][c][e];
        }
    if (all & kUniform) {
      const float v0 = *address(b[0][0][0]);
      bool same = true;
      for (int n = 1; n < 8; ++n) same = same && *address((&b[0][0][0])[n]) == v0;
      if (same) return v0;
    }
    // A block of one value is read at its only value whatever the offset.
    float d[2][2][2];
    for (int a = 0; a < 2; ++a)
      for (int c = 0; c < 2; ++c)
        for (int e = 0; e < 2; ++e) {
          const float* v = address(b[a][c][e]);
          d[a][c][e] = (b[a][c][e] & kTags) ? *v : v[ox[a] + oy[c] + oz[e]];
        }
    return interpolate(_mm_setr_ps(d[0][0][0], d[0][1][0], d[1][0][0], d[1][1][0]),
                       _mm_setr_ps(d[0][0][1], d[0][1][1], d[1][0][1], d[1][1][1]), w0, w1, w2);
  }

  // The rarer ways, kept out of the inlined path.
  __attribute__((noinline)) float sampleMapped(const miVector& p) const {
    double q[3];
    toIndex(p, q);
    return sampleIndex(q[0], q[1], q[2]);
  }
  __attribute__((noinline)) float sampleTree(double q0, double q1, double q2) const {
    const double q[3] = {q0, q1, q2};
    return m_treeFn(m_context, q);
  }
  // Two neighbouring values in the low lanes (an 8-byte load at a 4-byte aligned address).
  static __m128 pair(const float* v) {
    double d;
    std::memcpy(&d, v, sizeof(d));
    return _mm_castpd_ps(_mm_set_sd(d));
  }
  static const float* address(uintptr_t e) { return reinterpret_cast<const float*>(e & ~kTags); }
  static uint32_t offset(uint64_t i, uint64_t j, uint64_t k) {
    return (static_cast<uint32_t>(i & 7) << 6) | (static_cast<uint32_t>(j & 7) << 3) | static_cast<uint32_t>(k & 7);
  }

  bool m_simple = false;
  double m_translate[3] = {0, 0, 0}, m_invScale[3] = {1, 1, 1};
  MapFn m_mapFn = nullptr;
  TreeSampleFn m_treeFn = nullptr;
  const void* m_context = nullptr;
  uint64_t m_first[3] = {0, 0, 0};  // first voxel of the table (as two's complement)
  uint64_t m_span[3] = {0, 0, 0};
  uint64_t m_strideX = 0, m_strideY = 0;
  std::vector<uintptr_t> m_entries;
  bool m_hasZeroBox = false;
  double m_zeroLo[3] = {0, 0, 0}, m_zeroHi[3] = {0, 0, 0};
};

}  // namespace vlxmi
