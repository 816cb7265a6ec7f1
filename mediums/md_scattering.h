// Multiple scattering: light x scattering spread through a voxel map by repeated 3x3x3
// neighbourhood passes (box smoothing before and after, and a spreading stage in which the
// absorption decides how much of the neighbourhood's brightest value survives). The map is
// filled by the collective prepare; sampling reads it trilinearly.
#pragma once

#include <cstdint>
#include <memory>

#include "mediums/medium_base.h"
#include "mediums/medium_plan.h"

namespace dravcore {
namespace mediums {

// The solve's settings, each clamped to [0, FLT_MAX] (NaN and negatives become 0).
struct scatterParams_t {
  float scatterDistance = 0.0f;
  float maxBlend = 0.0f;
  float absorptionScale = 0.0f;
  float preSmoothDistance = 0.0f;
  float postSmoothDistance = 0.0f;
};

// Passes covering `distance` at `voxel` (truncated), computed in floating point: 0 for an
// empty map (voxel 0), NaN or a distance under one voxel; at most `cap`.
int64_t scatterPassCount(float distance, float voxel, int64_t cap);
// The cap: a count beyond it is cut with a warning.
int64_t scatterPassCap(const fieldTopology_t& t);

class mdMultipleScattering final : public mdScalarBase_t {
 public:
  mdMultipleScattering(const mdScalarBase_t* absorption, const mdScalarBase_t* scattering, const mdScalarBase_t* light,
                       float voxel, const bbox_t<float>& box, const std::shared_ptr<fieldGrid_t>& resultMap,
                       const std::shared_ptr<fieldGrid_t>& absorptionMap, const std::shared_ptr<fieldGrid_t>& swapMap,
                       const scatterParams_t& params);
  bool complete() const { return m_absorption && m_scattering && m_light; }

  mdScalarBase_t* clone() const override;
  avxsf sample8(const vec3_t<avxsf>& points) const override { return m_result.raw->sample8(points); }
  float sample(const vec3_t<float>&) const override { return 0.0f; }
  bool isZero8(const vec3_t<avxsf>& points) const override { return m_result.raw->isZero8(points); }
  bool isValid() const override;
  bbox_t<float> bounds() const override { return m_bbox; }
  // Collective: every participant of one pool job. Solves once; a clone solves again.
  void prepare() override;
  uint64_t kind() const override { return kMultipleScattering; }

  const scatterParams_t& params() const { return m_params; }
  const fieldRef_t& resultMap() const { return m_result; }
  float voxel() const { return m_voxel; }

 private:
  bool resizeMaps();

  scalarInput_t m_absorption, m_scattering, m_light;
  uint8_t m_prepared = 0;
  float m_voxel;
  bbox_t<float> m_bbox;
  fieldRef_t m_result, m_absorptionMap, m_swap;
  scatterParams_t m_params;
  // The maps held by the owner for one prepare, so they cannot go away mid-solve.
  std::shared_ptr<fieldGrid_t> m_held[3];
  samplingPlan_t m_plan;  // roots: light, absorption, scattering
};

// One 27-point pass over the inner planes of maps of one grid (the two z planes at each end
// are left alone), run by every participant: dst = the box mean of `src`, or, spreading,
// dst = max(dst, the neighbourhood's maximum blended towards its mean by maxBlend, then towards
// the mean by min(1, absorption x absorptionScale)). Streamed stores, fenced; the caller's
// barrier publishes them.
void scatterPass(const fieldGrid_t& src, const fieldGrid_t& absorptionMap, fieldGrid_t& dst,
                 const scatterParams_t& params, bool spreading);

// The solve on maps of one grid (result, absorption, swap), run by every participant; the
// plan's roots (0 light, 1 absorption, 2 scattering) are sampled by the initial pass. Ends
// with a barrier.
void solveMultipleScattering(fieldGrid_t& result, fieldGrid_t& absorptionMap, fieldGrid_t& swap,
                             const samplingPlan_t& inputs, const scatterParams_t& params);

}  // namespace mediums
}  // namespace dravcore
