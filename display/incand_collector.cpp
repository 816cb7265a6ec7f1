// The incandescence collector: scattered light folded into the emission the preview integrates.
#include "display/incand_collector.h"

namespace dravcore {
namespace mediums {

// Each input goes through cloneInput into its own member. complete() reports whether all four
// members came out non-null; the other methods dereference them without a check.
mdIncandCollector::mdIncandCollector(const mdVectorBase_t* light, const mdVectorBase_t* scattering,
                                     const mdVectorBase_t* multiScattered, const mdVectorBase_t* emission)
    : m_light(cloneInput(light)),
      m_scattering(cloneInput(scattering)),
      m_multiScattered(cloneInput(multiScattered)),
      m_emission(cloneInput(emission)) {}

mdVectorBase_t* mdIncandCollector::clone() const {
  // Builds a new collector from the current inputs, so they pass through cloneInput a second time.
  return create<mdIncandCollector>(m_light.get(), m_scattering.get(), m_multiScattered.get(), m_emission.get());
}

sampledInputs_t mdIncandCollector::sampledInputs() const {
  sampledInputs_t in;
  // The order of these add calls is the slot order withInputs reads back: colours[0] light, [1]
  // scattering, [2] multiScattered, [3] emission. Reordering either method on its own swaps the
  // roles of the inputs.
  in.add(m_light.get());
  in.add(m_scattering.get());
  in.add(m_multiScattered.get());
  in.add(m_emission.get());
  return in;
}

mdVectorBase_t* mdIncandCollector::withInputs(const sampledInputs_t& in) const {
  return create<mdIncandCollector>(in.colours[0], in.colours[1], in.colours[2], in.colours[3]);
}

// The scattering is evaluated once for both products.
vec3_t<avxsf> mdIncandCollector::sample8(const vec3_t<avxsf>& p) const {
  // Per component and lane, s·L + s·M + E. For example s = 0.5, L = 2, M = 1, E = 0.1 gives 1.6.
  const vec3_t<avxsf> scattering = m_scattering->sample8(p);
  const vec3_t<avxsf> direct = scattering * m_light->sample8(p);
  const vec3_t<avxsf> multiple = scattering * m_multiScattered->sample8(p);
  return direct + multiple + m_emission->sample8(p);
}

bool mdIncandCollector::isZero8(const vec3_t<avxsf>& p) const {
  // True only when every input reports zero at the points.
  return m_light->isZero8(p) && m_scattering->isZero8(p) && m_multiScattered->isZero8(p) && m_emission->isZero8(p);
}

bool mdIncandCollector::isValid() const {
  return m_light->isValid() && m_scattering->isValid() && m_emission->isValid() && m_multiScattered->isValid();
}

bbox_t<float> mdIncandCollector::bounds() const {
  bbox_t<float> box = emptyBox();
  // An invalid collector returns the empty box without asking any input for its bounds.
  if (!isValid()) return box;
  bboxUnion(box, m_light->bounds());
  bboxUnion(box, m_scattering->bounds());
  bboxUnion(box, m_multiScattered->bounds());
  bboxUnion(box, m_emission->bounds());
  return box;
}

void mdIncandCollector::prepare() {
  // Each of the four inputs is handed to prepareInput in turn.
  prepareInput(m_light.get());
  prepareInput(m_scattering.get());
  prepareInput(m_multiScattered.get());
  prepareInput(m_emission.get());
}

}  // namespace mediums
}  // namespace dravcore
