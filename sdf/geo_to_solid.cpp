// The GeometryToSDF node's change test and rebuild.
#include "sdf/geo_to_solid.h"

#include <cctype>
#include <cstring>
#include <set>

#include "core_system/logging.h"
#include "core_system/text.h"
#include "sdf/mesh_attributes.h"
#include "sdf/mesh_voxelizer.h"

namespace dravcore {
namespace {

template <typename T>
bool sameBytes(const GArray<T>& a, const GArray<T>& b) {
  // Size 0 skips memcmp, so two empty arrays compare equal whatever their data pointers hold.
  return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, static_cast<size_t>(a.size) * sizeof(T)) == 0);
}

template <typename T>
void swapArrays(GArray<T>& a, GArray<T>& b) {
  // The swap goes through a temporary by moves, so neither array's elements are copied.
  GArray<T> t(std::move(a));
  a = std::move(b);
  b = std::move(t);
}

}  // namespace

// Records must match pairwise in order: the same name (case counts) and the same value bytes.
template <typename T>
bool geoAttrRecordsEqual(const std::vector<geoAttrRecord_t<T>>& a, const std::vector<geoAttrRecord_t<T>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || !sameBytes(a[i].values, b[i].values)) return false;
  return true;
}
// Explicit instantiations for the two record types the header's declaration is used with; any
// other element type has no definition to link.
template bool geoAttrRecordsEqual(const std::vector<geoAttrRecord_t<float>>&,
                                  const std::vector<geoAttrRecord_t<float>>&);
template bool geoAttrRecordsEqual(const std::vector<geoAttrRecord_t<vec3_t<float>>>&,
                                  const std::vector<geoAttrRecord_t<vec3_t<float>>>&);

// The last time is kept, so a following call at the same time counts as neither reversed nor
// advanced.
void geoToSolidCache_t::reset() {
  // Releasing the last triangles makes any non-empty mesh differ on the next call, forcing a
  // rebuild.
  lastTriangles.release();
  lastIndices.release();
  params = geoToSolidParams_t{};
  scalars.clear();
  vectors.clear();
  trackedVelocityMoving = false;
  stream.clear();
}

int64_t geoAttributeBytesPerVoxel(const geoInput_t& in) {
  // As the rebuild attaches them: "velocity" and the vectors first, then the scalars; a name
  // already attached is not allocated again.
  std::set<std::string> names{"velocity"};
  // The seed name covers "velocity" even when no vector record has that name. Example: vectors
  // "velocity" and "Color", scalars "color" and "density" give two vectors and one scalar, because
  // "color" is already taken.
  int64_t bytes = int64_t(sizeof(vec3_t<float>));
  for (const geoAttrRecord_t<vec3_t<float>>& r : in.vectors)
    if (!r.name.empty() && names.insert(lowerCased(r.name)).second) bytes += int64_t(sizeof(vec3_t<float>));
  for (const geoAttrRecord_t<float>& r : in.scalars)
    if (!r.name.empty() && names.insert(lowerCased(r.name)).second) bytes += int64_t(sizeof(float));
  return bytes;
}

