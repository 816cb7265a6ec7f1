// Index space: the grid coordinates of a field's voxels for a write, and the read's placement of a
// grid in a field, step by step.
#include "vdb_io/vdb_index_space.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <system_error>

#include "math/field_voxel_size.h"
#include "vdb_io/vdb_failsafe.h"

namespace dravcore {

openvdb::math::Transform::Ptr fieldTransform(const CDataField3D<float>& field) {
  const float s = field.topology.voxel;
  return openvdb::math::Transform::createLinearTransform((std::isfinite(s) && s > 0.0f) ? double(s) : 1.0);
}

bool gridBoxOfField(const CDataField3D<float>& field, gridBoxOfField_t& box) {
  if (field.empty()) return false;
  const fieldTopology_t& t = field.topology;
  const int64_t n[3] = {t.nx, t.ny, t.nz}, origin[3] = {t.ox, t.oy, t.oz};
  box.whole = false;
  bool whole = true;
  for (int a = 0; a < 3; ++a) {
    const int64_t first = std::max<int64_t>(origin[a], INT32_MIN),
                  last = std::min<int64_t>(origin[a] + n[a] - 1, INT32_MAX);
    if (first > last) return false;
    whole = whole && first == origin[a] && last == origin[a] + n[a] - 1;
    box.lo[a] = static_cast<int32_t>(first);
    box.hi[a] = static_cast<int32_t>(last);
    box.first[a] = first - origin[a];
  }
  box.whole = whole;
  return true;
}

namespace {

// The grid coordinate floor(w + 0.5) of an index-space value; false when it has none.
bool roundToCoord(double w, int32_t& out) {
  const double r = std::floor(w + 0.5);
  if (!(r >= double(INT32_MIN) && r <= double(INT32_MAX))) return false;
  out = static_cast<int32_t>(r);
  return true;
}

// The index offset floor(0.5 - t / s) between a lattice of spacing s > 0 translated by t and
// the lattice of the same spacing through 0, computed exactly: the signs of (d - 0.5) * s + t and
// (d + 0.5) * s + t are those of the exact values (one rounding each), so a translation of
// exactly half a voxel is a tie whatever the spacing, and goes up. False when the offset is
// beyond any grid coordinate.
bool latticeOffset(double t, double s, int64_t& offset) {
  const double estimate = std::floor(0.5 - t / s);
  if (!(std::fabs(estimate) < 0x1p52)) return false;
  double d = estimate;
  while (std::fma(d - 0.5, s, t) > 0.0) d -= 1.0;
  while (std::fma(d + 0.5, s, t) <= 0.0) d += 1.0;
  offset = static_cast<int64_t>(d);
  return true;
}

// A field voxel's centre within a millionth of a grid voxel below a half lies on the boundary (the
// double error of a decimal lattice put it there) and goes up like the rest, so that every grid
// voxel of a coarser axis covers as many field voxels.
constexpr double kOnBoundary = 1e-6;

// Beyond this many voxels from the origin a field index is refused anyway (its float no longer
// tells thousands of voxels apart): the search for the ends of a coarse axis's range stops there.
constexpr int64_t kSearchReach = int64_t(1) << 40;

// The most indices of one axis whose positions are tried one by one; an axis with more whose
// placement the bound cannot show is refused.
constexpr int64_t kTriedIndices = int64_t(1) << 24;

// Half the unit in the last place of a float of magnitude up to x: the most a rounding to float
// moves a value of that magnitude.
double halfFloatUlp(double x) {
  if (!(x > 0.0)) return 0.0;
  int e = 0;
  std::frexp(x, &e);  // x < 2^e: a float's ulp there is at most 2^(e - 24)
  return std::ldexp(1.0, e - 25);
}

// True when every field index lo .. hi puts the value it takes less than `within` from its place:
// |float(n) * voxel - place(n)| < within, the position computed in single precision as the field
// computes it. `mapping` bounds |n * voxel - place(n)| over the range (what the mapping itself
// allows); when that and the rounding of the positions stay under `within` nothing is tried,
// otherwise every index is (up to kTriedIndices).
template <typename Place>
bool placesEachValue(int64_t lo, int64_t hi, float voxel, double mapping, double within, const Place& place) {
  const double s = voxel, farthest = std::max(std::fabs(double(lo)), std::fabs(double(hi)));
  const double rounding = (farthest > 0x1p24 ? halfFloatUlp(farthest) * s : 0.0) + halfFloatUlp(farthest * s * 1.001);
  if (rounding + mapping + 1e-9 * s < within) return true;
  if (hi - lo >= kTriedIndices) return false;
  for (int64_t n = lo; n <= hi; ++n)
    if (!(std::fabs(double(static_cast<float>(n) * voxel) - place(n)) < within)) return false;
  return true;
}

// The field indices lo .. hi that take grid indices cmin .. cmax on one world axis; false when
// they lie beyond the search (`farthest` then says how far).
bool takingIndices(const latticeAxis_t& L, int64_t cmin, int64_t cmax, int64_t& lo, int64_t& hi, double& farthest) {
  if (L.sameSize) {
    if (!L.known) {
      farthest = std::fabs(L.translation / L.scale);
      return false;
    }
    const int64_t a = L.sign * (cmin - L.offset), b = L.sign * (cmax - L.offset);
    lo = std::min(a, b);
    hi = std::max(a, b);
    return true;
  }
  // The field positions of the grid range's outer faces, then the exact ends by the mapping itself
  // (monotonic in n, rising or falling with the scale's sign).
  const double e1 = ((double(cmin) - 0.5) * L.step + L.translation) / L.unit;
  const double e2 = ((double(cmax) + 0.5) * L.step + L.translation) / L.unit;
  const double first = std::min(e1, e2), last = std::max(e1, e2);
  if (!(std::fabs(first) < double(kSearchReach) && std::fabs(last) < double(kSearchReach))) {
    farthest = std::max(std::fabs(first), std::fabs(last));
    return false;
  }
  auto takes = [&](int64_t n) {
    const double c = L.gridIndexOf(n);
    return c >= double(cmin) && c <= double(cmax);
  };
  lo = static_cast<int64_t>(std::ceil(first));
  while (lo > -kSearchReach && takes(lo - 1)) --lo;
  while (lo < kSearchReach && !takes(lo)) ++lo;
  hi = std::max(lo, static_cast<int64_t>(std::floor(last)));
  while (hi < kSearchReach && takes(hi + 1)) ++hi;
  while (hi > lo && !takes(hi)) --hi;
  return true;
}

// The padded box of real field-index positions lo .. hi, widened to the field indices first .. last
// and rounded out to multiples of 4, at least 4 voxels: field voxels boxLo .. boxHi - 1.
void roundOut(double lo, double hi, int64_t first, int64_t last, int64_t& boxLo, int64_t& boxHi) {
  boxLo = roundDownTo(std::min(static_cast<int64_t>(std::floor(lo - 4.1)), first), 4);
  boxHi = roundUpTo(std::max(static_cast<int64_t>(std::ceil(hi + 4.1)), last + 1), 4);
  if (boxHi - boxLo < 4) boxHi = boxLo + 4;
}

}  // namespace

openvdb::CoordBBox activeBoxOf(const openvdb::GridBase& grid) {
  openvdb::CoordBBox box;
  runVdbWork([&] { box = grid.evalActiveVoxelBoundingBox(); });
  return box;
}

double heldScale(double scale) {
  // A float is a size a field holds as it is (a field's own grid stores its voxel size so).
  if (!(std::fabs(scale) <= FLT_MAX) || double(static_cast<float>(scale)) == scale) return scale;
  char text[32];
  const std::to_chars_result written =
      std::to_chars(text, text + sizeof text, scale, std::chars_format::general, FLT_DIG);
  double decimal = scale;
  if (written.ec != std::errc() || std::from_chars(text, written.ptr, decimal).ec != std::errc()) return scale;
  return std::fabs(scale - decimal) <= kStoredScaleRounding * std::fabs(scale) ? decimal : scale;
}

double heldVoxelSize(double size) {
  if (fieldHoldsVoxelSize(size) || !fieldHoldsVoxelSize(size * (1.0 + kStoredScaleRounding))) return size;
  return double(kFieldSmallestVoxel);
}

double heldRatio(double ratio) {
  if (!(std::fabs(ratio) <= FLT_MAX)) return ratio;
  const double f = static_cast<float>(ratio);
  return std::fabs(ratio - f) <= kStoredScaleRounding * std::fabs(ratio) ? f : ratio;
}

float requireFieldVoxelSize(const openvdb::GridBase& grid, const vdbGridOrigin_t& origin,
                            const vdbGridLattice_t& lattice) {
  const double finest = heldVoxelSize(heldScale(lattice.finest()));
  if (!fieldHoldsVoxelSize(finest)) {
    const openvdb::Vec3d& v = lattice.voxel;
    OPENVDB_THROW(openvdb::ValueError, voxelSizeRefusal(vdbGridNamed(grid, origin), v[0], v[1], v[2]));
  }
  return static_cast<float>(finest);
}

double latticeAxis_t::gridIndexOf(int64_t n) const {
  if (sameSize) return double(sign * n + offset);
  return std::floor((double(n) * unit - translation) / step + kOnBoundary + 0.5);
}

latticeAxis_t latticeAxisOf(const vdbGridLattice_t& lattice, int worldAxis, float voxel) {
  latticeAxis_t L;
  L.axis = lattice.axis[worldAxis];
  L.scale = L.step = heldScale(lattice.scale[worldAxis]);
  L.translation = lattice.translation[worldAxis];
  L.unit = voxel;
  // The axis's size in field voxels as the field holds it (a ratio of 3.0000000012 is 3), a
  // field voxel being the field's own voxel size: a coarse axis far out then covers each of its
  // voxels with as many field voxels as near the origin, and its boundaries lie where the field's
  // own positions meet them.
  const double finest = heldScale(lattice.finest()), ratio = heldRatio(std::fabs(L.scale) / finest);
  L.sameSize = static_cast<float>(std::fabs(L.scale)) == static_cast<float>(finest) || ratio == 1.0;
  if (!L.sameSize) L.step = std::copysign(ratio * L.unit, L.scale);
  if (L.sameSize) {
    L.sign = L.scale < 0.0 ? -1 : 1;
    L.known = latticeOffset(double(L.sign) * L.translation, std::fabs(L.scale), L.offset);
  }
  return L;
}

axisCoords_t::axisCoords_t(const latticeAxis_t& axis, int64_t n, int64_t origin)
    : coord(static_cast<size_t>(n)), valid(static_cast<size_t>(n)) {
  for (int64_t i = 0; i < n; ++i) {
    const double c = axis.known ? axis.gridIndexOf(origin + i) : double(INT64_MAX);
    valid[i] = c >= double(INT32_MIN) && c <= double(INT32_MAX) ? 1 : 0;
    coord[i] = valid[i] ? static_cast<int32_t>(c) : 0;
  }
}

bool sampledCoordOf(const openvdb::math::Transform& xf, const openvdb::Vec3d& position, openvdb::Coord& c) {
  const openvdb::Vec3d w = xf.worldToIndex(position);
  int32_t k[3];
  if (!(roundToCoord(w[0], k[0]) && roundToCoord(w[1], k[1]) && roundToCoord(w[2], k[2]))) return false;
  c = openvdb::Coord(k[0], k[1], k[2]);
  return true;
}

void gridVoxelReach(const openvdb::math::Transform& xf, double voxel, const openvdb::Vec3d& c, openvdb::Vec3d& lo,
                    openvdb::Vec3d& hi) {
  lo = openvdb::Vec3d(HUGE_VAL);
  hi = openvdb::Vec3d(-HUGE_VAL);
  for (int corner = 0; corner < 8; ++corner) {
    const openvdb::Vec3d p =
        xf.indexToWorld(openvdb::Vec3d(c[0] + ((corner & 1) ? 0.5 : -0.5), c[1] + ((corner & 2) ? 0.5 : -0.5),
                                       c[2] + ((corner & 4) ? 0.5 : -0.5))) /
        voxel;
    lo = openvdb::math::minComponent(lo, p);
    hi = openvdb::math::maxComponent(hi, p);
  }
}

fieldBoxOfGrid_t fieldBoxOfGrid(const openvdb::math::Transform& xf, const vdbGridLattice_t& lattice,
                                const openvdb::CoordBBox& active, float voxel) {
  fieldBoxOfGrid_t out;
  const double s = voxel;
  if (lattice.perAxis) {
    for (int a = 0; a < 3; ++a) {
      const latticeAxis_t L = latticeAxisOf(lattice, a, voxel);
      const int64_t cmin = active.min()[L.axis], cmax = active.max()[L.axis];
      int64_t first = 0, last = 0;
      double farthest = 0.0;
      if (!takingIndices(L, cmin, cmax, first, last, farthest)) {
        out.farthest = std::max(out.farthest, farthest);
        out.placed = false;
        continue;
      }
      out.farthest = std::max({out.farthest, std::fabs(double(first)), std::fabs(double(last))});
      // A value's place is its grid voxel's centre where the file puts it, c * scale + translation;
      // the mapping puts the field voxel n within half a grid voxel of c * step + translation by n
      // times its unit (exactly, up to the boundary's millionth on a coarse axis), and step is scale
      // up to the file's rounding and the field's voxel size. It is placed while under a voxel from
      // its place beyond that half: |float position - centre| < (grid voxel + field voxel) / 2.
      const double g = std::fabs(L.scale), unit = L.sameSize ? g : L.unit;
      const double held = std::fabs(double(std::max(std::abs(cmin), std::abs(cmax))) * (L.scale - L.step));
      const double mapping = std::fabs(double(first) * (s - unit)) + std::fabs(double(last) * (s - unit)) +
                             std::fabs(L.step) * (0.5 + kOnBoundary) + held;
      const auto centre = [&](int64_t n) { return L.placeOf(L.gridIndexOf(n)); };
      if (!out.placed || !placesEachValue(first, last, voxel, mapping, 0.5 * (g + s), centre)) {
        out.placed = false;
        continue;
      }
      const double p1 = (double(cmin) * L.scale + L.translation) / s;
      const double p2 = (double(cmax) * L.scale + L.translation) / s;
      roundOut(std::min(p1, p2), std::max(p1, p2), first, last, out.bounds.lo[a], out.bounds.hi[a]);
    }
    return out;
  }
  // The centres of the corner voxels, and the corners of the voxels' whole extent.
  openvdb::Vec3d lo(HUGE_VAL), hi(-HUGE_VAL), reachLo(HUGE_VAL), reachHi(-HUGE_VAL);
  for (int c = 0; c < 8; ++c) {
    const openvdb::Vec3d corner((c & 1) ? active.max().x() : active.min().x(),
                                (c & 2) ? active.max().y() : active.min().y(),
                                (c & 4) ? active.max().z() : active.min().z());
    const openvdb::Vec3d w = xf.indexToWorld(corner) / s;
    openvdb::Vec3d eLo, eHi;
    gridVoxelReach(xf, s, corner, eLo, eHi);
    lo = openvdb::math::minComponent(lo, w);
    hi = openvdb::math::maxComponent(hi, w);
    reachLo = openvdb::math::minComponent(reachLo, eLo);
    reachHi = openvdb::math::maxComponent(reachHi, eHi);
  }
  // A sampled value's place is the field voxel's own position, where the grid was sampled: it is
  // placed while its single-precision position rounds less than half a voxel from it.
  for (int a = 0; a < 3; ++a) {
    const double first = std::ceil(reachLo[a]), last = std::floor(reachHi[a]);
    out.farthest = std::max({out.farthest, std::fabs(first), std::fabs(last)});
    if (!(std::fabs(first) < double(kSearchReach) && std::fabs(last) < double(kSearchReach)) ||
        !placesEachValue(int64_t(first), int64_t(last), voxel, 0.0, 0.5 * s,
                         [&](int64_t n) { return sampledPosition(n, voxel); }))
      out.placed = false;
  }
  if (!out.placed) return out;
  for (int a = 0; a < 3; ++a)
    roundOut(lo[a], hi[a], static_cast<int64_t>(std::ceil(reachLo[a])), static_cast<int64_t>(std::floor(reachHi[a])),
             out.bounds.lo[a], out.bounds.hi[a]);
  return out;
}

gridInField_t placeGridInField(const openvdb::GridBase& grid, const vdbGridOrigin_t& origin) {
  gridInField_t p;
  p.active = activeBoxOf(grid);
  p.lattice = requireUsableTransform(grid, origin, p.active);
  p.voxel = requireFieldVoxelSize(grid, origin, p.lattice);
  if (!p.active.empty()) p.field = fieldBoxOfGrid(grid.transform(), p.lattice, p.active, p.voxel);
  return p;
}

}  // namespace dravcore
