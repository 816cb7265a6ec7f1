// avxsf: a packet of eight single-precision floats for the 8-wide kernels (AVX).
// Every operation is lane-wise and rounds exactly like the scalar operation, so an
// 8-wide kernel agrees with its scalar twin lane by lane (built without FMA contraction).
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace dravcore {

struct avxsf {
  __m256 v;

  avxsf() = default;
  avxsf(__m256 x) : v(x) {}                 // NOLINT: implicit from the raw register
  avxsf(float s) : v(_mm256_set1_ps(s)) {}  // NOLINT: constants broadcast to all lanes
  avxsf(float a, float b, float c, float d, float e, float f, float g, float h)
      : v(_mm256_setr_ps(a, b, c, d, e, f, g, h)) {}

  static avxsf zero() { return _mm256_setzero_ps(); }
  static avxsf load(const float* p) { return _mm256_loadu_ps(p); }
  static avxsf loadAligned(const float* p) { return _mm256_load_ps(p); }  // p 32-byte aligned
  void store(float* p) const { _mm256_storeu_ps(p, v); }
  void storeAligned(float* p) const { _mm256_store_ps(p, v); }  // p 32-byte aligned
  void stream(float* p) const { _mm256_stream_ps(p, v); }       // p 32-byte aligned
  // Loads/stores only the first n lanes (0..8); the other lanes read as 0.
  static avxsf loadPartial(const float* p, int n);
  void storePartial(float* p, int n) const;

  float operator[](int i) const {
    alignas(32) float t[8];
    _mm256_store_ps(t, v);
    return t[i];
  }
  operator __m256() const { return v; }  // NOLINT
};

inline avxsf operator+(avxsf a, avxsf b) { return _mm256_add_ps(a.v, b.v); }
inline avxsf operator-(avxsf a, avxsf b) { return _mm256_sub_ps(a.v, b.v); }
inline avxsf operator*(avxsf a, avxsf b) { return _mm256_mul_ps(a.v, b.v); }
inline avxsf operator/(avxsf a, avxsf b) { return _mm256_div_ps(a.v, b.v); }
inline avxsf operator-(avxsf a) { return _mm256_xor_ps(a.v, _mm256_set1_ps(-0.0f)); }
inline avxsf& operator+=(avxsf& a, avxsf b) { return a = a + b; }
inline avxsf& operator-=(avxsf& a, avxsf b) { return a = a - b; }
inline avxsf& operator*=(avxsf& a, avxsf b) { return a = a * b; }
inline avxsf& operator/=(avxsf& a, avxsf b) { return a = a / b; }

// Bitwise operations (masks are all-ones or all-zero lanes).
inline avxsf operator&(avxsf a, avxsf b) { return _mm256_and_ps(a.v, b.v); }
inline avxsf operator|(avxsf a, avxsf b) { return _mm256_or_ps(a.v, b.v); }
inline avxsf operator^(avxsf a, avxsf b) { return _mm256_xor_ps(a.v, b.v); }
inline avxsf andnot(avxsf mask, avxsf a) { return _mm256_andnot_ps(mask.v, a.v); }  // ~mask & a

// Ordered comparisons: false in a lane holding NaN (cmpNeq is true there).
inline avxsf cmpLt(avxsf a, avxsf b) { return _mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ); }
inline avxsf cmpLe(avxsf a, avxsf b) { return _mm256_cmp_ps(a.v, b.v, _CMP_LE_OQ); }
inline avxsf cmpGt(avxsf a, avxsf b) { return _mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ); }
inline avxsf cmpGe(avxsf a, avxsf b) { return _mm256_cmp_ps(a.v, b.v, _CMP_GE_OQ); }
inline avxsf cmpEq(avxsf a, avxsf b) { return _mm256_cmp_ps(a.v, b.v, _CMP_EQ_OQ); }
inline avxsf cmpNeq(avxsf a, avxsf b) { return _mm256_cmp_ps(a.v, b.v, _CMP_NEQ_UQ); }
// mask ? a : b, lane by lane.
inline avxsf select(avxsf mask, avxsf a, avxsf b) { return _mm256_blendv_ps(b.v, a.v, mask.v); }
inline int movemask(avxsf mask) { return _mm256_movemask_ps(mask.v); }
inline bool anyLane(avxsf mask) { return movemask(mask) != 0; }
inline bool allLanes(avxsf mask) { return movemask(mask) == 0xFF; }

// min/max follow the x86 rule: the second operand is returned when either is NaN,
// like the scalar (a < b ? a : b).
inline avxsf vmin(avxsf a, avxsf b) { return _mm256_min_ps(a.v, b.v); }
inline avxsf vmax(avxsf a, avxsf b) { return _mm256_max_ps(a.v, b.v); }
inline avxsf vabs(avxsf a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a.v); }
inline avxsf vfloor(avxsf a) { return _mm256_floor_ps(a.v); }
inline avxsf vceil(avxsf a) { return _mm256_ceil_ps(a.v); }
inline avxsf vsqrt(avxsf a) { return _mm256_sqrt_ps(a.v); }
// Fast reciprocal with one Newton-Raphson refinement step.
inline avxsf vrcp(avxsf a) {
  const __m256 r = _mm256_rcp_ps(a.v);
  return _mm256_mul_ps(r, _mm256_sub_ps(_mm256_set1_ps(2.0f), _mm256_mul_ps(a.v, r)));
}
inline float hsum(avxsf a) {
  alignas(32) float t[8];
  _mm256_store_ps(t, a.v);
  return ((t[0] + t[1]) + (t[2] + t[3])) + ((t[4] + t[5]) + (t[6] + t[7]));
}
inline float hmax(avxsf a) {
  alignas(32) float t[8];
  _mm256_store_ps(t, a.v);
  float m = t[0];
  for (int i = 1; i < 8; ++i) m = t[i] > m ? t[i] : m;
  return m;
}

// 4 x 4 transpose within each 128-bit half: out[e] holds element e of a0, a1, a2, a3 in that
// order, in each half.
inline void transposeHalves(__m256 a0, __m256 a1, __m256 a2, __m256 a3, avxsf out[4]) {
  const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpackhi_ps(a0, a1);
  const __m256 t2 = _mm256_unpacklo_ps(a2, a3), t3 = _mm256_unpackhi_ps(a2, a3);
  out[0] = _mm256_shuffle_ps(t0, t2, 0x44);
  out[1] = _mm256_shuffle_ps(t0, t2, 0xEE);
  out[2] = _mm256_shuffle_ps(t1, t3, 0x44);
  out[3] = _mm256_shuffle_ps(t1, t3, 0xEE);
}

// Eight 32-bit integers (stored lane by lane; AVX without AVX2 has no 8-wide integer math).
struct avxsi {
  alignas(32) int32_t lane[8];
};
// Truncation toward zero of each lane (as a static_cast<int32_t>).
inline avxsi truncToInt(avxsf a) {
  avxsi r;
  _mm256_store_si256(reinterpret_cast<__m256i*>(r.lane), _mm256_cvttps_epi32(a.v));
  return r;
}

inline avxsf avxsf::loadPartial(const float* p, int n) {
  alignas(32) float t[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < n && i < 8; ++i) t[i] = p[i];
  return _mm256_load_ps(t);
}

inline void avxsf::storePartial(float* p, int n) const {
  alignas(32) float t[8];
  _mm256_store_ps(t, v);
  for (int i = 0; i < n && i < 8; ++i) p[i] = t[i];
}

}  // namespace dravcore
