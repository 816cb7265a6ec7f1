// The field-reader mediums: one field times a multiplier or a colour, three fields as RGB.
#include "mediums/md_field.h"

#include "core_system/dcheck.h"

namespace dravcore {
namespace mediums {

namespace {
// Returns true when 0 times factor is exactly 0; for an infinite or NaN factor the product is NaN,
// which compares unequal, so it returns false. A negative factor gives -0.0f, which still equals
// 0.0f.
bool zeroKept(float factor) { return 0.0f * factor == 0.0f; }
}  // namespace

// ------------------------------------------------------------------ mdFieldSingle_t
mdFieldSingle_t::mdFieldSingle_t(const std::shared_ptr<fieldGrid_t>& field, float multiplier)
    : m_multiplier(multiplier), m_field(field), m_zeroKept(zeroKept(multiplier)) {}

// lock() gives an empty shared pointer when the field has been freed, and the clone is built from
// that pointer. The multiplier is read from lane 0 of the broadcast vector.
mdScalarBase_t* mdFieldSingle_t::clone() const { return create<mdFieldSingle_t>(m_field.ref.lock(), m_multiplier[0]); }

// Only a medium whose field is referenced is sampled (callers check isValid first).
avxsf mdFieldSingle_t::sample8(const vec3_t<avxsf>& p) const {
  VLX_DCHECK(m_field.raw);
  // The multiplier is held broadcast to all eight lanes, so one vector multiply scales every
  // sample.
  return m_field.raw->sample8(p) * m_multiplier;
}

float mdFieldSingle_t::sample(const vec3_t<float>& p) const {
  VLX_DCHECK(m_field.raw);
  // The scalar path samples trilinearly and scales by lane 0 of the multiplier. It reads the field
  // through the raw pointer, not the weak reference.
  return m_field.raw->sampleTrilinear(p) * m_multiplier[0];
}

// All eight samples count as zero only when the field is zero there and the multiplier keeps zero
// at zero. With an infinite or NaN multiplier, 0 times it is NaN, so the field's zeros say nothing
// and the result is false.
bool mdFieldSingle_t::isZero8(const vec3_t<avxsf>& p) const { return m_zeroKept && m_field.raw->isZero8(p); }

// An invalid medium, whose field is gone, reports the empty box.
bbox_t<float> mdFieldSingle_t::bounds() const { return isValid() ? m_field.bounds() : emptyBox(); }

// ------------------------------------------------------------------ md1FieldtoRGB_t
md1FieldtoRGB_t::md1FieldtoRGB_t(const std::shared_ptr<fieldGrid_t>& field, const vec3_t<float>& c)
    : m_r(c.x), m_g(c.y), m_b(c.z), m_field(field), m_zeroKept(zeroKept(c.x) && zeroKept(c.y) && zeroKept(c.z)) {}

// colour() rebuilds the colour from lane 0 of each broadcast channel.
mdVectorBase_t* md1FieldtoRGB_t::clone() const { return create<md1FieldtoRGB_t>(m_field.ref.lock(), colour()); }

vec3_t<avxsf> md1FieldtoRGB_t::sample8(const vec3_t<avxsf>& p) const {
  VLX_DCHECK(m_field.raw);
  const avxsf v = m_field.raw->sample8(p);
  // One field sample is scaled by each channel: a value of 2 with colour (1, 0.5, 0) gives (2, 1,
  // 0).
  return {v * m_r, v * m_g, v * m_b};
}

vec3_t<float> md1FieldtoRGB_t::sample(const vec3_t<float>& p) const {
  VLX_DCHECK(m_field.raw);
  const float v = m_field.raw->sampleTrilinear(p);
  return {v * m_r[0], v * m_g[0], v * m_b[0]};
}

// The zero flag holds only when all three channels keep zero, so one NaN or infinite component
// makes this false everywhere.
bool md1FieldtoRGB_t::isZero8(const vec3_t<avxsf>& p) const { return m_zeroKept && m_field.raw->isZero8(p); }

bbox_t<float> md1FieldtoRGB_t::bounds() const { return isValid() ? m_field.bounds() : emptyBox(); }

// ------------------------------------------------------------------ md3FieldtoRGB_t
md3FieldtoRGB_t::md3FieldtoRGB_t(const std::shared_ptr<fieldGrid_t>& red, const std::shared_ptr<fieldGrid_t>& green,
                                 const std::shared_ptr<fieldGrid_t>& blue)
    : m_fields{fieldRef_t(red), fieldRef_t(green), fieldRef_t(blue)} {}

mdVectorBase_t* md3FieldtoRGB_t::clone() const {
  // Each of the three references is locked separately; a freed field gives an empty pointer for
  // that channel only.
  return create<md3FieldtoRGB_t>(m_fields[0].ref.lock(), m_fields[1].ref.lock(), m_fields[2].ref.lock());
}

vec3_t<avxsf> md3FieldtoRGB_t::sample8(const vec3_t<avxsf>& p) const {
  VLX_DCHECK(m_fields[0].raw && m_fields[1].raw && m_fields[2].raw);
  // There is no multiplier here: each channel is its own field's sample.
  return {m_fields[0].raw->sample8(p), m_fields[1].raw->sample8(p), m_fields[2].raw->sample8(p)};
}

vec3_t<float> md3FieldtoRGB_t::sample(const vec3_t<float>& p) const {
  VLX_DCHECK(m_fields[0].raw && m_fields[1].raw && m_fields[2].raw);
  return {m_fields[0].raw->sampleTrilinear(p), m_fields[1].raw->sampleTrilinear(p),
          m_fields[2].raw->sampleTrilinear(p)};
}

bool md3FieldtoRGB_t::isZero8(const vec3_t<avxsf>& p) const {
  // The result is zero only where all three fields are zero. No zero-keeping flag is needed
  // because nothing scales the samples.
  return m_fields[0].raw->isZero8(p) && m_fields[1].raw->isZero8(p) && m_fields[2].raw->isZero8(p);
}

bbox_t<float> md3FieldtoRGB_t::bounds() const {
  // If any one of the three fields is gone, the whole medium reports the empty box, not the union
  // of the survivors.
  if (!isValid()) return emptyBox();
  bbox_t<float> box = m_fields[0].bounds();
  bboxUnion(box, m_fields[1].bounds());
  bboxUnion(box, m_fields[2].bounds());
  return box;
}

}  // namespace mediums
}  // namespace dravcore
