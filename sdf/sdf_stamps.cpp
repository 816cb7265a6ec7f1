// Mask and vector-attribute stamps of SDF pools into voxel fields.
#include "sdf/sdf_stamps.h"

#include <algorithm>

#include "core_system/log_once.h"
#include "core_system/logging.h"
#include "core_system/thread_pool.h"

namespace dravcore {
namespace {

// Shared by the parallel and the serial mask stamps.
constexpr const char* kMaskSpacingMismatch =
    "[SDFMaskStamp]: SDF spacing and inmask spacing mismatch! Need to revoxelizate!";

// Mask of one pool over z layers lo[2] + zBegin .. lo[2] + zEnd - 1 of the overlap.
void maskLayers(const sdfPool_t& pool, const fieldTopology_t& target, float* values, float value,
                const voxelBounds_t& o, int64_t zBegin, int64_t zEnd) {
  const fieldTopology_t& p = pool.distance.topology;
  const float* dist = pool.distance.data.data;
  const float threshold = pool.solidThreshold();
  // zBegin and zEnd are offsets from the overlap's first layer, because parallelFor hands out
  // chunks counted from 0.
  for (int64_t z = o.lo[2] + zBegin; z < o.lo[2] + zEnd; ++z) {
    for (int64_t y = o.lo[1]; y < o.hi[1]; ++y) {
      // Each row pointer is shifted by -ox, so in[x] and out[x] take the global x directly. For
      // example, with ox 10, x 12 reads column 2.
      const float* in = dist + p.slice * (z - p.oz) + p.nx * (y - p.oy) - p.ox;
      float* out = values + target.slice * (z - target.oz) + target.nx * (y - target.oy) - target.ox;
      for (int64_t x = o.lo[0]; x < o.hi[0]; ++x) {
        // Only solid voxels are written; every other voxel keeps the target's value.
        if (sdfVoxelIsSolid(in[x], threshold)) out[x] = value;
      }
    }
  }
}

bool maskInputsEmpty(const sdfPool_t& pool, const fieldTopology_t* target, const float* values) {
  // A null target, null data, or an empty target or pool grid all stamp nothing.
  return !target || !values || target->count == 0 || pool.distance.topology.count == 0 || !pool.distance.data.data;
}

}  // namespace

// ---------------------------------------------------------------------- mask stamps

void stampSDFIntoField(const sdfPoolList& pools, const sdfPool_t& pool, const fieldTopology_t* target, float* values,
                       float value) {
  (void)pools;
  if (maskInputsEmpty(pool, target, values)) return;
  // The overlap is in global voxel indices, with no pool border removed (margin 0).
  const voxelBounds_t o = gridOverlap(pool.distance.topology, 0, *target, 0);
  if (o.empty()) return;
  // Z layers are split into chunks of 2, and each chunk owns whole layers, so no two threads write
  // the same voxel.
  globalThreadPool().parallelFor(0, o.hi[2] - o.lo[2], 2,
                                 [&](int64_t& b, int64_t& e) { maskLayers(pool, *target, values, value, o, b, e); });
}

void SDFMaskStamp(const sdfPoolList& pools, const fieldTopology_t* target, float* values, float value) {
  if (pools.empty() || !target) return;
  // An exact float comparison with the first pool's voxel size only.
  if (target->voxel != pools.front().distance.topology.voxel) {
    // logsForCall keeps the collective call to a single warning line.
    if (logsForCall()) logWarning(kMaskSpacingMismatch);
    return;
  }
  CThreadPool& tp = globalThreadPool();
  for (const sdfPool_t& pool : pools) {
    stampSDFIntoField(pools, pool, target, values, value);
    // All participants finish one pool's writes before any of them starts the next, so pools are
    // stamped in list order.
    tp.barrier();
  }
}

void SDFMaskStamp(const sdfPoolList& pools, CDataField3D<float>& field, float value) {
  SDFMaskStamp(pools, &field.topology, field.data.data, value);
}

void stampPoolMaskSerial(const sdfPool_t& pool, const fieldTopology_t* target, float* values, float value) {
  if (maskInputsEmpty(pool, target, values)) return;
  const voxelBounds_t o = gridOverlap(pool.distance.topology, 0, *target, 0);
  if (o.empty()) return;
  // The whole overlap is stamped in one call on the calling thread, so no barrier is needed.
  maskLayers(pool, *target, values, value, o, 0, o.hi[2] - o.lo[2]);
}

void SDFMaskStampSerial(const sdfPoolList& pools, const fieldTopology_t* target, float* values, float value) {
  if (pools.empty() || !target) return;
  if (target->voxel != pools.front().distance.topology.voxel) {
    // Logged every time, since this path has no participants to filter.
    logWarning(kMaskSpacingMismatch);
    return;
  }
  for (const sdfPool_t& pool : pools) stampPoolMaskSerial(pool, target, values, value);
}

// ---------------------------------------------------------------------- vector attribute stamp

void SDFVectorAttributeStamp(const sdfPoolList& pools, CDataField3D<float>& X, CDataField3D<float>& Y,
                             CDataField3D<float>& Z, const std::string& name, float A, float B, float weightA,
                             float weightB, bool scale, const sdfVectorCombine_t& combine) {
  // Checks: every participant decides alike, so all return or all go on to the loops.
  if (!allAttributesAreVec3(pools, name)) {
    if (logsForCall()) {
      text_t line("[SDFVectorAttributeStamp]: Attribute with name ");
      line.append(name).append(" not found or has non-vector3float type!");
      logWarning(line);
    }
    return;
  }
  // A null combine or X, Y, Z on different grids stamp nothing. This comes after the name check,
  // so the warning above still appears on every path.
  if (pools.empty() || X.empty() || Y.empty() || !topologyEqual(X.topology, Y.topology) || Z.empty() ||
      !topologyEqual(X.topology, Z.topology) || !combine)
    return;
  if (X.topology.voxel != pools.front().distance.topology.voxel) {
    if (logsForCall())
      logWarning("[SDFVectorAttributeStamp]: SDF spacing and infield spacing mismatch! Need to revoxelizate!");
    return;
  }

  CThreadPool& tp = globalThreadPool();
  const fieldTopology_t& f = X.topology;
  for (const sdfPool_t& pool : pools) {
    const fieldTopology_t& p = pool.distance.topology;
    // The pool's outermost layer is never stamped.
    const voxelBounds_t o = gridOverlap(p, 1, f, 0);
    // Only an inverted overlap is skipped; an overlap with hi equal to lo runs empty loops.
    if (o.hi[0] < o.lo[0] || o.hi[1] < o.lo[1] || o.hi[2] < o.lo[2]) continue;

    // With scale, A and B are fractions of the pool's deepest distance. For example, A 0.5, B 0
    // and largest value 4 give a 2 and b 0.
    const float a = scale ? A * pool.largestValue : A;
    const float b = scale ? B * pool.largestValue : B;

    const attr_t<vec3_t<float>>* attr = findVec3Attribute(pool, name);
    if (!attr) {
      if (logsForCall()) {
        text_t line("[SDFVectorAttributeStamp]: Vector attribute ");
        line.append(name).append(" not found or have non-valid type!");
        logError(line);
      }
      continue;
    }
    if (attr->size() != p.count || !pool.distance.data.data) {
      // Reading value i of a short attribute would leave its storage.
      if (logsForCall()) {
        text_t line("[SDFVectorAttributeStamp]: Vector attribute ");
        line.append(name).append(" has invalid size!");
        logError(line);
      }
      continue;
    }

    const float* dist = pool.distance.data.data;
    const vec3_t<float>* av = attr->values.data;
    const float voxel = p.voxel;
    tp.parallelFor(0, o.hi[2] - o.lo[2], 2, [&](int64_t& zb, int64_t& ze) {
      for (int64_t z = o.lo[2] + zb; z < o.lo[2] + ze; ++z) {
        for (int64_t y = o.lo[1]; y < o.hi[1]; ++y) {
          const int64_t poolRow = p.slice * (z - p.oz) + p.nx * (y - p.oy) - p.ox;
          const int64_t fieldRow = f.slice * (z - f.oz) + f.nx * (y - f.oy) - f.ox;
          for (int64_t x = o.lo[0]; x < o.hi[0]; ++x) {
            const int64_t i = poolRow + x;
            // t runs from 0 at distance b to 1 at distance a; for example, a 2, b 0 and d 1 give
            // 0.5. When a equals b, t is infinite or NaN, and the negated tests reject both.
            const float t = (dist[i] - b) / (a - b);
            if (!(t >= -0.001f) || !(t <= 1.001f)) continue;
            // The weight interpolates linearly: t 0 gives weightB and t 1 gives weightA.
            const float w = weightB + (weightA - weightB) * t;
            // The position is the global voxel index times the voxel size, with no origin or
            // half-voxel offset added.
            const vec3_t<float> q(static_cast<float>(x) * voxel, static_cast<float>(y) * voxel,
                                  static_cast<float>(z) * voxel);
            const int64_t j = fieldRow + x;
            // Read, combine, then write back all three components. Chunks own whole z layers, so
            // no two threads touch the same j.
            vec3_t<float> v(X.data.data[j], Y.data.data[j], Z.data.data[j]);
            combine(v, w, av[i], q);
            X.data.data[j] = v.x;
            Y.data.data[j] = v.y;
            Z.data.data[j] = v.z;
          }
        }
      }
    });
    // Every participant waits here, so the next pool's writes begin only after this pool is fully
    // stamped.
    tp.barrier();
  }
}

}  // namespace dravcore
