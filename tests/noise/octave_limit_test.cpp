// Octave counts far beyond what can change a sum (weights underflow to 0, frequencies
// overflow to infinity after a few hundred octaves) cost only the octaves that matter and
// give the same sums, bit for bit, scalar and 8-wide.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "math/noise_cellular.h"
#include "math/noise_simplex.h"

using dravcore::avxsf;
using dravcore::vec3_t;

namespace {

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

float lane0(avxsf v) {
  alignas(32) float out[8];
  _mm256_store_ps(out, v.v);
  return out[0];
}

}  // namespace

TEST(OctaveLimit, HugeOctaveCountsGiveTheSumsOfAThousandOctaves) {
  const vec3_t<float> p(0.3f, -1.7f, 2.2f);
  const vec3_t<avxsf> p8(avxsf(p.x), avxsf(p.y), avxsf(p.z));
  for (const float gain : {0.65f, 1.5f}) {
    SCOPED_TRACE(gain);
    dravcore::SimplexNoiseGenerator s;
    dravcore::CellularNoiseGenerator c;
    s.gain = c.gain = gain;
    s.octaves = c.octaves = 1000;
    const float sRef = dravcore::simplexFbm(s, p), cRef = dravcore::cellularFbm(c, p);
    const vec3_t<float> gRef = dravcore::gradientNoiseFbm(s, p), kRef = dravcore::curlNoise(s, p);
    s.octaves = c.octaves = INT32_MAX;
    EXPECT_EQ(bits(dravcore::simplexFbm(s, p)), bits(sRef));
    EXPECT_EQ(bits(lane0(dravcore::simplexFbm(s, p8))), bits(sRef));
    EXPECT_EQ(bits(dravcore::cellularFbm(c, p)), bits(cRef));
    EXPECT_EQ(bits(lane0(dravcore::cellularFbm(c, p8))), bits(cRef));
    const vec3_t<float> g = dravcore::gradientNoiseFbm(s, p), k = dravcore::curlNoise(s, p);
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(bits(g[a]), bits(gRef[a]));
      EXPECT_EQ(bits(k[a]), bits(kRef[a]));
    }
  }
}
