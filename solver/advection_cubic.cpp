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
// F is computed from shared parts. A Hermite curve from (v0, m0) to (v1, m1) at t equals
// lerp(v0, v1, t) + g(t) (v1 - v0) + h10(t) m0 + h11(t) m1 with g = h01 - t, and the blends
// along the other axes are linear, so Cx = T + g(fx) dT/dx + h10(fx) Mx0 + h11(fx) Mx1 with
// Mx0, Mx1 the bilinear blends (along y, z) of gradX over the cell faces x = x0 and x0 + 1;
// likewise for y and z, so F = T + three such residuals. The gradient of F then needs only the
// slopes of these blends: T's gradient and mixed second derivatives and the face blends'
// slopes. This is the same polynomial as the twelve curves blended one by one, rounded
// differently (within a few float ulps of the values).

// Cubic Hermite basis at t in the residual form: g = h01 - t, h10, h11, and the derivatives
// g' = d01 - 1, d10, d11.
template <class V>
struct hermiteResidual_t {
  V g, h10, h11;
  V gd, d10, d11;

  explicit hermiteResidual_t(V t) {
    const V t2 = t * t, t3 = t2 * t;
    const V twoT = t + t;
    h11 = t3 - t2;               // t^3 - t^2
    h10 = (h11 - t2) + t;        // t^3 - 2t^2 + t
    g = (t2 - t) - (h11 + h11);  // 3t^2 - 2t^3 - t
    d11 = V(3.0f) * t2 - twoT;   // 3t^2 - 2t
    const V u = twoT - V(1.0f);  // 2t - 1
    d10 = d11 - u;               // 3t^2 - 4t + 1
    gd = u - (d11 + d11);        // 6t - 6t^2 - 1
  }
};

// Bilinear blend of q00, q10, q01, q11 (q_jk at (j, k)) at (s, t), its slopes along s and t,
// and its mixed second derivative.
template <class V>
struct bilinearParts_t {
  V value, ds, dt, dst;

