// The shadow-map mediums: a Lighter's light over a box, solved into a map and sampled from it.
#include "mediums/md_shadowmap.h"

#include <new>
#include <utility>

#include "core_system/dcheck.h"
#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "math/field_kernels.h"
#include "mediums/border_layers.h"
#include "mediums/light_packets.h"

namespace dravcore {
namespace mediums {

namespace {

constexpr int64_t kPassGrain = 4096;
constexpr float kSixth = 0.16666667f;
constexpr float kInsideCell = 0.0625f;  // how far, in voxels, the face sweep's points lie inside their cells

// A shared object of a new T; null when memory runs out.
template <class T>
std::shared_ptr<T> makeShared() {
  T* object = new (std::nothrow) T();
  if (!object) return nullptr;
  try {
    return std::shared_ptr<T>(object);
  } catch (const std::bad_alloc&) {  // the shared count could not be had; the object was deleted
    return nullptr;
  }
}

}  // namespace

// ------------------------------------------------------------------ geometry
std::shared_ptr<const lighterOccluder_t> makeLighterOccluder(GArray<triangle_t>& triangles) {
  std::shared_ptr<lighterOccluder_t> occluder = makeShared<lighterOccluder_t>();
  if (!occluder) {
    triangles.release();
    return nullptr;
  }
  std::swap(occluder->triangles, triangles);
  if (!occluder->tree.build(occluder->triangles, false)) return nullptr;
  return occluder;
}

lighterGeometryRef_t makeLighterGeometry(GArray<lighterLight_t>& pointLights, GArray<lighterLight_t>& parallelLights,
                                         std::shared_ptr<const lighterOccluder_t> occluder) {
  std::shared_ptr<lighterGeometry_t> geometry = makeShared<lighterGeometry_t>();
  if (!geometry) return nullptr;
  std::swap(geometry->pointLights, pointLights);
  takeParallelLights(geometry->parallelLights, parallelLights);
  geometry->occluder = std::move(occluder);
  return geometry;
}

// ------------------------------------------------------------------ face tests
bool pointLightFaceEnabled(int face, const vec3_t<float>& position, const bbox_t<float>& box) {
  const int axis = face / 2;
  const bool maxFace = face & 1;
  const vec3_t<float>& corner = maxFace ? box.max : box.min;
  vec3_t<float> normal(0.0f);
  normal[axis] = maxFace ? 1.0f : -1.0f;
  // A full dot product, so a non-finite component of the position gives NaN and disables the face.
  return dot(corner - position, normal) >= 0.0f;
}

bool parallelLightFaceEnabled(int face, const vec3_t<float>& direction) {
  const int axis = face / 2;
  vec3_t<float> normal(0.0f);
  normal[axis] = (face & 1) ? 1.0f : -1.0f;
  return dot(direction, normal) >= 0.0f;
}

// ------------------------------------------------------------------ passes
void shadowmapFaceSweep(const mdShadowmapCommon_t& medium, const fieldTopology_t& t, const bbox_t<float>& box,
                        const shadowmapStep_t& step, int face, const lighterLight_t& light, bool pointLight) {
  // The points are the voxel positions of the face layer, each but the last moved a
  // sixteenth of a voxel into its cell along both axes of the face: pairs of slabs across the face, four voxels
  // along it per half packet. On the voxel positions themselves a ray along an axis runs on
  // the cells' corners, where the rounding of its points' coordinates drops whole rows into
  // the cells below theirs and leaves slabs of the map without light. Each coordinate is
  // made from its voxel index, so no rounding accumulates across the face.
  const int fixedAxis = face / 2;
  const int slabAxis = fixedAxis == 2 ? 1 : 2;
  const int inFaceAxis = fixedAxis == 0 ? 1 : 0;
  const int64_t n[3] = {t.nx, t.ny, t.nz};
  const float fixed = (face & 1) ? box.max[fixedAxis] : box.min[fixedAxis];
  const float v = t.voxel;
  // The last position stays on the box's face (its cell lies outside the box).
  const auto inCell = [&](int axis, int64_t index) {
    const float c = box.min[axis] + (static_cast<float>(index) + kInsideCell) * v;
    return c < box.max[axis] ? c : box.max[axis];
  };
  const float boxArray[6] = {box.min.x, box.min.y, box.min.z, box.max.x, box.max.y, box.max.z};
  const float intensity = light.colour[medium.channel()];
  globalThreadPool().parallelFor(0, n[slabAxis], 2, [&](int64_t& first, int64_t& last) {
    alignas(32) float points[3][8];
    for (int i = 0; i < 8; ++i) points[fixedAxis][i] = fixed;
    for (int64_t c = first; c < last; c += 2) {
      for (int i = 0; i < 4; ++i) {
        points[slabAxis][i] = inCell(slabAxis, c + 1);
        points[slabAxis][i + 4] = inCell(slabAxis, c);
      }
      for (int64_t k = 0; k < n[inFaceAxis]; k += 4) {
        const float along[4] = {inCell(inFaceAxis, k + 3), inCell(inFaceAxis, k + 2), inCell(inFaceAxis, k + 1),
                                inCell(inFaceAxis, k)};
        for (int i = 0; i < 4; ++i) {
          points[inFaceAxis][i] = along[i];
          points[inFaceAxis][i + 4] = along[i];
        }
        if (pointLight) tracePointLightPacket(step, points, light.vector, intensity, boxArray, medium);
        else traceParallelLightPacket(step, points, light.vector, intensity, boxArray, medium);
      }
    }
  });
}

void accumulateAuxMap(fieldGrid_t& lightMap, fieldGrid_t& auxMap) {
  float* l = lightMap.data.data;
  float* a = auxMap.data.data;
  globalThreadPool().parallelFor(0, lightMap.topology.count, kPassGrain, [&](int64_t& first, int64_t& last) {
    int64_t i = first;
    for (; i + 8 <= last; i += 8) {
      (avxsf::load(l + i) + avxsf::load(a + i)).store(l + i);
      avxsf::zero().store(a + i);
    }
    for (; i < last; ++i) {
      l[i] += a[i];
      a[i] = 0.0f;
    }
  });
}

void fillShadowmapHoles(fieldGrid_t& map, const fieldGrid_t& snapshot) {
  const fieldTopology_t& t = map.topology;
  const int64_t nx = t.nx, slice = t.slice;
  float* d = map.data.data;
  const float* s = snapshot.data.data;
  const auto mean = [&](int64_t i) {
    return (((((avxsf::load(s + i - 1) + avxsf::load(s + i + 1)) + avxsf::load(s + i - nx)) + avxsf::load(s + i + nx)) +
             avxsf::load(s + i - slice)) +
            avxsf::load(s + i + slice)) *
           avxsf(kSixth);
  };
  globalThreadPool().parallelFor(slice, t.count - slice, kPassGrain, [&](int64_t& first, int64_t& last) {
    int64_t i = first;
    for (; i + 8 <= last; i += 8) {
      const avxsf v = avxsf::load(s + i);
      const avxsf hole = cmpEq(v, avxsf::zero());
      if (anyLane(hole)) select(hole, mean(i), v).store(d + i);
    }
    for (; i < last; ++i) {
      if (s[i] == 0.0f)
        d[i] = (((((s[i - 1] + s[i + 1]) + s[i - nx]) + s[i + nx]) + s[i - slice]) + s[i + slice]) * kSixth;
    }
  });
}

void solveShadowmap(const mdShadowmapCommon_t& medium, fieldGrid_t& lightMap, fieldGrid_t& auxMap,
                    std::atomic<uint8_t>& toAux) {
  CThreadPool& pool = globalThreadPool();
  pool.barrier();
  const fieldTopology_t t = lightMap.topology;
  if (t.count == 0) {  // every participant sees the same maps
    pool.barrier();
    return;
  }
  // The auxiliary map takes every light after the first voxel for voxel: both on one grid.
  VLX_DCHECK(lightMap.holdsGrid() && auxMap.holdsGrid() && topologyEqual(auxMap.topology, t));
  const bbox_t<float> box = lightMap.worldBounds();
  const shadowmapStep_t step{t.voxel, &toAux};
  const lighterGeometry_t& geometry = medium.geometry();

  // Each light after the first went into the auxiliary map; add it in. Once the first light
  // is done every participant raises the flag (the same value, so the order does not matter).
  const auto finishLight = [&] {
    if (toAux.load(std::memory_order_relaxed)) accumulateAuxMap(lightMap, auxMap);
    pool.barrier();
    toAux.store(1, std::memory_order_relaxed);
  };
  for (const lighterLight_t& light : geometry.pointLights) {
    for (int face = kFaceXMin; face <= kFaceZMax; ++face) {
      if (!pointLightFaceEnabled(face, light.vector, box)) continue;
      shadowmapFaceSweep(medium, t, box, step, face, light, true);
      pool.barrier();
    }
    finishLight();
  }
  for (const lighterLight_t& light : geometry.parallelLights) {
    for (int face = kFaceXMin; face <= kFaceZMax; ++face) {
      if (!parallelLightFaceEnabled(face, light.vector)) continue;
      shadowmapFaceSweep(medium, t, box, step, face, light, false);
      pool.barrier();
    }
    finishLight();
  }

  // Holes are filled from a snapshot (kept in the auxiliary map, cleared afterwards), so a
  // voxel's result does not depend on whether its neighbours were filled first.
  copyFieldParallel(auxMap, lightMap);
  pool.barrier();
  fillShadowmapHoles(lightMap, auxMap);
  pool.barrier();
  fieldOpParallel(auxMap);
  pool.barrier();
  copyBorderLayers6(lightMap);
}

// ------------------------------------------------------------------ the medium
mdShadowmapCommon_t::mdShadowmapCommon_t(int channel, const mdScalarBase_t* absorption, float voxel,
                                         const bbox_t<float>& box, const std::shared_ptr<fieldGrid_t>& lightMap,
                                         const std::shared_ptr<fieldGrid_t>& auxMap, lighterGeometryRef_t geometry)
    : m_channel(channel),
      m_absorption(cloneInput(absorption)),
      m_lightMap(lightMap),
      m_auxMap(auxMap),
      m_geometry(std::move(geometry)),
      m_voxel(voxel),
      m_bbox(box) {
  m_expTable.build();
}

bool mdShadowmapCommon_t::isValid() const {
  return m_absorption && m_geometry && m_absorption->isValid() && m_lightMap.alive() && m_auxMap.alive();
}

fieldGrid_t& mdShadowmapCommon_t::target(const shadowmapStep_t& step) const {
  return step.toAux->load(std::memory_order_relaxed) ? *m_held[1] : *m_held[0];
}

// Owner only. Both maps on the box's grid, contents not kept; storage is never given back
// when they shrink. On failure both are left empty and the error is logged.
bool mdShadowmapCommon_t::resizeMaps() {
  fieldGrid_t& light = *m_held[0];
  fieldGrid_t& aux = *m_held[1];
  const char* failed = nullptr;
  if (!light.resizeToBox(m_voxel, m_bbox.min, m_bbox.max, false, nullptr, 4, kReallocNever))
    failed = "[LightmapMd]: Unable to resize light map!";
  else if (!aux.resizeToBox(m_voxel, m_bbox.min, m_bbox.max, false, nullptr, 4, kReallocNever))
    failed = "[LightmapMd]: Unable to resize auxilary map!";
  if (!failed) return true;
  logError(failed);
  light.reset(false);
  aux.reset(false);
  return false;
}

void mdShadowmapCommon_t::prepare() {
  // Every participant tests both before the first barrier, so all take the same branch.
  if (!isValid() || m_prepared.load(std::memory_order_relaxed)) return;
  CThreadPool& pool = globalThreadPool();
  if (pool.isOwnerThread()) {
    m_held[0] = m_lightMap.ref.lock();
    m_held[1] = m_auxMap.ref.lock();
    m_toAux.store(0, std::memory_order_relaxed);
  }
  pool.barrier();
  if (pool.isOwnerThread()) m_prepared.store(1, std::memory_order_relaxed);
  const bool maps = m_held[0] && m_held[1];
  if (maps) fieldOpParallel(*m_held[0]);
  pool.barrier();
  if (maps) fieldOpParallel(*m_held[1]);
  pool.barrier();
  prepareInput(m_absorption.get());
  if (pool.isOwnerThread()) {
    if (maps) resizeMaps();
    const mdScalarBase_t* absorption = m_absorption.get();
    m_plan.build(&absorption, 1, nullptr, 0);
  }
  pool.barrier();
  if (maps) solveShadowmap(*this, *m_held[0], *m_held[1], m_toAux);
  pool.barrier();
  if (pool.isOwnerThread()) {
    m_held[0].reset();
    m_held[1].reset();
  }
}

mdShadowmapCommon_t* createShadowmap(int channel, const mdScalarBase_t* absorption, float voxel,
                                     const bbox_t<float>& box, const std::shared_ptr<fieldGrid_t>& lightMap,
                                     const std::shared_ptr<fieldGrid_t>& auxMap, lighterGeometryRef_t geometry) {
  switch (channel) {
    case 0: return create<mdShadowmap_t<0>>(absorption, voxel, box, lightMap, auxMap, std::move(geometry));
    case 1: return create<mdShadowmap_t<1>>(absorption, voxel, box, lightMap, auxMap, std::move(geometry));
    case 2: return create<mdShadowmap_t<2>>(absorption, voxel, box, lightMap, auxMap, std::move(geometry));
    default: return nullptr;
  }
}

}  // namespace mediums
}  // namespace dravcore
