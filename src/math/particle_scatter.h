// Particles scattered in the voxels of a field with a density that follows its values.
//
// Every voxel is visited once: its position is jittered at random, the field is read at the
// jittered position (nearest voxel, 0 outside), and the position is kept with a probability
// that rises linearly from 0 at `lo` to `density` at `hi`. Each pool participant draws from
// its own random streams (a Mersenne Twister for the jitter, a 15-bit linear congruential
// generator for the decision, both seeded with participant index × 12345) and collects its
// points in its own array; the arrays are joined in participant order.
//
// With one participant the result depends only on the field and the parameters; with more,
// which participant takes which z slab depends on timing.
#pragma once

#include <cstdint>

#include "core_system/garray.h"
#include "math/field3d.h"
#include "math/vec.h"

namespace dravcore {

// The largest point count whose 12-byte points stay within 2^30 bytes.
constexpr int64_t kScatterPointCap = 89478485;

struct scatterParams_t {
  float lo;       // value at or below which a voxel never yields a point
  float hi;       // value at or above which it yields one with the full density
  float density;  // probability of a point at full value
  float jitter;   // largest offset from the voxel position per axis, in voxels
};

struct scatterResult_t {
  bool ran = false;       // false: density below 1e-5 / 32768 (or NaN), an empty field, or no memory
  bool capped = false;    // more points than `cap` were found; the first `cap` are kept
  bool noMemory = false;  // the per-participant arrays could not be had
};

// Nearest-voxel sample at a world position: 0 for an empty field and for local coordinates
// below 0, at or above n - 1.01, or NaN; halves round up.
float sampleNearest(const CDataField3D<float>& field, const vec3_t<float>& p);

// Sizes the pool (the calling thread becomes participant 0) and scatters on all participants.
// Collection stops once `cap` points are held in total, so memory stays bounded; `out` gets
// the points in participant order.
scatterResult_t scatterParticles(const CDataField3D<float>& field, const scatterParams_t& params,
                                 GArray<vec3_t<float>>& out, int64_t cap = kScatterPointCap);

}  // namespace dravcore
