// Field readers: one field times a multiplier, one field times a colour, three fields as
// red, green and blue. They hold weak references: a freed field makes them invalid.
#pragma once

#include <memory>

#include "mediums/medium_base.h"

namespace dravcore {
namespace mediums {

// A scalar medium that reads one field grid and scales it by a constant multiplier. The field is
// held by a fieldRef_t, whose raw pointer serves the sampling and whose ref the clones.
class mdFieldSingle_t final : public mdScalarBase_t {
 public:
  mdFieldSingle_t(const std::shared_ptr<fieldGrid_t>& field, float multiplier);
  mdScalarBase_t* clone() const override;
  avxsf sample8(const vec3_t<avxsf>& points) const override;
  float sample(const vec3_t<float>& point) const override;
  bool isZero8(const vec3_t<avxsf>& points) const override;
  // The medium is valid while the referenced field is alive, and the sample paths assume that it
  // is.
  bool isValid() const override { return m_field.alive(); }
  bbox_t<float> bounds() const override;
  uint64_t kind() const override { return kFieldSingle; }

  float multiplier() const { return m_multiplier[0]; }
  const fieldRef_t& field() const { return m_field; }

 private:
  // The multiplier broadcast to eight lanes; lane 0 serves the scalar path and the accessor.
  avxsf m_multiplier;
  fieldRef_t m_field;
  bool m_zeroKept;  // 0 x multiplier is exactly 0 (not so for an infinite or NaN multiplier)
};

// A colour medium: one field's value times a fixed RGB colour.
class md1FieldtoRGB_t final : public mdVectorBase_t {
 public:
  md1FieldtoRGB_t(const std::shared_ptr<fieldGrid_t>& field, const vec3_t<float>& colour);
  mdVectorBase_t* clone() const override;
  vec3_t<avxsf> sample8(const vec3_t<avxsf>& points) const override;
  vec3_t<float> sample(const vec3_t<float>& point) const override;
  bool isZero8(const vec3_t<avxsf>& points) const override;
  bool isValid() const override { return m_field.alive(); }
  bbox_t<float> bounds() const override;
  uint64_t kind() const override { return k1FieldToRGB; }

  vec3_t<float> colour() const { return {m_r[0], m_g[0], m_b[0]}; }
  const fieldRef_t& field() const { return m_field; }

 private:
  // The colour channels, each broadcast to eight lanes so that sample8 multiplies without
  // rebroadcasting.
  avxsf m_r, m_g, m_b;
  fieldRef_t m_field;
  // Set when every channel keeps 0 times it exactly 0; isZero8 relies on it.
  bool m_zeroKept;
};

// A colour medium whose red, green and blue each come unscaled from a field of their own.
class md3FieldtoRGB_t final : public mdVectorBase_t {
 public:
  md3FieldtoRGB_t(const std::shared_ptr<fieldGrid_t>& red, const std::shared_ptr<fieldGrid_t>& green,
                  const std::shared_ptr<fieldGrid_t>& blue);
  mdVectorBase_t* clone() const override;
  vec3_t<avxsf> sample8(const vec3_t<avxsf>& points) const override;
  vec3_t<float> sample(const vec3_t<float>& point) const override;
  bool isZero8(const vec3_t<avxsf>& points) const override;
  // The medium is valid only while all three fields are alive.
  bool isValid() const override { return m_fields[0].alive() && m_fields[1].alive() && m_fields[2].alive(); }
  bbox_t<float> bounds() const override;
  uint64_t kind() const override { return k3FieldToRGB; }

  // channel must be 0, 1 or 2, for red, green or blue.
  const fieldRef_t& field(int channel) const { return m_fields[channel]; }

 private:
  fieldRef_t m_fields[3];
};

}  // namespace mediums
}  // namespace dravcore
