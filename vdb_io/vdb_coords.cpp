// The grid coordinates of a dense field's voxels.
#include "vdb_io/vdb_coords.h"

#include <algorithm>

namespace dravcore {

openvdb::math::Transform::Ptr fieldTransform(const CDataField3D<float>& field) {
  const float s = field.topology.voxel;
  return openvdb::math::Transform::createLinearTransform((std::isfinite(s) && s > 0.0f) ? double(s) : 1.0);
}

bool fieldGridBox(const CDataField3D<float>& field, openvdb::Coord& lo, openvdb::Coord& hi) {
  if (field.empty()) return false;
  const fieldTopology_t& t = field.topology;
  const openvdb::math::Transform::Ptr xf = fieldTransform(field);
  const int64_t n[3] = {t.nx, t.ny, t.nz}, origin[3] = {t.ox, t.oy, t.oz};
  for (int a = 0; a < 3; ++a) {
    int32_t first = 0, last = 0;
    openvdb::Vec3d w(0.0);
    w[a] = worldOf(0, origin[a], t.voxel);
    if (!roundToCoord(xf->worldToIndex(w)[a], first)) return false;
    w[a] = worldOf(n[a] - 1, origin[a], t.voxel);
    if (!roundToCoord(xf->worldToIndex(w)[a], last)) return false;
    lo[a] = std::min(first, last);
    hi[a] = std::max(first, last);
  }
  return true;
}

}  // namespace dravcore
