// Smart (Hermite) and sharp (Catmull-Rom) advection, 8 voxels per step.
//
// Corner k = a + 2b + 4c of a cell is voxel (x0 + a, y0 + b, z0 + c). The per-axis curves are
// indexed by the two other axes' corner bits: x curves by b + 2c, y curves by a + 2c, z curves
// by a + 2b.
#include "solver/advection_cubic.h"

#include "solver/advection_lanes.h"

namespace dravcore {

using namespace advection_detail;

namespace {

// lerp(lerp(v0, v1, s), lerp(v2, v3, s), t): the sample of four curves, linear along the two
// other axes.
template <class V>
inline V bilinear(const V v[4], V s, V t) {
  return lerp(lerp(v[0], v[1], s), lerp(v[2], v[3], s), t);
}

// ------------------------------------------------------------------ smart
// Cubic Hermite basis at t and its derivative.
template <class V>
struct hermite_t {
  V h00, h10, h01, h11;
  V d00, d10, d01, d11;

  explicit hermite_t(V t) {
    const V t2 = t * t, t3 = t2 * t;
    h00 = V(2.0f) * t3 - V(3.0f) * t2 + V(1.0f);
    h10 = t3 - V(2.0f) * t2 + t;
    h01 = V(3.0f) * t2 - V(2.0f) * t3;
    h11 = t3 - t2;
    d00 = V(6.0f) * t2 - V(6.0f) * t;
    d10 = V(3.0f) * t2 - V(4.0f) * t + V(1.0f);
    d01 = V(6.0f) * t - V(6.0f) * t2;
    d11 = V(3.0f) * t2 - V(2.0f) * t;
  }
  // Curve from (value v0, slope m0) to (v1, m1), and its derivative.
  V curve(V v0, V m0, V v1, V m1) const { return h00 * v0 + h10 * m0 + h01 * v1 + h11 * m1; }
  V slope(V v0, V m0, V v1, V m1) const { return d00 * v0 + d10 * m0 + d01 * v1 + d11 * m1; }
};

struct smartPass_t {
  const advectGrid_t g;
  const float *vx, *vy, *vz;
  const float *src, *gx, *gy, *gz;
  float *dst, *outX, *outY, *outZ;

