// Linear and MacCormack semi-Lagrangian advection, 8 voxels per step.
#include "solver/advection_semi_lagrangian.h"

#include "math/field_kernels.h"
#include "solver/advection_lanes.h"

namespace dravcore {

using namespace advection_detail;

namespace {

// Traces back and samples one source into one destination; the body of the linear pass and of
// MacCormack's forward step.
struct linearPass_t {
  // The grid is held by value, as the lambdas below also capture it. The pointers are raw storage
  // of the fields that AdvectLinear passes in, so a pass must not outlive that call.
  const advectGrid_t g;
  const float *vx, *vy, *vz;
  const float* src;
  float* dst;

  template <class V>
  void operator()(int64_t i, V x, V y, V z) const {
    cell_t<V> c;
    // The sign -1 traces back along the velocity. c receives the cell around the traced position
    // and the fractions fx, fy, fz inside that cell.
    traceCell(g, vx, vy, vz, i, x, y, z, -1.0f, c);
    V corner[8];
    withCornerBase(c, [&](const auto& base) { gatherCorners(src, base, g, corner); });
    // Trilinear weights come from the fractions. For example, fx = 0.25 with fy = fz = 0 gives
    // 0.75 of the low-x corner plus 0.25 of the high-x corner.
    store(dst + i, trilinear(corner, c.fx, c.fy, c.fz));
  }
};

}  // namespace

bool AdvectLinear(const CDataField3D<float>& velocityX, const CDataField3D<float>& velocityY,
                  const CDataField3D<float>& velocityZ, CDataField3D<float>& source, CDataField3D<float>& destination,
                  float dt, float spaceScale) {
  const field_t* fields[] = {&velocityX, &velocityY, &velocityZ, &source, &destination};
  // The second count matches the position of the first destination in the list (4, destination). A
  // failed check returns false before any field is changed.
  if (!checkAdvectionFields("AdvectLinear", fields, 5, 4)) return false;
  // The grid and its indexing come from velocityX's topology. The step length comes from dt and
  // spaceScale.
  const advectGrid_t g = makeAdvectGrid(velocityX.topology, advectionStep(dt, spaceScale, velocityX));

  // Traced positions are clamped up to n - 1.0001, so their upper corners can lie on border
  // voxels; those borders are filled before sampling. Because source is written here, it is not
  // const.
  fillBordersParallel(source);
  const linearPass_t pass{
      g, velocityX.data.data, velocityY.data.data, velocityZ.data.data, source.data.data, destination.data.data};
  // Only voxels from g.slice up to g.count - g.slice are written. The first and last g.slice
  // voxels of destination keep their old values.
  voxelPass(g, g.slice, g.count - g.slice, pass);
  return true;
}

bool AdvectLinearTriple(const CDataField3D<float>& velocityX, const CDataField3D<float>& velocityY,
                        const CDataField3D<float>& velocityZ, CDataField3D<float>& source1,
                        CDataField3D<float>& source2, CDataField3D<float>& source3, CDataField3D<float>& destination1,
                        CDataField3D<float>& destination2, CDataField3D<float>& destination3, float dt,
                        float spaceScale) {
  const field_t* fields[] = {&velocityX, &velocityY,    &velocityZ,    &source1,     &source2,
                             &source3,   &destination1, &destination2, &destination3};
  // Here the destinations start at position 6 of the list.
  if (!checkAdvectionFields("AdvectLinearTriple", fields, 9, 6)) return false;
  const advectGrid_t g = makeAdvectGrid(velocityX.topology, advectionStep(dt, spaceScale, velocityX));

  field_t* sources[] = {&source1, &source2, &source3};
  // Unlike AdvectLinear, the three sources get their faces set to 0 rather than filled borders. A
  // trace whose cell touches a face therefore samples 0 there.
  zeroFacesParallel(sources, 3, false);
  const float *vx = velocityX.data.data, *vy = velocityY.data.data, *vz = velocityZ.data.data;
  const float *s1 = source1.data.data, *s2 = source2.data.data, *s3 = source3.data.data;
  float *d1 = destination1.data.data, *d2 = destination2.data.data, *d3 = destination3.data.data;
  voxelPass(g, g.slice, g.count - g.slice, [&, g](int64_t i, auto x, auto y, auto z) {
    using V = decltype(x);
    cell_t<V> c;
    traceCell(g, vx, vy, vz, i, x, y, z, -1.0f, c);
    V corner[8];
    // One trace serves all three fields: c is computed once, and the same corner array is refilled
    // for each source in turn.
    gatherCorners(s1, c.base, g, corner);
    store(d1 + i, trilinear(corner, c.fx, c.fy, c.fz));
    gatherCorners(s2, c.base, g, corner);
    store(d2 + i, trilinear(corner, c.fx, c.fy, c.fz));
    gatherCorners(s3, c.base, g, corner);
    store(d3 + i, trilinear(corner, c.fx, c.fy, c.fz));
  });
  return true;
}

bool AdvectMaccormack(const CDataField3D<float>& velocityX, const CDataField3D<float>& velocityY,
                      const CDataField3D<float>& velocityZ, CDataField3D<float>& source,
                      CDataField3D<float>& destination, CDataField3D<float>& aux1, CDataField3D<float>& aux2, float dt,
                      float spaceScale) {
  const field_t* fields[] = {&velocityX, &velocityY, &velocityZ, &source, &destination, &aux1, &aux2};
  if (!checkAdvectionFields("AdvectMaccormack", fields, 7, 4)) return false;
  const advectGrid_t g = makeAdvectGrid(velocityX.topology, advectionStep(dt, spaceScale, velocityX));
  const float *vx = velocityX.data.data, *vy = velocityY.data.data, *vz = velocityZ.data.data;
  const float* src = source.data.data;
  // Both passes share this range. The second pass reads exactly the voxels of aux2 and destination
  // that the first pass wrote.
  const int64_t first = g.slice, last = g.count - g.slice;

  // Forward step into aux1, whose faces are then cleared. The same pass leaves the limiter's
  // range (the source cell it sampled) in aux2 (lowest) and the destination (highest), which
  // the second pass reads at its own voxel before it overwrites both.
  fillBordersParallel(source);
  float *a2 = aux2.data.data, *dst = destination.data.data;
  {
    float* a1 = aux1.data.data;
    voxelPass(g, first, last, [&, g](int64_t i, auto x, auto y, auto z) {
      using V = decltype(x);
      cell_t<V> c;
      traceCell(g, vx, vy, vz, i, x, y, z, -1.0f, c);
      V corner[8];
      withCornerBase(c, [&](const auto& base) { gatherCorners(src, base, g, corner); });
      V lo, hi;
      // lo and hi are the lowest and highest of the eight source corners. Until the second pass,
      // destination serves only as storage for hi.
      cornerRange(corner, lo, hi);
      store(a1 + i, trilinear(corner, c.fx, c.fy, c.fz));
      store(a2 + i, lo);
      store(dst + i, hi);
    });
  }
  fillBordersParallel(aux1);

  // Backward step, correction and limiter, voxel by voxel: each reads aux1 (complete after the
  // barrier above) and reads and writes only its own voxel of aux2 and the destination.
  const float* a1 = aux1.data.data;
  voxelPass(g, first, last, [&, g](int64_t i, auto x, auto y, auto z) {
    using V = decltype(x);
    cell_t<V> cf;
    // The sign +1 traces forward from each voxel, the reverse of the first pass, and aux1 is
    // sampled at that position.
    traceCell(g, vx, vy, vz, i, x, y, z, 1.0f, cf);
    V corner[8];
    withCornerBase(cf, [&](const auto& base) { gatherCorners(a1, base, g, corner); });
    const V back = trilinear(corner, cf.fx, cf.fy, cf.fz);
    // Example: aux1 = 2, source = 1 and back = 1.6 give 2 + 0.5 (1 - 1.6) = 1.7. With lo = 1 and
    // hi = 1.5, the clamp below stores 1.5.
    const V corrected = load<V>(a1 + i) + V(0.5f) * (load<V>(src + i) - back);
    const V lo = load<V>(a2 + i), hi = load<V>(dst + i);
    // aux2 ends holding aux1 traced forward. lo was loaded on the line above, so this overwrite
    // loses nothing.
    store(a2 + i, back);
    store(dst + i, clampTo(corrected, lo, hi));
  });
  return true;
}

bool AdvectMaccormackTriple(const CDataField3D<float>& velocityX, const CDataField3D<float>& velocityY,
                            const CDataField3D<float>& velocityZ, CDataField3D<float>& source1,
                            CDataField3D<float>& source2, CDataField3D<float>& source3,
                            CDataField3D<float>& destination1, CDataField3D<float>& destination2,
                            CDataField3D<float>& destination3, CDataField3D<float>& forward1,
                            CDataField3D<float>& forward2, CDataField3D<float>& forward3, float dt, float spaceScale) {
  const field_t* fields[] = {&velocityX,    &velocityY,    &velocityZ,    &source1,  &source2,  &source3,
                             &destination1, &destination2, &destination3, &forward1, &forward2, &forward3};
  if (!checkAdvectionFields("AdvectMaccormack", fields, 12, 6)) return false;
  const advectGrid_t g = makeAdvectGrid(velocityX.topology, advectionStep(dt, spaceScale, velocityX));
  const float *vx = velocityX.data.data, *vy = velocityY.data.data, *vz = velocityZ.data.data;
  // Indexing the fields by k lets each loop below apply one traced cell to all three fields.
  const float* src[3] = {source1.data.data, source2.data.data, source3.data.data};
  float* dst[3] = {destination1.data.data, destination2.data.data, destination3.data.data};
  const int64_t first = g.slice, last = g.count - g.slice;

  // One back-trace, three forward steps.
  field_t* sources[] = {&source1, &source2, &source3};
  zeroFacesParallel(sources, 3, false);
  {
    float* fw[3] = {forward1.data.data, forward2.data.data, forward3.data.data};
    voxelPass(g, first, last, [&, g](int64_t i, auto x, auto y, auto z) {
      using V = decltype(x);
      cell_t<V> c;
      // The forward step traces back once per voxel, and a single withCornerBase call shares the
      // cell's base among the three gathers.
      traceCell(g, vx, vy, vz, i, x, y, z, -1.0f, c);
      withCornerBase(c, [&](const auto& base) {
        for (int k = 0; k < 3; ++k) {
          V corner[8];
          gatherCorners(src[k], base, g, corner);
          store(fw[k] + i, trilinear(corner, c.fx, c.fy, c.fz));
        }
      });
    });
  }
  field_t* forwards[] = {&forward1, &forward2, &forward3};
  // The forward fields' faces are set to 0 before the second pass samples them at forward-traced
  // positions.
  zeroFacesParallel(forwards, 3, false);

  // Backward step of each forward field, correction, and the limiter from the source cell of
  // the first pass, traced again.
  const float* fw[3] = {forward1.data.data, forward2.data.data, forward3.data.data};
  voxelPass(g, first, last, [&, g](int64_t i, auto x, auto y, auto z) {
    using V = decltype(x);
    // corrected outlives the block below, so the forward-traced cell cf is finished with before
    // the back-traced cell c is built.
    V corrected[3];
    {
      cell_t<V> cf;
      traceCell(g, vx, vy, vz, i, x, y, z, 1.0f, cf);
      withCornerBase(cf, [&](const auto& base) {
        for (int k = 0; k < 3; ++k) {
          V corner[8];
          gatherCorners(fw[k], base, g, corner);
          const V back = trilinear(corner, cf.fx, cf.fy, cf.fz);
          corrected[k] = load<V>(fw[k] + i) + V(0.5f) * (load<V>(src[k] + i) - back);
        }
      });
    }
    cell_t<V> c;
    // The first pass's back trace is repeated to reach the same source cell. Neither pass writes
    // the sources, so the corner range found here matches the cell the forward step sampled.
    traceCell(g, vx, vy, vz, i, x, y, z, -1.0f, c);
    withCornerBase(c, [&](const auto& base) {
      for (int k = 0; k < 3; ++k) {
        V corner[8], lo, hi;
        gatherCorners(src[k], base, g, corner);
        cornerRange(corner, lo, hi);
        // Each destination gets its own field's correction, clamped to that field's own corner
        // range rather than a shared one.
        store(dst[k] + i, clampTo(corrected[k], lo, hi));
      }
    });
  });
  // The only false return comes from the field check; once that passes, both passes run and true
  // is returned.
  return true;
}

}  // namespace dravcore
