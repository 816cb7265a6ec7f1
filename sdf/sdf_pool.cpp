// SDF pools, pool lists and streams.
#include "sdf/sdf_pool.h"

#include <cmath>
#include <cstring>

#include "core_system/timestamp.h"

namespace dravcore {

// ---------------------------------------------------------------------- sdfPool_t

sdfPool_t::~sdfPool_t() {
  // reset first zeroes the grid and destroys the attributes. The frees after it then release the
  // storage that reset keeps: the distance data and the surface record storage.
  reset();
  distance.free();
  surfaceRecords.release();
  records.release();
}

void sdfPool_t::reset() {
  const fieldTopology_t& t = distance.topology;
  // The grid is zeroed only when it has both a count and storage, so an empty pool's null data is
  // never written.
  if (t.count > 0 && distance.data.data) {
    std::memset(distance.data.data, 0, static_cast<size_t>(t.count) * sizeof(float));
  }
  // Records are released, while surface records only shrink to zero and keep their storage for the
  // solver's next border build.
  records.release();
  // The map owns the attribute objects, so each one is deleted before the map is cleared; clearing
  // alone would not destroy them.
  for (auto& entry : attributes) delete entry.second;
  attributes.clear();
  surfaceRecords.resize(0);
  borderCached = false;
  collisionOffset = 0.0f;
}

void sdfPool_t::removeAttribute(const std::string& name) {
  const auto it = attributes.find(name);
  // An absent name does nothing. The object is deleted before its entry is erased, while the
  // owning pointer is still at hand.
  if (it == attributes.end()) return;
  delete it->second;
  attributes.erase(it);
}

// ---------------------------------------------------------------------- lists and streams

void clearSdfPoolList(sdfPoolList& pools) {
  while (!pools.empty()) pools.pop_front();
}

void clearPoolList(sdfPoolList& pools, uint64_t& changeStamp) {
  clearSdfPoolList(pools);
  // The stamp is read only after the pools are destroyed, so a reader that compares stamps sees
  // this change.
  changeStamp = readTimeStampCounter();
}

void sdfStream_t::clear() { clearPoolList(pools, changeStamp); }
void sdfStream_t::touch() { changeStamp = readTimeStampCounter(); }
void sdfStream_t::stampBuildClock() { buildClock = monotonicMillis(); }

int64_t collectSdfPools(sdfPoolList& pools, GArray<sdfPool_t*>& out) {
  // n counts the pools visited, not the entries appended, so it can exceed what was added to out.
  int64_t n = 0;
  for (sdfPool_t& pool : pools) {
    out.push_back(&pool);
    ++n;
  }
  return n;
}

// ---------------------------------------------------------------------- attribute look-ups

const attr_t<vec3_t<float>>* findVec3Attribute(const sdfPool_t& pool, const std::string& name) {
  const auto it = pool.attributes.find(name);
  // A missing name, a null entry or a type tag other than vec3 float each give null before any
  // cast.
  if (it == pool.attributes.end() || !it->second || !it->second->isVec3Float()) return nullptr;
  // The text decides the type; the cast only guards against a foreign class claiming it.
  return dynamic_cast<const attr_t<vec3_t<float>>*>(it->second);
}

attr_t<vec3_t<float>>* findVec3Attribute(sdfPool_t& pool, const std::string& name) {
  // Reuses the const lookup. Casting the const away is valid because the pool passed in is itself
  // non-const.
  return const_cast<attr_t<vec3_t<float>>*>(findVec3Attribute(static_cast<const sdfPool_t&>(pool), name));
}

bool allAttributesAreVec3(const sdfPoolList& pools, const std::string& name) {
  // The loop stops at the first pool that lacks the attribute; an empty list never enters it and
  // gives true.
  for (const sdfPool_t& pool : pools) {
    if (!findVec3Attribute(pool, name)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------- geometry

void triangleNormal(const vec3_t<float>& p0, const vec3_t<float>& p1, const vec3_t<float>& p2, vec3_t<float>& normal) {
  const vec3_t<float> n = cross(p1 - p0, p2 - p0);
  const float len = length(n);
  // Collinear or repeated corners give a zero cross product, and this exact test avoids dividing
  // by zero. For example, p0 equal to p1 gives (0, 0, 0).
  if (len == 0.0f) {
    normal = vec3_t<float>(0.0f, 0.0f, 0.0f);
    return;
  }
  normal = vec3_t<float>(n.x / len, n.y / len, n.z / len);
}

void triangleNormal(const triangle_t& triangle, vec3_t<float>& normal) {
  triangleNormal(triangle.v[0], triangle.v[1], triangle.v[2], normal);
}

}  // namespace dravcore
