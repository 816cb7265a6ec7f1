// Analytic solids into SDF pools.
#include "sdf/prim_shapes.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include "core_system/logging.h"
#include "core_system/memory_budget.h"
#include "math/clamp.h"
#include "math/field3d.h"
#include "math/field_limits.h"

namespace dravcore {
namespace {

// Gives the Euclidean length of the first three components of rows 0..2, which is the scale along
// each local axis.
vec3_t<float> rowLengths(const mat44_t& m) {
  vec3_t<float> l;
  for (int r = 0; r < 3; ++r) l[r] = std::sqrt(m.m[r][0] * m.m[r][0] + m.m[r][1] * m.m[r][1] + m.m[r][2] * m.m[r][2]);
  return l;
}

// Multiplies the row vector (x, y, z, 1) by m and divides by w. For matrices whose column 3 is (0,
// 0, 0, 1), as voxelize builds them, w is 1.
vec3_t<float> transformPoint(const mat44_t& m, float x, float y, float z) {
  float o[4];
  for (int c = 0; c < 4; ++c) o[c] = x * m.m[0][c] + y * m.m[1][c] + z * m.m[2][c] + m.m[3][c];
  const float rw = 1.0f / o[3];
  return {o[0] * rw, o[1] * rw, o[2] * rw};
}

enum class shape_t { box, cylinder, sphere };

bool voxelize(shape_t shape, sdfStream_t& stream, float voxel, float collisionOffset, const vec3_t<float>& S,
              const vec3_t<float>& C, const vec3_t<float>& axis, float angle, int64_t attributeBytes) {
  // The tags are indexed by the enum's order (box 0, cylinder 1, sphere 2), so the two must stay
  // in step.
  static const char* const kTags[3] = {"[SDFVoxelizeBox]", "[SDFVoxelizeCylinder]", "[SDFVoxelizeSphere]"};
  const char* tag = kTags[static_cast<int>(shape)];
  const float v = clampMin(voxel, 0.0001f);
  // This is the band kept outside the surface. Example: voxel 0.1 gives pad 0.21, so the grid
  // reaches 0.21 past each face.
  const float pad = 2.1f * v;

  // These three steps leave exactly one pool. A longer list is cleared and a new pool is added; a
  // single pool is reset and reused.
  if (stream.pools.size() > 1) clearSdfPoolList(stream.pools);
  if (stream.pools.size() == 1) stream.pools.front().reset();
  if (stream.pools.empty()) stream.pools.emplace_back();
  sdfPool_t& pool = stream.pools.front();

  vec3_t<float> L;
  // L holds the padded half-extents that map the unit cube (+-1) onto the grid box. The cylinder
  // takes its radius from S.x in local x and z and its half-height from S.y along local y; the
  // sphere uses S.x on every axis.
  if (shape == shape_t::box) L = {S.x + pad, S.y + pad, S.z + pad};
  else if (shape == shape_t::cylinder) L = {S.x + pad, S.y + pad, S.x + pad};
  else L = vec3_t<float>(S.x + pad);
  mat44_t M = mat44_t::identity();
  setRowLengths(M, L);
  rotationFromAxisAngle(M, axis, angle);
  // Column 3 is zeroed and the translation goes into row 3, so transformPoint's w stays 1.
  for (int r = 0; r < 3; ++r) M.m[r][3] = 0.0f;
  M.m[3][0] = C.x;
  M.m[3][1] = C.y;
  M.m[3][2] = C.z;
  M.m[3][3] = 1.0f;

  vec3_t<float> mn, mx;
  cubeCornersBounds(M, mn, mx);
  // The sphere's grid uses alignment 2 and the other shapes use 1; the value is passed alike to
  // the bounds, limit and resize calls.
  const int64_t alignment = shape == shape_t::sphere ? 2 : 1;
  voxelBounds_t grid;
  // Counts one grid of float distances plus the caller's attribute bytes per voxel. When the
  // bounds cannot be computed, this check is skipped and the limit check below decides.
  if (boxToVoxelBounds(v, mn, mx, grid, alignment) &&
      !memoryEstimate_t().add(1, gridVoxelCount(grid), int64_t(sizeof(float)) + attributeBytes).check(tag)) {
    clearSdfPoolList(stream.pools);
    return false;
  }
  if (!boxWithinLimit(v, mn, mx, alignment, tag) ||
      !pool.distance.resizeToBox(v, mn, mx, false, nullptr, alignment, 3)) {
    logError((std::string(tag) + ": Unable to allocate data buffer!").c_str());
    clearSdfPoolList(stream.pools);
    return false;
  }
  CDataField3D<float>& f = pool.distance;
  // -FLT_MAX marks every voxel outside the padded shape; only voxels inside it are overwritten
  // below.
  std::fill(f.data.begin(), f.data.end(), -FLT_MAX);
  pool.collisionOffset = clampMin(collisionOffset, 0.0f);
  // For a box or cylinder with positive scales, this equals the value at the centre, since min(L)
  // - pad is the smallest scale. The sphere's centre value is 0.05 voxel above it. The stamps
  // scale their distance thresholds by this value.
  if (shape == shape_t::box) pool.largestValue = std::min(std::fabs(S.x), std::min(std::fabs(S.y), std::fabs(S.z)));
  else if (shape == shape_t::cylinder) pool.largestValue = std::min(std::fabs(S.x), std::fabs(S.y));
  else pool.largestValue = std::fabs(S.x);

  if (!f.empty()) {
    // inv maps world points into the padded unit cube. rigidInv has unit rows, so it undoes only
    // rotation and translation and gives local coordinates in world units.
    mat44_t inv = M, rigidInv = M;
    setRowLengths(rigidInv, vec3_t<float>(1.0f));
    invertMatrix44(inv);
    invertMatrix44(rigidInv);
    const fieldTopology_t& t = f.topology;
    for (int64_t k = 0; k < t.nz; ++k) {
      // World coordinates are the grid index (with origin) times the voxel size, matching the
      // positions passed to the stamps.
      const float pz = static_cast<float>(t.oz + k) * v;
      for (int64_t j = 0; j < t.ny; ++j) {
        const float py = static_cast<float>(t.oy + j) * v;
        // Data is laid out with x fastest, then y, then z slices.
        float* row = f.data.data + t.slice * k + t.nx * j;
        for (int64_t i = 0; i < t.nx; ++i) {
          const float px = static_cast<float>(t.ox + i) * v;
          if (shape == shape_t::sphere) {
            const float dx = px - C.x, dy = py - C.y, dz = pz - C.z;
            const float r2 = dx * dx + dy * dy + dz * dz;
            // The value works out to S.x + 0.05v - distance. Example: S.x 1 and v 0.1 give L.x
            // 1.21, a value of zero at distance 1.005, -0.205 at the rim of the padded sphere, and
            // -FLT_MAX beyond.
            if (r2 <= L.x * L.x) row[i] = L.x - std::sqrt(r2) - 2.05f * v;
          } else if (shape == shape_t::box) {
            const vec3_t<float> q = transformPoint(inv, px, py, pz);
            if (std::fabs(q.x) <= 1.0f && std::fabs(q.y) <= 1.0f && std::fabs(q.z) <= 1.0f) {
              const vec3_t<float> R = transformPoint(rigidInv, px, py, pz);
              // Subtracting pad turns the padded half-extents back into the scales, giving the
              // smallest S - |R| over the axes. Example: S (1, 2, 3) and R (0.5, 0, 0) give
              // min(0.5, 2, 3) = 0.5. Values outside reach down to -pad.
              row[i] = std::min(L.x - std::fabs(R.x), std::min(L.y - std::fabs(R.y), L.z - std::fabs(R.z))) - pad;
            }
          } else {
            const vec3_t<float> R = transformPoint(rigidInv, px, py, pz);
            const float rr = R.x * R.x + R.z * R.z;
            // The cylinder's axis is local y: the radial distance in x and z is tested against the
            // padded radius, and the height against the padded half-height.
            if (rr <= L.x * L.x && -L.y <= R.y && R.y <= L.y)
              row[i] = std::min(L.x - std::sqrt(rr), L.y - std::fabs(R.y)) - pad;
          }
        }
      }
    }
  }
  stream.touch();
  return true;
}

}  // namespace

mat44_t mat44_t::identity() {
  mat44_t r{};
  for (int i = 0; i < 4; ++i) r.m[i][i] = 1.0f;
  return r;
}

void vec3Normalize(vec3_t<float>& v) {
  const float l = length(v);
  // The negated test also catches a NaN length.
  if (!(l > 0.0f)) {
    v = vec3_t<float>(0.0f);
    return;
  }
  v = vec3_t<float>(v.x / l, v.y / l, v.z / l);
}

void setRowLengths(mat44_t& m, const vec3_t<float>& lengths) {
  for (int r = 0; r < 3; ++r) {
    vec3_t<float> row(m.m[r][0], m.m[r][1], m.m[r][2]);
    vec3Normalize(row);
    // A zero row stays zero whatever length it is given.
    for (int c = 0; c < 3; ++c) m.m[r][c] = row[c] * lengths[r];
  }
}

void matrixToAxisAngle(mat44_t& m, vec3_t<float>& axis, float& angle) {
  const vec3_t<float> lengths = rowLengths(m);
  // Rows are normalized so the trace formula sees a pure rotation; the lengths are put back at the
  // end.
  setRowLengths(m, vec3_t<float>(1.0f));
  float c = (m.m[0][0] + m.m[1][1] + m.m[2][2] - 1.0f) * 0.5f;
  c = c > 1.0f ? 1.0f : (c < -1.0f ? -1.0f : c);  // rounding must not leave the domain
  angle = std::acos(c);
  // For a rotation built by rotationFromAxisAngle, these differences are 2 sin(angle) times the
  // axis, so the two functions round-trip for angles in (0, pi). At the identity (c 1, angle 0)
  // the differences vanish and vec3Normalize gives the axis (0, 0, 0).
  axis = vec3_t<float>(m.m[2][1] - m.m[1][2], m.m[0][2] - m.m[2][0], m.m[1][0] - m.m[0][1]);
  vec3Normalize(axis);
  setRowLengths(m, lengths);
}

void rotationFromAxisAngle(mat44_t& m, const vec3_t<float>& axis, float angle) {
  const vec3_t<float> lengths = rowLengths(m);
  const float c = std::cos(angle), s = std::sin(angle), t = 1.0f - c;
  const float x = axis.x, y = axis.y, z = axis.z;
  // With axis (0, 0, 0) and angle 0, these rows are the identity.
  const float rows[3][3] = {{x * x * t + c, x * y * t - s * z, x * z * t + s * y},
                            {x * y * t + s * z, y * y * t + c, y * z * t - s * x},
                            {x * z * t - s * y, y * z * t + s * x, z * z * t + c}};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) m.m[r][k] = rows[r][k];
  setRowLengths(m, lengths);
}