  template <class V>
  void operator()(int64_t i, V x, V y, V z) const {
    cell_t<V> c;
    traceCell(g, vx, vy, vz, i, x, y, z, -1.0f, c);
    V s[8], mx[8], my[8], mz[8];
    gatherCorners(src, c.base, g, s);
    gatherCorners(gx, c.base, g, mx);
    gatherCorners(gy, c.base, g, my);
    gatherCorners(gz, c.base, g, mz);
    const hermite_t<V> hx(c.fx), hy(c.fy), hz(c.fz);

    // The twelve curves and their derivatives along their own axis.
    V cx[4], cy[4], cz[4], sx[4], sy[4], sz[4];
    for (int r = 0; r < 4; ++r) {
      const int kx = 2 * r;                     // (0, b, c)
      const int ky = (r & 1) + 4 * (r >> 1);    // (a, 0, c)
      const int kz = r;                         // (a, b, 0)
      cx[r] = hx.curve(s[kx], mx[kx], s[kx + 1], mx[kx + 1]);
      sx[r] = hx.slope(s[kx], mx[kx], s[kx + 1], mx[kx + 1]);
      cy[r] = hy.curve(s[ky], my[ky], s[ky + 2], my[ky + 2]);
      sy[r] = hy.slope(s[ky], my[ky], s[ky + 2], my[ky + 2]);
      cz[r] = hz.curve(s[kz], mz[kz], s[kz + 4], mz[kz + 4]);
      sz[r] = hz.slope(s[kz], mz[kz], s[kz + 4], mz[kz + 4]);
    }

    // F = Cx + Cy + Cz - 2 T, limited to the corner range.
    const V two(2.0f);
    const V trilin = trilinear(s, c.fx, c.fy, c.fz);
    const V f = bilinear(cx, c.fy, c.fz) + bilinear(cy, c.fx, c.fz) + bilinear(cz, c.fx, c.fy) - two * trilin;
    V lo, hi;
    cornerRange(s, lo, hi);
    store(dst + i, clampTo(f, lo, hi));

    // Gradient of F: each curve's own slope, the linear weights' slopes (-1, +1) along the
    // other axes, and those of the trilinear part.
    const V dxT[4] = {s[1] - s[0], s[3] - s[2], s[5] - s[4], s[7] - s[6]};
    const V dyT[4] = {s[2] - s[0], s[3] - s[1], s[6] - s[4], s[7] - s[5]};
    const V dzT[4] = {s[4] - s[0], s[5] - s[1], s[6] - s[2], s[7] - s[3]};
    const V dFx = bilinear(sx, c.fy, c.fz) + lerp(cy[1] - cy[0], cy[3] - cy[2], c.fz) +
                  lerp(cz[1] - cz[0], cz[3] - cz[2], c.fy) - two * bilinear(dxT, c.fy, c.fz);
    const V dFy = bilinear(sy, c.fx, c.fz) + lerp(cx[1] - cx[0], cx[3] - cx[2], c.fz) +
                  lerp(cz[2] - cz[0], cz[3] - cz[1], c.fx) - two * bilinear(dyT, c.fx, c.fz);
    const V dFz = bilinear(sz, c.fx, c.fy) + lerp(cx[2] - cx[0], cx[3] - cx[1], c.fy) +
                  lerp(cy[2] - cy[0], cy[3] - cy[1], c.fx) - two * bilinear(dzT, c.fx, c.fy);
    store(outX + i, dFx);
    store(outY + i, dFy);
    store(outZ + i, dFz);
  }
};

// ------------------------------------------------------------------ sharp
// Catmull-Rom weights at t for four consecutive samples.
template <class V>
struct catmullRom_t {
  V k0, k1, k2, k3;

  explicit catmullRom_t(V t) {
    const V t2 = t * t, t3 = t2 * t;
    const V half(0.5f);
    k0 = t2 - half * t3 - half * t;
    k1 = V(1.5f) * t3 - V(2.5f) * t2 + V(1.0f);
    k2 = V(2.0f) * t2 - V(1.5f) * t3 + half * t;
    k3 = half * t3 - half * t2;
  }
  V curve(V v0, V v1, V v2, V v3) const { return k0 * v0 + k1 * v1 + k2 * v2 + k3 * v3; }
};

struct sharpPass_t {
  const advectGrid_t g;
  const float *vx, *vy, *vz;
  const float* src;
  float* dst;

