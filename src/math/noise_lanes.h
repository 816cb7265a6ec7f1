// Integer helpers shared by the scalar and the 8-wide noise kernels.
//
// The 8-wide kernels need 32-bit integer lanes (cell coordinates, hashes, generator
// states). AVX without AVX2 has no 256-bit integer arithmetic, so u32x8 keeps the
// eight lanes as two SSE halves. The scalar helpers use the same conversions as the
// packet ones, so both paths agree bit for bit, also for inputs out of int range.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "math/avxsf.h"

namespace dravcore {
namespace noise_detail {

// floor(v) as a 32-bit integer; NaN and values out of range give INT32_MIN (the
// processor's "integer indefinite"), never undefined behaviour.
inline int32_t floorToInt(float v) { return _mm_cvttss_si32(_mm_set_ss(std::floor(v))); }

// Eight unsigned 32-bit lanes; arithmetic wraps modulo 2^32.
struct u32x8 {
  __m128i lo, hi;  // lanes 0..3, lanes 4..7

  u32x8() = default;
  u32x8(__m128i l, __m128i h) : lo(l), hi(h) {}
  explicit u32x8(__m256i v) : lo(_mm256_castsi256_si128(v)), hi(_mm256_extractf128_si256(v, 1)) {}
  explicit u32x8(uint32_t s) : lo(_mm_set1_epi32(static_cast<int32_t>(s))), hi(lo) {}

  __m256i joined() const { return _mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1); }
  void store(uint32_t* p) const {  // p 32-byte aligned
    _mm_store_si128(reinterpret_cast<__m128i*>(p), lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(p + 4), hi);
  }
};

inline u32x8 operator+(const u32x8& a, const u32x8& b) {
  return {_mm_add_epi32(a.lo, b.lo), _mm_add_epi32(a.hi, b.hi)};
}
inline u32x8 operator-(const u32x8& a, const u32x8& b) {
  return {_mm_sub_epi32(a.lo, b.lo), _mm_sub_epi32(a.hi, b.hi)};
}
inline u32x8 operator&(const u32x8& a, const u32x8& b) {
  return {_mm_and_si128(a.lo, b.lo), _mm_and_si128(a.hi, b.hi)};
}
inline u32x8 operator*(const u32x8& a, const u32x8& b) {
  return {_mm_mullo_epi32(a.lo, b.lo), _mm_mullo_epi32(a.hi, b.hi)};
}
inline u32x8 operator*(const u32x8& a, uint32_t s) { return a * u32x8(s); }
inline u32x8 operator+(const u32x8& a, uint32_t s) { return a + u32x8(s); }
inline u32x8 operator&(const u32x8& a, uint32_t s) { return a & u32x8(s); }

// The bits of a lane mask (all ones or all zeros per lane) as integer lanes: -1 or 0.
inline u32x8 maskBits(avxsf mask) { return u32x8(_mm256_castps_si256(mask.v)); }

// floor of each lane as a 32-bit integer, as floorToInt.
inline u32x8 floorToInt(avxsf v) { return u32x8(_mm256_cvttps_epi32(_mm256_floor_ps(v.v))); }

// Lanes read as signed integers, converted to float (rounded to nearest).
inline avxsf toFloatSigned(const u32x8& a) { return _mm256_cvtepi32_ps(a.joined()); }

// Lanes read as unsigned integers, converted to float, rounded to nearest like the
// scalar conversion: both 16-bit halves convert exactly and the one addition rounds.
inline avxsf toFloatUnsigned(const u32x8& a) {
  const __m128i low16 = _mm_set1_epi32(0xFFFF);
  const u32x8 high(_mm_srli_epi32(a.lo, 16), _mm_srli_epi32(a.hi, 16));
  const u32x8 low(_mm_and_si128(a.lo, low16), _mm_and_si128(a.hi, low16));
  return toFloatSigned(high) * avxsf(65536.0f) + toFloatSigned(low);
}

}  // namespace noise_detail
}  // namespace dravcore
