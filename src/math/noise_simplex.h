// Seeded 4-D simplex noise: the noise itself, its analytic gradient, fractal sums of
// both, and curl noise built from three gradient potentials.
//
// The noise follows the classic 4-D simplex construction (skew to the hypercube
// cell, rank the offsets to pick one of its 24 simplices, hash each of the five
// corners to one of 32 gradients, radial kernel (0.6 - r^2)^4). Three coordinates
// are space; the fourth, w, is time and is never scaled by the frequency.
//
// Every function comes as a scalar form (one point) and an 8-wide form (vec3_t<avxsf>,
// lane i is point i) that gives the scalar result lane by lane, bit for bit.
//
// Threads: evaluation only reads the generator, so any number of threads may evaluate
// one generator at once. setSeed and writes to the parameters must not overlap them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core_system/garray.h"
#include "math/avxsf.h"
#include "math/vec.h"

namespace dravcore {

// Field order is part of the contract with the noise nodes, the noise medium and the
// shader library; the static_asserts below guard it.
struct SimplexNoiseGenerator {
  GArray<uint8_t> table;    // 512 bytes: 256 pseudo-random bytes, then the same 256 again
  uint32_t seed = 12345;    // seed the table was built from
  float amplitude = 1.0f;   // factor on the whole fractal sum; 0 switches the noise off
  float gain = 0.65f;       // weight factor between successive octaves
  float lacunarity = 2.0f;  // frequency factor between successive octaves
  float w = 0.0f;           // fourth coordinate (time), not scaled by the frequency
  float frequencyX = 1.0f;  // per-axis position scale of the first octave
  float frequencyY = 1.0f;
  float frequencyZ = 1.0f;
  int32_t octaves = 1;  // number of octaves; below 1 the fractal sums are 0

  // Defaults above, table built for seed 12345.
  SimplexNoiseGenerator();
  // Copies parameters and table; when the table cannot be allocated the copy has none
  // (and evaluates to 0) after the warning of setSeed.
  SimplexNoiseGenerator(const SimplexNoiseGenerator& o);
  SimplexNoiseGenerator& operator=(const SimplexNoiseGenerator& o);
  SimplexNoiseGenerator(SimplexNoiseGenerator&&) noexcept = default;
  SimplexNoiseGenerator& operator=(SimplexNoiseGenerator&&) noexcept = default;

  // Rebuilds the table for `newSeed`: the generator is seeded once, 256 values are
  // drawn, sorted ascending as signed 32-bit integers, and their low bytes fill entries
  // 0..255 and again 256..511. With onlyIfChanged set and an unchanged seed nothing is
  // touched. When the table cannot be allocated the warning
  // "[SimplexNoiseGenerator]: Unable to resize random-numbers table!" is logged; the new
  // seed stays stored and the table keeps its previous content.
  void setSeed(uint32_t newSeed, bool onlyIfChanged);

  // True when the table holds its 512 entries (false only after a failed allocation;
  // such a generator evaluates to 0 everywhere).
  bool hasTable() const { return table.data != nullptr && table.size >= 512; }
};

static_assert(std::is_standard_layout_v<SimplexNoiseGenerator>, "shared layout");
static_assert(offsetof(SimplexNoiseGenerator, table) == 0, "field order");
static_assert(offsetof(SimplexNoiseGenerator, seed) == 24, "field order");
static_assert(offsetof(SimplexNoiseGenerator, amplitude) == 28, "field order");
static_assert(offsetof(SimplexNoiseGenerator, gain) == 32, "field order");
static_assert(offsetof(SimplexNoiseGenerator, lacunarity) == 36, "field order");
static_assert(offsetof(SimplexNoiseGenerator, w) == 40, "field order");
static_assert(offsetof(SimplexNoiseGenerator, frequencyX) == 44, "field order");
static_assert(offsetof(SimplexNoiseGenerator, frequencyY) == 48, "field order");
static_assert(offsetof(SimplexNoiseGenerator, frequencyZ) == 52, "field order");
static_assert(offsetof(SimplexNoiseGenerator, octaves) == 56, "field order");
static_assert(sizeof(SimplexNoiseGenerator) == 64, "field order");

// 4-D simplex noise at (p, w), about -1..1; 0 at the origin.
float simplexNoise4D(const SimplexNoiseGenerator& g, const vec3_t<float>& p, float w);
avxsf simplexNoise4D(const SimplexNoiseGenerator& g, const vec3_t<avxsf>& p, avxsf w);

// Derivatives of the noise by x, y and z at (p, w), scaled by 28 (the noise itself is
// scaled by 27): gradient * 27 / 28 is the exact derivative of simplexNoise4D.
vec3_t<float> simplexNoise4DGrad(const SimplexNoiseGenerator& g, const vec3_t<float>& p, float w);
vec3_t<avxsf> simplexNoise4DGrad(const SimplexNoiseGenerator& g, const vec3_t<avxsf>& p, avxsf w);

// amplitude * sum over octaves o of gain^o * simplexNoise4D(p * frequency * lacunarity^o, w),
// products per axis; 0 when the amplitude is 0 or octaves < 1.
float simplexFbm(const SimplexNoiseGenerator& g, const vec3_t<float>& p);
avxsf simplexFbm(const SimplexNoiseGenerator& g, const vec3_t<avxsf>& p);

// The same octave sum over simplexNoise4DGrad (gradients by the scaled coordinates,
// not multiplied by the frequency); zero vector when the amplitude is 0.
vec3_t<float> gradientNoiseFbm(const SimplexNoiseGenerator& g, const vec3_t<float>& p);
vec3_t<avxsf> gradientNoiseFbm(const SimplexNoiseGenerator& g, const vec3_t<avxsf>& p);

// Curl of three gradient-noise potentials taken at (P + (5, 5, 0)), (P + (0, 5, -5)) and
// (P + (-5, 0, -5)), P = p * frequency; the octave loop scales those points by the
// frequency once more. amplitude * (G3.y - G2.z, G1.z - G3.x, G2.x - G1.y); zero vector
// when the amplitude is 0. Divergence free when the three frequencies are equal (the
// gradients are by the scaled coordinates, so unequal frequencies shear the field).
vec3_t<float> curlNoise(const SimplexNoiseGenerator& g, const vec3_t<float>& p);
vec3_t<avxsf> curlNoise(const SimplexNoiseGenerator& g, const vec3_t<avxsf>& p);

// Result-parameter forms of the vector functions, for callers that fill a given vector.
inline void gradientNoiseFbm(const SimplexNoiseGenerator& g, vec3_t<float>& result, const vec3_t<float>& p) {
  result = gradientNoiseFbm(g, p);
}
inline void curlNoise(const SimplexNoiseGenerator& g, vec3_t<float>& result, const vec3_t<float>& p) {
  result = curlNoise(g, p);
}

}  // namespace dravcore
