// Putting a list of field streams on the grid of a world box, skipping the fields whose grid
// already follows from the same inputs (the ResizeField node's driver).
#pragma once

#include <cstdint>

#include "core_system/garray.h"
#include "math/field_stream.h"
#include "math/vec.h"

namespace dravcore {

// The inputs of the last run and the world box (first and last voxel position) that the first
// field ended up with. All zero to start with.
struct resizeFieldCache_t {
  float voxel = 0.0f;
  float min[3] = {0.0f, 0.0f, 0.0f};
  float max[3] = {0.0f, 0.0f, 0.0f};
  uint8_t copy = 0;
  float lastMin[3] = {0.0f, 0.0f, 0.0f};
  float lastMax[3] = {0.0f, 0.0f, 0.0f};
};

// Sizes the pool and, in one pool job, puts every field of `streams` that fails the skip test
// on the grid of the box [min, max] at `voxel` (origin and end rounded to multiples of 4
// voxels, content kept and resampled, one field per participant). A field is skipped when
// min, max, voxel and copy equal the cache's and its world box equals the cache's last box
// (exact float comparisons). Then the cache takes this run's inputs and the first field's new
// box, and every stream is stamped. Streams without a field are left alone. False (after the
// error line "[Node:ResizeField]: Unable to resize one or more fields!") when a resize failed.
// Must be called outside a pool job, on the thread that owns the node.
bool resizeFields(resizeFieldCache_t& cache, const GArray<fieldStream_t*>& streams, const vec3_t<float>& min,
                  const vec3_t<float>& max, float voxel, bool copy);

}  // namespace dravcore
