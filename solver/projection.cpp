// Pressure gradient subtraction with wall faces and obstacles.
#include "solver/projection.h"

#include <cmath>
#include <limits>

#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "math/avxsf.h"
#include "solver/obstacle_border.h"

namespace dravcore {

// Subtracts the central-difference pressure gradient (half the difference of the two neighbours)
// from the velocity over the voxels outside the first and last z planes. It returns the largest
// speed afterwards: the square root of the largest squared magnitude, 0 when all are zero, NaN
// when any square is NaN. Collective; empty or mismatched fields log an error (participant 0) and
// return 0 with nothing changed.
float Pressure(CDataField3D<float>& ux, CDataField3D<float>& uy, CDataField3D<float>& uz, CDataField3D<float>& p,
               uint8_t faceMask, const sdfPoolList& obstacles) {
  CThreadPool& tp = globalThreadPool();
  using F = CDataField3D<float>;
  if (ux.empty() || !F::sameTopology(ux, uy) || !F::sameTopology(ux, uz) || !F::sameTopology(ux, p)) {
    if (tp.currentWorkerIndex() <= 0)
      logError("[Pressure]: Some of input fields are invalid or have different topology!");
    return 0.0f;
  }
  const fieldTopology_t& t = p.topology;
  // Faces of one axis at a time, so no two tasks write the same edge voxel.
  for (int axis = 0; axis < 3; ++axis) {
    const int64_t n = axis == 0 ? t.nx : axis == 1 ? t.ny : t.nz;
    tp.parallelFor(0, 2, 1, [&](int64_t& f, int64_t& l) {
      for (int64_t side = f; side < l; ++side) {
        const int face = 2 * axis + static_cast<int>(side);
        // A closed face copies the layer two in onto the outer layer, so the central difference
        // next to the wall is 0. With n = 10, layer 9 takes layer 7, and layer 8's difference p[9]
        // - p[7] vanishes. Open faces, or axes shorter than 3, get pressure 0.
        const int64_t outer = side ? n - 1 : 0, mirror = side ? n - 3 : 2;
        if ((faceMask & (1u << face)) && n >= 3) p.copyLayer(axis, outer, mirror);
        else p.fillLayer(axis, outer, 0.0f);
      }
    });
  }
  tp.barrier();
  // Solid voxels take neighbouring fluid pressure, so the gradient across obstacle surfaces uses
  // fluid values; the face pass must be done first, hence the barrier.
  SDFPressCorrector(obstacles, p);

  float* u = ux.data.data;
  float* v = uy.data.data;
  float* w = uz.data.data;
  const float* pd = p.data.data;
  const int64_t nx = t.nx, s = t.slice;
  float largest = 0.0f;
  tp.parallelFor(s, t.count - s, 4096, [&](int64_t& first, int64_t& last) {
    const avxsf half(0.5f);
    avxsf m = avxsf::zero();
    avxsf bad = avxsf::zero();  // lanes that met a NaN square
    int64_t i = first;
    for (; i + 8 <= last; i += 8) {
      const avxsf a = avxsf::load(u + i) - half * (avxsf::load(pd + i + 1) - avxsf::load(pd + i - 1));
      const avxsf b = avxsf::load(v + i) - half * (avxsf::load(pd + i + nx) - avxsf::load(pd + i - nx));
      const avxsf c = avxsf::load(w + i) - half * (avxsf::load(pd + i + s) - avxsf::load(pd + i - s));
      a.store(u + i);
      b.store(v + i);
      c.store(w + i);
      const avxsf sq = a * a + b * b + c * c;
      m = vmax(m, sq);
      bad = bad | cmpNeq(sq, sq);
    }
    // A lane that met a NaN square in any vector step makes the chunk's maximum NaN.
    float mm = anyLane(bad) ? std::numeric_limits<float>::quiet_NaN() : hmax(m);
    for (; i < last; ++i) {
      u[i] = u[i] - 0.5f * (pd[i + 1] - pd[i - 1]);
      v[i] = v[i] - 0.5f * (pd[i + nx] - pd[i - nx]);
      w[i] = w[i] - 0.5f * (pd[i + s] - pd[i - s]);
      const float sq = u[i] * u[i] + v[i] * v[i] + w[i] * w[i];
      // Once mm is NaN it stays NaN; a NaN square turns it NaN.
      if (sq > mm || sq != sq) mm = mm != mm ? mm : sq;
    }
    if (mm > largest || mm != mm) largest = largest != largest ? largest : mm;
  });
  // A NaN anywhere makes the result NaN, so that callers can tell a broken velocity.
  const float top = reduceMaxOrNaN(tp, largest);
  if (top != top) return top;
  return top > 0.0f ? std::sqrt(top) : 0.0f;
}

}  // namespace dravcore
