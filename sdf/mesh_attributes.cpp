// Per-voxel attributes of SDF pools from per-corner mesh values.
#include "sdf/mesh_attributes.h"

#include <algorithm>

#include "core_system/logging.h"

namespace dravcore {
namespace {

// Only the float and vec3 specializations below are defined, so transfer can be built only for
// those two value types.
template <typename T>
bool hasTypeName(const attrBase_t& a);
template <>
bool hasTypeName<float>(const attrBase_t& a) {
  return a.isFloat();
}
template <>
bool hasTypeName<vec3_t<float>>(const attrBase_t& a) {
  return a.isVec3Float();
}

template <typename T>
attr_t<T>* attach(sdfPool_t& pool, const std::string& name, const T& defaultValue) {
  const auto it = pool.attributes.find(name);
  // An existing attribute is returned without checking its size or default; the dynamic_cast
  // yields null when it holds another value type.
  if (it != pool.attributes.end()) return dynamic_cast<attr_t<T>*>(it->second);
  attr_t<T>* attr = attr_t<T>::create(defaultValue);
  if (attr) {
    // The attribute goes into the map before resizing so that removeAttribute can find it when the
    // resize fails.
    pool.attributes[name] = attr;
    if (attr->resize(pool.distance.topology.count)) return attr;
    pool.removeAttribute(name);
  }
  // Reached both when create returns null and when the resize fails.
  logError(("[SDFPoolAttrAttacher]: Unable to alloc data for attribute! Removing attribute with name name = " + name)
               .c_str());
  return nullptr;
}

inline float blend(float a, float b, float c0, float c1, float c2) { return (b * c1 + a * c0) + ((1.0f - a) - b) * c2; }
inline vec3_t<float> blend(float a, float b, const vec3_t<float>& c0, const vec3_t<float>& c1,
                           const vec3_t<float>& c2) {
  return {blend(a, b, c0.x, c1.x, c2.x), blend(a, b, c0.y, c1.y, c2.y), blend(a, b, c0.z, c1.z, c2.z)};
}

template <typename T>
void transfer(sdfStream_t& stream, const std::string& name, const GArray<T>& corners) {
  if (corners.size % 3 != 0) {
    logError("[SDFTrimeshAttributeTransfer]: Input data has invalid size!");
    return;
  }
  // Corner values for triangle t sit at 3t, 3t + 1 and 3t + 2.
  const int64_t triangles = corners.size / 3;
  const float s = 1.5259255e-5f;
  for (sdfPool_t& pool : stream.pools) {
    const auto it = pool.attributes.find(name);
    if (it == pool.attributes.end() || !it->second || !hasTypeName<T>(*it->second)) continue;
    attr_t<T>* attr = dynamic_cast<attr_t<T>*>(it->second);
    if (!attr || stream.triangleCount != static_cast<uint64_t>(triangles)) continue;
    // Taking the minimum of the three counts keeps every index below in range for the grid, the
    // records and the values.
    const int64_t n = std::min({pool.distance.topology.count, pool.records.size, attr->values.size});
    for (int64_t k = 0; k < n; ++k) {
      const sdfTriRef_t r = pool.records[k];
      if (r.triangle >= triangles) continue;
      // A weight of 65534 scales to about 1, so a record with u = 65534 and v = 0 takes c0.
      const float a = static_cast<float>(r.u) * s, b = static_cast<float>(r.v) * s;
      const int64_t c = static_cast<int64_t>(r.triangle) * 3;
      attr->values[k] = blend(a, b, corners[c], corners[c + 1], corners[c + 2]);
    }
  }
  // The stamp is refreshed even when every pool was skipped.
  stream.touch();
}

}  // namespace

attr_t<float>* SDFPoolAttrAttacher(sdfPool_t& pool, const std::string& name, float defaultValue) {
  return attach<float>(pool, name, defaultValue);
}
attr_t<vec3_t<float>>* SDFPoolAttrAttacher(sdfPool_t& pool, const std::string& name,
                                           const vec3_t<float>& defaultValue) {
  return attach<vec3_t<float>>(pool, name, defaultValue);
}

void SDFTrimeshAttributeTransfer(sdfStream_t& stream, const std::string& name, const GArray<float>& corners) {
  transfer(stream, name, corners);
}
void SDFTrimeshAttributeTransfer(sdfStream_t& stream, const std::string& name, const GArray<vec3_t<float>>& corners) {
  transfer(stream, name, corners);
}

}  // namespace dravcore
