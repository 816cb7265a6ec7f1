// Velocity divergence with wall faces and obstacle surfaces.
#include "solver/divergence.h"

#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "math/avxsf.h"
#include "math/field_kernels.h"
#include "sdf/sdf_stamps.h"
#include "solver/obstacle_border.h"

namespace dravcore {

// The field pointers are read through one more indirection on each call, so a chunk always uses
// the fields' current storage. Worked case with factor -0.5: ux[i+1] = 3, ux[i-1] = 1 and the
// other differences 0 give sum 2, so div[i] grows by 1.
void divergenceRange::operator()(int64_t& first, int64_t& last) const {
  float* d = *div;
  const float *u = *ux, *v = *uy, *w = *uz;
  const int64_t n = nx, s = slice;
  const float f = *factor;
  const avxsf fv(f);
  int64_t i = first;
  // Each packet reads from i - slice up to i + 7 + slice, so every chunk must lie inside [slice,
  // count - slice).
  for (; i + 8 <= last; i += 8) {
    const avxsf sum = (avxsf::load(u + i + 1) - avxsf::load(u + i - 1)) +
                      (avxsf::load(v + i + n) - avxsf::load(v + i - n)) +
                      (avxsf::load(w + i + s) - avxsf::load(w + i - s));
    (avxsf::load(d + i) - fv * sum).store(d + i);
  }
  // The remaining voxels use the same formula one at a time, so chunk lengths need not be
  // multiples of eight.
  for (; i < last; ++i) {
    const float sum = (u[i + 1] - u[i - 1]) + (v[i + n] - v[i - n]) + (w[i + s] - w[i - s]);
    d[i] = d[i] - f * sum;
  }
}

void Divergence(CDataField3D<float>& ux, CDataField3D<float>& uy, CDataField3D<float>& uz, CDataField3D<float>& div,
                uint8_t faceMask, const sdfPoolList& obstacles) {
  CThreadPool& tp = globalThreadPool();
  using F = CDataField3D<float>;
  if (ux.empty() || !F::sameTopology(ux, uy) || !F::sameTopology(ux, uz) || !F::sameTopology(ux, div)) {
    // Only participant 0, or a thread outside a job, logs the warning. Every participant returns
    // before any barrier, so the collective stays consistent.
    if (tp.currentWorkerIndex() <= 0)
      logWarning("[Divergence]: Some of input fields are invalid or have different topology!");
    return;
  }
  const fieldTopology_t& t = ux.topology;
  // Task k: face k (x-min, x-max, y-min, y-max, z-min, z-max) of the component normal to it.
  F* normal[3] = {&ux, &uy, &uz};
  // There are six tasks with a grain of 1, one per face. Each task writes only the component
  // normal to its face.
  tp.parallelFor(0, 6, 1, [&](int64_t& f, int64_t& l) {
    for (int64_t face = f; face < l; ++face) {
      const int axis = static_cast<int>(face / 2);
      const int64_t n = axis == 0 ? t.nx : axis == 1 ? t.ny : t.nz;
      const bool upper = (face & 1) != 0;
      // Worked case with nx = 10: the upper x face has outer layer 9 and inner layer 8, and the
      // lower face has outer 0 and inner 1.
      const int64_t outer = upper ? n - 1 : 0, inner = upper ? n - 2 : 1;
      // With a single layer along the axis, inner would fall outside the grid (n = 1 on the upper
      // side gives -1), so that face is skipped.
      if (n < 2) continue;
      if (faceMask & (1u << face)) {
        normal[axis]->fillLayer(axis, outer, 0.0f);
        normal[axis]->fillLayer(axis, inner, 0.0f);
      } else {
        normal[axis]->copyLayer(axis, outer, inner);
      }
    }
  });
  // The face layers must be complete before the corrector and the stencil read them as neighbours.
  tp.barrier();
  SDFDivCorrector(obstacles, div, ux, uy, uz);
  const float factor = -0.5f;
  tp.parallelFor(t.slice, t.count - t.slice, 4096,
                 divergenceRange{&div.data.data, &ux.data.data, &uy.data.data, &uz.data.data, t.nx, t.slice, &factor});
  // Masking and border filling come after the stencil, so they overwrite what it computed inside
  // obstacles and on the faces.
  SDFMaskStamp(obstacles, div, 0.0f);
  fillBordersParallel(div);
  tp.barrier();
}

}  // namespace dravcore
