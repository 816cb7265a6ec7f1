// Shadow maps: the light of a Lighter's lights reaching each point of a box, dimmed by an
// absorption medium and blocked by the Lighter's triangles. The collective prepare fills a
// light map by sweeping packets of light rays over the faces of the box (light_packets.h);
// sampling reads the map trilinearly. One medium per colour channel N (0 red, 1 green,
// 2 blue): the channel picks which component of each light's colour the solve uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core_system/garray.h"
#include "mediums/exp_table.h"
#include "mediums/kdtree.h"
#include "mediums/medium_base.h"
#include "mediums/medium_plan.h"

namespace dravcore {
namespace mediums {

// A light: for a point light `vector` is its position, for a parallel light the direction its
// light travels (normalised). `colour` holds the red, green and blue intensities.
struct lighterLight_t {
  vec3_t<float> vector;
  vec3_t<float> colour;
};

// The occluding triangles in world space and the tree built over them (which points into
// the triangle array). Built once and only read afterwards.
struct lighterOccluder_t {
  GArray<triangle_t> triangles;
  CKDTree tree;
};

// What the shadow maps of one Lighter evaluation trace: the lights and the occluder. Never
// changed once built; the mediums and their clones share it, so whoever prepares a map
// keeps the lights and the tree alive whatever the Lighter does meanwhile. A Lighter that
// keeps its mesh builds a new geometry around the same occluder.
struct lighterGeometry_t {
  GArray<lighterLight_t> parallelLights;
  GArray<lighterLight_t> pointLights;
  std::shared_ptr<const lighterOccluder_t> occluder;  // null: nothing casts shadows
};
using lighterGeometryRef_t = std::shared_ptr<const lighterGeometry_t>;

// A new occluder taking the content of `triangles` (left empty), its tree built on every
// participant of the global pool: call on the pool's owner thread. Null when memory runs out
// (the triangles are then gone too).
std::shared_ptr<const lighterOccluder_t> makeLighterOccluder(GArray<triangle_t>& triangles);
// A new geometry around `occluder` (null: no shadows) taking the content of both light lists,
// whose arrays get the geometry's empty ones back; parallel directions are normalised
// (takeParallelLights). Null when memory runs out (the lights then stay with the caller).
lighterGeometryRef_t makeLighterGeometry(GArray<lighterLight_t>& pointLights, GArray<lighterLight_t>& parallelLights,
                                         std::shared_ptr<const lighterOccluder_t> occluder);

// What the solve hands the packet tracers: the map's voxel size and the flag that sends
// every light after the first of a solve into the auxiliary map.
struct shadowmapStep_t {
  float step;
  const std::atomic<uint8_t>* toAux;
};

// The six faces of a map box, in sweep order.
enum shadowmapFace_t : int { kFaceXMin, kFaceXMax, kFaceYMin, kFaceYMax, kFaceZMin, kFaceZMax };

// Whether a face is swept for a light: the rays of a point light at L end on the faces it lies
// on the inner side of (or on), those of a parallel light with direction D on the faces D
// points at or runs along. A non-finite component of L or D disables the face.
bool pointLightFaceEnabled(int face, const vec3_t<float>& position, const bbox_t<float>& box);
bool parallelLightFaceEnabled(int face, const vec3_t<float>& direction);

// The medium of every channel; mdShadowmap_t<N> fixes the channel.
class mdShadowmapCommon_t : public mdScalarBase_t {
 public:
  mdShadowmapCommon_t(int channel, const mdScalarBase_t* absorption, float voxel, const bbox_t<float>& box,
                      const std::shared_ptr<fieldGrid_t>& lightMap, const std::shared_ptr<fieldGrid_t>& auxMap,
                      lighterGeometryRef_t geometry);
  // Its absorption clone, its geometry and its transmittance table were had.
  bool complete() const { return m_absorption && m_geometry && m_expTable.ready(); }

  avxsf sample8(const vec3_t<avxsf>& points) const override { return m_lightMap.raw->sample8(points); }
  float sample(const vec3_t<float>&) const override { return 0.0f; }
  bool isZero8(const vec3_t<avxsf>& points) const override { return m_lightMap.raw->isZero8(points); }
  bool isValid() const override;
  bbox_t<float> bounds() const override { return m_bbox; }
  // Collective: every participant of one pool job. Solves once; a clone solves again.
  void prepare() override;
  uint64_t kind() const override { return kShadowmap; }

