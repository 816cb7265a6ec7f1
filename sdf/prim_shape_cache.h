// The PrimShapeSDF node's state and rebuild: a box, cylinder or sphere placed by an SRT
// matrix as a one-pool SDF stream, with the "velocity" of the placement's translation and
// constant named attributes.
#pragma once

#include <cfloat>
#include <cstdint>
#include <string>
#include <vector>

#include "math/vec.h"
#include "sdf/sdf_pool.h"

namespace dravcore {

struct primScalarRecord_t {
  std::string name;
  float value;
};
struct primVectorRecord_t {
  std::string name;
  vec3_t<float> value;
};

// Equal counts, byte-equal names and bit-equal values (an unchanged NaN is equal).
bool sameScalarAttrRecords(const std::vector<primScalarRecord_t>& a, const std::vector<primScalarRecord_t>& b);
bool sameVectorAttrRecords(const std::vector<primVectorRecord_t>& a, const std::vector<primVectorRecord_t>& b);

struct primShapeCache_t {
  float srt[16] = {};
  int32_t shapeType = 0;
  float voxel = 0.0f;
  float collisionOffset = 0.0f;
  float velocityMultiplier = 0.0f;
  double lastTime = DBL_MAX;
  std::vector<primScalarRecord_t> scalars;
  std::vector<primVectorRecord_t> vectors;
  sdfStream_t stream;
  bool built = false;           // false: the next call rebuilds whatever the inputs
  bool velocityMoving = false;  // the "velocity" attribute is not zero
};

// The change test and rebuild (shapeType already clamped to 0..2). A time earlier than the
// last one (the first call included) takes the incoming placement as the previous one, so
// the velocity is 0, and forces a rebuild. Inputs equal (bit for bit) to the last build's:
// nothing, except that once the time has advanced a velocity left from the last move is set
// to 0. Otherwise the shape is voxelized again and the attributes attached; the record
// arrays are exchanged with the cache's (the caller's then hold the previous ones). A failed
// voxelization: the warning "[Node:PrimShapeSolid]: Unable to voxelize!", no pools.
void buildPrimShapeSDF(primShapeCache_t& cache, const float srt[16], int32_t shapeType, float collisionOffset,
                       float voxel, float velocityMultiplier, std::vector<primScalarRecord_t>& scalars,
                       std::vector<primVectorRecord_t>& vectors, double time);

}  // namespace dravcore
