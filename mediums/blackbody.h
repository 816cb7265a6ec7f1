// Black-body colour: Planck's law weighted by the 1931 2-degree colour-matching functions,
// taken to RGB (primaries of BT.709, white point x = y = 0.32), with a gamma and an intensity
// blend toward the Stefan-Boltzmann law. mdBlackbody looks its scalar input up in a ramp of
// these colours over 0..10000 K.
#pragma once

#include <cstdint>

#include "math/color_gradient.h"
#include "mediums/medium_base.h"

namespace dravcore {
namespace mediums {

// The colour of temperature T (kelvin). Channels that are not above 0 (also NaN) become 0;
// with clamp set, a channel at or above maxColour's becomes maxColour's.
vec3_t<float> blackbodyRGB(double T, double blend, double gamma, bool clamp, const vec3_t<float>& maxColour);
// Fills every entry of `table` (which has its size): entry i is the colour at
// T0 + i x (T1 - T0) / count, the temperature stepped in single precision.
void fillBlackbodyTable(CColorGradient& table, double gamma, double blend, double T0, double T1, bool clamp,
                        const vec3_t<float>& maxColour);

constexpr int64_t kBlackbodyEntries = 2048;
constexpr double kBlackbodyMaxKelvin = 10000.0;

class mdBlackbody final : public mdVectorBase_t {
 public:
  // low and high: the input values mapped to 0 K and 10000 K.
  mdBlackbody(const mdScalarBase_t* input, float low, float high, float gamma, float blend, float multiplier);
  mdVectorBase_t* clone() const override;
  vec3_t<avxsf> sample8(const vec3_t<avxsf>& points) const override;
  vec3_t<float> sample(const vec3_t<float>& point) const override;
  bool isZero8(const vec3_t<avxsf>& p) const override { return m_zeroKept && m_input->isZero8(p); }
  bool isValid() const override { return m_input->isValid(); }
  bbox_t<float> bounds() const override { return isValid() ? m_input->bounds() : emptyBox(); }
  void prepare() override { prepareInput(m_input.get()); }
  uint64_t kind() const override { return kBlackbody; }
  sampledInputs_t sampledInputs() const override;
  mdVectorBase_t* withInputs(const sampledInputs_t& in) const override;
  bool complete() const { return m_input != nullptr && m_table.colours.size == kBlackbodyEntries; }

  const mdScalarBase_t* input() const { return m_input.get(); }
  const CColorGradient& table() const { return m_table; }
  float low() const { return m_low; }
  float high() const { return m_high; }
  float gamma() const { return m_gamma; }
  float blend() const { return m_blend; }
  float multiplier() const { return m_multiplier; }

 private:
  scalarInput_t m_input;
  CColorGradient m_table;
  float m_low, m_high, m_gamma, m_blend, m_multiplier;
  bool m_zeroKept;  // the entry selected by 0 is black
};

}  // namespace mediums
}  // namespace dravcore
