// The GeometryToSDF node's state: the SDF stream it publishes and the inputs of its last
// rebuild, and the change test that decides whether a mesh is voxelized again.
#pragma once

#include <cfloat>
#include <cstdint>
#include <string>
#include <vector>

#include "core_system/garray.h"
#include "math/vec.h"
#include "sdf/sdf_pool.h"

namespace dravcore {

// The clamped parameters; two blocks are equal when all eight fields have the same bits.
struct geoToSolidParams_t {
  float voxel;            // [0.001, FLT_MAX]
  float exactBand;        // [2.1, FLT_MAX]
  float proxyBand;        // [2.1, FLT_MAX]
  float proximityScale;   // [1, FLT_MAX]
  float collisionOffset;  // [0, FLT_MAX]
  float velocityMultiplier;
  uint8_t autotrack;
  uint8_t closed;
  uint8_t pad[2];
};

// lo when x >= lo is false (NaN too), hi when x > hi, else x.

// One named per-point attribute.
template <typename T>
struct geoAttrRecord_t {
  std::string name;
  GArray<T> values;  // one per point, in the host's point order
};
template <typename T>
bool geoAttrRecordsEqual(const std::vector<geoAttrRecord_t<T>>& a, const std::vector<geoAttrRecord_t<T>>& b);

// The mesh of one evaluation, in world space.
struct geoInput_t {
  GArray<triangle_t> triangles;
  GArray<int32_t> pointIndices;  // three per triangle
  std::vector<geoAttrRecord_t<float>> scalars;
  std::vector<geoAttrRecord_t<vec3_t<float>>> vectors;  // vectors[0] is "velocity" (the direct velocity)
  geoToSolidParams_t params{};
  double time = 0.0;
};

// The node's state; the stream comes first, so the cache's address is the stream's.
struct geoToSolidCache_t {
  sdfStream_t stream;
  GArray<triangle_t> lastTriangles;
  GArray<int32_t> lastIndices;
  geoToSolidParams_t params{};
  std::vector<geoAttrRecord_t<float>> scalars;
  std::vector<geoAttrRecord_t<vec3_t<float>>> vectors;
  double lastTime = DBL_MAX;
  bool trackedVelocityMoving = false;  // the autotracked "velocity" is not all zero

  // Frees the last inputs, zeroes the parameters and clears the stream (fresh stamp). The
  // last time stays.
  void reset();
};

// The bytes a voxel of the pools takes for the attributes a rebuild with `in` attaches: the
// "velocity" vector (always there, direct or tracked) and every other named vector and scalar
// attribute, a name given twice (in any case) counted once.
int64_t geoAttributeBytesPerVoxel(const geoInput_t& in);

// The change test and rebuild. A time that is not later than or equal to the last one
// (the first evaluation included) resets first. Unchanged input: nothing happens, except
// that once the time has advanced, an autotracked "velocity" left from the last move is set
// to 0 (a mesh that stopped does not move). Changed input: the cache takes the input (by
// exchange: `in` then holds the previous arrays), the mesh is voxelized and the attributes
// transferred. Returns false (after the line "[Node:GeoToSolid]: Unable to voxelize
// geometry!" and a reset) when the voxelization fails.
bool geoToSolid(geoToSolidCache_t& cache, geoInput_t& in);

}  // namespace dravcore
