// The obstacle-free multigrid preconditioner and the fallback shared by both dispatchers.
//
// The cycle: on every level but the coarsest, one weighted Jacobi sweep from zero
// (x = -0.11111112 b), the residual, and the restriction of the residual; one sweep from zero on
// the coarsest level; then on the way up the prolonged correction added to the level's sweep
// from zero and one more sweep. A level's sweep from zero is a fixed multiple of its right-hand
// side, so it is formed where it is read instead of being stored: the residual pass reads only
// b, and the prolongation writes the corrected level into the residual storage, which the last
// sweep of the level reads.
#include "solver/multigrid_dispatch.h"

#include <algorithm>
#include <cstring>

#include "core_system/dcheck.h"
#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "solver/multigrid_steps.h"

namespace dravcore {

using mgsteps::stepper_t;

namespace {

bool serialLevel(const mgLevel_t& level) { return level.topology.count < mgsteps::kSerialVoxels; }

}  // namespace

bool CMGDispatcher::setupLevels(CDataField3D<float>& field) {
  const fieldTopology_t& t = field.topology;
  m_fallbackReported = false;
  if (valid && R.size > 0 && R[0].topology.nx == t.nx && R[0].topology.ny == t.ny && R[0].topology.nz == t.nz) {
    mgWrapLevel(X[0], field.data.data, t);
    mgWrapLevel(B[0], field.data.data, t);
    mgWrapLevel(R[0], field.data.data, t);
    return true;
  }
  release();
  if (t.count == 0 || !field.data.data) return false;

  const int64_t levels = mgLevelCount(t.nx, t.ny, t.nz);
  if (!X.reserve(levels) || !B.reserve(levels) || !R.reserve(levels)) {
    mgsteps::logAllocFailure(mgsteps::kAllocP1);
    release();
    return false;
  }
  mgLevel_t wrap;
  mgWrapLevel(wrap, field.data.data, t);
  X.push_back(wrap);
  B.push_back(wrap);
  R.push_back(wrap);

  int64_t dims[3] = {t.nx, t.ny, t.nz}, next[3];
  while (mgCoarserDims(dims, next)) {
    mgLevel_t lx, lb, lr;
    const bool ok =
        mgAllocateLevel(lx, next, t.voxel) && mgAllocateLevel(lb, next, t.voxel) && mgAllocateLevel(lr, next, t.voxel);
    if (!ok) {
      mgFreeLevel(lx);
      mgFreeLevel(lb);
      mgFreeLevel(lr);
      mgsteps::logAllocFailure(mgsteps::kAllocCoarse);
      valid = false;
      return false;
    }
    X.push_back(lx);
    B.push_back(lb);
    R.push_back(lr);
    std::copy(next, next + 3, dims);
  }
  valid = true;
  return true;
}

int64_t CMGDispatcher::bytes() const {
  int64_t b = 0;
  for (const GArray<mgLevel_t>* list : {&X, &B, &R})
    for (int64_t l = 1; l < list->size; ++l) b += list->data[l].topology.count * 4;
  return b;
}

void CMGDispatcher::release() {
  for (int64_t l = 1; l < X.size; ++l) mgFreeLevel(X[l]);
  for (int64_t l = 1; l < B.size; ++l) mgFreeLevel(B[l]);
  for (int64_t l = 1; l < R.size; ++l) mgFreeLevel(R[l]);
  X.resize(0);
  B.resize(0);
  R.resize(0);
  valid = false;
}

void CMGDispatcherBase::fallback(float* z, const float* r, int64_t count, int64_t grain, CChunkSums* dot) {
  CThreadPool& tp = globalThreadPool();
  if (tp.currentWorkerIndex() <= 0 && !m_fallbackReported) {
    logError(mgsteps::kFallbackLine);
    m_fallbackReported = true;
  }
  copyWithDot(z, r, count, grain, dot);
  tp.barrier();
}

void CMGDispatcher::vCycle(float* z, const float* r, int64_t count) {
  if (!valid) {
    fallback(z, r, count, 4096, nullptr);
    return;
  }
  // The hierarchy matches the caller's arrays: one level per entry, the finest of count voxels.
  VLX_DCHECK(z && r && R.size >= 1 && X.size == R.size && B.size == R.size);
  VLX_DCHECK_EQ(count, R[0].topology.count);
  // The cycle reads its right-hand side with the faces at 0; z holds that copy until the last
  // sweep overwrites it voxel by voxel.
  copyZeroFaces(r, z, R[0].topology, false);
  vCycleFacesZero(z, z, nullptr);
}

void CMGDispatcher::vCycleFacesZero(float* z, const float* r, CChunkSums* dot) {
  stepper_t st(globalThreadPool());
  const int64_t levels = R.size;
  const fieldTopology_t& t0 = R[0].topology;
  float* r0 = R[0].data;

  if (levels == 1) {
    // The finest level is also the coarsest: its sweep from zero, then the last sweep.
    st.run(false, [&](bool s) { smoothCoarsest(r, r0, t0, s); });
    st.run(false, [&](bool s) { smoothLevel(r0, r, z, t0, dot, s); });
    st.finish();
    return;
  }

  mgLevel_t b0 = B[0];
  b0.data = const_cast<float*>(r);
  st.run(false, [&](bool s) { residualFromZero(b0, R[0], true, s); });
  for (int64_t l = 1; l < levels; ++l) {
    // A restriction's work follows the finer level.
    st.run(serialLevel(R[l - 1]), [&](bool s) { restrictResidual(R[l - 1], B[l], s); });
    if (l < levels - 1) st.run(serialLevel(B[l]), [&](bool s) { residualFromZero(B[l], R[l], false, s); });
  }
  const int64_t c = levels - 1;
  st.run(serialLevel(B[c]), [&](bool s) { smoothCoarsest(B[c].data, X[c].data, B[c].topology, s); });
  for (int64_t l = c; l >= 1; --l) {
    const int64_t f = l - 1;
    const bool ser = f > 0 && serialLevel(B[f]);
    const float* base = f == 0 ? r : B[f].data;
    st.run(ser, [&](bool s) { prolongCorrection(X[l], base, kMgFromZero, R[f].data, R[f].topology, s); });
    if (f >= 1) st.run(ser, [&](bool s) { smoothLevel(R[f].data, B[f].data, X[f].data, R[f].topology, nullptr, s); });
  }
  st.run(false, [&](bool s) { smoothLevel(r0, r, z, t0, dot, s); });
  st.finish();
}

}  // namespace dravcore