bool geoToSolid(geoToSolidCache_t& cache, geoInput_t& in) {
  // The initial lastTime of DBL_MAX makes the first finite time go backwards and reset. A NaN time
  // also fails the test and resets.
  const bool advanced = in.time > cache.lastTime;
  if (!(in.time >= cache.lastTime)) cache.reset();
  cache.lastTime = in.time;

  // Parameters compare bit for bit, padding included, so 0.0 and -0.0 count as a change.
  const bool changed = !sameBytes(in.triangles, cache.lastTriangles) ||
                       !geoAttrRecordsEqual(in.scalars, cache.scalars) ||
                       !geoAttrRecordsEqual(in.vectors, cache.vectors) ||
                       std::memcmp(&in.params, &cache.params, sizeof(geoToSolidParams_t)) != 0;
  if (!changed) {
    // A mesh that stopped moving: its tracked velocity becomes 0 once.
    if (advanced && cache.trackedVelocityMoving) {
      // Every pool holding "velocity" is zeroed, then the touch marks the stream modified.
      for (sdfPool_t& pool : cache.stream.pools)
        if (attr_t<vec3_t<float>>* v = findVec3Attribute(pool, "velocity"))
          for (vec3_t<float>& x : v->values) x = vec3_t<float>(0.0f);
      cache.trackedVelocityMoving = false;
      cache.stream.touch();
    }
    // Unchanged input keeps the stream as it is and counts as success.
    return true;
  }

  // The cache takes the new input; `in` keeps the previous triangles for the velocity.
  cache.scalars.swap(in.scalars);
  cache.vectors.swap(in.vectors);
  cache.params = in.params;
  // After the swaps, `in.triangles` and `in.pointIndices` hold the previous rebuild's mesh, which
  // the velocity tracking below reads.
  swapArrays(cache.lastTriangles, in.triangles);
  swapArrays(cache.lastIndices, in.pointIndices);
  const geoToSolidParams_t& p = cache.params;
  if (!buildVoxelGrids(cache.stream, cache.lastTriangles, p.closed != 0, true, p.voxel, p.collisionOffset, p.exactBand,
                       p.proxyBand, p.proximityScale)) {
    logError("[Node:GeoToSolid]: Unable to voxelize geometry!");
    // A reset after failure leaves an empty cache, so the next call rebuilds instead of comparing
    // against the failed input.
    cache.reset();
    return false;
  }
  // These now hold the previous records taken from the cache, which are no longer needed.
  in.scalars.clear();
  in.vectors.clear();

  // One entry per triangle corner; `index[i]` maps corner i to the point whose per-point value it
  // takes.
  const int64_t n = cache.lastTriangles.size * 3;
  const int32_t* index = cache.lastIndices.data;
  GArray<float> scalarCorners;
  GArray<vec3_t<float>> vectorCorners;
  // Both buffers are reused for every attribute of their type.
  if (!scalarCorners.resize(n) || !vectorCorners.resize(n)) {
    logError("[Node:GeoToSolid]: Unable to allocate aux memory for geometry processing!");
    cache.reset();
    return false;
  }
  cache.trackedVelocityMoving = false;
  size_t firstUserVector = 0;
  if (p.autotrack) {
    // The same triangles with the same point indices: the corner moves since the last rebuild.
    const bool sameTopology =
        in.triangles.size == cache.lastTriangles.size && sameBytes(in.pointIndices, cache.lastIndices);
    // After a reset the previous mesh is empty, so the first rebuild always takes this branch
    // unless the new mesh is empty too.
    if (!sameTopology) {
      logInfo("[Node:GeoToSolid]: Velocity autotrack is possible only on constant topology mesh!");
      const GArray<vec3_t<float>>& direct = cache.vectors[0].values;
      for (int64_t i = 0; i < n; ++i) vectorCorners[i] = direct[index[i]];
    } else {
      for (int64_t t = 0; t < cache.lastTriangles.size; ++t)
        for (int c = 0; c < 3; ++c) {
          // New minus previous position, scaled. Example: a corner moving from (1,0,0) to
          // (1.5,0,0) with multiplier 2 gives (1,0,0).
          const vec3_t<float> d = cache.lastTriangles[t].v[c] - in.triangles[t].v[c];
          vectorCorners[t * 3 + c] =
              vec3_t<float>(d.x * p.velocityMultiplier, d.y * p.velocityMultiplier, d.z * p.velocityMultiplier);
        }
    }
    for (const vec3_t<float>& v : vectorCorners)
      if (v.x != 0.0f || v.y != 0.0f || v.z != 0.0f) cache.trackedVelocityMoving = true;
    // Each pool gets "velocity" initialised to zero before the corner values are transferred.
    for (sdfPool_t& pool : cache.stream.pools) SDFPoolAttrAttacher(pool, "velocity", vec3_t<float>(0.0f));
    cache.stream.touch();
    SDFTrimeshAttributeTransfer(cache.stream, "velocity", vectorCorners);
    // vectors[0] has already supplied or been replaced by the tracked velocity, so the user loop
    // starts after it.
    firstUserVector = 1;
  }
  for (size_t r = firstUserVector; r < cache.vectors.size(); ++r) {
    const geoAttrRecord_t<vec3_t<float>>& rec = cache.vectors[r];
    if (rec.name.empty()) continue;
    const std::string name = lowerCased(rec.name);
    // A later record named "velocity" overwrites the tracked values, so the stop-zeroing no longer
    // applies.
    if (name == "velocity" && r > 0) cache.trackedVelocityMoving = false;  // replaced by the user's
    for (sdfPool_t& pool : cache.stream.pools) SDFPoolAttrAttacher(pool, name, vec3_t<float>(0.0f));
    cache.stream.touch();
    for (int64_t i = 0; i < n; ++i) vectorCorners[i] = rec.values[index[i]];
    SDFTrimeshAttributeTransfer(cache.stream, name, vectorCorners);
  }
  for (const geoAttrRecord_t<float>& rec : cache.scalars) {
    if (rec.name.empty()) continue;
    const std::string name = lowerCased(rec.name);
    for (sdfPool_t& pool : cache.stream.pools) SDFPoolAttrAttacher(pool, name, 0.0f);
    cache.stream.touch();
    for (int64_t i = 0; i < n; ++i) scalarCorners[i] = rec.values[index[i]];
    SDFTrimeshAttributeTransfer(cache.stream, name, scalarCorners);
  }
  // The build clock is stamped only when a rebuild completes.
  cache.stream.stampBuildClock();
  return true;
}

}  // namespace dravcore
