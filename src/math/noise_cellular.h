// Animated cellular noise: distance to the nearest of the feature points scattered in
// a cubic cell lattice (F1), the points moving smoothly with time, and its fractal sum.
//
// Each cell's hash (plus the seed) picks its number of points from the count table and
// seeds a linear congruential generator for its four neighbouring integer times; each
// point's position is the cubic interpolation of those four draws at the time fraction.
//
// Every function comes as a scalar form and an 8-wide form (vec3_t<avxsf>, lane i is
// point i) that gives the scalar result lane by lane, bit for bit.
//
// Threads: evaluation only reads the generator; init and writes to the parameters must
// not overlap evaluations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "math/avxsf.h"
#include "math/vec.h"

namespace dravcore {

// Field order is part of the contract with the noise nodes and the noise medium; the
// static_asserts below guard it.
struct CellularNoiseGenerator {
  uint32_t seed = 12345;    // added to every cell hash
  float amplitude = 1.0f;   // factor on the fractal sum; 0 gives 0
  float gain = 0.65f;       // weight factor between successive octaves
  float lacunarity = 2.0f;  // frequency factor between successive octaves
  float time = 0.0f;        // animation time; the feature points move with it
  float frequencyX = 1.0f;  // per-axis position scale of the first octave
  float frequencyY = 1.0f;
  float frequencyZ = 1.0f;
  int32_t octaves = 1;       // number of octaves; below 1 the fractal sum is 0
  uint32_t countTable[256];  // feature points per cell, by the top 8 bits of the cell hash
  float scale;               // positions are multiplied by it before the cell lookup
  float normaliser;          // distance normaliser of the output

  // The parameters above and init(12345).
  CellularNoiseGenerator();

  // Fills the count table, the scale (0.22119444) and the normaliser (0.71667) and stores
  // the seed; the other parameters are left as they are.
  void init(uint32_t newSeed);
};

static_assert(std::is_standard_layout_v<CellularNoiseGenerator>, "shared layout");
static_assert(offsetof(CellularNoiseGenerator, seed) == 0, "field order");
static_assert(offsetof(CellularNoiseGenerator, amplitude) == 4, "field order");
static_assert(offsetof(CellularNoiseGenerator, gain) == 8, "field order");
static_assert(offsetof(CellularNoiseGenerator, lacunarity) == 12, "field order");
static_assert(offsetof(CellularNoiseGenerator, time) == 16, "field order");
static_assert(offsetof(CellularNoiseGenerator, frequencyX) == 20, "field order");
static_assert(offsetof(CellularNoiseGenerator, frequencyY) == 24, "field order");
static_assert(offsetof(CellularNoiseGenerator, frequencyZ) == 28, "field order");
static_assert(offsetof(CellularNoiseGenerator, octaves) == 32, "field order");
static_assert(offsetof(CellularNoiseGenerator, countTable) == 36, "field order");
static_assert(offsetof(CellularNoiseGenerator, scale) == 1060, "field order");
static_assert(offsetof(CellularNoiseGenerator, normaliser) == 1064, "field order");
static_assert(sizeof(CellularNoiseGenerator) == 1068, "field order");

// Cellular noise at p and the given time: ((1 - sqrt(F1) / normaliser * 0.9) - 0.35) * 1.538461
// with F1 the squared distance (scaled space) to the nearest feature point. A point
// exactly at p gives 0.65f * 1.538461f (0.9999996); the value falls with the distance.
float cellularNoise(const CellularNoiseGenerator& g, const vec3_t<float>& p, float time);
avxsf cellularNoise(const CellularNoiseGenerator& g, const vec3_t<avxsf>& p, avxsf time);

// Visits the feature points of cell (cx, cy, cz) at integer time `timeStep` plus
// `timeFraction` (0..1): for each point with squared distance to q (scaled position)
// below `best` (or not a number), best becomes that squared distance and offset the
// vector from q to the point. A cell whose count is 0 changes nothing.
void cellularCellPoints(const CellularNoiseGenerator& g, int32_t cx, int32_t cy, int32_t cz, float timeFraction,
                        int32_t timeStep, const vec3_t<float>& q, float& best, vec3_t<float>& offset);

// amplitude * sum over octaves o of gain^o * cellularNoise(p * frequency * lacunarity^o, time),
// products per axis; the time is not scaled. 0 when the amplitude is 0 or octaves < 1.
float cellularFbm(const CellularNoiseGenerator& g, const vec3_t<float>& p);
avxsf cellularFbm(const CellularNoiseGenerator& g, const vec3_t<avxsf>& p);

}  // namespace dravcore
