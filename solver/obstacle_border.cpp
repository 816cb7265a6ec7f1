// Border cache of SDF pools and the obstacle correctors of the pressure projection.
#include "solver/obstacle_border.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core_system/dcheck.h"
#include "core_system/garray.h"
#include "core_system/log_once.h"
#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "sdf/sdf_stamps.h"
#include "solver/solver_kernels.h"

namespace dravcore {
namespace {

constexpr const char* kNotCached = "[SDFCorrector]: Border is not cached!";

// Pool-local box [lo, hi) of the records that take part: the pool's grid shrunk by `inset` voxels
// on every side, intersected with the field's grid shrunk by `margin` voxels on every side.
voxelBounds_t windowOf(const fieldTopology_t& pool, int64_t inset, const fieldTopology_t& field, int64_t margin) {
  voxelBounds_t w = gridOverlap(pool, inset, field, margin);
  const int64_t po[3] = {pool.ox, pool.oy, pool.oz};
  for (int a = 0; a < 3; ++a) {
    w.lo[a] -= po[a];
    w.hi[a] -= po[a];
  }
  return w;
}

// Field index of a record (pool-local position).
inline int64_t fieldIndex(const fieldTopology_t& pool, const fieldTopology_t& f, const surfaceRecord_t& r) {
  return (pool.ox + r.x - f.ox) + f.nx * (pool.oy + r.y - f.oy) + f.slice * (pool.oz + r.z - f.oz);
}

// Neighbour offsets of the six fluid bits.
inline void neighbourOffsets(const fieldTopology_t& f, int64_t off[6]) {
  off[0] = -1;
  off[1] = 1;
  off[2] = -f.nx;
  off[3] = f.nx;
  off[4] = -f.slice;
  off[5] = f.slice;
}

// The common checks; false when the corrector has nothing to do (after logging the warning).
bool spacingMatches(const sdfPoolList& obstacles, const fieldTopology_t& t, const char* warning) {
  if (obstacles.empty()) return false;
  if (t.count == 0) return false;
  if (t.voxel != obstacles.front().distance.topology.voxel) {
    if (logsForCall()) logWarning(warning);
    return false;
  }
  return true;
}

bool poolUsable(const sdfPool_t& pool) {
  if (pool.borderCached) return true;
  if (logsForCall()) logError(kNotCached);
  return false;
}

// Runs body(record) over the records of a pool inside the window, in chunks of 256.
template <typename Body>
void forRecords(const sdfPool_t& pool, const voxelBounds_t& w, Body&& body) {
  const surfaceRecord_t* records = pool.surfaceRecords.data;
  globalThreadPool().parallelFor(0, pool.surfaceRecords.size, 256, [&](int64_t& f, int64_t& l) {
    for (int64_t k = f; k < l; ++k)
      if (w.contains(records[k].x, records[k].y, records[k].z)) body(records[k]);
  });
}

}  // namespace

bool cacheSdfBorder(sdfPool_t& pool) {
  if (pool.borderCached) return true;
  GArray<surfaceRecord_t>& list = pool.surfaceRecords;
  list.resize(0);
  const fieldTopology_t& t = pool.distance.topology;
  const float* d = pool.distance.data.data;
  if (t.count > 0 && d && t.nx >= 3 && t.ny >= 3 && t.nz >= 3) {
    const int64_t faceArea = (t.nx + t.ny) * t.nz + t.nx * t.ny;
    if (list.capacity < faceArea) list.reserve(faceArea);  // a failure here leaves the growth rule to cope
    const float thr = pool.solidThreshold();
    const int64_t off[6] = {-1, 1, -t.nx, t.nx, -t.slice, t.slice};
    for (int64_t z = 1; z < t.nz - 1; ++z)
      for (int64_t y = 1; y < t.ny - 1; ++y)
        for (int64_t x = 1; x < t.nx - 1; ++x) {
          const int64_t i = x + t.nx * y + t.slice * z;
          if (!sdfVoxelIsSolid(d[i], thr)) continue;
          uint8_t bits = 0;
          for (int b = 0; b < 6; ++b)
            if (!sdfVoxelIsSolid(d[i + off[b]], thr)) bits = static_cast<uint8_t>(bits | (1u << b));
          if (bits == 0) continue;
          if (!list.push_back(surfaceRecord_t{x, y, z, bits})) {
            list.resize(0);
            pool.borderCached = false;
            logError("[SDFBorder]: Unable to alloc memory for the obstacle border!");
            return false;
          }
        }
  }
  pool.borderCached = true;
  return true;
}

void SDFDivCorrector(const sdfPoolList& obstacles, CDataField3D<float>& div, CDataField3D<float>& ux,
                     CDataField3D<float>& uy, CDataField3D<float>& uz) {
  const fieldTopology_t& f = div.topology;
  if (!spacingMatches(obstacles, f, "[SDFDivCorrector]: SDF spacing and inspacing mismatch! Need to revoxelizate!"))
    return;
  VLX_DCHECK(div.holdsGrid() && ux.holdsGrid() && uy.holdsGrid() && uz.holdsGrid());
  VLX_DCHECK(topologyEqual(ux.topology, f) && topologyEqual(uy.topology, f) && topologyEqual(uz.topology, f));
  CThreadPool& tp = globalThreadPool();
  float* dv = div.data.data;
  float* u[3] = {ux.data.data, uy.data.data, uz.data.data};
  int64_t off[6];
  neighbourOffsets(f, off);
  for (const sdfPool_t& pool : obstacles) {
    if (!poolUsable(pool)) return;
    const fieldTopology_t& pt = pool.distance.topology;
    // Margin 1, as in the operator's correction: a record next to the grid's face is a wall for the
    // divergence exactly when it is one for the pressure operator.
    const voxelBounds_t w = windowOf(pt, 0, f, 1);
    if (w.empty()) continue;
    // One pass per direction (each loop opens with a barrier): records are distinct voxels, so
    // within a pass no two reach the same divergence voxel, and a voxel next to several records
    // takes their terms in the order of the directions, the same on every run. The velocities
    // read are those of fluid voxels, which no record clears.
    for (int b = 0; b < 6; ++b) {
      forRecords(pool, w, [&](const surfaceRecord_t& r) {
        const int64_t i = fieldIndex(pt, f, r);
        if (r.fluidBits & (1u << b)) {
          const int64_t j = i + off[b];
          const float half = 0.5f * u[b / 2][j];
          dv[j] += (b & 1) ? half : -half;
        }
        if (b == 5) {
          u[0][i] = 0.0f;
          u[1][i] = 0.0f;
          u[2][i] = 0.0f;
        }
      });
    }
    tp.barrier();
  }
}

void SDFDirCorrector(const sdfPoolList& obstacles, CDataField3D<float>& q, const CDataField3D<float>& p) {
  const fieldTopology_t& f = q.topology;
  if (!spacingMatches(obstacles, f, "[SDFDirCorrector]: SDF spacing and inspacing mismatch! Need to revoxelizate!"))
    return;
  VLX_DCHECK(q.holdsGrid() && p.holdsGrid() && topologyEqual(p.topology, f));
  CThreadPool& tp = globalThreadPool();
  float* qd = q.data.data;
  const float* pd = p.data.data;
  int64_t off[6];
  neighbourOffsets(f, off);
  for (const sdfPool_t& pool : obstacles) {
    if (!poolUsable(pool)) return;
    const fieldTopology_t& pt = pool.distance.topology;
    const voxelBounds_t w = windowOf(pt, 0, f, 1);
    if (w.empty()) continue;
    // Every record adds the same value p[j] at a voxel j, so the order of the atomic adds does
    // not change the result.
    forRecords(pool, w, [&](const surfaceRecord_t& r) {
      const int64_t i = fieldIndex(pt, f, r);
      for (int b = 0; b < 6; ++b)
        if (r.fluidBits & (1u << b)) atomicAddFloat(qd + i + off[b], pd[i + off[b]]);
    });
    tp.barrier();
    stampSDFIntoField(obstacles, pool, &f, qd, 0.0f);
    tp.barrier();
  }
}

namespace {

// d -= amount at the fluid neighbour of every set bit of the pool's records inside t without its
// outer layer (atomic; every record subtracts the same amount, so the order does not matter). False when the pool's
// grid misses that window (nothing done).
bool lowerAtFluidNeighbours(const sdfPool_t& pool, const fieldTopology_t& t, float* d, float amount) {
  const fieldTopology_t& pt = pool.distance.topology;
  const voxelBounds_t w = windowOf(pt, 0, t, 1);
  if (w.empty()) return false;
  int64_t off[6];
  neighbourOffsets(t, off);
  forRecords(pool, w, [&](const surfaceRecord_t& r) {
    const int64_t i = fieldIndex(pt, t, r);
    for (int b = 0; b < 6; ++b)
      if (r.fluidBits & (1u << b)) atomicAddFloat(d + i + off[b], -amount);
  });
  return true;
}

}  // namespace

void SDFDirCorrectorLevel(const sdfPoolList& obstacles, const fieldTopology_t& t, float* d) {
  if (!d ||
      !spacingMatches(obstacles, t, "[SDFDirCorrector]: SDF spacing and inspacing mismatch! Need to revoxelizate!"))
    return;
  VLX_DCHECK(gridWellFormed(t));
  CThreadPool& tp = globalThreadPool();
  for (const sdfPool_t& pool : obstacles) {
    if (!poolUsable(pool)) return;
    if (!lowerAtFluidNeighbours(pool, t, d, 1.0f)) continue;
    tp.barrier();
    stampSDFIntoField(obstacles, pool, &t, d, 0.0f);
    tp.barrier();
  }
}

void SDFDiffCorrector(const sdfPoolList& obstacles, const fieldTopology_t& t, float* D, float a) {
  if (!D ||
      !spacingMatches(obstacles, t, "[SDFDiffCorrector]: SDF spacing and inspacing mismatch! Need to revoxelizate!"))
    return;
  VLX_DCHECK(gridWellFormed(t));
  CThreadPool& tp = globalThreadPool();
  for (const sdfPool_t& pool : obstacles) {
    if (!poolUsable(pool)) return;
    if (lowerAtFluidNeighbours(pool, t, D, a)) tp.barrier();
  }
}

void SDFPressCorrector(const sdfPoolList& obstacles, CDataField3D<float>& p) {
  const fieldTopology_t& f = p.topology;
  if (!spacingMatches(obstacles, f, "[SDFPressCorrector]: SDF spacing and inspacing mismatch! Need to revoxelizate!"))
    return;
  VLX_DCHECK(p.holdsGrid());
  CThreadPool& tp = globalThreadPool();
  float* pd = p.data.data;
  int64_t off[6];
  neighbourOffsets(f, off);
  for (const sdfPool_t& pool : obstacles) {
    if (!poolUsable(pool)) return;
    const fieldTopology_t& pt = pool.distance.topology;
    const voxelBounds_t w = windowOf(pt, 0, f, 1);
    if (w.empty()) continue;
    forRecords(pool, w, [&](const surfaceRecord_t& r) {
      const int64_t i = fieldIndex(pt, f, r);
      for (int b = 0; b < 6; ++b)
        if (r.fluidBits & (1u << b)) pd[i] = pd[i + off[b]];
    });
    tp.barrier();
  }
}

void SDFStampBB(const sdfPoolList& obstacles, uint8_t* marks, const fieldTopology_t& t) {
  if (obstacles.empty() || !marks || t.count == 0) return;
  if (t.voxel != obstacles.front().distance.topology.voxel) {
    logWarning("[SDFStampBB]: SDF spacing and inspacing mismatch! Need to revoxelizate!");
    return;
  }
  VLX_DCHECK(gridWellFormed(t));
  const float h = t.voxel;
  for (const sdfPool_t& pool : obstacles) {
    const fieldTopology_t& pt = pool.distance.topology;
    const float* s = pool.distance.data.data;
    if (pt.count == 0 || !s) continue;
    const float hi = pool.collisionOffset * h;
    const float lo = hi - 2.2f * h;
    const voxelBounds_t w = windowOf(pt, 0, t, 1);
    if (w.empty()) continue;
    for (int64_t z = w.lo[2]; z < w.hi[2]; ++z)
      for (int64_t y = w.lo[1]; y < w.hi[1]; ++y)
        for (int64_t x = w.lo[0]; x < w.hi[0]; ++x) {
          const float v = s[x + pt.nx * y + pt.slice * z];
          if (v >= lo && v < hi)
            marks[(pt.ox + x - t.ox) + t.nx * (pt.oy + y - t.oy) + t.slice * (pt.oz + z - t.oz)] = 1;
        }
  }
}

void SDFTrimeshAdvection(const sdfPoolList& obstacles, CDataField3D<float>& F) {
  const fieldTopology_t& f = F.topology;
  if (!spacingMatches(obstacles, f,
                      "[SDFTrimeshAdvection]: SDF spacing and inmask spacing mismatch! Need to revoxelizate!"))
    return;
  VLX_DCHECK(F.holdsGrid());
  CThreadPool& tp = globalThreadPool();
  for (const sdfPool_t& pool : obstacles) {
    const fieldTopology_t& pt = pool.distance.topology;
    const float* s = pool.distance.data.data;
    if (pt.count == 0 || !s) continue;
    // The pool's grid without its outer layer, intersected with F's grid (pool-local box).
    const voxelBounds_t w = windowOf(pt, 1, f, 0);
    if (w.empty()) continue;
    const int64_t wx = w.hi[0] - w.lo[0], wy = w.hi[1] - w.lo[1], wz = w.hi[2] - w.lo[2];

    // The owner allocates the sample buffer and hands its address to everyone.
    GArray<float> samples;
    float* shared = nullptr;
    if (tp.isOwnerThread()) {
      if (samples.resize(wx * wy * wz)) shared = samples.data;
      else logError("[SDFTrimeshAdvection]: Unable to alloc memory!");
    }
    shared = reduceParticipants(tp, shared, [](float* a, float* b) { return a ? a : b; });
    if (!shared) continue;

    const float h = pt.voxel;
    const float thr = pool.solidThreshold();
    const float step = 1.1f * h;
    auto forSolid = [&](int64_t zb, int64_t ze, auto&& fn) {
      for (int64_t z = w.lo[2] + zb; z < w.lo[2] + ze; ++z)
        for (int64_t y = w.lo[1]; y < w.hi[1]; ++y)
          for (int64_t x = w.lo[0]; x < w.hi[0]; ++x) {
            const int64_t i = x + pt.nx * y + pt.slice * z;
            if (!(s[i] >= thr)) continue;
            fn(x, y, z, i, ((z - w.lo[2]) * wy + (y - w.lo[1])) * wx + (x - w.lo[0]));
          }
    };
    tp.parallelFor(0, wz, 2, [&](int64_t& zb, int64_t& ze) {
      forSolid(zb, ze, [&](int64_t x, int64_t y, int64_t z, int64_t i, int64_t k) {
        const float depth = s[i] - thr;
        float gx = s[i + 1] - s[i - 1], gy = s[i + pt.nx] - s[i - pt.nx], gz = s[i + pt.slice] - s[i - pt.slice];
        const float len = std::sqrt(gx * gx + gy * gy + gz * gz);
        if (len > 0.0f) {
          gx /= len;
          gy /= len;
          gz /= len;
        } else {
          gx = gy = gz = 0.0f;
        }
        // The distance grows inward, so the outward direction is -g.
        const float reach = depth + step;
        const vec3_t<float> P(static_cast<float>(pt.ox + x) * h - gx * reach,
                              static_cast<float>(pt.oy + y) * h - gy * reach,
                              static_cast<float>(pt.oz + z) * h - gz * reach);
        shared[k] = F.sampleTrilinear(P);
      });
    });
    tp.barrier();
    float* fd = F.data.data;
    tp.parallelFor(0, wz, 2, [&](int64_t& zb, int64_t& ze) {
      forSolid(zb, ze, [&](int64_t x, int64_t y, int64_t z, int64_t, int64_t k) {
        fd[(pt.ox + x - f.ox) + f.nx * (pt.oy + y - f.oy) + f.slice * (pt.oz + z - f.oz)] = shared[k];
      });
    });
    tp.barrier();
  }
}

}  // namespace dravcore
