// Procedural mediums: fractal simplex or cellular noise remapped to [minimum, maximum] at
// coordinates given by a colour medium, and the position itself as a colour.
#pragma once

#include <cstdint>

#include "math/noise_cellular.h"
#include "math/noise_octaves.h"
#include "math/noise_simplex.h"
#include "mediums/medium_base.h"

namespace dravcore {
namespace mediums {

// Mode 0: the sample position as (red, green, blue); any other mode: black.
class mdVectorUtility_t final : public mdVectorBase_t {
 public:
  explicit mdVectorUtility_t(uint64_t mode) : m_mode(mode) {}
  mdVectorBase_t* clone() const override;
  vec3_t<avxsf> sample8(const vec3_t<avxsf>& p) const override;
  vec3_t<float> sample(const vec3_t<float>& p) const override;
  bool isZero8(const vec3_t<avxsf>&) const override { return false; }
  bool isValid() const override { return true; }
  bbox_t<float> bounds() const override { return emptyBox(); }
  uint64_t kind() const override { return kVectorUtility; }
  uint64_t mode() const { return m_mode; }

 private:
  uint64_t m_mode;
};

struct noiseParams_t {
  uint64_t type = 0;  // 0 simplex, any other value cellular
  float minimum = 0.0f, maximum = 1.0f;
  float w = 0.0f;  // fourth coordinate (simplex) and time (cellular)
  vec3_t<float> frequency{1.0f, 1.0f, 1.0f};
  int32_t seed = 12345;
  int32_t octaves = 1;  // below 1 acts as 1
  float gain = 0.65f, lacunarity = 2.0f;
};

class mdNoiseScalar_t final : public mdScalarBase_t {
 public:
  // Without coordinates the noise is taken at the world position.
  mdNoiseScalar_t(const noiseParams_t& params, const mdVectorBase_t* coordinates);
  mdScalarBase_t* clone() const override;
  avxsf sample8(const vec3_t<avxsf>& p) const override;
  float sample(const vec3_t<float>& p) const override;
  bool isZero8(const vec3_t<avxsf>&) const override { return false; }
  bool isValid() const override { return m_coordinates->isValid(); }
  bbox_t<float> bounds() const override { return isValid() ? m_coordinates->bounds() : emptyBox(); }
  void prepare() override { prepareInput(m_coordinates.get()); }
  uint64_t kind() const override { return kNoiseScalar; }
  sampledInputs_t sampledInputs() const override;
  mdScalarBase_t* withInputs(const sampledInputs_t& in) const override;
  bool complete() const { return m_coordinates != nullptr; }

  const noiseParams_t& params() const { return m_params; }
  const mdVectorBase_t* coordinates() const { return m_coordinates.get(); }

 private:
  colourInput_t m_coordinates;
  noiseParams_t m_params;
  avxsf m_min, m_max;
  SimplexNoiseGenerator m_simplex;
  CellularNoiseGenerator m_cellular;
};

}  // namespace mediums
}  // namespace dravcore
