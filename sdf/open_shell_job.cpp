// The open-shell voxelizer: unsigned distances by z slabs.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core_system/logging.h"
#include "math/avxsf.h"
#include "math/field3d.h"
#include "math/field_limits.h"
#include "math/field_voxel_size.h"
#include "sdf/shell_job_kernels.h"
#include "sdf/shell_jobs.h"
#include "sdf/triangle_distance.h"

namespace dravcore {
namespace voxelize {

// Runs on the leader only. It leaves m_prepared false, so run returns true without touching slabs,
// when the voxel size is rejected. On an allocation failure it clears m_ok instead.
bool openShellJob::prepare(int64_t participants) {
  const float v = m_params.voxel, e = m_params.exactBand;
  vec3_t<float> mn, mx;
  shellBounds(m_tris, mn, mx);
  // This is the reach r used below, (e + 2.1) v, plus one voxel. For example, e = 2.1 and v = 1
  // grow the box by 5.2 on each side.
  const float grow = (e + 3.1f) * v;
  mn = mn - vec3_t<float>(grow);
  mx = mx + vec3_t<float>(grow);
  if (!fieldHoldsVoxelSize(v)) {
    m_pool.distance.release();
    m_pool.records.release();
    m_pool.largestValue = 0.0f;  // nothing reached: no depth
    return true;
  }
  if (!poolGrid(m_pool, v, mn, mx, m_spare)) {
    m_ok.store(false);
    return false;
  }
  const fieldTopology_t& t = m_pool.distance.topology;
  const float r = v * e + v * 2.1f;
  // Triangles are binned into z slabs with the same r + v margin, so every voxel a triangle can
  // reach lies in a slab whose bin lists it.
  bool ok = recordsUninitialized(m_pool.records, t.count, m_spare) &&
            binTriangles(m_tris, t.oz, t.nz, v, r + v, slabHeightFor(t.nz, participants, 8), m_bins);
  if (ok) {
    try {
      // One maximum per slab lets the slabs run without sharing a running value.
      m_slabMax.assign(static_cast<size_t>(m_bins.slabs), -FLT_MAX);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  if (!ok) {
    m_pool.distance.free();
    m_pool.records.release();
    logError(kInitGrid);
    m_ok.store(false);
    return false;
  }
  m_prepared = true;
  return true;
}

// Owns grid layers k0 to k1 - 1 only. It resets them to FLT_MAX, meaning unreached, and to zero
// records. It then keeps, per voxel, the smallest squared distance to any binned triangle within
// reach r, along with that triangle's record.
void openShellJob::runSlab(int64_t s) {
  const fieldTopology_t& t = m_pool.distance.topology;
  const float v = t.voxel, inv = 1.0f / v;
  const float r = v * m_params.exactBand + v * 2.1f, r2 = r * r;
  const int64_t k0 = s * m_bins.slabHeight, k1 = std::min(t.nz, k0 + m_bins.slabHeight);
  float* dist = m_pool.distance.data.data;
  sdfTriRef_t* rec = m_pool.records.data;
  const int64_t first = t.slice * k0, last = t.slice * k1;
  std::fill(dist + first, dist + last, FLT_MAX);
  std::memset(static_cast<void*>(rec + first), 0, static_cast<size_t>(last - first) * sizeof(sdfTriRef_t));
  float stored = -FLT_MAX;
  alignas(32) float d2[8], w0[8], w1[8], cur[8];
  for (uint32_t b = m_bins.start[s]; b < m_bins.start[s + 1]; ++b) {
    const uint32_t ti = m_bins.tris[b];
    const triangleQuery_t q(m_tris[ti]);
    const float nl = length(q.n);
    const vec3_t<float> un = nl > 0.0f ? q.n / nl : vec3_t<float>(0.0f);
    vec3_t<float> mn, mx;
    triangleBounds(m_tris[ti], mn, mx);
    int64_t ilo, ihi, jlo, jhi, klo, khi;
    if (!axisRange(mn.x, mx.x, r, inv, t.ox, t.nx, ilo, ihi) || !axisRange(mn.y, mx.y, r, inv, t.oy, t.ny, jlo, jhi) ||
        !axisRange(mn.z, mx.z, r, inv, t.oz, t.nz, klo, khi))
      continue;
    // The triangle's z range is clipped to this slab; other slabs cover the remainder from their
    // own bins.
    klo = std::max(klo, k0);
    khi = std::min(khi, k1 - 1);
    const uint32_t meshIndex = m_tris.index(ti);
    for (int64_t k = klo; k <= khi; ++k) {
      const float pz = static_cast<float>(t.oz + k) * v;
      const float z2 = gap2(pz, mn.z, mx.z);
      for (int64_t j = jlo; j <= jhi; ++j) {
        const float py = static_cast<float>(t.oy + j) * v;
        int64_t lo = ilo, hi = ihi;
        if (!planeRowRange(q, un, py, pz, r, v, inv, t.ox, lo, hi)) continue;
        const float yz2 = gap2(py, mn.y, mx.y) + z2;
        const int64_t row = t.slice * k + t.nx * j;
        for (int64_t i = lo; i <= hi; i += 8) {
          const int n = static_cast<int>(std::min<int64_t>(8, hi - i + 1));
          // Capping at r2 makes unreached voxels accept only distances within reach. Padding lanes
          // get -1, which no squared distance can beat.
          for (int l = 0; l < 8; ++l) cur[l] = l < n ? std::min(dist[row + i + l], r2) : -1.0f;
          const avxsf px = laneX(t.ox, i, v);
          // Skips the whole group when the distance to the triangle's box cannot improve any lane.
          if (!mayImprove(boxBound8(px, mn.x, mx.x, yz2), cur)) continue;
          const distance8_t d = triangleDistance8(q, px, py, pz);
          // A lane is taken when it lies within reach of the triangle's plane and is closer than
          // its current value.
          int bits = movemask(cmpLt(d.plane2, avxsf(r2)) & cmpLt(d.d2, avxsf::loadAligned(cur)));
          if (!bits) continue;
          d.d2.storeAligned(d2);
          d.w0.storeAligned(w0);
          d.w1.storeAligned(w1);
          while (bits) {
            const int l = __builtin_ctz(static_cast<unsigned>(bits));
            bits &= bits - 1;
            dist[row + i + l] = d2[l];
            rec[row + i + l] = sdfTriRef_t{weightToU16(w0[l]), weightToU16(w1[l]), meshIndex};
            // This is the largest squared distance written in the slab, even if it is later
            // lowered, so it never exceeds r2.
            if (d2[l] > stored) stored = d2[l];
          }
        }
      }
    }
  }
  m_slabMax[static_cast<size_t>(s)] = stored;
}

// Converts squared distances into the sheet value. For example, with dmax = 4, v = 1 and d2 = 1,
// (4 - 1) - 2.1 = 0.9; unreached voxels get -2.1.
void openShellJob::finishSlab(int64_t s, float dmax) {
  const fieldTopology_t& t = m_pool.distance.topology;
  const float band = 2.1f * t.voxel;
  const int64_t k0 = s * m_bins.slabHeight, k1 = std::min(t.nz, k0 + m_bins.slabHeight);
  float* dist = m_pool.distance.data.data;
  for (int64_t i = t.slice * k0; i < t.slice * k1; ++i)
    dist[i] = dist[i] == FLT_MAX ? -band : (dmax - std::sqrt(dist[i])) - band;
}

// Every participant calls this. The syncs order the phases: preparation before any slab, all slab
// maxima before dmax, and all conversions before the leader clears the bins.
bool openShellJob::run(const exec_t& ex) {
  if (ex.leader()) {
    m_ok.store(true);
    m_prepared = false;
    prepare(ex.participants());
  }
  ex.sync();
  if (!m_ok.load()) return false;
  if (!m_prepared) return true;
  ex.forEach(m_bins.slabs, [&](int64_t i, int64_t) { runSlab(i); });
  ex.sync();
  float m = -FLT_MAX;
  // Every participant computes the same dmax from the complete slab maxima.
  for (float x : m_slabMax) m = std::max(m, x);
  // m stays negative only when no voxel was written, which gives dmax = 2.1 v and a largest value
  // of 0.
  const float dmax = m >= 0.0f ? std::sqrt(m) : 2.1f * m_params.voxel;
  ex.forEach(m_bins.slabs, [&](int64_t i, int64_t) { finishSlab(i, dmax); });
  ex.sync();
  if (ex.leader()) {
    m_pool.largestValue = dmax - 2.1f * m_params.voxel;
    m_bins = slabBins_t();
  }
  // Keeps the other participants from returning before the leader finishes.
  ex.sync();
  return true;
}

}  // namespace voxelize
}  // namespace dravcore