  bilinearParts_t(V q00, V q10, V q01, V q11, V s, V t) {
    const V d0 = q10 - q00, d1 = q11 - q01;
    const V q0 = q00 + s * d0, q1 = q01 + s * d1;  // lerp along s at k = 0 and k = 1
    dt = q1 - q0;
    value = q0 + t * dt;
    dst = d1 - d0;
    ds = d0 + t * dst;
  }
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
    // One choice of gather form per packet, none per gather.
    withCornerBase(c, [&](const auto& base) { blend(i, c, base); });
  }

  // Two packets: both traces first, so the second one's gather form is known early.
  void pair(int64_t i, avxsf x0, avxsf y0, avxsf z0, avxsf x1, avxsf y1, avxsf z1) const {
    cell_t<avxsf> c0, c1;
    traceCell(g, vx, vy, vz, i, x0, y0, z0, -1.0f, c0);
    traceCell(g, vx, vy, vz, i + 8, x1, y1, z1, -1.0f, c1);
    withCornerBase(c0, [&](const auto& base) { blend(i, c0, base); });
    withCornerBase(c1, [&](const auto& base) { blend(i + 8, c1, base); });
  }

  template <class V, class B>
  void blend(int64_t i, const cell_t<V>& c, const B& base) const {
    const V fx = c.fx, fy = c.fy, fz = c.fz;

    // The trilinear sample T with its gradient and mixed second derivatives.
    V s[8];
    gatherCorners(src, base, g, s);
    const V dx00 = s[1] - s[0], dx10 = s[3] - s[2], dx01 = s[5] - s[4], dx11 = s[7] - s[6];
    const bilinearParts_t<V> tx(dx00, dx10, dx01, dx11, fy, fz);  // dT/dx, d2T/dxdy, d2T/dxdz
    const bilinearParts_t<V> t(s[0] + fx * dx00, s[2] + fx * dx10, s[4] + fx * dx01, s[6] + fx * dx11, fy, fz);
    V lo, hi;
    cornerRange(s, lo, hi);

    // Residual terms per axis, accumulated into F and its gradient.
    V f = t.value, dFx = tx.value, dFy = t.ds, dFz = t.dt;
    {
      V m[8];
      gatherCorners(gx, base, g, m);
      const hermiteResidual_t<V> h(fx);
      const bilinearParts_t<V> m0(m[0], m[2], m[4], m[6], fy, fz), m1(m[1], m[3], m[5], m[7], fy, fz);
      f = f + (h.g * tx.value + h.h10 * m0.value + h.h11 * m1.value);
      dFx = dFx + (h.gd * tx.value + h.d10 * m0.value + h.d11 * m1.value);
      dFy = dFy + (h.g * tx.ds + h.h10 * m0.ds + h.h11 * m1.ds);
      dFz = dFz + (h.g * tx.dt + h.h10 * m0.dt + h.h11 * m1.dt);
    }
    {
      V m[8];
      gatherCorners(gy, base, g, m);
      const hermiteResidual_t<V> h(fy);
      const bilinearParts_t<V> m0(m[0], m[1], m[4], m[5], fx, fz), m1(m[2], m[3], m[6], m[7], fx, fz);
      f = f + (h.g * t.ds + h.h10 * m0.value + h.h11 * m1.value);
      dFy = dFy + (h.gd * t.ds + h.d10 * m0.value + h.d11 * m1.value);
      dFx = dFx + (h.g * tx.ds + h.h10 * m0.ds + h.h11 * m1.ds);
      dFz = dFz + (h.g * t.dst + h.h10 * m0.dt + h.h11 * m1.dt);
    }
    {
      V m[8];
      gatherCorners(gz, base, g, m);
      const hermiteResidual_t<V> h(fz);
      const bilinearParts_t<V> m0(m[0], m[1], m[2], m[3], fx, fy), m1(m[4], m[5], m[6], m[7], fx, fy);
      f = f + (h.g * t.dt + h.h10 * m0.value + h.h11 * m1.value);
      dFz = dFz + (h.gd * t.dt + h.d10 * m0.value + h.d11 * m1.value);
      dFx = dFx + (h.g * tx.dt + h.h10 * m0.ds + h.h11 * m1.ds);
      dFy = dFy + (h.g * t.dst + h.h10 * m0.dt + h.h11 * m1.dt);
    }
    store(dst + i, clampTo(f, lo, hi));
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
                 CDataField3D<float>& gradOutX, CDataField3D<float>& gradOutY, CDataField3D<float>& gradOutZ, float dt,
                 float spaceScale) {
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
                 const CDataField3D<float>& velocityZ, CDataField3D<float>& source, CDataField3D<float>& destination,
                 CDataField3D<float>& aux1, CDataField3D<float>& aux2, float dt, float spaceScale) {
  const field_t* fields[] = {&velocityX, &velocityY, &velocityZ, &source, &destination, &aux1, &aux2};
  if (!checkAdvectionFields("AdvectSharp", fields, 7, 4, /*minZ=*/4)) return false;
  const advectGrid_t g = makeAdvectGrid(velocityX.topology, advectionStep(dt, spaceScale, velocityX), /*zInset=*/1);

  field_t* faced[] = {&source};
  zeroFacesParallel(faced, 1, true);
  // Layers 1 and nz - 2 are overwritten by the copies below; with nz = 4 they are each other's
  // copy sources and are computed too.
  const int64_t skip = g.nz >= 5 ? 2 : 1;
  const sharpPass_t pass{
      g, velocityX.data.data, velocityY.data.data, velocityZ.data.data, source.data.data, destination.data.data};
  voxelPass(g, skip * g.slice, g.count - skip * g.slice, pass);
  copyInnerZLayersParallel(destination);
  return true;
}

}  // namespace dravcore