bool invertMatrix44(mat44_t& m) {
  float a[4][8];
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      a[r][c] = m.m[r][c];
      a[r][c + 4] = r == c ? 1.0f : 0.0f;
    }
  for (int i = 0; i < 4; ++i) {
    // A row is swapped in only when the pivot is below 1e-7, taking the first lower row whose
    // entry is at least 1e-6. m is written only after the loop, so a false return leaves it
    // untouched.
    if (std::fabs(a[i][i]) < 1.0e-7f) {
      int swapRow = -1;
      for (int r = i + 1; r < 4; ++r)
        if (std::fabs(a[r][i]) >= 1.0e-6f) {
          swapRow = r;
          break;
        }
      if (swapRow < 0) return false;
      for (int c = 0; c < 8; ++c) std::swap(a[i][c], a[swapRow][c]);
    }
    const float p = 1.0f / a[i][i];
    for (int c = 0; c < 8; ++c) a[i][c] *= p;
    for (int r = 0; r < 4; ++r) {
      if (r == i) continue;
      const float f = a[r][i];
      if (f == 0.0f) continue;
      for (int c = 0; c < 8; ++c) a[r][c] -= f * a[i][c];
    }
  }
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m.m[r][c] = a[r][c + 4];
  return true;
}

void cubeCornersBounds(const mat44_t& m, vec3_t<float>& mn, vec3_t<float>& mx) {
  mn = vec3_t<float>(FLT_MAX);
  mx = vec3_t<float>(-FLT_MAX);
  for (int i = 0; i < 8; ++i) {
    // Bits 0, 1 and 2 of i choose the sign of x, y and z, giving all eight corners.
    const vec3_t<float> p = transformPoint(m, (i & 1) ? 1.0f : -1.0f, (i & 2) ? 1.0f : -1.0f, (i & 4) ? 1.0f : -1.0f);
    for (int a = 0; a < 3; ++a) {
      mn[a] = std::min(mn[a], p[a]);
      mx[a] = std::max(mx[a], p[a]);
    }
  }
}

bool SDFVoxelizeBox(sdfStream_t& stream, float voxel, float collisionOffset, const vec3_t<float>& scales,
                    const vec3_t<float>& centre, const vec3_t<float>& axis, float angle, int64_t attributeBytes) {
  return voxelize(shape_t::box, stream, voxel, collisionOffset, scales, centre, axis, angle, attributeBytes);
}
bool SDFVoxelizeCylinder(sdfStream_t& stream, float voxel, float collisionOffset, const vec3_t<float>& scales,
                         const vec3_t<float>& centre, const vec3_t<float>& axis, float angle, int64_t attributeBytes) {
  return voxelize(shape_t::cylinder, stream, voxel, collisionOffset, scales, centre, axis, angle, attributeBytes);
}
bool SDFVoxelizeSphere(sdfStream_t& stream, float voxel, float collisionOffset, const vec3_t<float>& scales,
                       const vec3_t<float>& centre, const vec3_t<float>& axis, float angle, int64_t attributeBytes) {
  return voxelize(shape_t::sphere, stream, voxel, collisionOffset, scales, centre, axis, angle, attributeBytes);
}

}  // namespace dravcore
