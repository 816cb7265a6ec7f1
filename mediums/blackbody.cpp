// Black-body colours from Planck's law and the blackbody medium's ramp over 0..10000 K.
#include "mediums/blackbody.h"

#include <cfloat>
#include <cmath>

#include "mediums/md_lookup.h"

namespace dravcore {
namespace mediums {

namespace {

// x, y, z colour-matching functions of the 1931 2-degree observer, 380..780 nm in 5 nm steps.
const double kCie[81][3] = {
    {0.0014, 0.0000, 0.0065}, {0.0022, 0.0001, 0.0105}, {0.0042, 0.0001, 0.0201}, {0.0076, 0.0002, 0.0362},
    {0.0143, 0.0004, 0.0679}, {0.0232, 0.0006, 0.1102}, {0.0435, 0.0012, 0.2074}, {0.0776, 0.0022, 0.3713},
    {0.1344, 0.0040, 0.6456}, {0.2148, 0.0073, 1.0391}, {0.2839, 0.0116, 1.3856}, {0.3285, 0.0168, 1.6230},
    {0.3483, 0.0230, 1.7471}, {0.3481, 0.0298, 1.7826}, {0.3362, 0.0380, 1.7721}, {0.3187, 0.0480, 1.7441},
    {0.2908, 0.0600, 1.6692}, {0.2511, 0.0739, 1.5281}, {0.1954, 0.0910, 1.2876}, {0.1421, 0.1126, 1.0419},
    {0.0956, 0.1390, 0.8130}, {0.0580, 0.1693, 0.6162}, {0.0320, 0.2080, 0.4652}, {0.0147, 0.2586, 0.3533},
    {0.0049, 0.3230, 0.2720}, {0.0024, 0.4073, 0.2123}, {0.0093, 0.5030, 0.1582}, {0.0291, 0.6082, 0.1117},
    {0.0633, 0.7100, 0.0782}, {0.1096, 0.7932, 0.0573}, {0.1655, 0.8620, 0.0422}, {0.2257, 0.9149, 0.0298},
    {0.2904, 0.9540, 0.0203}, {0.3597, 0.9803, 0.0134}, {0.4334, 0.9950, 0.0087}, {0.5121, 1.0000, 0.0057},
    {0.5945, 0.9950, 0.0039}, {0.6784, 0.9786, 0.0027}, {0.7621, 0.9520, 0.0021}, {0.8425, 0.9154, 0.0018},
    {0.9163, 0.8700, 0.0017}, {0.9786, 0.8163, 0.0014}, {1.0263, 0.7570, 0.0011}, {1.0567, 0.6949, 0.0010},
    {1.0622, 0.6310, 0.0008}, {1.0456, 0.5668, 0.0006}, {1.0026, 0.5030, 0.0003}, {0.9384, 0.4412, 0.0002},
    {0.8544, 0.3810, 0.0002}, {0.7514, 0.3210, 0.0001}, {0.6424, 0.2650, 0.0000}, {0.5419, 0.2170, 0.0000},
    {0.4479, 0.1750, 0.0000}, {0.3608, 0.1382, 0.0000}, {0.2835, 0.1070, 0.0000}, {0.2187, 0.0816, 0.0000},
    {0.1649, 0.0610, 0.0000}, {0.1212, 0.0446, 0.0000}, {0.0874, 0.0320, 0.0000}, {0.0636, 0.0232, 0.0000},
    {0.0468, 0.0170, 0.0000}, {0.0329, 0.0119, 0.0000}, {0.0227, 0.0082, 0.0000}, {0.0158, 0.0057, 0.0000},
    {0.0114, 0.0041, 0.0000}, {0.0081, 0.0029, 0.0000}, {0.0058, 0.0021, 0.0000}, {0.0041, 0.0015, 0.0000},
    {0.0029, 0.0010, 0.0000}, {0.0020, 0.0007, 0.0000}, {0.0014, 0.0005, 0.0000}, {0.0010, 0.0004, 0.0000},
    {0.0007, 0.0002, 0.0000}, {0.0005, 0.0002, 0.0000}, {0.0003, 0.0001, 0.0000}, {0.0002, 0.0001, 0.0000},
    {0.0002, 0.0001, 0.0000}, {0.0001, 0.0000, 0.0000}, {0.0001, 0.0000, 0.0000}, {0.0001, 0.0000, 0.0000},
    {0.0000, 0.0000, 0.0000}};

// kC1 and kC2 are the two radiation constants of Planck's law in SI units (W m^2 and m K), so the
// wavelength below must be in metres. kSigma is the Stefan-Boltzmann constant in W m^-2 K^-4.
constexpr double kC1 = 3.74183e-16;
constexpr double kC2 = 0.014388;
constexpr double kSigma = 5.67e-8;

}  // namespace

// Sums Planck's spectral exitance M at 81 wavelengths, each weighted by its kCie row, then keeps
// only the chromaticity (x + y + z = 1), so brightness comes only from the factor I. At T = 0, kC2
// / (L * T) is infinite, every M is 0 and S is 0, so the colour stays black whatever the blend.
vec3_t<float> blackbodyRGB(double T, double blend, double gamma, bool clamp, const vec3_t<float>& maxColour) {
  double X = 0.0, Y = 0.0, Z = 0.0;
  int row = 0;
  // The bound 780.1 lets 780 nm in, so row runs 0..80, one step per kCie row.
  for (double lambda = 380.0; lambda < 780.1; lambda += 5.0, ++row) {
    const double L = lambda * 1e-9;
    const double M = kC1 * std::pow(L, -5.0) / (std::exp(kC2 / (L * T)) - 1.0);
    X += M * kCie[row][0];
    Y += M * kCie[row][1];
    Z += M * kCie[row][2];
  }
  const double S = X + Y + Z;
  float x = 0.0f, y = 0.0f, z = 0.0f;
  if (S != 0.0) {
    x = static_cast<float>(X / S);
    y = static_cast<float>(Y / S);
    z = static_cast<float>(Z / S);
  }
  // Linear RGB from the chromaticity. A colour outside the gamut gives a negative channel here.
  float rgb[3] = {2.8363638f * x - 1.3454546f * y - 0.43636367f * z,
                  -1.0165399f * x + 1.9675093f * y + 0.043582845f * z,
                  0.053452116f * x - 0.19599107f * y + 1.0155901f * z};
  const double T2 = T * T;
  // Blend 0 gives the constant kSigma, and blend 1 gives kSigma * (T / 16)^4, since T^4 / 65536 =
  // (T / 16)^4. For T = 1600 K that is 5.67e-8 * 1e8 = 5.67; a blend in between mixes the two
  // linearly.
  const float I = static_cast<float>(kSigma + blend * (kSigma * (T2 * T2) / 65536.0 - kSigma));
  for (int c = 0; c < 3; ++c) {
    // A negative channel raised to 1 / gamma is NaN, which the test two lines down turns into 0.
    rgb[c] = static_cast<float>(std::pow(static_cast<double>(rgb[c]), 1.0 / gamma));
    rgb[c] = rgb[c] * I;
    if (!(rgb[c] > 0.0f)) rgb[c] = 0.0f;
    if (clamp && rgb[c] >= maxColour[c]) rgb[c] = maxColour[c];
  }
  return {rgb[0], rgb[1], rgb[2]};
}

// The argument order differs from blackbodyRGB's, gamma coming before blend here. The step divides
// by count, so T1 itself is never sampled: with T0 = 0, T1 = 10000 and 2048 entries the step is
// 4.8828125 K and the last entry sits near 9995.1 K.
void fillBlackbodyTable(CColorGradient& table, double gamma, double blend, double T0, double T1, bool clamp,
                        const vec3_t<float>& maxColour) {
  for (vec3_t<float>& e : table.colours) e = vec3_t<float>(0.0f);
  float T = static_cast<float>(T0);
  const float step = static_cast<float>(T1 - T0) / table.count;
  for (vec3_t<float>& e : table.colours) {
    e = blackbodyRGB(T, blend, gamma, clamp, maxColour);
    T = T + step;
  }
}

mdBlackbody::mdBlackbody(const mdScalarBase_t* input, float low, float high, float gamma, float blend, float multiplier)
    : m_input(cloneInput(input)), m_low(low), m_high(high), m_gamma(gamma), m_blend(blend), m_multiplier(multiplier) {
  // This is set before the allocation, so a failed fill leaves it false and isZero8 never reports
  // zero. The table then stays empty and complete() is false.
  m_zeroKept = false;
  if (!m_table.fill(kBlackbodyEntries, vec3_t<float>(0.0f))) return;
  m_table.lo = low;
  m_table.hi = high;
  // The table is built unclamped (FLT_MAX limits nothing) and scaled afterwards, so the multiplier
  // plays no part in clamping.
  fillBlackbodyTable(m_table, gamma, blend, 0.0, kBlackbodyMaxKelvin, false, vec3_t<float>(FLT_MAX));
  for (vec3_t<float>& e : m_table.colours) e = e * multiplier;
  const CColorGradient& t = m_table;
  // This is the entry an input of 0 selects. isZero8 skips a packet only when this entry is black
  // and the input is zero there. With low = 0, input 0 stands for 0 K, which blackbodyRGB makes
  // black, and a multiplier of 0 blackens every entry.
  const vec3_t<float> c = t.colours[lookupIndex(0.0f, t.lo, t.hi, t.count, t.last)];
  m_zeroKept = c.x == 0.0f && c.y == 0.0f && c.z == 0.0f;
}

mdVectorBase_t* mdBlackbody::clone() const {
  // Rebuilds the table from the stored parameters.
  return create<mdBlackbody>(m_input.get(), m_low, m_high, m_gamma, m_blend, m_multiplier);
}

sampledInputs_t mdBlackbody::sampledInputs() const {
  sampledInputs_t in;
  in.add(m_input.get());
  return in;
}

mdVectorBase_t* mdBlackbody::withInputs(const sampledInputs_t& in) const {
  // scalars[0] is the single input that sampledInputs adds.
  return create<mdBlackbody>(in.scalars[0], m_low, m_high, m_gamma, m_blend, m_multiplier);
}

vec3_t<avxsf> mdBlackbody::sample8(const vec3_t<avxsf>& p) const { return gatherColours(m_table, m_input->sample8(p)); }

vec3_t<float> mdBlackbody::sample(const vec3_t<float>& p) const {
  const CColorGradient& t = m_table;
  return t.colours[lookupIndex(m_input->sample(p), t.lo, t.hi, t.count, t.last)];
}

}  // namespace mediums
}  // namespace dravcore
