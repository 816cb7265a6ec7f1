// The obstacle-aware multigrid preconditioner: set-up of masks, diagonals, bands and sealed
// fluid regions, and its V-cycle.
#include <algorithm>
#include <cstring>
#include <utility>

#include "core_system/dcheck.h"
#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "sdf/sdf_stamps.h"
#include "solver/multigrid_dispatch.h"
#include "solver/multigrid_steps.h"
#include "solver/obstacle_border.h"

namespace dravcore {

using mgsteps::stepper_t;

namespace {

bool serialLevel(const mgLevel_t& level) { return level.topology.count < mgsteps::kSerialVoxels; }

// Indices of the marked voxels of [0, count), ascending, into `out`; the marks are cleared.
// False when `out` cannot be sized.
bool collectMarks(uint8_t* marks, int64_t count, GArray<int64_t>& out) {
  int64_t n = 0;
  for (int64_t i = 0; i < count; ++i) n += marks[i] != 0;
  if (!out.resize(n)) return false;
  int64_t k = 0;
  for (int64_t i = 0; i < count; ++i)
    if (marks[i]) {
      out[k++] = i;
      marks[i] = 0;
    }
  return true;
}

// Scan-line flood fill over voxels whose state is 1 (fluid, not yet reached), from `seed`:
// reached voxels get state 2. With `runs`, every filled run along x is appended for `region`.
// Adds the voxels reached to `voxels`. False when the stack or the run list cannot grow.
bool scanFill(uint8_t* st, const fieldTopology_t& t, int64_t seed, GArray<int64_t>& stack, GArray<sealedRun_t>* runs,
              int64_t region, int64_t& voxels) {
  stack.resize(0);
  if (!stack.push_back(seed)) return false;
  const int64_t nx = t.nx;
  const int64_t offsets[4] = {-nx, nx, -t.slice, t.slice};
  while (stack.size > 0) {
    const int64_t i = stack[--stack.size];
    if (st[i] != 1) continue;
    const int64_t row = i - i % nx;
    int64_t xl = i - row, xr = xl;
    while (st[row + xl - 1] == 1) --xl;
    while (st[row + xr + 1] == 1) ++xr;
    std::memset(st + row + xl, 2, static_cast<size_t>(xr - xl + 1));
    voxels += xr - xl + 1;
    if (runs && !runs->push_back(sealedRun_t{row + xl, xr - xl + 1, region})) return false;
    for (const int64_t off : offsets) {
      const uint8_t* n = st + row + off;
      for (int64_t x = xl; x <= xr; ++x)
        if (n[x] == 1 && (x == xl || n[x - 1] != 1) && !stack.push_back(row + off + x)) return false;
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------- set-up

bool CMGDispatcherSDF::buildSealedRegions(GArray<uint8_t>& state, const float* mask) {
  sealedRuns.resize(0);
  sealedCounts.resize(0);
  sealedSums.resize(0);
  sealedRunSums.resize(0);
  const fieldTopology_t& t = D[0].topology;
  if (faceMask == 0 && obstacles->empty()) return true;  // every fluid voxel reaches an open face
  if (t.nx < 3 || t.ny < 3 || t.nz < 3) return true;
  uint8_t* st = state.data;
  const int64_t nx = t.nx, ny = t.ny, nz = t.nz, s = t.slice;
  for (int64_t k = 1; k < nz - 1; ++k)
    for (int64_t j = 1; j < ny - 1; ++j)
      for (int64_t i = 1; i < nx - 1; ++i) {
        const int64_t v = i + nx * j + s * k;
        st[v] = mask[v] != 0.0f ? 1 : 0;
      }

  GArray<int64_t> stack;
  int64_t ignored = 0;
  // Fluid next to a face voxel that is open (mask not 0) reaches the outside.
  const int64_t faceStep[6] = {-1, 1, -nx, nx, -s, s};
  for (int64_t k = 1; k < nz - 1; ++k)
    for (int64_t j = 1; j < ny - 1; ++j)
      for (int64_t i = 1; i < nx - 1; ++i) {
        const bool next[6] = {i == 1, i == nx - 2, j == 1, j == ny - 2, k == 1, k == nz - 2};
        if (!(next[0] || next[1] || next[2] || next[3] || next[4] || next[5])) {
          i = nx - 3;  // inside the row only its last interior voxel can be next to a face
          continue;
        }
        const int64_t v = i + nx * j + s * k;
        if (st[v] != 1) continue;
        bool open = false;
        for (int f = 0; f < 6 && !open; ++f) open = next[f] && mask[v + faceStep[f]] != 0.0f;
        if (open && !scanFill(st, t, v, stack, nullptr, 0, ignored)) return false;
      }
  // What is left is sealed: one region per remaining connected set.
  for (int64_t v = 0; v < t.count; ++v) {
    if (st[v] != 1) continue;
    int64_t voxels = 0;
    if (!scanFill(st, t, v, stack, &sealedRuns, sealedCounts.size, voxels)) return false;
    if (!sealedCounts.push_back(voxels)) return false;
  }
  std::memset(st, 0, static_cast<size_t>(t.count));
  return sealedSums.resize(sealedCounts.size) && sealedRunSums.resize(sealedRuns.size);
}

int64_t CMGDispatcherSDF::bytes() const {
  int64_t b = 0;
  for (const GArray<mgLevel_t>* list : {&X, &B, &R, &D})
    for (int64_t l = 1; l < list->size; ++l) b += list->data[l].topology.count * 4;
  for (int64_t l = 1; l < bandIndices.size; ++l) b += bandIndices.data[l].capacity * 8;
  for (int64_t l = 0; l < bandPlans.size; ++l)
    b += bandPlans.data[l].runs.capacity * int64_t(sizeof(bandRun_t)) +
         bandPlans.data[l].pairs.capacity * int64_t(sizeof(bandPairs_t)) + bandPlans.data[l].planes.capacity * 8;
  if (m_finestDiag.buffer) b += m_finestDiag.topology.count * 4;
  return b + m_finestRing.runs.capacity * int64_t(sizeof(bandRun_t)) + m_finestRing.planeFirst.capacity * 8;
}

void CMGDispatcherSDF::release() {
  for (GArray<mgLevel_t>* list : {&X, &B, &R, &D}) {
    for (int64_t l = 1; l < list->size; ++l) mgFreeLevel((*list)[l]);
    list->resize(0);
  }
  bandIndices.resize(0);
  bandPlans.resize(0);
  mgFreeLevel(m_finestDiag);
  m_finestDiagReady = false;
  m_finestRing.runs.release();
  m_finestRing.planeFirst.release();
  sealedRuns.resize(0);
  sealedCounts.resize(0);
  sealedSums.resize(0);
  sealedRunSums.resize(0);
  valid = false;
  obstacleStamp = 0;
}

bool CMGDispatcherSDF::setupLevels(CDataField3D<float>& field, const sdfPoolList& obstacleList, uint64_t stamp,
                                   uint8_t mask) {
  mask = static_cast<uint8_t>(mask & kWallAll);
  const fieldTopology_t& t = field.topology;
  m_fallbackReported = false;
  if (valid && D.size > 0 && topologyEqual(D[0].topology, t) && mask == faceMask && stamp == obstacleStamp &&
      &obstacleList == obstacles) {
    for (GArray<mgLevel_t>* list : {&X, &B, &R, &D}) mgWrapLevel((*list)[0], field.data.data, t);
    return true;
  }
  release();
  faceMask = mask;
  obstacles = &obstacleList;
  obstacleStamp = stamp;
  if (t.count == 0 || !field.data.data) return false;

  // The band and the sealed regions are found with one byte per voxel.
  GArray<uint8_t> marks;
  if (!setupFinestLevel(field, marks)) {
    release();
    return false;
  }
  if (!setupCoarseLevels(marks)) {
    valid = false;
    return false;
  }
  // Coarse diagonals: fluid neighbours of each fluid voxel; D and R then exchange storage, so D
  // holds the diagonal and R is free for the cycles.
  for (int64_t l = 1; l < D.size; ++l) {
    diagonalFromMask(D[l].data, R[l].data, D[l].topology);
    std::swap(D[l].data, R[l].data);
    std::swap(D[l].buffer, R[l].buffer);
  }
  // Without the ring the finest copies stay whole: no error.
  ringPlanOf(bandIndices[0], t, marks, m_finestRing);
  valid = true;
  return true;
}

bool CMGDispatcherSDF::setupFinestLevel(CDataField3D<float>& field, GArray<uint8_t>& marks) {
  // Finest entries and the finest fluid mask (in the field's storage).
  const fieldTopology_t& t = field.topology;
  const int64_t levels = mgLevelCount(t.nx, t.ny, t.nz);
  bool ok = true;
  for (GArray<mgLevel_t>* list : {&X, &B, &R, &D}) ok = ok && list->reserve(levels);
  ok = ok && bandIndices.reserve(levels) && bandPlans.reserve(levels);
  if (!ok) {
    mgsteps::logAllocFailure(mgsteps::kAllocP1);
    return false;
  }
  mgLevel_t wrap;
  mgWrapLevel(wrap, field.data.data, t);
  for (GArray<mgLevel_t>* list : {&X, &B, &R, &D}) list->push_back(wrap);
  bandIndices.resize(1);
  bandPlans.resize(1);
  float* fineMask = field.data.data;
  std::fill(fineMask, fineMask + t.count, 1.0f);
  setMaskFaces(D[0], 0, 1, faceMask);
  SDFMaskStampSerial(*obstacles, &t, fineMask, 0.0f);

  // Finest band (the obstacles' bounding boxes and three voxels along the faces) and sealed
  // regions.
  if (!marks.resize(t.count) || !buildSealedRegions(marks, fineMask)) {
    mgsteps::logAllocFailure(mgsteps::kAllocP2);
    return false;
  }
  SDFStampBB(*obstacles, marks.data, t);
  for (int64_t k = 1; k < t.nz - 1; ++k)
    for (int64_t j = 1; j < t.ny - 1; ++j) {
      uint8_t* row = marks.data + t.slice * k + t.nx * j;
      const bool whole = k < 3 || k >= t.nz - 3 || j < 3 || j >= t.ny - 3;
      for (int64_t i = 1; i < t.nx - 1; ++i)
        if (whole || i < 3 || i >= t.nx - 3) row[i] = 1;
    }
  if (!collectMarks(marks.data, t.count, bandIndices[0]) || !bandPlanOf(bandIndices[0], t, bandPlans[0])) {
    mgsteps::logAllocFailure(mgsteps::kAllocP2);
    return false;
  }
  const int64_t finestDims[3] = {t.nx, t.ny, t.nz};
  if (!mgAllocateLevel(m_finestDiag, finestDims, t.voxel)) {
    mgsteps::logAllocFailure(mgsteps::kAllocP3);
    return false;
  }
  return true;
}

bool CMGDispatcherSDF::setupCoarseLevels(GArray<uint8_t>& marks) {
  // Coarse levels: masks and bands (the finest grid copied: D grows below).
  const fieldTopology_t t = D[0].topology;
  int64_t dims[3] = {t.nx, t.ny, t.nz}, next[3];
  for (int64_t l = 1; mgCoarserDims(dims, next); ++l) {
    mgLevel_t lv[4];
    bool allocated = true;
    for (mgLevel_t& level : lv) allocated = mgAllocateLevel(level, next, t.voxel) && allocated;
    if (!allocated) {
      for (mgLevel_t& level : lv) mgFreeLevel(level);
      mgsteps::logAllocFailure(mgsteps::kAllocCoarse);
      return false;
    }
    X.push_back(lv[0]);
    B.push_back(lv[1]);
    R.push_back(lv[2]);
    D.push_back(lv[3]);
    bandIndices.resize(l + 1);
    bandPlans.resize(l + 1);
    coarseMask(D[l - 1].data, D[l - 1].topology, D[l], faceMask);
    // The coarse band: the distinct parents of the finer band.
    const fieldTopology_t& ft = D[l - 1].topology;
    const fieldTopology_t& ct = D[l].topology;
    for (const int64_t u : bandIndices[l - 1]) {
      const int64_t z = u / ft.slice, y = (u % ft.slice) / ft.nx, x = u % ft.nx;
      marks[(x + 1) / 2 + ct.nx * ((y + 1) / 2) + ct.slice * ((z + 1) / 2)] = 1;
    }
    if (!collectMarks(marks.data, ct.count, bandIndices[l]) || !bandPlanOf(bandIndices[l], ct, bandPlans[l])) {
      mgsteps::logAllocFailure(mgsteps::kAllocCoarse);
      return false;
    }
    std::copy(next, next + 3, dims);
  }
  return true;
}

// ---------------------------------------------------------------------- cycle

void CMGDispatcherSDF::finestDiagonal(float* d) {
  wallDiagonal(d, D[0].topology, faceMask, false);
  SDFDirCorrectorLevel(*obstacles, D[0].topology, d);
  // The obstacle voxels (diagonal 0) become -0.0: the kernels that stamp 0 into them look for
  // -0.0, and every other use sees 0.
  SDFMaskStamp(*obstacles, &D[0].topology, d, -0.0f);
}

void CMGDispatcherSDF::vCycle(float* z, const float* r, int64_t count) {
  if (!valid) {
    fallback(z, r, count, 4096, nullptr);
    return;
  }
  // The hierarchy matches the caller's arrays: one level per entry, the finest of count voxels.
  VLX_DCHECK(z && r && R.size >= 1 && X.size == R.size && B.size == R.size);
  VLX_DCHECK(D.size == R.size);
  VLX_DCHECK_EQ(count, D[0].topology.count);
  vCycleDot(z, r, nullptr);
}

void CMGDispatcherSDF::vCycleDot(float* z, const float* r, CChunkSums* dot) {
  CThreadPool& tp = globalThreadPool();
  stepper_t st(tp);
  const int64_t levels = R.size;
  const fieldTopology_t& t0 = D[0].topology;
  const bool hasObstacles = !obstacles->empty();
  float* x0 = z;
  const float* b0 = r;
  float* r0 = R[0].data;  // the finest residual (the scratch field)
  const float* d0 = m_finestDiag.data;

  // Every participant reads the flag before the first barrier of the collective step, and
  // participant 0 sets it only after that step, so all take the same branch.
  if (!m_finestDiagReady) {
    st.collective([&] { finestDiagonal(m_finestDiag.data); });
    if (st.leader()) m_finestDiagReady = true;
  }

  // Coarse levels: X is 0 wherever D is 0 after the sweep from zero and after a masked
  // prolongation, and the band sweeps keep it so, so X *= min(D, 1) is not repeated before the
  // sweeps or the residual. The pass before the sweeps also writes its values into R, the
  // sweeps' second array (free until the residual or the sweep after them).
  auto bandSweeps = [&](int64_t l, bool ser, float* x, float* other, const float* b, const float* d) {
    // x -> other -> x -> other -> x in one step; the two arrays agree off the band.
    st.run(ser, [&](bool s) { bandJacobiGroup(bandPlans[l], x, other, b, d, X[l].topology, s); });
  };
  auto sweepsLevel = [&](int64_t l) { bandSweeps(l, serialLevel(X[l]), X[l].data, R[l].data, B[l].data, D[l].data); };

  // Down: sweep from zero (0 where the diagonal is 0, so the obstacles need no stamp), band
  // sweeps, residual, restriction.
  const ringPlan_t* ring = m_finestRing.runs.size > 0 ? &m_finestRing : nullptr;
  st.run(false, [&](bool s) { smoothFromZero(b0, d0, x0, t0, s, r0, ring); });
  bandSweeps(0, false, x0, r0, b0, d0);
  if (levels == 1) {
    // The finest level is the coarsest: one more sweep with the finest diagonal.
    st.run(false, [&](bool s) { smoothLevel(x0, b0, d0, r0, t0, nullptr, s); });
    st.run(false, [&](bool s) { copyZeroFaces(r0, x0, t0, s); });
  } else {
    st.run(false, [&](bool s) { residualLevel(x0, b0, d0, r0, t0, mgMask::negativeZero, s); });
    for (int64_t l = 1; l < levels; ++l) {
      const bool ser = serialLevel(X[l]);
      const fieldTopology_t& t = X[l].topology;
      st.run(serialLevel(R[l - 1]),
             [&](bool s) { restrictSmoothFromZero(R[l - 1], B[l], D[l].data, X[l].data, R[l].data, s); });
      sweepsLevel(l);
      if (l < levels - 1)
        st.run(ser, [&](bool s) { residualLevel(X[l].data, B[l].data, D[l].data, R[l].data, t, mgMask::minOne, s); });
    }
    // Coarsest sweep, into R (the prolongation reads each level's result from R).
    const int64_t c = levels - 1;
    st.run(serialLevel(X[c]),
           [&](bool s) { smoothLevel(X[c].data, B[c].data, D[c].data, R[c].data, X[c].topology, nullptr, s); });
    // Up: prolongation into the finer level's correction (masked by min(D, 1) on a coarse level
    // with obstacles), band sweeps, one sweep.
    for (int64_t l = c; l >= 1; --l) {
      const int64_t f = l - 1;
      if (f == 0) {
        // Into r0, the sweeps' first array, with the copy into x0 on the ring.
        if (ring)
          st.run(false,
                 [&](bool s) { prolongCorrection(R[l], x0, 1.0f, r0, t0, s, d0, mgMask::negativeZero, x0, ring); });
        else st.run(false, [&](bool s) { prolongCorrection(R[l], x0, 1.0f, x0, t0, s, d0, mgMask::negativeZero, r0); });
        break;
      }
      const bool ser = serialLevel(X[f]);
      const mgMask mode = hasObstacles ? mgMask::minOne : mgMask::none;
      st.run(ser, [&](bool s) {
        prolongCorrection(R[l], X[f].data, 1.0f, X[f].data, X[f].topology, s, D[f].data, mode, R[f].data);
      });
      sweepsLevel(f);
      st.run(ser, [&](bool s) { smoothLevel(X[f].data, B[f].data, D[f].data, R[f].data, X[f].topology, nullptr, s); });
    }
  }
  // x0 and r0 agree and hold 0 in the obstacles (after the copy of a sweep, or the prolongation
  // into both). Band sweeps from r0 back into r0, then the last sweep from r0 into x0.
  bandSweeps(0, false, r0, x0, b0, d0);
  st.run(false, [&](bool s) { smoothLevel(r0, b0, d0, x0, t0, dot, s); });
  st.finish();
}

void CMGDispatcherSDF::makeConsistent(float* r) {
  const int64_t regions = sealedCounts.size;
  if (regions == 0) return;
  CThreadPool& tp = globalThreadPool();
  const sealedRun_t* runs = sealedRuns.data;
  double* sums = sealedSums.data;
  double* runSums = sealedRunSums.data;
  const int64_t* counts = sealedCounts.data;
  // Each run's sum, then the regions' sums from the runs in their order: the same bits on every run.
  tp.parallelFor(0, sealedRuns.size, 64, [&](int64_t& f, int64_t& l) {
    for (int64_t k = f; k < l; ++k) {
      double s = 0.0;
      for (int64_t i = runs[k].start; i < runs[k].start + runs[k].length; ++i) s += r[i];
      runSums[k] = s;
    }
  });
  tp.barrier();
  if (tp.currentWorkerIndex() <= 0) {
    std::fill(sums, sums + regions, 0.0);
    for (int64_t k = 0; k < sealedRuns.size; ++k) sums[runs[k].region] += runSums[k];
  }
  tp.parallelFor(0, sealedRuns.size, 64, [&](int64_t& f, int64_t& l) {
    for (int64_t k = f; k < l; ++k) {
      const float mean = static_cast<float>(sums[runs[k].region] / static_cast<double>(counts[runs[k].region]));
      for (int64_t i = runs[k].start; i < runs[k].start + runs[k].length; ++i) r[i] -= mean;
    }
  });
}

}  // namespace dravcore
