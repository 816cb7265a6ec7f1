// Voxel fields filled with procedural noise, in place, on the library's thread pool.
//
// noiseScalar: fractal simplex or cellular noise at every voxel's world position, mapped
// linearly so that -1 gives `lo` and +1 gives `hi` (nothing clamped), combined with the voxel
// by one of the seven combine functors (0 Set, 1 Add, 2 Sub, 3 Mul, 4 Div, 5 Min, 6 Max).
//
// noiseVector: curl noise (or the gradient of fractal simplex noise) at the world positions of
// the X field's voxels, all but its first and last z slices, optionally multiplied by a
// multiplier field and restricted to voxels where a mask field reaches a threshold, combined
// with the X, Y and Z fields by one of the seven ops.
//
// Both use the 8-wide noise forms, which give the scalar results lane by lane, so the fields
// do not depend on the number of threads.
#pragma once

#include <cstdint>

#include "math/field3d.h"
#include "math/noise_cellular.h"
#include "math/noise_simplex.h"

namespace dravcore {

// State of the scalar noise node: both generators (seed 12345; amplitude 1, gain 0.65,
// lacunarity 2, w / time 0, frequency 1, 1 octave).
struct noiseScalarCache_t {
  SimplexNoiseGenerator simplex;
  CellularNoiseGenerator cellular;
};

enum noiseScalarType_t : int32_t { kNoiseSimplex = 0, kNoiseCellular = 1 };

struct noiseScalarParams_t {
  uint32_t seed;
  float frequency;  // x, y and z alike
  float lo, hi;     // values of noise -1 and +1
  float w;          // fourth coordinate (simplex) or time (cellular)
  float lacunarity, gain;
  int32_t octaves;  // below 1 as 1
  int32_t type;     // 0 simplex, 1 cellular; others change nothing
  int32_t op;       // 0..6; others change nothing
};

struct noiseScalarResult_t {
  bool ran = false;  // the field is to be stamped
  // Some octave sum came out not a finite number; it was combined with the field as it is.
  bool sumNotFinite = false;
  explicit operator bool() const { return ran; }
};

// Sizes the pool and fills the field. Not ran, doing nothing, when the field is empty; ran
// otherwise (also when the type or op selected nothing), i.e. when the caller stamps it.
noiseScalarResult_t noiseScalar(noiseScalarCache_t& cache, CDataField3D<float>& field,
                                const noiseScalarParams_t& params);

struct noiseVectorParams_t {
  uint32_t seed;
  float frequency, amplitude, w, lacunarity, gain;
  float maskThreshold;  // voxels whose mask is below it are left alone
  int32_t octaves;      // below 1 as 1
  int32_t op;           // 0..6; others change no voxel
  int32_t kind;         // 0 gradient noise, any other curl noise
  bool useMask, useMultiplier;
};

struct noiseVectorResult_t {
  bool ran = false;      // the topologies matched: X, Y and Z are to be stamped
  bool resized[5] = {};  // the field's grid was changed to X's
  // The amplitude times a finite octave sum came out not a finite number; it was combined
  // with the fields as it is.
  bool amplitudeOverflow = false;
  // Some octave sum (before the amplitude) came out not a finite number, likewise.
  bool sumNotFinite = false;
};

// Sizes the pool; X, Y, Z = fields[0..2], mask = fields[3], multiplier = fields[4]. Y, Z and
// the enabled mask and multiplier take X's grid keeping their content ("[Node:NoiseVector]:
// Unable to match fields topology to sourceX!" when one cannot); then one pool job runs the
// kernel.
noiseVectorResult_t noiseVector(SimplexNoiseGenerator& generator, CDataField3D<float>* const fields[5],
                                const noiseVectorParams_t& params);

}  // namespace dravcore
