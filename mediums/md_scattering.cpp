// The multiple-scattering medium: its map solved by neighbourhood passes, sampled trilinearly.
#include "mediums/md_scattering.h"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>

#include "core_system/dcheck.h"
#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "math/clamp.h"
#include "math/field_kernels.h"
#include "mediums/border_layers.h"

namespace dravcore {
namespace mediums {

namespace {

constexpr float kInv27 = 0.037037037f;
constexpr int64_t kPassGrain = 4096;
constexpr int64_t kPassCapPerVoxel = 4;  // the cap: this many passes per voxel of the largest axis

float clampParam(float v) { return clampMin(v, 0.0f); }

scatterParams_t clampParams(const scatterParams_t& p) {
  return {clampParam(p.scatterDistance), clampParam(p.maxBlend), clampParam(p.absorptionScale),
          clampParam(p.preSmoothDistance), clampParam(p.postSmoothDistance)};
}

// The pass count of one stage; the owner reports a count cut to the cap.
int64_t stagePasses(float distance, float voxel, int64_t cap, const char* stage) {
  const int64_t n = scatterPassCount(distance, voxel, cap);
  if (n == cap && cap > 0 && globalThreadPool().isOwnerThread() &&
      static_cast<double>(distance) / static_cast<double>(voxel) >= static_cast<double>(cap + 1)) {
    char line[200];
    std::snprintf(line, sizeof line, "[MultiplescatteringMd]: %s distance %g is %g voxels; limited to %lld passes.",
                  stage, static_cast<double>(distance), static_cast<double>(distance) / static_cast<double>(voxel),
                  static_cast<long long>(cap));
    logWarning(line);
  }
  return n;
}

// The 9 index offsets dy * nx + dz * nxy of a voxel's column neighbourhood, z outermost.
void columnOffsets(const fieldTopology_t& t, int64_t off[9]) {
  int k = 0;
  for (int64_t dz = -1; dz <= 1; ++dz)
    for (int64_t dy = -1; dy <= 1; ++dy) off[k++] = dy * t.nx + dz * t.slice;
}

// The 27-point neighbourhoods of [first, last) are summed in two steps: the sums (and, when
// asked, the maxima) of the 9 (y, z) neighbours of every voxel of [first - 8, last + 8) go to a
// small buffer of the chunk, then each voxel adds the entries of its x neighbours. A voxel's
// values are read 9 times instead of 27; the x neighbours of a row's end voxels wrap to the
// next row as in a plain 27-point loop (the border copies overwrite those voxels). The reads
// stay inside the map: the inner range leaves two z planes at each end, and a column reaches one
// plane, one row and 8 voxels beyond the chunk.
constexpr int64_t kColumnBuffer = kPassGrain + 16;

void columnSums(const float* s, const int64_t off[9], int64_t first, int64_t last, float* sums, float* maxima) {
  for (int64_t j = first - 8; j < last + 8; j += 8) {
    avxsf sum = avxsf::load(s + j + off[0]);
    avxsf mx = vmax(avxsf::zero(), sum);
    for (int k = 1; k < 9; ++k) {
      const avxsf v = avxsf::load(s + j + off[k]);
      sum += v;
      if (maxima) mx = vmax(mx, v);
    }
    sum.storeAligned(sums + (j - first + 8));
    if (maxima) mx.storeAligned(maxima + (j - first + 8));
  }
}

// result = light x scattering, absorption map = absorption, over [first, last) (multiples of 8).
void scatterInitPass(fieldGrid_t& result, fieldGrid_t& absorptionMap, const fieldTopology_t& t,
                     const vec3_t<float>& origin, const samplingPlan_t& inputs, int64_t first, int64_t last) {
  const mdScalarBase_t& light = *inputs.scalar(0);
  const mdScalarBase_t& absorption = *inputs.scalar(1);
  const mdScalarBase_t& scattering = *inputs.scalar(2);
  samplingScope_t scope(inputs);
  float* r = result.data.data;
  float* a = absorptionMap.data.data;
  alignas(32) float px[8], py[8], pz[8];
  for (int64_t i = first; i < last; i += 8) {
    int64_t x = i % t.nx, y = (i % t.slice) / t.nx, z = i / t.slice;
    for (int l = 0; l < 8; ++l) {
      px[l] = static_cast<float>(x) * t.voxel + origin.x;
      py[l] = static_cast<float>(y) * t.voxel + origin.y;
      pz[l] = static_cast<float>(z) * t.voxel + origin.z;
      if (++x == t.nx) {
        x = 0;
        if (++y == t.ny) {
          y = 0;
          ++z;
        }
      }
    }
    const vec3_t<avxsf> p(avxsf::loadAligned(px), avxsf::loadAligned(py), avxsf::loadAligned(pz));
    (scope.sample8(light, p) * scope.sample8(scattering, p)).stream(r + i);
    scope.sample8(absorption, p).stream(a + i);
  }
}

// dst = mean of the 27 neighbours in src.
void boxAverage27(const fieldGrid_t& src, fieldGrid_t& dst, const int64_t off[9], int64_t first, int64_t last) {
  alignas(32) float sums[kColumnBuffer];
  columnSums(src.data.data, off, first, last, sums, nullptr);
  float* d = dst.data.data;
  for (int64_t i = first; i < last; i += 8) {
    const float* c = sums + (i - first + 8);
    ((avxsf::load(c - 1) + avxsf::loadAligned(c) + avxsf::load(c + 1)) * avxsf(kInv27)).stream(d + i);
  }
}

// dst = max(dst, r), r blending the neighbourhood's mean and maximum (see the header).
void scatterSpreadPass(const fieldGrid_t& src, const fieldGrid_t& absorptionMap, fieldGrid_t& dst, const int64_t off[9],
                       const scatterParams_t& p, int64_t first, int64_t last) {
  alignas(32) float sums[kColumnBuffer], maxima[kColumnBuffer];
  columnSums(src.data.data, off, first, last, sums, maxima);
  const float* a = absorptionMap.data.data;
  float* d = dst.data.data;
  const avxsf blend(p.maxBlend), scale(p.absorptionScale), one(1.0f), inv27(kInv27);
  for (int64_t i = first; i < last; i += 8) {
    const float* c = sums + (i - first + 8);
    const float* m = maxima + (i - first + 8);
    const avxsf mean = (avxsf::load(c - 1) + avxsf::loadAligned(c) + avxsf::load(c + 1)) * inv27;
    const avxsf mx = vmax(vmax(avxsf::load(m - 1), avxsf::loadAligned(m)), avxsf::load(m + 1));
    const avxsf t1 = mx + (mean - mx) * blend;
    const avxsf t2 = vmin(one, avxsf::loadAligned(a + i) * scale);
    const avxsf r = t1 + (mean - t1) * t2;
    vmax(avxsf::loadAligned(d + i), r).stream(d + i);
  }
}

// The faces before a pass: z = 1 <- 2, 0 <- 1 and z = nz-2 <- nz-3, nz-1 <- nz-2, then
// x = 0 <- 1, nx-1 <- nx-2, then the same for y. On a flat map (nz = 4) the two z tasks read
// each other's planes, so they run one after the other.
void copyStageBorders(fieldGrid_t& m, const fieldTopology_t& t) {
  CThreadPool& pool = globalThreadPool();
  const bool flat = t.nz < 6;
  pool.parallelFor(0, flat ? 1 : 2, 1, [&](int64_t& first, int64_t& last) {
    for (int64_t task = first; task < last; ++task) {
      if (task == 0) {
        m.copyLayer(2, 1, 2);
        m.copyLayer(2, 0, 1);
      }
      if (task == 1 || flat) {
        m.copyLayer(2, t.nz - 2, t.nz - 3);
        m.copyLayer(2, t.nz - 1, t.nz - 2);
      }
    }
  });
  const int64_t n[2] = {t.nx, t.ny};
  for (int axis = 0; axis < 2; ++axis) {
    pool.parallelFor(0, 2, 1, [&](int64_t& first, int64_t& last) {
      for (int64_t task = first; task < last; ++task) {
        if (task == 0) m.copyLayer(axis, 0, 1);
        else m.copyLayer(axis, n[axis] - 1, n[axis] - 2);
      }
    });
  }
}

}  // namespace

int64_t scatterPassCap(const fieldTopology_t& t) { return kPassCapPerVoxel * std::max(t.nx, std::max(t.ny, t.nz)); }

int64_t scatterPassCount(float distance, float voxel, int64_t cap) {
  const double q = static_cast<double>(distance) / static_cast<double>(voxel);
  if (!(q >= 1.0) || !(voxel > 0.0f)) return 0;
  if (q >= static_cast<double>(cap)) return std::max<int64_t>(cap, 0);
  return static_cast<int64_t>(q);
}

void scatterPass(const fieldGrid_t& src, const fieldGrid_t& absorptionMap, fieldGrid_t& dst,
                 const scatterParams_t& params, bool spreading) {
  const fieldTopology_t& t = src.topology;
  int64_t off[9];
  columnOffsets(t, off);
  const int64_t innerFirst = 2 * t.slice, innerLast = t.count - 2 * t.slice;
  globalThreadPool().parallelFor(innerFirst, innerLast, kPassGrain, [&](int64_t& first, int64_t& last) {
    if (spreading) scatterSpreadPass(src, absorptionMap, dst, off, params, first, last);
    else boxAverage27(src, dst, off, first, last);
  });
  _mm_sfence();  // the streamed stores are visible before the caller's barrier publishes them
}

void solveMultipleScattering(fieldGrid_t& result, fieldGrid_t& absorptionMap, fieldGrid_t& swap,
                             const samplingPlan_t& inputs, const scatterParams_t& params) {
  CThreadPool& pool = globalThreadPool();
  // Only the dimensions are read once: swap exchanges the maps' storage, so every pass reads
  // the data pointers afresh after the barrier that follows an exchange.
  const fieldTopology_t t = result.topology;
  fieldOpParallel(swap);
  pool.barrier();
  fieldOpParallel(absorptionMap);
  pool.barrier();
  fieldOpParallel(result);
  pool.barrier();
  if (t.count == 0) return;
  // The passes read and write the three maps voxel for voxel.
  VLX_DCHECK(result.holdsGrid() && absorptionMap.holdsGrid() && swap.holdsGrid());
  VLX_DCHECK(topologyEqual(absorptionMap.topology, t) && topologyEqual(swap.topology, t));

  const vec3_t<float> origin = result.worldBounds().min;
  pool.parallelFor(0, t.count, kPassGrain, [&](int64_t& first, int64_t& last) {
    scatterInitPass(result, absorptionMap, t, origin, inputs, first, last);
  });
  _mm_sfence();

  const int64_t cap = scatterPassCap(t);
  const int64_t pre = stagePasses(params.preSmoothDistance, t.voxel, cap, "pre-smoothing");
  const int64_t spread = stagePasses(params.scatterDistance, t.voxel, cap, "scattering");
  const int64_t post = stagePasses(params.postSmoothDistance, t.voxel, cap, "post-smoothing");

  const auto stage = [&](int64_t passes, bool spreading) {
    for (int64_t n = 0; n < passes; ++n) {
      copyStageBorders(result, t);
      scatterPass(result, absorptionMap, swap, params, spreading);
      pool.barrier();
      if (pool.isOwnerThread()) CDataField3D<float>::swap(result, swap);
      pool.barrier();
    }
  };
  stage(pre, false);
  stage(spread, true);
  stage(post, false);

  pool.barrier();
  copyBorderLayers6(result);
}

// ------------------------------------------------------------------ mdMultipleScattering
mdMultipleScattering::mdMultipleScattering(const mdScalarBase_t* absorption, const mdScalarBase_t* scattering,
                                           const mdScalarBase_t* light, float voxel, const bbox_t<float>& box,
                                           const std::shared_ptr<fieldGrid_t>& resultMap,
                                           const std::shared_ptr<fieldGrid_t>& absorptionMap,
                                           const std::shared_ptr<fieldGrid_t>& swapMap, const scatterParams_t& params)
    : m_absorption(cloneInput(absorption)),
      m_scattering(cloneInput(scattering)),
      m_light(cloneInput(light)),
      m_voxel(voxel),
      m_bbox(box),
      m_result(resultMap),
      m_absorptionMap(absorptionMap),
      m_swap(swapMap),
      m_params(clampParams(params)) {}

mdScalarBase_t* mdMultipleScattering::clone() const {
  const std::shared_ptr<fieldGrid_t> r = m_result.ref.lock(), a = m_absorptionMap.ref.lock(), s = m_swap.ref.lock();
  return create<mdMultipleScattering>(m_absorption.get(), m_scattering.get(), m_light.get(), m_voxel, m_bbox, r, a, s,
                                      m_params);
}

bool mdMultipleScattering::isValid() const {
  return m_absorption->isValid() && m_scattering->isValid() && m_light->isValid() && m_result.alive() &&
         m_absorptionMap.alive() && m_swap.alive();
}

// Owner only. The three maps on the box's grid, contents not kept; storage is never given
// back when they shrink. On any failure all three are left empty and the error is logged.
bool mdMultipleScattering::resizeMaps() {
  fieldGrid_t* maps[3] = {m_held[0].get(), m_held[1].get(), m_held[2].get()};
  if (!isValidBox(m_bbox)) {  // nothing to cover: empty maps, not a failure
    for (fieldGrid_t* m : maps) m->reset(false);
    return false;
  }
  bool ok = true;
  const char* failed = nullptr;
  for (int i = 0; i < 3 && ok; ++i) {
    ok = maps[i]->resizeToBox(m_voxel, m_bbox.min, m_bbox.max, false, nullptr, 4, kReallocNever);
    if (!ok)
      failed = i == 0 ? "[MultiplescatteringMd]: Unable to resize result map!"
                      : "[MultiplescatteringMd]: Unable to resize auxilary map!";
  }
  if (ok) return true;
  logError(failed);
  for (fieldGrid_t* m : maps) m->reset(false);
  return false;
}

void mdMultipleScattering::prepare() {
  // Every participant tests both before the first barrier, so all take the same branch.
  if (!isValid() || m_prepared) return;
  CThreadPool& pool = globalThreadPool();
  pool.barrier();
  if (pool.isOwnerThread()) m_prepared = 1;
  pool.barrier();
  prepareInput(m_absorption.get());
  prepareInput(m_scattering.get());
  prepareInput(m_light.get());
  if (pool.isOwnerThread()) {
    m_held[0] = m_result.ref.lock();
    m_held[1] = m_absorptionMap.ref.lock();
    m_held[2] = m_swap.ref.lock();
    if (m_held[0] && m_held[1] && m_held[2] && !resizeMaps()) m_held[0].reset();
    const mdScalarBase_t* inputs[] = {m_light.get(), m_absorption.get(), m_scattering.get()};
    m_plan.build(inputs, 3, nullptr, 0);
  }
  pool.barrier();
  // An empty result map (a failed resize, or a box without extent) runs no pass: every
  // participant sees the same maps here and returns together.
  if (m_held[0] && m_held[1] && m_held[2] && !m_held[0]->empty()) {
    solveMultipleScattering(*m_held[0], *m_held[1], *m_held[2], m_plan, m_params);
  }
  pool.barrier();
  if (pool.isOwnerThread()) {
    for (std::shared_ptr<fieldGrid_t>& h : m_held) h.reset();
  }
}

}  // namespace mediums
}  // namespace dravcore
