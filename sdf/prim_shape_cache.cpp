// The PrimShapeSDF node's change test and rebuild.
#include "sdf/prim_shape_cache.h"

#include <cctype>
#include <cstring>

#include "core_system/logging.h"
#include "core_system/text.h"
#include "math/clamp.h"
#include "sdf/mesh_attributes.h"
#include "sdf/prim_shapes.h"

namespace dravcore {
namespace {

// Compares raw bytes, so for floats a NaN equals an identical NaN while 0.0 and -0.0 differ, and
// any such difference counts as a change.
bool sameBits(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

}  // namespace

bool sameScalarAttrRecords(const std::vector<primScalarRecord_t>& a, const std::vector<primScalarRecord_t>& b) {
  if (a.size() != b.size()) return false;
  // Records are matched by position, so the same records in another order count as changed and
  // force a rebuild.
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || !sameBits(&a[i].value, &b[i].value, sizeof(float))) return false;
  return true;
}

// Each value is compared over the whole vec3_t<float> object, byte for byte, with the same NaN and
// signed-zero behaviour as the scalar test.
bool sameVectorAttrRecords(const std::vector<primVectorRecord_t>& a, const std::vector<primVectorRecord_t>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || !sameBits(&a[i].value, &b[i].value, sizeof(vec3_t<float>))) return false;
  return true;
}

void buildPrimShapeSDF(primShapeCache_t& cache, const float srt[16], int32_t shapeType, float collisionOffset,
                       float voxel, float velocityMultiplier, std::vector<primScalarRecord_t>& scalars,
                       std::vector<primVectorRecord_t>& vectors, double time) {
  // Taken before lastTime is overwritten, so a repeated call at the same time is neither advanced
  // nor a reset. The first call sees lastTime DBL_MAX and takes the reset branch.
  const bool advanced = time > cache.lastTime;
  if (time < cache.lastTime) {
    // Taking the incoming placement as the previous one makes the translation difference below
    // zero, so this rebuild gets a zero velocity.
    std::memcpy(cache.srt, srt, sizeof cache.srt);
    cache.built = false;
  }
  cache.lastTime = time;

  // The change test compares these clamped values. A voxel of 0 after one of -1 (both 0.0001), or
  // an offset of -2 after -5 (both 0), is no change.
  const float v = clampMin(voxel, 0.0001f);
  const float offset = clampMin(collisionOffset, 0.0f);
  const bool same = cache.built && sameBits(cache.srt, srt, sizeof cache.srt) && cache.shapeType == shapeType &&
                    sameBits(&cache.voxel, &v, 4) && sameBits(&cache.collisionOffset, &offset, 4) &&
                    sameScalarAttrRecords(scalars, cache.scalars) && sameVectorAttrRecords(vectors, cache.vectors) &&
                    sameBits(&cache.velocityMultiplier, &velocityMultiplier, 4);
  if (same) {
    // A shape that stopped moving: its velocity becomes 0 once.
    if (advanced && cache.velocityMoving) {
      for (sdfPool_t& pool : cache.stream.pools)
        if (attr_t<vec3_t<float>>* a = findVec3Attribute(pool, "velocity"))
          for (vec3_t<float>& x : a->values) x = vec3_t<float>(0.0f);
      cache.velocityMoving = false;
      cache.stream.touch();
    }
    return;
  }

  // Row 3 (elements 12..14) holds the translation. This must run before the copy below replaces
  // the previous placement. Example: x moving from 1.0 to 1.5 with multiplier 2 gives velocity x
  // 1.0.
  const vec3_t<float> velocity((srt[12] - cache.srt[12]) * velocityMultiplier,
                               (srt[13] - cache.srt[13]) * velocityMultiplier,
                               (srt[14] - cache.srt[14]) * velocityMultiplier);
  std::memcpy(cache.srt, srt, sizeof cache.srt);
  cache.shapeType = shapeType;
  cache.voxel = v;
  cache.collisionOffset = offset;
  cache.velocityMultiplier = velocityMultiplier;
  // Swapping avoids copying the records; the caller's vectors come back holding the previous
  // build's records.
  cache.scalars.swap(scalars);
  cache.vectors.swap(vectors);
  cache.built = true;
  cache.velocityMoving = false;

  mat44_t m;
  std::memcpy(m.m, cache.srt, sizeof m.m);
  vec3_t<float> scales;
  // Each row's length is the scale along that local axis.
  for (int r = 0; r < 3; ++r)
    scales[r] = std::sqrt(m.m[r][0] * m.m[r][0] + m.m[r][1] * m.m[r][1] + m.m[r][2] * m.m[r][2]);
  const vec3_t<float> centre(m.m[3][0], m.m[3][1], m.m[3][2]);
  vec3_t<float> axis;
  float angle;
  // The rotation is read from the normalized rows, and the row lengths are restored afterwards.
  matrixToAxisAngle(m, axis, angle);
  // Per voxel: the velocity and every named attribute.
  const int64_t attributeBytes = int64_t(sizeof(vec3_t<float>)) * int64_t(1 + cache.vectors.size()) +
                                 int64_t(sizeof(float)) * int64_t(cache.scalars.size());
  // The attribute bytes count, per voxel, one vector for the velocity, one vector per vector
  // record and one float per scalar record. Example: 2 vector and 3 scalar records give 3 vectors
  // and 3 floats.
  bool ok;
  // Type 0 is a box, 1 a cylinder and any other value a sphere.
  if (shapeType == 0) ok = SDFVoxelizeBox(cache.stream, v, offset, scales, centre, axis, angle, attributeBytes);
  else if (shapeType == 1)
    ok = SDFVoxelizeCylinder(cache.stream, v, offset, scales, centre, axis, angle, attributeBytes);
  else ok = SDFVoxelizeSphere(cache.stream, v, offset, scales, centre, axis, angle, attributeBytes);
  // The voxelizer has already cleared the pool list, so no attributes are attached and no build
  // clock is stamped.
  if (!ok) {
    logWarning("[Node:PrimShapeSolid]: Unable to voxelize!");
    return;
  }
  for (sdfPool_t& pool : cache.stream.pools) SDFPoolAttrAttacher(pool, "velocity", velocity);
  // Any nonzero component marks the velocity for zeroing at the next later call whose inputs are
  // unchanged.
  cache.velocityMoving = velocity.x != 0.0f || velocity.y != 0.0f || velocity.z != 0.0f;
  cache.stream.touch();
  for (const primScalarRecord_t& r : cache.scalars) {
    // Names are lowercased only here, while the change test uses the original case. Renaming
    // "Temp" to "temp" therefore rebuilds with the same attribute name.
    const std::string name = lowerCased(r.name);
    for (sdfPool_t& pool : cache.stream.pools) SDFPoolAttrAttacher(pool, name, r.value);
    cache.stream.touch();
  }
  for (const primVectorRecord_t& r : cache.vectors) {
    const std::string name = lowerCased(r.name);
    for (sdfPool_t& pool : cache.stream.pools) SDFPoolAttrAttacher(pool, name, r.value);
    cache.stream.touch();
  }
  cache.stream.stampBuildClock();
}

}  // namespace dravcore
