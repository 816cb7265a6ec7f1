// The StampSDFScalar and StampSDFVector nodes' drivers: refit, then one stamp job on every
// thread of the pool, then fresh change stamps.
#pragma once

#include <cstdint>
#include <string>

#include "math/field3d.h"
#include "math/field_stream.h"
#include "math/noise_simplex.h"
#include "math/vec.h"
#include "sdf/sdf_pool.h"

namespace dravcore {

struct scalarStampParams_t {
  float f0, f1, f2, f3;          // window (fractions of the largest value) and the values at its ends
  int32_t op;                    // 0 Set .. 6 Max; any other value stamps nothing
  bool expand;                   // refit the target first
  float voxel;                   // refit voxel size (clamped to [0.001, FLT_MAX])
  vec3_t<float> boxMin, boxMax;  // refit limit box
  float amount;                  // noise amount (clamped to [0, 1])
  float frequency, time;
  int32_t octaves;   // below 1: 1
  std::string name;  // "sdf": distance; other: scalar attribute; empty: value
};

// Stamps the first SDF stream's pools into target (scratch serves the refit); both field
// streams get a fresh change stamp and the SDF stream a fresh build clock, whatever was
// stamped. The streams' fields must be present and distinct.
void stampSDFScalar(SimplexNoiseGenerator& generator, fieldStream_t& target, fieldStream_t& scratch, sdfStream_t& sdf,
                    const scalarStampParams_t& params);

struct vectorStampParams_t {
  float f0, f1, f2, f3;
  int32_t op;              // 0 Set, 1 Add; any other value stamps nothing
  vec3_t<float> constant;  // C
  bool expand;
  float voxel;  // refit voxel size
  vec3_t<float> boxMin, boxMax;
  float amount;  // curl noise amount (a negative amount subtracts)
  float frequency, time;
  int32_t octaves;
  std::string name;  // "sdfgradient", "worldposition", other: vector attribute, empty: constant
};

// Stamps into X, Y, Z (which must share one grid; scratch serves the refit); all four
// streams get a fresh change stamp and the SDF stream a fresh build clock.
void stampSDFVectorSetup(SimplexNoiseGenerator& generator, fieldStream_t& X, fieldStream_t& Y, fieldStream_t& Z,
                         fieldStream_t& scratch, sdfStream_t& sdf, const vectorStampParams_t& params);

}  // namespace dravcore
