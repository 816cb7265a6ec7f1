// The incandescence collector: a colour medium that folds scattered light into emitted light,
// scattering x direct light + scattering x multiple-scattered light + emission, so the
// preview's integrator needs one emission medium only. It lives inside the integrator and
// never reaches a medium stream or a packed medium-graph file.
#pragma once

#include "mediums/medium_base.h"

namespace dravcore {
namespace mediums {

class mdIncandCollector final : public mdVectorBase_t {
 public:
  // Clones the four inputs (null inputs stay null and make the collector incomplete).
  mdIncandCollector(const mdVectorBase_t* light, const mdVectorBase_t* scattering, const mdVectorBase_t* multiScattered,
                    const mdVectorBase_t* emission);
  mdVectorBase_t* clone() const override;
  vec3_t<avxsf> sample8(const vec3_t<avxsf>& points) const override;
  // The single-point path is not used by the preview: always 0.
  vec3_t<float> sample(const vec3_t<float>&) const override { return vec3_t<float>(0.0f); }
  bool isZero8(const vec3_t<avxsf>& points) const override;
  bool isValid() const override;
  bbox_t<float> bounds() const override;
  void prepare() override;
  uint64_t kind() const override { return kIncandCollector; }
  sampledInputs_t sampledInputs() const override;
  mdVectorBase_t* withInputs(const sampledInputs_t& in) const override;
  bool complete() const { return m_light && m_scattering && m_multiScattered && m_emission; }

 private:
  colourInput_t m_light, m_scattering, m_multiScattered, m_emission;
};

}  // namespace mediums
}  // namespace dravcore
