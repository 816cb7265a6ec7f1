// The procedural mediums: simplex or cellular noise at a colour medium's coordinates, position.
#include "mediums/md_noise.h"

namespace dravcore {
namespace mediums {

// The copy keeps only the mode.
mdVectorBase_t* mdVectorUtility_t::clone() const { return create<mdVectorUtility_t>(m_mode); }

// Mode 0 passes the sample position through unchanged, which makes it the default coordinate
// medium for noise. Every other mode gives zero.
vec3_t<avxsf> mdVectorUtility_t::sample8(const vec3_t<avxsf>& p) const {
  return m_mode == 0 ? p : vec3_t<avxsf>(avxsf::zero());
}

vec3_t<float> mdVectorUtility_t::sample(const vec3_t<float>& p) const { return m_mode == 0 ? p : vec3_t<float>(0.0f); }

mdNoiseScalar_t::mdNoiseScalar_t(const noiseParams_t& params, const mdVectorBase_t* coordinates)
    : m_params(params), m_min(params.minimum), m_max(params.maximum) {
  // A null coordinates medium is replaced by a mode-0 utility, so m_coordinates is never null
  // after construction and the noise is taken at the position.
  if (coordinates) m_coordinates = cloneInput(coordinates);
  else m_coordinates.reset(create<mdVectorUtility_t>(0));
  // The clamped octave count is written back into m_params, so clones and params() report at least
  // 1.
  const int32_t octaves = params.octaves < 1 ? 1 : params.octaves;
  m_params.octaves = octaves;
  const uint32_t seed = static_cast<uint32_t>(params.seed);

  // Both generators are configured from the same parameters, but sampling uses only the one that
  // type selects.
  m_simplex.amplitude = 1.0f;
  m_simplex.gain = params.gain;
  m_simplex.lacunarity = params.lacunarity;
  m_simplex.w = params.w;
  m_simplex.frequencyX = params.frequency.x;
  m_simplex.frequencyY = params.frequency.y;
  m_simplex.frequencyZ = params.frequency.z;
  m_simplex.octaves = octaves;
  m_simplex.setSeed(seed, true);

  m_cellular.init(seed);
  m_cellular.amplitude = 1.0f;
  m_cellular.gain = params.gain;
  m_cellular.lacunarity = params.lacunarity;
  // The fourth coordinate w serves as time for the cellular generator.
  m_cellular.time = params.w;
  m_cellular.frequencyX = params.frequency.x;
  m_cellular.frequencyY = params.frequency.y;
  m_cellular.frequencyZ = params.frequency.z;
  m_cellular.octaves = octaves;
}

mdScalarBase_t* mdNoiseScalar_t::clone() const { return create<mdNoiseScalar_t>(m_params, m_coordinates.get()); }

sampledInputs_t mdNoiseScalar_t::sampledInputs() const {
  sampledInputs_t in;
  in.add(m_coordinates.get());
  return in;
}

mdScalarBase_t* mdNoiseScalar_t::withInputs(const sampledInputs_t& in) const {
  return create<mdNoiseScalar_t>(m_params, in.colours[0]);
}

// This maps n = -1 to the minimum and n = 1 to the maximum. For example, with minimum 2 and
// maximum 4, n = 0 gives 3.
avxsf mdNoiseScalar_t::sample8(const vec3_t<avxsf>& p) const {
  const vec3_t<avxsf> c = m_coordinates->sample8(p);
  const avxsf n = m_params.type == 0 ? simplexFbm(m_simplex, c) : cellularFbm(m_cellular, c);
  return ((n + avxsf(1.0f)) * avxsf(0.5f)) * (m_max - m_min) + m_min;
}

// This path uses the float parameters directly, not the broadcast m_min and m_max, but the
// arithmetic is the same.
float mdNoiseScalar_t::sample(const vec3_t<float>& p) const {
  const vec3_t<float> c = m_coordinates->sample(p);
  const float n = m_params.type == 0 ? simplexFbm(m_simplex, c) : cellularFbm(m_cellular, c);
  return ((n + 1.0f) * 0.5f) * (m_params.maximum - m_params.minimum) + m_params.minimum;
}

}  // namespace mediums
}  // namespace dravcore