  int channel() const { return m_channel; }
  float voxel() const { return m_voxel; }
  const mdScalarBase_t& absorption() const { return *m_absorption; }
  // The absorption as the light packets sample it: through the plan the prepare makes, each
  // distinct medium once a step (the absorption itself before a prepare).
  const samplingPlan_t& absorptionPlan() const { return m_plan; }
  const mdScalarBase_t& sampledAbsorption() const { return m_plan.scalar(0) ? *m_plan.scalar(0) : *m_absorption; }
  const lighterGeometry_t& geometry() const { return *m_geometry; }
  const lighterGeometryRef_t& geometryRef() const { return m_geometry; }
  const float* expTableData() const { return m_expTable.data(); }
  const CExpTable& expTable() const { return m_expTable; }
  const fieldRef_t& lightMap() const { return m_lightMap; }
  const fieldRef_t& auxMap() const { return m_auxMap; }
  // The map the tracers write: the light map, or the auxiliary map once the flag is set.
  // Valid only inside the solve.
  fieldGrid_t& target(const shadowmapStep_t& step) const;

 protected:
  // The same medium, unprepared, with a clone of the absorption and the maps relocked.
  template <class T>
  T* cloneAs() const;

 private:
  bool resizeMaps();

  int m_channel;
  std::atomic<uint8_t> m_prepared{0};
  scalarInput_t m_absorption;
  fieldRef_t m_lightMap, m_auxMap;
  lighterGeometryRef_t m_geometry;
  CExpTable m_expTable;
  float m_voxel;
  bbox_t<float> m_bbox;
  // The owner's strong references to the maps for one prepare (light map, auxiliary map).
  std::shared_ptr<fieldGrid_t> m_held[2];
  std::atomic<uint8_t> m_toAux{0};
  samplingPlan_t m_plan;  // root: the absorption
};

template <int N>
class mdShadowmap_t final : public mdShadowmapCommon_t {
  static_assert(N >= 0 && N <= 2, "a colour channel");

 public:
  mdShadowmap_t(const mdScalarBase_t* absorption, float voxel, const bbox_t<float>& box,
                const std::shared_ptr<fieldGrid_t>& lightMap, const std::shared_ptr<fieldGrid_t>& auxMap,
                lighterGeometryRef_t geometry)
      : mdShadowmapCommon_t(N, absorption, voxel, box, lightMap, auxMap, std::move(geometry)) {}
  mdScalarBase_t* clone() const override { return cloneAs<mdShadowmap_t<N>>(); }
};

template <class T>
T* mdShadowmapCommon_t::cloneAs() const {
  const std::shared_ptr<fieldGrid_t> light = m_lightMap.ref.lock(), aux = m_auxMap.ref.lock();
  return create<T>(m_absorption.get(), m_voxel, m_bbox, light, aux, m_geometry);
}

// The medium of channel 0, 1 or 2 (null for another channel or when memory runs out).
mdShadowmapCommon_t* createShadowmap(int channel, const mdScalarBase_t* absorption, float voxel,
                                     const bbox_t<float>& box, const std::shared_ptr<fieldGrid_t>& lightMap,
                                     const std::shared_ptr<fieldGrid_t>& auxMap, lighterGeometryRef_t geometry);

// The solve into the light map, run by every participant: every light swept over its
// enabled faces (the first light into the light map, each later one into the auxiliary map
// and added in), then zero voxels filled from their neighbours and the border layers copied
// from the layers inside them. `toAux` is the medium's flag. Ends with a barrier.
void solveShadowmap(const mdShadowmapCommon_t& medium, fieldGrid_t& lightMap, fieldGrid_t& auxMap,
                    std::atomic<uint8_t>& toAux);

// The solve's passes, each a parallel loop of every participant without a closing barrier.
// One face of one light: packets of 8 face voxels handed to the light's tracer.
void shadowmapFaceSweep(const mdShadowmapCommon_t& medium, const fieldTopology_t& t, const bbox_t<float>& box,
                        const shadowmapStep_t& step, int face, const lighterLight_t& light, bool pointLight);
// lightMap += auxMap, then auxMap = 0.
void accumulateAuxMap(fieldGrid_t& lightMap, fieldGrid_t& auxMap);
// Every zero voxel of [nx ny, count - nx ny) of `map` becomes the mean of its six face
// neighbours, all read from `snapshot` (a copy of the map on the same grid).
void fillShadowmapHoles(fieldGrid_t& map, const fieldGrid_t& snapshot);

}  // namespace mediums
}  // namespace dravcore
