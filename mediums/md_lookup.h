// Look-up filters: the value of a scalar input selects an entry of a scalar or colour table
// (nearest lower entry, no interpolation), times a multiplier.
#pragma once

#include <cstdint>

#include "core_system/garray.h"
#include "math/color_gradient.h"
#include "mediums/medium_base.h"

namespace dravcore {
namespace mediums {

// The scalar table: entries spread evenly over [low, high].
struct CScalarGradient {
  float count = 1.0f;  // number of entries, as a float
  float last = 0.0f;   // count - 1
  float low = 0.0f;    // input mapped to entry 0
  float high = 1.0f;   // input mapped to the end of the table
  GArray<float> entries;

  // One entry 0.
  CScalarGradient();
  // n entries (at least 1) of value 0; false (one entry 0 kept) when they cannot be had.
  bool resize(int64_t n);
  // A copy of `o`; a table without entries, or one that cannot be copied, gives one entry 0.
  void copyFrom(const CScalarGradient& o);
};

// Entry index of v: x = (v - low) / (high - low) * count clamped to [0, last] (NaN gives 0),
// truncated. Infinite or NaN inputs never reach the integer conversion.
int64_t lookupIndex(float v, float low, float high, float count, float last);
avxsi lookupIndex8(avxsf v, float low, float high, float count, float last);

// A copy of a colour table; one without entries, or one that cannot be copied, gives one
// black entry.
void copyColourTable(CColorGradient& dst, const CColorGradient& src);

class mdScalarLUTFilter final : public mdScalarBase_t {
 public:
  mdScalarLUTFilter(const mdScalarBase_t* input, const CScalarGradient& table, float multiplier);
  mdScalarBase_t* clone() const override;
  avxsf sample8(const vec3_t<avxsf>& points) const override;
  float sample(const vec3_t<float>& point) const override;
  bool isZero8(const vec3_t<avxsf>& p) const override { return m_zeroKept && m_input->isZero8(p); }
  bool isValid() const override { return m_input->isValid(); }
  bbox_t<float> bounds() const override { return isValid() ? m_input->bounds() : emptyBox(); }
  void prepare() override { prepareInput(m_input.get()); }
  uint64_t kind() const override { return kScalarLUTFilter; }
  sampledInputs_t sampledInputs() const override;
  mdScalarBase_t* withInputs(const sampledInputs_t& in) const override;
  bool complete() const { return m_input != nullptr; }

  const mdScalarBase_t* input() const { return m_input.get(); }
  const CScalarGradient& table() const { return m_table; }
  float multiplier() const { return m_multiplier[0]; }

 private:
  scalarInput_t m_input;
  CScalarGradient m_table;
  avxsf m_multiplier;
  bool m_zeroKept;  // the entry selected by 0, times the multiplier, is exactly 0
};

class mdRGBLUTFilter final : public mdVectorBase_t {
 public:
  mdRGBLUTFilter(const mdScalarBase_t* input, const CColorGradient& table, float multiplier);
  mdVectorBase_t* clone() const override;
  vec3_t<avxsf> sample8(const vec3_t<avxsf>& points) const override;
  vec3_t<float> sample(const vec3_t<float>& point) const override;
  bool isZero8(const vec3_t<avxsf>& p) const override { return m_zeroKept && m_input->isZero8(p); }
  bool isValid() const override { return m_input->isValid(); }
  bbox_t<float> bounds() const override { return isValid() ? m_input->bounds() : emptyBox(); }
  void prepare() override { prepareInput(m_input.get()); }
  uint64_t kind() const override { return kRGBLUTFilter; }
  sampledInputs_t sampledInputs() const override;
  mdVectorBase_t* withInputs(const sampledInputs_t& in) const override;
  bool complete() const { return m_input != nullptr; }

  const mdScalarBase_t* input() const { return m_input.get(); }
  const CColorGradient& table() const { return m_table; }
  float multiplier() const { return m_multiplier[0]; }

 private:
  scalarInput_t m_input;
  CColorGradient m_table;
  avxsf m_multiplier;
  bool m_zeroKept;
};

// A colour ramp looked up by a scalar, 8 points at a time: entry colours gathered lane by lane.
vec3_t<avxsf> gatherColours(const CColorGradient& table, avxsf v);

}  // namespace mediums
}  // namespace dravcore
