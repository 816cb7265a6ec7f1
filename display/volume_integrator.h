// The preview's volume integrator: marches eight rays at once through an absorption and an
// emission medium and returns, per ray and colour channel, the transmittance T along the
// ray and the light E emitted towards the eye.
//
// The march skips empty space at a coarse step, then samples densely with a step that grows
// geometrically from the first one, blurs the samples along a velocity medium when one is
// given, and stops early once all eight rays are opaque. A march takes at most
// kMaxPreviewMarchSamples positions (skipped and sampled) and is cut there: a huge box at a
// small constant step would otherwise take without end, since past about 2^24 steps a float
// distance no longer grows by the step.
#pragma once

#include <atomic>
#include <cstdint>

#include "math/avxsf.h"
#include "math/bbox.h"
#include "math/vec.h"
#include "mediums/exp_table.h"
#include "mediums/medium_base.h"
#include "mediums/medium_plan.h"
#include "mediums/ray_packet.h"

namespace dravcore {

// What the Preview node sets, the ray-marcher keeps and the integrator reads.
struct raymarchSettings_t {
  int64_t level = 0;         // one ray per 2^level x 2^level pixels, 0 to 3
  float blurOffset = 0.5f;   // where the blur segment lies around a sample, 0 (behind) to 1 (ahead)
  float blurScale = 0.0f;    // blur segment = velocity x blurScale
  float blurDensity = 1.0f;  // blur sub-samples per unit of segment length
  float step = 1.0f;         // first fine step, world units
  float stepGrowth = 1.05f;  // factor applied to the step after every fine sample
  vec3_t<float> background{0.6f, 0.6f, 0.6f};
  uint8_t coarseSkip = 1;  // empty space is skipped by 5 steps (else by one)
  float gamma = 1.0f;      // applied to the emitted light only
};

class CVolumeIntegratorBase_AVX {
 public:
  virtual bool isValid() const = 0;
  // Rays start at rays.org and run rays.marchLength along rays.dir; T and E are outputs.
  virtual void integrate(const rayPacket8_t& rays, const raymarchSettings_t& settings, vec3_t<avxsf>& T,
                         vec3_t<avxsf>& E) const = 0;
  virtual ~CVolumeIntegratorBase_AVX() = default;
  virtual bbox_t<float> bounds() const = 0;
  // Collective: every participant of one pool job calls it together.
  virtual void prepare() = 0;
  // Whether a march was cut at the sample cap since the last call; clears the mark.
  virtual bool takeMarchCut() { return false; }
};

// The most positions one integrator call visits along its rays (skip, dense and tail phases
// together).
constexpr int64_t kMaxPreviewMarchSamples = int64_t(1) << 20;

class CIntegrator_AbsEmiss final : public CVolumeIntegratorBase_AVX {
 public:
  // Clones the three mediums; the caller keeps its own. A clone or table that cannot be had
  // leaves the integrator invalid (isValid false, never sampled). The clones are sampled
  // through one plan, so a medium shared between them or inside one is evaluated once per
  // sample point (a plan that cannot be had samples the clones as they are).
  CIntegrator_AbsEmiss(const mediums::mdVectorBase_t* absorption, const mediums::mdVectorBase_t* emission,
                       const mediums::mdVectorBase_t* velocity);
  ~CIntegrator_AbsEmiss() override;
  CIntegrator_AbsEmiss(const CIntegrator_AbsEmiss&) = delete;
  CIntegrator_AbsEmiss& operator=(const CIntegrator_AbsEmiss&) = delete;

  // All members exist and the emission, velocity and absorption mediums are valid.
  bool isValid() const override;
  void integrate(const rayPacket8_t& rays, const raymarchSettings_t& settings, vec3_t<avxsf>& T,
                 vec3_t<avxsf>& E) const override;
  // The union of the emission, absorption and velocity bounds (the empty box for none).
  bbox_t<float> bounds() const override;
  // Prepares the mediums on the first call only, each distinct medium once.
  void prepare() override;
  bool takeMarchCut() override { return m_marchCut.exchange(0, std::memory_order_relaxed) != 0; }

  // Every medium cloned and the table built.
  bool complete() const { return m_complete; }
  const CExpTable& expTable() const { return m_expTable; }

 private:
  mediums::mdVectorBase_t* m_absorption = nullptr;
  mediums::mdVectorBase_t* m_emission = nullptr;
  mediums::mdVectorBase_t* m_velocity = nullptr;
  mediums::samplingPlan_t m_plan;  // roots: absorption, emission, velocity
  CExpTable m_expTable;
  std::atomic<uint8_t> m_prepared{0};
  mutable std::atomic<uint8_t> m_marchCut{0};  // set by a march cut at the sample cap
  bool m_complete = false;
};

// Blur sub-sample count for a segment: density x the longest segment, clamped to [2, 10000];
// a count that is not finite (infinite density over a zero segment) counts as 2.
float blurSampleCount(float density, float longest);

// An integrator in 64-byte aligned storage (null when it cannot be allocated), and its release.
CIntegrator_AbsEmiss* createIntegrator(const mediums::mdVectorBase_t* absorption,
                                       const mediums::mdVectorBase_t* emission,
                                       const mediums::mdVectorBase_t* velocity);
void destroyIntegrator(CVolumeIntegratorBase_AVX* integrator);

}  // namespace dravcore
