// Particles stamped into voxel fields as spheres, and a target field grown to their box.
#include "math/particle_stamp.h"
#include "math/clamp.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "core_system/logging.h"
#include "core_system/memory_budget.h"
#include "core_system/thread_pool.h"
#include "math/field3d.h"
#include "math/field_binary_op.h"
#include "math/field_limits.h"
#include "math/field_voxel_size.h"

namespace dravcore {
namespace {

// ---------------------------------------------------------------------- voxel updates
// Voxels shared by overlapping spheres are read and written through these; relaxed order is
// enough, the job's closing wait publishes the results.
inline float loadVoxel(float* v) {
  // The generic __atomic builtins copy the float's bytes, so plain float arrays can be read and
  // written atomically without wrapping each voxel in std::atomic.
  float r;
  __atomic_load(v, &r, __ATOMIC_RELAXED);
  return r;
}
inline void storeVoxel(float* v, float x) { __atomic_store(v, &x, __ATOMIC_RELAXED); }

// Lock-free read-modify-write on the voxel's 32-bit pattern.
template <typename F>
inline void updateVoxel(float* v, F f) {
  // On a lost race the compare-exchange writes the voxel's current value into old, and f is
  // applied again to it. Example for add 1: two threads read 0, one stores 1, the other fails,
  // gets old = 1 and stores 2. Since the bytes are compared, a NaN voxel still matches itself and
  // the loop ends.
  float old = loadVoxel(v);
  float next = f(old);
  while (!__atomic_compare_exchange(v, &old, &next, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) next = f(old);
}

// Mode is a template argument, so each instantiation keeps one branch and no mode test runs per
// voxel.
template <int32_t Mode>
inline void applyMode(float* v, float x) {
  if constexpr (Mode == kStampSet) {
    storeVoxel(v, x);
  } else if constexpr (Mode == kStampAdd) {
    updateVoxel(v, [x](float a) { return a + x; });
  } else if constexpr (Mode == kStampSub) {
    updateVoxel(v, [x](float a) { return a - x; });
  } else if constexpr (Mode == kStampMul) {
    updateVoxel(v, [x](float a) { return a * x; });
  } else if constexpr (Mode == kStampDiv) {
    // False for +0, -0 and NaN. Otherwise one reciprocal is taken per call and the voxel is
    // multiplied by it: x = 4 gives inv = 0.25.
    if (x < 0.0f || x > 0.0f) {
      const float inv = 1.0f / x;
      updateVoxel(v, [inv](float a) { return a * inv; });
    } else {
      storeVoxel(v, 0.0f);
    }
  } else if constexpr (Mode == kStampMin) {
    // NaN handling differs: Min keeps a NaN voxel and ignores a NaN x, because a >= x is then
    // false; Max replaces a NaN voxel with x and writes a NaN x.
    updateVoxel(v, [x](float a) { return (a >= x) ? x : a; });
  } else if constexpr (Mode == kStampMax) {
    updateVoxel(v, [x](float a) { return (a > x) ? a : x; });
  } else {
    // Any Mode above 7 reaches this branch and fails to compile.
    static_assert(Mode == kStampClear, "modes 0..7");
    if (!(x < 0.0f || x > 0.0f)) storeVoxel(v, 0.0f);
  }
}

// A float voxel bound made an index inside [lo, hi]; NaN gives lo. Checked in double, where
// every grid index is exact, before the conversion.
int64_t clampIndex(float f, int64_t lo, int64_t hi) {
  // Clamping before the cast keeps huge values such as 1e30 out of the int64 conversion, which
  // would be undefined for them.
  return static_cast<int64_t>(clampTo(static_cast<double>(f), static_cast<double>(lo), static_cast<double>(hi)));
}

// Visits the voxels of one sphere: per axis from floor((p - r) / v) to before
// floor((p + r + v) / v), clipped to the grid, z outermost; the world position advances by
// repeated addition of v. visit(flat index, position, d2, 1 / r^2) runs where d2 <= r^2.
template <typename Visit>
void walkSphere(CDataField3D<float>& f, const vec3_t<float>& p, float r0, Visit&& visit) {
  const fieldTopology_t& t = f.topology;
  if (t.count == 0) return;
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return;
  const float v = t.voxel;
  // With at least 1.1 voxels of radius, a centre is always nearer than √3/2 ≈ 0.87 voxels to some
  // lattice point, so a particle inside the grid covers at least one voxel.
  const float r = stampRadius(r0, v);
  const float inv = 1.0f / v;
  const int64_t origin[3] = {t.ox, t.oy, t.oz};
  const int64_t dims[3] = {t.nx, t.ny, t.nz};
  int64_t lo[3], hi[3];
  for (int a = 0; a < 3; ++a) {
    // Indices are absolute, with the origin included. Example for v = 1, p = 2.3, r = 1.1: lo =
    // floor(1.2) = 1 and hi = floor(4.4) = 4, so 1, 2 and 3 are tested; 1 is at distance 1.3 and
    // falls out in the distance test.
    lo[a] = clampIndex(std::floor((p[a] - r) * inv), origin[a], origin[a] + dims[a]);
    hi[a] = clampIndex(std::floor((p[a] + r + v) * inv), origin[a], origin[a] + dims[a]);
    // An empty range on any axis means the sphere misses the grid entirely.
    if (hi[a] <= lo[a]) return;
  }
  const float rr = r * r;
  const float invRR = 1.0f / rr;
  vec3_t<float> X;
  X.z = static_cast<float>(lo[2]) * v;
  for (int64_t k = lo[2]; k < hi[2]; ++k, X.z = X.z + v) {
    const float dz = p.z - X.z;
    const float dz2 = dz * dz;
    X.y = static_cast<float>(lo[1]) * v;
    for (int64_t j = lo[1]; j < hi[1]; ++j, X.y = X.y + v) {
      const float dy = p.y - X.y;
      const float dy2 = dy * dy;
      // Rounded addition is monotonic, so no voxel of the row passes when dy2 + dz2 does not.
      if (dy2 + dz2 > rr) continue;
      // The origin is subtracted because j and k are absolute; -ox is folded in here so that row +
      // i is the flat index of voxel (i, j, k).
      const int64_t row = (j - t.oy) * t.nx + (k - t.oz) * t.slice - t.ox;
      X.x = static_cast<float>(lo[0]) * v;
      for (int64_t i = lo[0]; i < hi[0]; ++i, X.x = X.x + v) {
        const float dx = p.x - X.x;
        const float d2 = (dx * dx + dy2) + dz2;
        if (d2 > rr) continue;
        visit(row + i, X, d2, invRR);
      }
    }
  }
}

// Normalised distance from the centre: 0 there, 1 on the surface.
inline float normalisedDistance(float d2, float invRR) {
  // q is the squared ratio of distance to radius: d2 = r²/4 gives q = 0.25 and a result of 0.5.
  const float q = d2 * invRR;
  return q == 0.0f ? 0.0f : std::sqrt(q);
}

template <int32_t Mode>
void stampSphereMode(CDataField3D<float>& field, const vec3_t<float>& p, float r0, float w,
                     const particleStampParams_t& prm) {
  const float span = prm.valueStart - prm.valueEnd;
  const float amount = prm.noiseAmount;
  const float flat = (0.0f + prm.valueEnd) * w;  // the value wherever span * s is +0
  float* const voxels = field.data.data;
  walkSphere(field, p, r0, [&](int64_t index, const vec3_t<float>& X, float d2, float invRR) {
    // Example: valueStart 1, valueEnd 0, w 2 gives 0 at the centre, 1 at half the radius and 2 on
    // the surface.
    float x = span == 0.0f ? flat : (span * normalisedDistance(d2, invRR) + prm.valueEnd) * w;
    if (amount != 0.0f) {
      const float g = simplexFbm(*prm.generator, X);
      // The noise factor is 1 - amount × (1 - (g + 1)/2). For g = 1 it is 1, and for g = -1 it is
      // 1 - amount, e.g. 0.5 for amount 0.5.
      x = x * (((g + 1.0f) * 0.5f - 1.0f) * amount + 1.0f);
    }
    applyMode<Mode>(voxels + index, x);
  });
}

template <int32_t Mode>
void stampChunk(CDataField3D<float>& target, const particleArray_t<vec3_t<float>>& positions,
                const particleArray_t<float>& radii, const particleArray_t<float>& data, int64_t first, int64_t last,
                const particleStampParams_t& prm) {
  // particleArray_t's operator[] maps every i to element 0 for constant arrays, so one radius or
  // weight can serve all particles.
  for (int64_t i = first; i < last; ++i) stampSphereMode<Mode>(target, positions[i], radii[i], data[i], prm);
}

using chunkFn_t = void (*)(CDataField3D<float>&, const particleArray_t<vec3_t<float>>&, const particleArray_t<float>&,
                           const particleArray_t<float>&, int64_t, int64_t, const particleStampParams_t&);
// Indexed by the runtime mode, so the mode is chosen once per chunk of particles; callers reject
// modes above 7 before indexing.
constexpr chunkFn_t kStampChunks[8] = {stampChunk<0>, stampChunk<1>, stampChunk<2>, stampChunk<3>,
                                       stampChunk<4>, stampChunk<5>, stampChunk<6>, stampChunk<7>};

float clampNoiseAmount(float a) { return clampTo(a, 0.0f, 1.0f); }  // below 0 or NaN: 0

void configureStampNoise(SimplexNoiseGenerator& g, float frequency, float time, int32_t octaves) {
  g.amplitude = 1.0f;
  g.gain = 0.6f;
  g.lacunarity = 2.0f;
  g.w = time;
  g.frequencyX = g.frequencyY = g.frequencyZ = frequency;
  g.octaves = octaves < 1 ? 1 : octaves;
}

// The vector stamp: set or add q into X, Y, Z.
template <bool Add>
void stampVectorChunk(CDataField3D<float>* const xyz[3], const vectorStampJob_t& job, float amount,
                      const SimplexNoiseGenerator& gen, int64_t first, int64_t last) {
  // X supplies only the grid for walkSphere. The flat index it yields is used for all three
  // component arrays, which is why the caller requires one shared topology.
  CDataField3D<float>& X = *xyz[0];
  float* const comps[3] = {xyz[0]->data.data, xyz[1]->data.data, xyz[2]->data.data};
  const float span = job.valueStart - job.valueEnd;
  for (int64_t i = first; i < last; ++i) {
    const vec3_t<float> u = job.data[i];
    walkSphere(X, job.positions[i], job.radii[i], [&](int64_t index, const vec3_t<float>& P, float d2, float invRR) {
      vec3_t<float> q;
      // With worldPosition the particle's value, vector and the noise are all ignored.
      if (job.worldPosition) {
        q = P;
      } else {
        const float value = span * normalisedDistance(d2, invRR) + job.valueEnd;
        q = vec3_t<float>(value * u.x, value * u.y, value * u.z);
        if (amount != 0.0f) {
          const vec3_t<float> c = curlNoise(gen, P);
          q = vec3_t<float>(q.x + amount * c.x, q.y + amount * c.y, q.z + amount * c.z);
        }
      }
      for (int a = 0; a < 3; ++a) {
        // Components are written one at a time, not as one unit. Add combines overlapping spheres
        // by compare-and-swap per component; Set stores plainly.
        if constexpr (Add) {
          const float add = q[a];
          updateVoxel(comps[a] + index, [add](float c) { return c + add; });
        } else {
          storeVoxel(comps[a] + index, q[a]);
        }
      }
    });
  }
}

}  // namespace

float stampRadius(float r0, float voxel) {
  // Example: voxel 0.5 and r0 0.3 give 0.55. A NaN r0 fails both comparisons and also gets the
  // minimum.
  const float minimum = 1.1f * voxel;
  if (r0 >= minimum && r0 <= FLT_MAX) return r0;
  if (r0 > FLT_MAX) return FLT_MAX;
  return minimum;
}

void stampSphere(int32_t mode, CDataField3D<float>& field, const vec3_t<float>& p, float r0, float w,
                 const particleStampParams_t& params) {
  // The unsigned cast turns negative modes into huge values, so one comparison rejects values
  // below 0 as well as above 7.
  if (static_cast<uint32_t>(mode) > 7u) return;
  // The single particle is wrapped as three one-element arrays and run as the chunk [0, 1).
  kStampChunks[mode](field, particleArray_t<vec3_t<float>>{&p, 1, false}, particleArray_t<float>{&r0, 1, false},
                     particleArray_t<float>{&w, 1, false}, 0, 1, params);
}

bbox_t<float> particleBoxParallel(const particleArray_t<vec3_t<float>>& positions, const particleArray_t<float>& radii,
                                  int64_t count) {
  CThreadPool& pool = globalThreadPool();
  // Every participant calls this function, so local collects only that participant's chunks;
  // reduceParticipants joins the per-participant boxes.
  bbox_t<float> local = emptyBox();
  pool.parallelFor(0, count, 1024, [&](int64_t& first, int64_t& last) {
    for (int64_t i = first; i < last; ++i) {
      const vec3_t<float>& p = positions[i];
      const float r = radii[i];
      for (int a = 0; a < 3; ++a) {
        // NaN bounds compare false and are left out.
        const float lo = p[a] - r, hi = p[a] + r;
        if (local.min[a] >= lo) local.min[a] = lo;
        if (hi > local.max[a]) local.max[a] = hi;
      }
    }
  });
  return reduceParticipants(pool, local, [](bbox_t<float> a, const bbox_t<float>& b) {
    bboxUnion(a, b);
    return a;
  });
}

bbox_t<float> grownBox(const CDataField3D<float>& target, const bbox_t<float>& particles,
                       const particleGrowth_t& growth) {
  const bbox_t<float> T = target.worldBounds();
  bbox_t<float> B;
  for (int a = 0; a < 3; ++a) {
    // Union first, then clamp to the limits. Example: target [0, 10], particles [-5, 3] and limit
    // min -2 give a min of -2 and a max of 10, unless max is limited too.
    const float lo = (T.min[a] <= particles.min[a]) ? T.min[a] : particles.min[a];
    const float hi = (T.max[a] >= particles.max[a]) ? T.max[a] : particles.max[a];
    B.min[a] = (lo >= growth.min[a]) ? lo : growth.min[a];
    B.max[a] = (hi <= growth.max[a]) ? hi : growth.max[a];
  }
  return B;
}

bool growthKeepsGrid(const CDataField3D<float>& target, const bbox_t<float>& box, float voxel) {
  const bbox_t<float> T = target.worldBounds();
  // Exact byte equality: a box that equals the target's own world box never rebuilds.
  if (std::memcmp(&T, &box, sizeof(T)) == 0) return true;
  // The resized grid is rounded out to whole blocks of voxels, so its world box generally
  // differs from the box asked for: compare grids, not boxes.
  const fieldTopology_t& t = target.topology;
  // The voxel size is compared bit for bit, so a size differing in the last bit already means a
  // new grid.
  if (t.count == 0 || std::memcmp(&t.voxel, &voxel, sizeof(float)) != 0) return false;
  voxelBounds_t b;
  // A box that yields no voxel bounds counts as a changed grid, and the resize decides what
  // happens to it.
  if (!boxToVoxelBounds(voxel, box.min, box.max, b)) return false;
  return b.lo[0] == t.ox && b.lo[1] == t.oy && b.lo[2] == t.oz && b.hi[0] - b.lo[0] == t.nx &&
         b.hi[1] - b.lo[1] == t.ny && b.hi[2] - b.lo[2] == t.nz;
}

namespace {

// Adds the grid that growing `target` to `box` makes (one float a voxel) to `need`. Nothing
// when the grid is kept, or for voxel sizes that release the field and boxes without a grid,
// which the resize handles; an overflow (-1) is above any limit.
void addGrownGrid(memoryEstimate_t& need, const CDataField3D<float>& target, const bbox_t<float>& box, float voxel) {
  voxelBounds_t b;
  if (!growthKeepsGrid(target, box, voxel) && fieldHoldsVoxelSize(voxel) &&
      boxToVoxelBounds(voxel, box.min, box.max, b))
    need.add(1, gridVoxelCount(b), int64_t(sizeof(float)));
}

}  // namespace

growthResult_t growFieldParallel(CDataField3D<float>& target, CDataField3D<float>& scratch, const bbox_t<float>& box,
                                 const particleGrowth_t& growth, const char* tag, std::atomic<int32_t>& shared) {
  CThreadPool& pool = globalThreadPool();
  // Every participant gets the same answer from the same arguments, so all return here together
  // before any barrier.
  if (growthKeepsGrid(target, box, growth.voxel)) return growthResult_t::unchanged;
  // In place, the owner resizes the target itself, and no copy or swap follows.
  const bool inPlace = &scratch == &target;
  pool.barrier();  // everyone has read the target's grid
  if (pool.isOwnerThread()) {
    // A new grid is checked against the memory limit first; it is built in the scratch
    // field, so a failure leaves the target intact.
    memoryEstimate_t need;
    addGrownGrid(need, target, box, growth.voxel);
    const bool ok = need.check(tag) && (inPlace ? target.resizeToBox(growth.voxel, box.min, box.max, true, nullptr)
                                                : scratch.resizeToBox(growth.voxel, box.min, box.max, false, nullptr));
    if (!ok) logError((std::string(tag) + ": Unable to expand target field!").c_str());
    // The release store pairs with the acquire load after the next barrier, so the others see the
    // owner's resize as well as its outcome.
    shared.store(static_cast<int32_t>(ok ? growthResult_t::grown : growthResult_t::failed), std::memory_order_release);
  }
  // Non-owners must not read shared before the owner has written it.
  pool.barrier();
  const growthResult_t result = static_cast<growthResult_t>(shared.load(std::memory_order_acquire));
  // All participants return together on failure. In place, the owner's resize has already produced
  // the final grid.
  if (result != growthResult_t::grown || inPlace) return result;
  // Every participant takes part in resampling the target's old content into the scratch's new
  // grid.
  copyFieldOverlap(scratch, target);
  // All copying must be finished before the owner swaps the fields.
  pool.barrier();
  if (pool.isOwnerThread()) CDataField3D<float>::swap(target, scratch);
  // No participant may go on to stamp the target before the swap is visible.
  pool.barrier();
  return result;
}

void stampParticlesParallel(int32_t mode, CDataField3D<float>& target, const particleArray_t<vec3_t<float>>& positions,
                            const particleArray_t<float>& radii, const particleArray_t<float>& data, int64_t count,
                            const particleStampParams_t& params) {
  if (static_cast<uint32_t>(mode) > 7u) return;
  const chunkFn_t chunk = kStampChunks[mode];
  // Particles are handed out in chunks of 32, and each chunk runs through the mode's
  // instantiation.
  globalThreadPool().parallelFor(
      0, count, 32, [&](int64_t& first, int64_t& last) { chunk(target, positions, radii, data, first, last, params); });
}

growthResult_t stampParticlesScalar(noiseNodeCache_t& cache, const scalarStampJob_t& job) {
  CThreadPool& pool = globalThreadPool();
  pool.resize(0);
  const float amount = clampNoiseAmount(job.noiseAmount);
  configureStampNoise(cache.generator, job.scale, job.time, job.octaves);
  const particleStampParams_t params{job.valueStart, job.valueEnd, amount, &cache.generator};

  // Carries the owner's growth outcome to the other participants inside growFieldParallel.
  std::atomic<int32_t> shared{0};
  growthResult_t outcome = growthResult_t::unchanged;
  pool.runOnAllThreads([&] {
    growthResult_t grown = growthResult_t::unchanged;
    if (job.expand) {
      const bbox_t<float> particles = particleBoxParallel(job.positions, job.radii, job.count);
      const bbox_t<float> box = grownBox(*job.target, particles, job.growth);
      grown = growFieldParallel(*job.target, *job.scratch, box, job.growth, "[Node:StampParticlesScalar]", shared);
    }
    // Only the owner writes outcome, so no two threads write it; the others hold the same value
    // anyway.
    if (pool.isOwnerThread()) outcome = grown;
    // grown is equal on every participant, so all of them skip stamping together.
    if (grown == growthResult_t::failed) return;
    // No closing barrier is needed: the pool job's end waits for every participant.
    stampParticlesParallel(job.appMode, *job.target, job.positions, job.radii, job.data, job.count, params);
  });
  return outcome;
}

growthResult_t stampParticlesVector(SimplexNoiseGenerator& generator, const vectorStampJob_t& job) {
  CThreadPool& pool = globalThreadPool();
  pool.resize(0);
  const float amount = clampNoiseAmount(job.noiseAmount);
  configureStampNoise(generator, job.frequency, job.time, job.octaves);

  std::atomic<int32_t> shared{0};
  growthResult_t outcome = growthResult_t::unchanged;
  pool.runOnAllThreads([&] {
    bool failed = false;
    if (job.expand) {
      const bbox_t<float> particles = particleBoxParallel(job.positions, job.radii, job.count);
      // The grids of all three growths are counted together, before the first is made.
      memoryEstimate_t need;
      for (const CDataField3D<float>* f : job.fields)
        addGrownGrid(need, *f, grownBox(*f, particles, job.growth), job.growth.voxel);
      // Each participant computes the same estimate, so all of them leave together and no field is
      // touched.
      if (!need.withinLimit()) {
        if (pool.isOwnerThread()) {
          logError(need.limitMessage("[Node:StampParticlesVector]").c_str());
          logError("[Node:StampParticlesVector]: Unable to expand target field!");
          outcome = growthResult_t::failed;
        }
        return;
      }
      // Fields grow one after another and reuse one scratch field and one shared slot; the
      // barriers inside growFieldParallel keep the successive uses apart.
      for (CDataField3D<float>* f : job.fields) {
        const bbox_t<float> box = grownBox(*f, particles, job.growth);
        const growthResult_t r =
            growFieldParallel(*f, *job.scratch, box, job.growth, "[Node:StampParticlesVector]", shared);
        // A failure does not stop the growth of later fields, but it does stop stamping.
        failed = failed || r == growthResult_t::failed;
        if (r == growthResult_t::grown && pool.isOwnerThread() && outcome != growthResult_t::failed)
          outcome = growthResult_t::grown;
      }
    }
    if (failed) {
      if (pool.isOwnerThread()) outcome = growthResult_t::failed;
      return;
    }
    CDataField3D<float>* const* xyz = job.fields;
    const bool allEmpty = xyz[0]->empty() && xyz[1]->empty() && xyz[2]->empty();
    // Requiring a non-empty X also excludes the all-empty case, which returns without a warning.
    const bool oneGrid = !xyz[0]->empty() && CDataField3D<float>::sameTopology(*xyz[0], *xyz[1]) &&
                         CDataField3D<float>::sameTopology(*xyz[0], *xyz[2]);
    if (!oneGrid) {
      if (!allEmpty && pool.isOwnerThread())
        logWarning("[Node:StampParticlesVector]:  Fields have mismatched toopology, use scalar stamping per channel!");
      return;
    }
    pool.parallelFor(0, job.count, 32, [&](int64_t& first, int64_t& last) {
      // The mode is checked per chunk, and any nonzero mode adds.
      if (job.mode == 0) stampVectorChunk<false>(xyz, job, amount, generator, first, last);
      else stampVectorChunk<true>(xyz, job, amount, generator, first, last);
    });
  });
  // Only the owner's writes reach this value; it is unchanged when nothing was grown and nothing
  // failed.
  return outcome;
}

}  // namespace dravcore
