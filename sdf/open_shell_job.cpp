// The open-shell voxelizer: unsigned distances by z slabs.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core_system/logging.h"
#include "math/avxsf.h"
#include "math/field_limits.h"
#include "sdf/shell_job_kernels.h"
#include "sdf/shell_jobs.h"
#include "sdf/triangle_distance.h"

namespace dravcore {
namespace voxelize {

bool openShellJob::prepare(int64_t participants) {
  const float v = params_.voxel, e = params_.exactBand;
  vec3_t<float> mn, mx;
  shellBounds(tris_, mn, mx);
  const float grow = (e + 3.1f) * v;
  mn = mn - vec3_t<float>(grow);
  mx = mx + vec3_t<float>(grow);
  if (!(v >= 0.001f)) {
    pool_.distance.release();
    pool_.records.release();
    pool_.largestValue = 0.0f;  // nothing reached: no depth
    return true;
  }
  if (!poolGrid(pool_, v, mn, mx, spare_)) {
    ok_.store(false);
    return false;
  }
  const fieldTopology_t& t = pool_.distance.topology;
  const float r = v * e + v * 2.1f;
  bool ok = recordsUninitialized(pool_.records, t.count, spare_) &&
            binTriangles(tris_, t.oz, t.nz, v, r + v, slabHeightFor(t.nz, participants, 8), bins_);
  if (ok) {
    try {
      slabMax_.assign(static_cast<size_t>(bins_.slabs), -FLT_MAX);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  if (!ok) {
    pool_.distance.free();
    pool_.records.release();
    logError(kInitGrid);
    ok_.store(false);
    return false;
  }
  prepared_ = true;
  return true;
}

void openShellJob::runSlab(int64_t s) {
  const fieldTopology_t& t = pool_.distance.topology;
  const float v = t.voxel, inv = 1.0f / v;
  const float r = v * params_.exactBand + v * 2.1f, r2 = r * r;
  const int64_t k0 = s * bins_.slabHeight, k1 = std::min(t.nz, k0 + bins_.slabHeight);
  float* dist = pool_.distance.data.data;
  sdfTriRef_t* rec = pool_.records.data;
  const int64_t first = t.slice * k0, last = t.slice * k1;
  std::fill(dist + first, dist + last, FLT_MAX);
  std::memset(static_cast<void*>(rec + first), 0, static_cast<size_t>(last - first) * sizeof(sdfTriRef_t));
  float stored = -FLT_MAX;
  alignas(32) float d2[8], w0[8], w1[8], cur[8];
  for (uint32_t b = bins_.start[s]; b < bins_.start[s + 1]; ++b) {
    const uint32_t ti = bins_.tris[b];
    const triangleQuery_t q(tris_[ti]);
    const float nl = length(q.n);
    const vec3_t<float> un = nl > 0.0f ? q.n / nl : vec3_t<float>(0.0f);
    vec3_t<float> mn, mx;
    triangleBounds(tris_[ti], mn, mx);
    int64_t ilo, ihi, jlo, jhi, klo, khi;
    if (!axisRange(mn.x, mx.x, r, inv, t.ox, t.nx, ilo, ihi) || !axisRange(mn.y, mx.y, r, inv, t.oy, t.ny, jlo, jhi) ||
        !axisRange(mn.z, mx.z, r, inv, t.oz, t.nz, klo, khi))
      continue;
    klo = std::max(klo, k0);
    khi = std::min(khi, k1 - 1);
    const uint32_t meshIndex = tris_.index(ti);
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
          for (int l = 0; l < 8; ++l) cur[l] = l < n ? std::min(dist[row + i + l], r2) : -1.0f;
          const avxsf px = laneX(t.ox, i, v);
          if (!mayImprove(boxBound8(px, mn.x, mx.x, yz2), cur)) continue;
          const distance8_t d = triangleDistance8(q, px, py, pz);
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
            if (d2[l] > stored) stored = d2[l];
          }
        }
      }
    }
  }
  slabMax_[static_cast<size_t>(s)] = stored;
}

void openShellJob::finishSlab(int64_t s, float dmax) {
  const fieldTopology_t& t = pool_.distance.topology;
  const float band = 2.1f * t.voxel;
  const int64_t k0 = s * bins_.slabHeight, k1 = std::min(t.nz, k0 + bins_.slabHeight);
  float* dist = pool_.distance.data.data;
  for (int64_t i = t.slice * k0; i < t.slice * k1; ++i)
    dist[i] = dist[i] == FLT_MAX ? -band : (dmax - std::sqrt(dist[i])) - band;
}

bool openShellJob::run(const exec_t& ex) {
  if (ex.leader()) {
    ok_.store(true);
    prepared_ = false;
    prepare(ex.participants());
  }
  ex.sync();
  if (!ok_.load()) return false;
  if (!prepared_) return true;
  ex.forEach(bins_.slabs, [&](int64_t i, int64_t) { runSlab(i); });
  ex.sync();
  float m = -FLT_MAX;
  for (float x : slabMax_) m = std::max(m, x);
  const float dmax = m >= 0.0f ? std::sqrt(m) : 2.1f * params_.voxel;
  ex.forEach(bins_.slabs, [&](int64_t i, int64_t) { finishSlab(i, dmax); });
  ex.sync();
  if (ex.leader()) {
    pool_.largestValue = dmax - 2.1f * params_.voxel;
    bins_ = slabBins_t();
  }
  ex.sync();
  return true;
}

}  // namespace voxelize
}  // namespace dravcore
