// Particles stamped into voxel fields as spheres, and the growth of a target field to the
// particles' box.
//
// A particle is a position, a radius and a data value (a float for scalar fields, a vector
// for the three fields of a vector field). Every voxel whose world position lies within the
// radius takes a value that runs linearly from `valueEnd` at the centre to `valueStart` at
// the surface, times the data value, optionally modulated by fractal simplex noise taken at
// the voxel; the value is combined with the voxel by one application mode.
//
// Before stamping, a target can grow so that it covers the particles' boxes (p ± r) joined
// with its own box, clamped to user limits. The grid is rebuilt only when the voxel grid of
// that box differs from the target's; the old content is resampled into the grown grid
// through a scratch field. When the new grid cannot be allocated the target keeps its grid
// and content and the failure is logged.
//
// Threads: the collective functions (…Parallel) are called by every participant of one job
// of the library's pool with the same arguments. Overlapping spheres are combined lock-free
// (compare-and-swap on the voxel's bit pattern) in every mode but the plain stores of Set and
// of the zero writes.
#pragma once

#include <atomic>
#include <cstdint>

#include "math/bbox.h"
#include "math/field3d.h"
#include "math/noise_simplex.h"
#include "math/vec.h"

namespace dravcore {

// A particle attribute array as the host hands it: element i for particle i, or element 0
// for every particle when the array is constant.
template <typename T>
struct particleArray_t {
  const T* data = nullptr;
  int64_t count = 0;
  bool constant = false;
  const T& operator[](int64_t i) const { return data[constant ? 0 : i]; }
};

// State of the stamping nodes and of the vector noise node: one simplex generator.
struct noiseNodeCache_t {
  SimplexNoiseGenerator generator;
};

// What every voxel update of one particle reads.
struct particleStampParams_t {
  float valueStart;   // value at the sphere's surface
  float valueEnd;     // value at the centre
  float noiseAmount;  // 0..1: strength of the noise modulation
  const SimplexNoiseGenerator* generator;
};

// Application modes of the scalar stamp.
enum stampMode_t : int32_t {
  kStampSet = 0,
  kStampAdd = 1,
  kStampSub = 2,
  kStampMul = 3,
  kStampDiv = 4,  // v * (1 / x); x of 0 or NaN writes 0
  kStampMin = 5,
  kStampMax = 6,
  kStampClear = 7,  // v = 0 where x is 0 or NaN, other voxels unchanged
};

// Growth of a target to the particles: voxel size of a grown grid, limits of its box.
struct particleGrowth_t {
  float voxel;
  vec3_t<float> min, max;
};

enum class growthResult_t : int32_t { unchanged, grown, failed };

// ---------------------------------------------------------------------- single particles
// Radius actually stamped: r0 within [1.1 v, FLT_MAX], FLT_MAX above, 1.1 v below or NaN.
float stampRadius(float r0, float voxel);

// Stamps one particle into a scalar field with the given mode (0..7); other modes, empty
// fields and non-finite positions stamp nothing.
void stampSphere(int32_t mode, CDataField3D<float>& field, const vec3_t<float>& p, float r0, float w,
                 const particleStampParams_t& params);

// ---------------------------------------------------------------------- collective kernels
// The box of p ± r over all particles (raw radii; non-finite bounds are left out), the same
// on every participant; the inverted infinite box when there is none.
bbox_t<float> particleBoxParallel(const particleArray_t<vec3_t<float>>& positions, const particleArray_t<float>& radii,
                                  int64_t count);

// The box a target grows to: its own world box joined with the particles' box, clamped to
// the limits per axis.
bbox_t<float> grownBox(const CDataField3D<float>& target, const bbox_t<float>& particles,
                       const particleGrowth_t& growth);

// True when growing the target to `box` changes nothing: the box equals the target's world
// box, or the non-empty target already has the voxel size and the voxel grid of that box.
bool growthKeepsGrid(const CDataField3D<float>& target, const bbox_t<float>& box, float voxel);

// Grows the target to `box` unless growthKeepsGrid. The owner puts the scratch field on the
// new grid, all participants resample the target into it, and the owner swaps the two: the
// target then has the new grid and its old content, the scratch the target's old grid and
// values. A new grid above the evaluation memory limit is refused before anything is
// allocated ("<tag>: One evaluation needs ..."). When the grid cannot be had the owner logs
// "<tag>: Unable to expand target field!" and the target is left as it was. `shared` carries
// the owner's outcome to the others. Same result on every participant; ends with a barrier
// when it changes anything.
growthResult_t growFieldParallel(CDataField3D<float>& target, CDataField3D<float>& scratch, const bbox_t<float>& box,
                                 const particleGrowth_t& growth, const char* tag, std::atomic<int32_t>& shared);

// Stamps particles 0 .. count-1 (chunks of 32) with one mode; no closing barrier.
void stampParticlesParallel(int32_t mode, CDataField3D<float>& target, const particleArray_t<vec3_t<float>>& positions,
                            const particleArray_t<float>& radii, const particleArray_t<float>& data, int64_t count,
                            const particleStampParams_t& params);

// ---------------------------------------------------------------------- whole evaluations
struct scalarStampJob_t {
  CDataField3D<float>* target;
  CDataField3D<float>* scratch;
  particleArray_t<vec3_t<float>> positions;
  particleArray_t<float> radii;
  particleArray_t<float> data;
  int64_t count;
  float valueStart, valueEnd;
  int32_t appMode;
  bool expand;
  particleGrowth_t growth;
  float noiseAmount;  // clamped to [0, 1], NaN as 0
  float scale;        // noise frequency
  float time;         // fourth noise coordinate
  int32_t octaves;    // below 1 as 1
};

// Sizes the pool, sets the generator (amplitude 1, gain 0.6, lacunarity 2; the seed is not
// touched) and runs one pool job: growth (when asked), then the stamp. A failed growth logs
// "[Node:StampParticlesScalar]: Unable to expand target field!" and stamps nothing.
growthResult_t stampParticlesScalar(noiseNodeCache_t& cache, const scalarStampJob_t& job);

struct vectorStampJob_t {
  CDataField3D<float>* fields[3];  // X, Y, Z
  CDataField3D<float>* scratch;
  particleArray_t<vec3_t<float>> positions;
  particleArray_t<float> radii;
  particleArray_t<vec3_t<float>> data;
  int64_t count;
  float valueStart, valueEnd;
  int32_t mode;  // 0 set, any other add
  bool worldPosition;
  bool expand;
  particleGrowth_t growth;
  float noiseAmount, frequency, time;
  int32_t octaves;
};

// As the scalar form for the three fields: each grows to its own box in turn, after the
// grids of all three growths were checked together against the memory limit (above it: the
// limit's line and "[Node:StampParticlesVector]: Unable to expand target field!", no field
// touched, failed); the three must then share one grid ("[Node:StampParticlesVector]:
// Fields have mismatched toopology, use scalar stamping per channel!" otherwise, unless all
// are empty). With worldPosition each
// covered voxel receives its world position; otherwise value × vector plus noiseAmount ×
// curl noise. Returns failed when any growth failed (nothing stamped then).
growthResult_t stampParticlesVector(SimplexNoiseGenerator& generator, const vectorStampJob_t& job);

}  // namespace dravcore
