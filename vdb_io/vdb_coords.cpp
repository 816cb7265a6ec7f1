// The grid coordinates of a dense field's voxels.
#include "vdb_io/vdb_coords.h"

namespace dravcore {

openvdb::math::Transform::Ptr fieldTransform(const CDataField3D<float>& field) {
  const float s = field.topology.voxel;
  return openvdb::math::Transform::createLinearTransform((std::isfinite(s) && s > 0.0f) ? double(s) : 1.0);
}

bool fieldGridBox(const CDataField3D<float>& field, openvdb::Coord& lo, openvdb::Coord& hi) {
  if (field.empty()) return false;
  const fieldTopology_t& t = field.topology;
  const int64_t n[3] = {t.nx, t.ny, t.nz}, origin[3] = {t.ox, t.oy, t.oz};
  for (int a = 0; a < 3; ++a) {
    const int64_t first = origin[a], last = origin[a] + n[a] - 1;
    if (first < INT32_MIN || last > INT32_MAX) return false;
    lo[a] = static_cast<int32_t>(first);
    hi[a] = static_cast<int32_t>(last);
  }
  return true;
}

}  // namespace dravcore
