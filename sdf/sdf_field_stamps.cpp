// Stamping SDF pools into voxel fields.
#include "sdf/sdf_field_stamps.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "core_system/log_once.h"
#include "core_system/logging.h"
#include "core_system/memory_budget.h"
#include "core_system/thread_pool.h"
#include "math/field3d.h"
#include "math/field_kernels.h"
#include "math/field_limits.h"
#include "math/field_voxel_size.h"

namespace dravcore {
namespace {

// Whether a line is written is left to logsForCall().
void warnOnce(const std::string& line) {
  if (logsForCall()) logWarning(line.c_str());
}

// Visits the windowed voxels of every pool: visit(pool, poolIndex, targetIndex, value,
// position), pool by pool with a barrier after each. `inset` layers of each pool are left out.
template <typename Visit>
void forWindowedVoxels(const sdfPoolList& pools, const fieldTopology_t& target, int64_t inset, float f0, float f1,
                       float f2, float f3, Visit&& visit) {
  CThreadPool& tp = globalThreadPool();
  for (const sdfPool_t& pool : pools) {
    const fieldTopology_t& p = pool.distance.topology;
    // gridOverlap shrinks the pool grid by inset layers before intersecting it with the target.
    // Inset 1 keeps the gradient stamp's neighbour reads (+-1, +-nx, +-slice) inside the pool
    // grid.
    const voxelBounds_t o = gridOverlap(p, inset, target, 0);
    if (!o.empty() && pool.distance.data.data) {
      // The distance maps linearly to t: b (f1 times largestValue) gives 0 and a gives 1. The
      // stamped value is f3 + t (f2 - f3). Example: largestValue 1, f0 1, f1 0, f2 1, f3 0: a
      // distance of 0.5 gives t 0.5 and value 0.5.
      const float a = f0 * pool.largestValue, b = f1 * pool.largestValue;
      const float* dist = pool.distance.data.data;
      // Work is split over z slabs of the overlap with grain 2, using offsets relative to o.lo[2].
      // Each voxel has its own target index, so the threads of one pool write disjoint voxels.
      tp.parallelFor(0, o.hi[2] - o.lo[2], 2, [&](int64_t& zb, int64_t& ze) {
        for (int64_t z = o.lo[2] + zb; z < o.lo[2] + ze; ++z)
          for (int64_t y = o.lo[1]; y < o.hi[1]; ++y)
            for (int64_t x = o.lo[0]; x < o.hi[0]; ++x) {
              // Pool and target indices share the same integer voxel coordinates; this holds only
              // because spacingMatches made both voxel sizes equal.
              const int64_t pi = (x - p.ox) + p.nx * (y - p.oy) + p.slice * (z - p.oz);
              const float t = (dist[pi] - b) / (a - b);
              // Voxels outside [-0.001, 1.001] are skipped, including the -FLT_MAX ones when a >
              // b. The negated test also drops the NaN that a == b can produce.
              if (!(t >= -0.001f && t <= 1.001f)) continue;
              const vec3_t<float> pos(static_cast<float>(x) * p.voxel, static_cast<float>(y) * p.voxel,
                                      static_cast<float>(z) * p.voxel);
              const int64_t ti = (x - target.ox) + target.nx * (y - target.oy) + target.slice * (z - target.oz);
              visit(pool, pi, ti, (f2 - f3) * t + f3, pos);
            }
      });
    }
    // The barrier after each pool keeps overlapping pools from writing the same target voxel at
    // once, and applies the pools in list order.
    tp.barrier();
  }
}

bool spacingMatches(const sdfPoolList& pools, const CDataField3D<float>& target, const char* tag) {
  // Only the first pool's voxel size is compared, with exact float equality.
  if (target.topology.voxel == pools.front().distance.topology.voxel) return true;
  warnOnce(std::string(tag) + ": SDF spacing and infield spacing mismatch! Need to revoxelizate!");
  return false;
}

}  // namespace

// Pools with an empty grid are skipped. With none left, the box stays inverted (min FLT_MAX, max
// -FLT_MAX).
bbox_t<float> sdfPoolsWorldBounds(const sdfPoolList& pools) {
  bbox_t<float> box;
  box.min = vec3_t<float>(FLT_MAX);
  box.max = vec3_t<float>(-FLT_MAX);
  for (const sdfPool_t& pool : pools) {
    if (pool.distance.empty()) continue;
    const bbox_t<float> b = pool.distance.worldBounds();
    for (int a = 0; a < 3; ++a) {
      box.min[a] = std::min(box.min[a], b.min[a]);
      box.max[a] = std::max(box.max[a], b.max[a]);
    }
  }
  return box;
}

const attr_t<float>* findFloatAttribute(const sdfPool_t& pool, const std::string& name) {
  const auto it = pool.attributes.find(name);
  // A missing entry, a null pointer and a non-float attribute all give nullptr.
  if (it == pool.attributes.end() || !it->second || !it->second->isFloat()) return nullptr;
  return dynamic_cast<const attr_t<float>*>(it->second);
}

attr_t<float>* findFloatAttribute(sdfPool_t& pool, const std::string& name) {
  // The non-const overload reuses the const lookup on a non-const pool.
  return const_cast<attr_t<float>*>(findFloatAttribute(static_cast<const sdfPool_t&>(pool), name));
}

// Returns true for an empty list; otherwise every pool must carry the attribute as float.
bool allAttributesAreFloat(const sdfPoolList& pools, const std::string& name) {
  for (const sdfPool_t& pool : pools)
    if (!findFloatAttribute(pool, name)) return false;
  return true;
}

// fn receives the target voxel, the mapped value, the pool's raw distance and the world position.
void SDFStamp(const sdfPoolList& pools, CDataField3D<float>& target, float f0, float f1, float f2, float f3,
              const scalarStamp4_t& fn) {
  if (pools.empty() || target.empty()) return;
  if (!spacingMatches(pools, target, "[SDFStamp]")) return;
  float* out = target.data.data;
  forWindowedVoxels(pools, target.topology, 0, f0, f1, f2, f3,
                    [&](const sdfPool_t& pool, int64_t pi, int64_t ti, float value, const vec3_t<float>& pos) {
                      fn(out[ti], value, pool.distance.data.data[pi], pos);
                    });
}

void SDFScalarAttrStamp(const sdfPoolList& pools, CDataField3D<float>& target, float f0, float f1, float f2, float f3,
                        const std::string& name, const scalarStamp4_t& fn) {
  // This check runs before the emptiness test, so an empty pool list returns quietly. A missing
  // attribute in any pool means nothing is stamped and a warning is written.
  if (!allAttributesAreFloat(pools, name)) {
    warnOnce("[SDFScalarAttrStamp]: Attribute with name " + name + " not found or has non-scalar type!");
    return;
  }
  if (pools.empty() || target.empty()) return;
  if (!spacingMatches(pools, target, "[SDFScalarAttrStamp]")) return;
  float* out = target.data.data;
  forWindowedVoxels(pools, target.topology, 0, f0, f1, f2, f3,
                    [&](const sdfPool_t& pool, int64_t pi, int64_t ti, float value, const vec3_t<float>& pos) {
                      // The attribute is looked up per voxel; the check at the top ensures it is
                      // non-null.
                      const attr_t<float>* attr = findFloatAttribute(pool, name);
                      if (pi >= attr->values.size) return;  // an attribute shorter than the grid
                      fn(out[ti], value, attr->values.data[pi], pos);
                    });
}

void SDFTrimeshScalarStamp(const sdfPoolList& pools, CDataField3D<float>& target, float f0, float f1, float f2,
                           float f3, const scalarStamp3_t& fn) {
  // Works like SDFStamp, but fn gets no distance.
  if (pools.empty() || target.empty()) return;
  if (!spacingMatches(pools, target, "[SDFTrimeshScalarStamp]")) return;
  float* out = target.data.data;
  forWindowedVoxels(
      pools, target.topology, 0, f0, f1, f2, f3,
      [&](const sdfPool_t&, int64_t, int64_t ti, float value, const vec3_t<float>& pos) { fn(out[ti], value, pos); });
}

void SDFVectorValueStamp(const sdfPoolList& pools, CDataField3D<float>& X, CDataField3D<float>& Y,
                         CDataField3D<float>& Z, float f0, float f1, float f2, float f3, const vectorStamp3_t& fn) {
  // All three component fields must share one topology. Only X's grid is walked, and its indices
  // are used for Y and Z.
  if (pools.empty() || X.empty() || !CDataField3D<float>::sameTopology(X, Y) ||
      !CDataField3D<float>::sameTopology(X, Z))
    return;
  if (!spacingMatches(pools, X, "[SDFTrimeshScalarStamp]")) return;
  // Inset 1 leaves out each pool's outer layer, as the gradient stamp does.
  forWindowedVoxels(pools, X.topology, 1, f0, f1, f2, f3,
                    [&](const sdfPool_t&, int64_t, int64_t ti, float value, const vec3_t<float>& pos) {
                      vec3_t<float> d(X.data.data[ti], Y.data.data[ti], Z.data.data[ti]);
                      fn(d, value, pos);
                      X.data.data[ti] = d.x;
                      Y.data.data[ti] = d.y;
                      Z.data.data[ti] = d.z;
                    });
}

void SDFGradientStamp(const sdfPoolList& pools, CDataField3D<float>& X, CDataField3D<float>& Y, CDataField3D<float>& Z,
                      float f0, float f1, float f2, float f3, const vectorStamp4_t& fn) {
  if (pools.empty() || X.empty() || !CDataField3D<float>::sameTopology(X, Y) ||
      !CDataField3D<float>::sameTopology(X, Z))
    return;
  if (!spacingMatches(pools, X, "[SDFTrimeshScalarStamp]")) return;
  forWindowedVoxels(pools, X.topology, 1, f0, f1, f2, f3,
                    [&](const sdfPool_t& pool, int64_t pi, int64_t ti, float value, const vec3_t<float>& pos) {
                      const float* d = pool.distance.data.data;
                      const int64_t nx = pool.distance.topology.nx, ns = pool.distance.topology.slice;
                      // Central differences over two voxels, not divided by the spacing; the
                      // normalizing below makes the spacing irrelevant. Example: d[pi+1] 0.3,
                      // d[pi-1] 0.1 and equal y and z neighbours give g (1, 0, 0). A flat
                      // neighbourhood gives (0, 0, 0).
                      const float gx = d[pi + 1] - d[pi - 1], gy = d[pi + nx] - d[pi - nx],
                                  gz = d[pi + ns] - d[pi - ns];
                      const float len = std::sqrt((gx * gx + gy * gy) + gz * gz);
                      const float s = len != 0.0f ? 1.0f / len : 0.0f;
                      const vec3_t<float> g(gx * s, gy * s, gz * s);
                      vec3_t<float> v(X.data.data[ti], Y.data.data[ti], Z.data.data[ti]);
                      fn(v, value, g, pos);
                      X.data.data[ti] = v.x;
                      Y.data.data[ti] = v.y;
                      Z.data.data[ti] = v.z;
                    });
}

namespace {

// The box a refit of `target` asks for: its own bounds and the pools', clipped to the user's
// box. False when that box is the target's own (no refit).
bool refitBox(const CDataField3D<float>& target, const sdfPoolList& pools, const vec3_t<float>& boxMin,
              const vec3_t<float>& boxMax, vec3_t<float>& mn, vec3_t<float>& mx) {
  const bbox_t<float> own = target.worldBounds();
  const bbox_t<float> pb = sdfPoolsWorldBounds(pools);
  // Takes the union of the target and pool bounds, then clips it. mn is raised to boxMin when not
  // above it (a NaN too), and mx is lowered to boxMax when at or above it. Example: own [0, 1],
  // pools [-0.5, 0.8] and box [-10, 10] give [-0.5, 1] on that axis; this differs, so a refit is
  // asked for.
  for (int a = 0; a < 3; ++a) {
    mn[a] = own.min[a] < pb.min[a] ? own.min[a] : pb.min[a];
    mx[a] = own.max[a] > pb.max[a] ? own.max[a] : pb.max[a];
    if (!(mn[a] > boxMin[a])) mn[a] = boxMin[a];
    if (mx[a] >= boxMax[a]) mx[a] = boxMax[a];
  }
  // The comparison is by bytes, so only an exact match with the target's own bounds means no
  // refit.
  return std::memcmp(&mn, &own.min, sizeof mn) != 0 || std::memcmp(&mx, &own.max, sizeof mx) != 0;
}

}  // namespace

bool refitWithinMemoryLimit(const CDataField3D<float>& target, int64_t targets, float voxel, const sdfPoolList& pools,
                            const vec3_t<float>& boxMin, const vec3_t<float>& boxMax, const char* tag) {
  vec3_t<float> mn, mx;
  voxelBounds_t b;
  // Every case not about memory returns true. No refit needed, an unusable voxel size,
  // uncomputable bounds or a count over the voxel limit are left to expandTargetField's own checks
  // and lines.
  if (!refitBox(target, pools, boxMin, boxMax, mn, mx) || !fieldHoldsVoxelSize(voxel) ||
      !boxToVoxelBounds(voxel, mn, mx, b))
    return true;
  const int64_t count = gridVoxelCount(b);
  if (count < 0 || count > fieldVoxelLimit()) return true;  // refused by the size limit, with its lines
  // Counts targets grids of count voxels at sizeof(float) each. Example: 3 fields of 1,000,000
  // voxels need 12,000,000 bytes.
  const memoryEstimate_t need = memoryEstimate_t().add(targets, count, int64_t(sizeof(float)));
  if (need.withinLimit()) return true;
  if (logsForCall()) {
    const std::string t(tag);
    logError(need.limitMessage(tag).c_str());
    logError((t + ": Unable to expand target field!").c_str());
    logError((t + ": Target field left as it was!").c_str());
  }
  return false;
}

bool expandTargetField(CDataField3D<float>& target, CDataField3D<float>& scratch, float voxel, const sdfPoolList& pools,
                       const vec3_t<float>& boxMin, const vec3_t<float>& boxMax, const char* tag) {
  vec3_t<float> mn, mx;
  if (!refitBox(target, pools, boxMin, boxMax, mn, mx)) return false;

  CThreadPool& tp = globalThreadPool();
  const std::string t(tag);
  // The negated test also refuses a NaN voxel size.
  if (!(voxel >= kFieldSmallestVoxel)) {
    warnOnce(t + ": Refit voxel size is below 0.001; target field left as it was!");
    return false;
  }
  // The grid the resize makes, checked against the size limit before anything moves.
  voxelBounds_t b;
  fieldTopology_t planned{};
  // When the bounds cannot be computed, planned stays zero, so refitted below is false.
  if (boxToVoxelBounds(voxel, mn, mx, b)) {
    const int64_t dims[3] = {b.hi[0] - b.lo[0], b.hi[1] - b.lo[1], b.hi[2] - b.lo[2]};
    const int64_t count = gridVoxelCount(dims);
    if (count < 0 || count > fieldVoxelLimit()) {
      if (logsForCall()) {
        // gridWithinLimit is called here for its error lines about the dimensions.
        gridWithinLimit(dims, tag);
        logError((t + ": Unable to expand target field!").c_str());
        logError((t + ": Target field left as it was!").c_str());
      }
      return false;
    }
    planned = fieldTopology_t{dims[0], dims[1], dims[2], dims[0] * dims[1], count, b.lo[0], b.lo[1], b.lo[2], voxel, 0};
  }

  // The barriers and the owner-thread test order the work: the owner alone swaps and resizes, and
  // every thread sees the resulting target only after the second barrier.
  tp.barrier();
  if (tp.isOwnerThread()) {
    // The old grid and content move into scratch, so the resize builds a fresh target and scratch
    // holds the source for the copy.
    CDataField3D<float>::swap(scratch, target);
    if (!target.resizeToBox(voxel, mn, mx, false, nullptr)) {
      // Back as it was: the old grid and content return from the scratch field.
      CDataField3D<float>::swap(scratch, target);
      scratch.reset(false);
      logError((t + ": Unable to expand target field!").c_str());
      logError((t + ": Target field left as it was!").c_str());
    }
  }
  tp.barrier();
  // The target has the planned grid only after a successful resize (after a failure it has
  // its old grid back and an empty scratch, so a copy would do nothing).
  const bool refitted = planned.count > 0 && topologyEqual(target.topology, planned);
  // Copies the overlap of the old content into the new grid, resampled, in parallel.
  if (refitted) copyOverlapResampledParallel(target, scratch);
  // This barrier makes the copy complete on every thread before any of them returns.
  tp.barrier();
  return refitted;
}

}  // namespace dravcore