  template <class V>
  void operator()(int64_t i, V x, V y, V z) const {
    cell_t<V> c;
    traceCell(g, vx, vy, vz, i, x, y, z, -1.0f, c);
    const int64_t nx = g.nx, slice = g.slice;

    // 32 source voxels: four x rows of four, and the outer neighbours of the corners along y and z.
    V row[4][4], outerY[2][4], outerZ[2][4];
    for (int r = 0; r < 4; ++r) gatherFour(src, c.base, -1 + (r & 1) * nx + (r >> 1) * slice, row[r]);
    for (int k = 0; k < 2; ++k) {
      gatherTwoPairs(src, c.base, -nx + k * slice, 2 * nx + k * slice, outerY[k]);  // y0 - 1, y0 + 2 at z0 + k
      gatherTwoPairs(src, c.base, -slice + k * nx, 2 * slice + k * nx, outerZ[k]);  // z0 - 1, z0 + 2 at y0 + k
    }
    V corner[8];
    for (int r = 0; r < 4; ++r) {
      corner[2 * r] = row[r][1];
      corner[2 * r + 1] = row[r][2];
    }

    const catmullRom_t<V> wx(c.fx), wy(c.fy), wz(c.fz);
    V cx[4], cy[4], cz[4];
    for (int r = 0; r < 4; ++r) {
      const int a = r & 1, hiBit = r >> 1;
      const int ky = a + 4 * hiBit;  // (a, 0, c)
      const int kz = r;              // (a, b, 0)
      cx[r] = wx.curve(row[r][0], row[r][1], row[r][2], row[r][3]);
      cy[r] = wy.curve(outerY[hiBit][a], corner[ky], corner[ky + 2], outerY[hiBit][2 + a]);
      cz[r] = wz.curve(outerZ[hiBit][a], corner[kz], corner[kz + 4], outerZ[hiBit][2 + a]);
    }
    const V f = bilinear(cx, c.fy, c.fz) + bilinear(cy, c.fx, c.fz) + bilinear(cz, c.fx, c.fy) -
                V(2.0f) * trilinear(corner, c.fx, c.fy, c.fz);
    V lo, hi;
    cornerRange(corner, lo, hi);
    store(dst + i, clampTo(f, lo, hi));
  }
};

}  // namespace

bool AdvectSmart(const CDataField3D<float>& velocityX, const CDataField3D<float>& velocityY,
                 const CDataField3D<float>& velocityZ, CDataField3D<float>& source, CDataField3D<float>& gradX,
                 CDataField3D<float>& gradY, CDataField3D<float>& gradZ, CDataField3D<float>& destination,
                 CDataField3D<float>& gradOutX, CDataField3D<float>& gradOutY, CDataField3D<float>& gradOutZ,
                 float dt, float spaceScale) {
  const field_t* fields[] = {&velocityX, &velocityY,   &velocityZ, &source,   &gradX,   &gradY,
                             &gradZ,     &destination, &gradOutX,  &gradOutY, &gradOutZ};
  if (!checkAdvectionFields("AdvectSmart", fields, 11, 7)) return false;
  const advectGrid_t g = makeAdvectGrid(velocityX.topology, advectionStep(dt, spaceScale, velocityX));

  field_t* faced[] = {&source, &gradX, &gradY, &gradZ};
  zeroFacesParallel(faced, 4, false);
  const smartPass_t pass{g,
                         velocityX.data.data,
                         velocityY.data.data,
                         velocityZ.data.data,
                         source.data.data,
                         gradX.data.data,
                         gradY.data.data,
                         gradZ.data.data,
                         destination.data.data,
                         gradOutX.data.data,
                         gradOutY.data.data,
                         gradOutZ.data.data};
  voxelPass(g, g.slice, g.count - g.slice, pass);
  return true;
}

bool AdvectSharp(const CDataField3D<float>& velocityX, const CDataField3D<float>& velocityY,
                 const CDataField3D<float>& velocityZ, CDataField3D<float>& source,
                 CDataField3D<float>& destination, CDataField3D<float>& aux1, CDataField3D<float>& aux2, float dt,
                 float spaceScale) {
  const field_t* fields[] = {&velocityX, &velocityY, &velocityZ, &source, &destination, &aux1, &aux2};
  if (!checkAdvectionFields("AdvectSharp", fields, 7, 4, /*minZ=*/4)) return false;
  const advectGrid_t g = makeAdvectGrid(velocityX.topology, advectionStep(dt, spaceScale, velocityX), /*zInset=*/1);

  field_t* faced[] = {&source};
  zeroFacesParallel(faced, 1, true);
  // Layers 1 and nz - 2 are overwritten by the copies below; with nz = 4 they are each other's
  // copy sources and are computed too.
  const int64_t skip = g.nz >= 5 ? 2 : 1;
  const sharpPass_t pass{g, velocityX.data.data, velocityY.data.data, velocityZ.data.data, source.data.data,
                         destination.data.data};
  voxelPass(g, skip * g.slice, g.count - skip * g.slice, pass);
  copyInnerZLayersParallel(destination);
  return true;
}

}  // namespace dravcore
