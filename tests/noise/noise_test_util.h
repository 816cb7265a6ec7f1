// Helpers shared by the noise tests: sample points (random and awkward ones) and
// lane-by-lane comparison of the 8-wide forms against the scalar forms.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "math/avxsf.h"
#include "math/vec.h"

namespace noise_test {

using dravcore::avxsf;
using dravcore::vec3_t;

inline uint32_t bitsOf(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Same bits, or both not a number.
inline bool sameFloat(float a, float b) { return bitsOf(a) == bitsOf(b) || (std::isnan(a) && std::isnan(b)); }

// Uniform random points in a cube, plus points that stress the edge cases: the origin,
// lattice points, equal coordinates (ties in the simplex ranking), negative zero, huge
// values beyond the integer range, infinities and NaN.
inline std::vector<vec3_t<float>> samplePoints(int randomCount, float extent, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-extent, extent);
  std::vector<vec3_t<float>> pts;
  for (int n = 0; n < randomCount; ++n) pts.emplace_back(u(rng), u(rng), u(rng));
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float awkward[][3] = {{0, 0, 0},          {1, 1, 1},           {-1, 2, -3},        {0.5f, 0.5f, 0.5f},
                              {2.25f, 2.25f, -1}, {-0.0f, 0, -0.0f},   {1e-7f, -1e-7f, 0}, {255, 256, 257},
                              {-256, 511.5f, 3},  {1e6f, -2e6f, 3e5f}, {3e9f, 1, 2},       {-5e10f, 7, 7},
                              {inf, 0, 0},        {0, -inf, 1},        {nan, 0, 0},        {1, 2, nan}};
  for (const auto& a : awkward) pts.emplace_back(a[0], a[1], a[2]);
  for (int n = 0; n < 64; ++n) {  // more ties: two or three equal coordinates
    const float v = u(rng), o = u(rng);
    pts.emplace_back(v, v, n % 2 ? v : o);
  }
  return pts;
}

// Packs points [first, first + 8) into one packet (the list is padded by repetition).
inline vec3_t<avxsf> pack8(const std::vector<vec3_t<float>>& pts, size_t first) {
  alignas(32) float x[8], y[8], z[8];
  for (int l = 0; l < 8; ++l) {
    const auto& p = pts[(first + static_cast<size_t>(l)) % pts.size()];
    x[l] = p.x;
    y[l] = p.y;
    z[l] = p.z;
  }
  return {avxsf::loadAligned(x), avxsf::loadAligned(y), avxsf::loadAligned(z)};
}

inline vec3_t<float> lane(const vec3_t<avxsf>& v, int l) { return {v.x[l], v.y[l], v.z[l]}; }

}  // namespace noise_test
