// The grid coordinates of a dense field's voxels.
#include "vdb_io/vdb_coords.h"

#include <algorithm>

namespace dravcore {

openvdb::math::Transform::Ptr fieldTransform(const CDataField3D<float>& field) {
  const float s = field.topology.voxel;
  // A NaN, infinite, zero or negative voxel size gives 1: 0.5 stays 0.5, -2 becomes 1.
  return openvdb::math::Transform::createLinearTransform((std::isfinite(s) && s > 0.0f) ? double(s) : 1.0);
}

bool gridBoxOfField(const CDataField3D<float>& field, gridBoxOfField_t& box) {
  if (field.empty()) return false;
  const fieldTopology_t& t = field.topology;
  // Counts and origins are held in 64 bits so that origin + n - 1 cannot overflow.
  const int64_t n[3] = {t.nx, t.ny, t.nz}, origin[3] = {t.ox, t.oy, t.oz};
  box.whole = false;
  bool whole = true;
  for (int a = 0; a < 3; ++a) {
    // For example, origin INT32_MIN - 3 with 10 voxels gives lo INT32_MIN, first 3 and whole
    // false.
    const int64_t first = std::max<int64_t>(origin[a], INT32_MIN),
                  last = std::min<int64_t>(origin[a] + n[a] - 1, INT32_MAX);
    // An axis with no 32-bit coordinate returns false while box.whole is still false.
    if (first > last) return false;
    whole = whole && first == origin[a] && last == origin[a] + n[a] - 1;
    box.lo[a] = static_cast<int32_t>(first);
    box.hi[a] = static_cast<int32_t>(last);
    box.first[a] = first - origin[a];
  }
  box.whole = whole;
  return true;
}

}  // namespace dravcore
