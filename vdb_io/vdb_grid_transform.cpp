// The check of a read grid's transform, and the sizes and lattice the conversion takes from it.
#include "vdb_io/vdb_grid_transform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "core_system/shown_text.h"
#include "math/field_voxel_size.h"
#include "vdb_io/vdb_bytes.h"

namespace dravcore {
namespace {

namespace math = openvdb::math;

// The grid as a refusal names it: the file and the name asked for, quoted as every refusal
// quotes a grid's name.
std::string gridOf(const openvdb::GridBase& grid, const vdbGridOrigin_t& origin) {
  return origin.path.empty() ? "the grid " + quotedVdbName(grid.getName())
                             : shownFileText(origin.path) + " holds " + quotedVdbName(origin.grid);
}

std::string sizesText(const openvdb::Vec3d& v) { return voxelSizesText(v[0], v[1], v[2]); }

bool allFinite(const openvdb::Vec3d& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

bool allPositive(const openvdb::Vec3d& v) { return v[0] > 0.0 && v[1] > 0.0 && v[2] > 0.0; }

// True when every value the map stores is finite. The frustum stores a box, its taper and depth
// and a second map; every other map stores doubles alone, which its serialisation lists.
bool mapIsFinite(const math::MapBase& map) {
  if (map.isType<math::NonlinearFrustumMap>()) {
    const auto& frustum = static_cast<const math::NonlinearFrustumMap&>(map);
    return allFinite(frustum.getBBox().min()) && allFinite(frustum.getBBox().max()) &&
           std::isfinite(frustum.getTaper()) && std::isfinite(frustum.getDepth()) && mapIsFinite(frustum.secondMap());
  }
  std::ostringstream os;
  map.write(os);
  const std::string bytes = os.str();
  for (size_t at = 0; at + sizeof(double) <= bytes.size(); at += sizeof(double)) {
    double v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// For a lattice map, its axes, scale and translation per world axis (OpenVDB maps an index row
// vector, so row r of an affine map's 3x3 part is index axis r's step in world space) and whether
// it stores a voxel size of its own (which must then be the magnitude of its scale). False for
// every other map. No map is built: OpenVDB refuses to build an affine map of a small determinant.
bool latticeOf(const math::MapBase& map, const openvdb::Vec3d& centre, const openvdb::Vec3d& reach,
               vdbGridLattice_t& lattice, bool& storesVoxelSize) {
  storesVoxelSize = true;
  lattice.translation = openvdb::Vec3d(0.0);
  if (map.isType<math::ScaleMap>() || map.isType<math::UniformScaleMap>()) {
    lattice.scale = static_cast<const math::ScaleMap&>(map).getScale();
    return true;
  }
  if (map.isType<math::ScaleTranslateMap>() || map.isType<math::UniformScaleTranslateMap>()) {
    const auto& st = static_cast<const math::ScaleTranslateMap&>(map);
    lattice.scale = st.getScale();
    lattice.translation = st.getTranslation();
    return true;
  }
  storesVoxelSize = false;
  if (map.isType<math::TranslationMap>()) {
    lattice.scale = openvdb::Vec3d(1.0);
    lattice.translation = static_cast<const math::TranslationMap&>(map).getTranslation();
    return true;
  }
  if (map.isType<math::AffineMap>()) {
    const openvdb::Mat4d& m = static_cast<const math::AffineMap&>(map).getConstMat4();
    // Each row's largest entry, the rows' columns a permutation; then every other entry zero, tiny
    // beside its row's largest, or varying by a small fraction of a voxel of its world axis over
    // the grid's box, its value at the box's centre taken into the translation.
    int column[3], rowOf[3], taken = 0;
    for (int r = 0; r < 3; ++r) {
      int c = 0;
      for (int k = 1; k < 3; ++k)
        if (std::fabs(m(r, k)) > std::fabs(m(r, c))) c = k;
      if (taken & (1 << c)) return false;
      taken |= 1 << c;
      column[r] = c;
      rowOf[c] = r;
    }
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        const double entry = std::fabs(m(r, c));
        if (c == column[r] || entry <= 1e-12 * std::fabs(m(r, column[r]))) continue;
        if (!(entry * reach[r] <= kOffAxisReach * std::fabs(m(rowOf[c], c)))) return false;
      }
    lattice.translation = m.getTranslation();
    for (int r = 0; r < 3; ++r) {
      lattice.axis[column[r]] = r;
      lattice.scale[column[r]] = m(r, column[r]);
      for (int c = 0; c < 3; ++c)
        if (c != column[r] && std::fabs(m(r, c)) > 1e-12 * std::fabs(m(r, column[r])))
          lattice.translation[c] += m(r, c) * centre[r];
    }
    return true;
  }
  return false;
}

// True when the inverse map takes a point and its three neighbours one voxel away back to within
// a thousandth of a voxel (a map that flattens an axis, or whose stored inverse is not its
// inverse, does not). The points lie at the index origin, or at the centre of a frustum's box.
bool mapIsInvertible(const math::Transform& xf) {
  openvdb::Vec3d base(0.0);
  if (const auto frustum = xf.constMap<math::NonlinearFrustumMap>())
    base = (frustum->getBBox().min() + frustum->getBBox().max()) * 0.5;
  for (int n = 0; n < 4; ++n) {
    openvdb::Vec3d p = base;
    if (n > 0) p[n - 1] += 1.0;
    const openvdb::Vec3d back = xf.worldToIndex(xf.indexToWorld(p));
    const double tolerance = 1e-3 * (1.0 + std::max({std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2])}));
    for (int a = 0; a < 3; ++a)
      if (!(std::fabs(back[a] - p[a]) <= tolerance)) return false;
  }
  return true;
}

// A stored voxel size agrees with the scale when it is its magnitude, up to a relative millionth
// (OpenVDB stores the magnitude itself).
bool agrees(const openvdb::Vec3d& stored, const openvdb::Vec3d& scale) {
  for (int a = 0; a < 3; ++a)
    if (!(std::fabs(stored[a] - std::fabs(scale[a])) <= 1e-6 * std::fabs(scale[a]))) return false;
  return true;
}

}  // namespace

std::string vdbGridNamed(const openvdb::GridBase& grid, const vdbGridOrigin_t& origin) { return gridOf(grid, origin); }

std::string vdbGridOfFile(const openvdb::GridBase& grid, const vdbGridOrigin_t& origin) {
  return origin.path.empty() ? "the grid " + quotedVdbName(grid.getName())
                             : "the grid " + quotedVdbName(origin.grid) + " of " + shownText(origin.path);
}

vdbGridLattice_t requireUsableTransform(const openvdb::GridBase& grid, const vdbGridOrigin_t& origin,
                                        const openvdb::CoordBBox& active) {
  const math::Transform& xf = grid.transform();
  const math::MapBase& map = *xf.baseMap();
  if (!mapIsFinite(map))
    OPENVDB_THROW(openvdb::ValueError, gridOf(grid, origin) + " with a transform that is not finite");
  const std::string degenerate = gridOf(grid, origin) + " with a degenerate transform (it cannot be inverted)";
  vdbGridLattice_t lattice;
  try {
    const openvdb::Vec3d stored = xf.voxelSize();
    // The box's centre on each index axis, and how far its indices reach from it, plus one.
    openvdb::Vec3d centre(0.0), reach(1.0);
    if (!active.empty())
      for (int a = 0; a < 3; ++a) {
        centre[a] = 0.5 * (double(active.min()[a]) + double(active.max()[a]));
        reach[a] = 1.0 + 0.5 * (double(active.max()[a]) - double(active.min()[a]));
      }
    bool storesVoxelSize = false;
    lattice.perAxis = latticeOf(map, centre, reach, lattice, storesVoxelSize);
    lattice.voxel = stored;
    if (lattice.perAxis) {
      for (int a = 0; a < 3; ++a) lattice.voxel[lattice.axis[a]] = std::fabs(lattice.scale[a]);
    } else if (map.isType<math::AffineMap>()) {
      // The length of each index axis's step, from the matrix itself: the map's stored size is the
      // difference of two positions, which a far translation rounds.
      const openvdb::Mat4d& m = static_cast<const math::AffineMap&>(map).getConstMat4();
      for (int r = 0; r < 3; ++r) lattice.voxel[r] = openvdb::Vec3d(m(r, 0), m(r, 1), m(r, 2)).length();
    }
    if (!(allFinite(lattice.voxel) && allPositive(lattice.voxel) && allPositive(stored) && mapIsInvertible(xf)))
      OPENVDB_THROW(openvdb::ValueError, degenerate);
    if (storesVoxelSize && !agrees(stored, lattice.scale))
      OPENVDB_THROW(openvdb::ValueError, gridOf(grid, origin) +
                                             " with a damaged transform (its map stores voxel size " +
                                             sizesText(stored) + " at scale " + sizesText(lattice.scale) + ")");
  } catch (const openvdb::ArithmeticError&) {
    OPENVDB_THROW(openvdb::ValueError, degenerate);
  }
  return lattice;
}

std::string farGridText(const openvdb::GridBase& grid, const vdbGridOrigin_t& origin, double farthest) {
  char distance[32];
  std::snprintf(distance, sizeof distance, farthest < 1e15 ? "%.0f" : "%.3g", farthest);
  return gridOf(grid, origin) + " " + distance + " voxels from the origin, " + kFarFieldReason;
}

void requireFieldPlacement(const openvdb::GridBase& grid, const vdbGridOrigin_t& origin, bool placed, double farthest) {
  if (!placed) OPENVDB_THROW(openvdb::ValueError, farGridText(grid, origin, farthest));
}

}  // namespace dravcore
