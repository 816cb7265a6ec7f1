// The fractal octave sum shared by the simplex and the cellular generators:
// sum over octaves o of gain^o * noise(p * frequency * lacunarity^o), weights and
// frequencies advanced by one float multiplication per octave.
//
// The loop stops as soon as no later octave can change the float sums, so a count taken
// from a port costs only the octaves that matter; the sums are then the same, bit for bit,
// as those of every octave:
// - every sum is NaN (it stays NaN);
// - the weights and frequencies repeat with period 1 or 2 and the octaves of that period
//   left every sum as it was (each later octave adds one of those terms again);
// - the weights no longer grow and the next weight times the bound of the noise is below
//   half the float spacing around every sum (each later term rounds away), provided the
//   noise stays within its bound at every coordinate still to come.
// Whatever the gain, no sum takes more than kMaxOctaves octaves: a gain just below 1 would
// otherwise need millions of octaves before the weights become negligible. Callers taking
// the count from a port warn with warnOctaveCap.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "math/avxsf.h"
#include "math/vec.h"

namespace dravcore {

constexpr int32_t kMaxOctaves = 1024;

// True when a sum of `octaves` octaves with this gain is cut at kMaxOctaves and the octaves
// left out could matter: |gain| >= 1 (or not a number), or the weights left out, together
// |gain|^1024 / (1 - |gain|), are above 2^-26 (a gain close to 1: above about 0.979).
bool octavesCapped(int32_t octaves, float gain);

// When octavesCapped(octaves, gain), logs "[<who>]: Octaves capped at 1024, the gain does not
// shrink the weights!" (|gain| >= 1 or not a number) or "[<who>]: Octaves capped at 1024, the
// gain shrinks the weights too slowly!" (|gain| < 1).
void warnOctaveCap(const char* who, int32_t octaves, float gain);

// For an octave sum that came out not a finite number with finite parameters: logs "[<who>]:
// ScalarParameters element <g> gives values that are not finite numbers!" naming the gain
// when its weights leave the float range within the octaves summed, the lacunarity when the
// frequencies do ("elements <l> and <g> give" when both do), else the frequency (the
// position times the frequency). The numbers are the parameters' places on the port.
struct octaveParameterPlaces_t {
  int frequency, lacunarity, gain;
};
void warnOctaveSumNotFinite(const char* who, int32_t octaves, float frequency, float lacunarity, float gain,
                            const octaveParameterPlaces_t& places);

namespace noise_detail {

// Parameters of one octave sum.
struct octaveSeries_t {
  int32_t octaves;
  float gain, lacunarity;
  float fx, fy, fz;      // frequencies of the first octave
  double noiseBound;     // a power of two no noise value exceeds in magnitude (+inf: none known)
  bool boundEverywhere;  // the bound holds at every coordinate the octaves can reach; when
                         // false it is relied on only once the frequencies repeat
};

// An octave sum left unchanged (lane by lane; NaN stays NaN).
inline bool sumSettled(float before, float after) { return before == after || std::isnan(after); }
inline bool sumSettled(avxsf before, avxsf after) {
  return allLanes(
      _mm256_or_ps(_mm256_cmp_ps(before.v, after.v, _CMP_EQ_OQ), _mm256_cmp_ps(after.v, after.v, _CMP_UNORD_Q)));
}
template <typename F>
bool sumSettled(const vec3_t<F>& before, const vec3_t<F>& after) {
  return sumSettled(before.x, after.x) && sumSettled(before.y, after.y) && sumSettled(before.z, after.z);
}

inline bool allNaN(float v) { return std::isnan(v); }
inline bool allNaN(avxsf v) { return allLanes(_mm256_cmp_ps(v.v, v.v, _CMP_UNORD_Q)); }
template <typename F>
bool allNaN(const vec3_t<F>& v) {
  return allNaN(v.x) && allNaN(v.y) && allNaN(v.z);
}

// Smallest magnitude of the lanes that are numbers (+inf when none is).
inline float smallestMagnitude(float v) {
  return std::isnan(v) ? std::numeric_limits<float>::infinity() : std::fabs(v);
}
inline float smallestMagnitude(avxsf v) {
  const avxsf inf(std::numeric_limits<float>::infinity());
  const avxsf m = select(_mm256_cmp_ps(v.v, v.v, _CMP_ORD_Q), vabs(v), inf);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, m.v);
  float least = lanes[0];
  for (int l = 1; l < 8; ++l) least = lanes[l] < least ? lanes[l] : least;
  return least;
}
template <typename F>
float smallestMagnitude(const vec3_t<F>& v) {
  return std::fmin(smallestMagnitude(v.x), std::fmin(smallestMagnitude(v.y), smallestMagnitude(v.z)));
}

// A power of two such that a float term of at most that magnitude, added to a sum of at
// least magnitude m, leaves the sum unchanged: a quarter of the spacing below m's binade
// (a term rounded to it stays below half of either neighbouring gap); below the normal
// range, terms that round to 0.
inline double negligibleBelow(float m) {
  if (std::isinf(m)) return std::numeric_limits<double>::infinity();
  if (!(m >= std::numeric_limits<float>::min())) return std::ldexp(1.0, -151);
  return std::ldexp(1.0, std::ilogb(m) - 26);
}

inline void addWeighted(float& sum, float a, float n) { sum = sum + a * n; }
inline void addWeighted(avxsf& sum, float a, avxsf n) { sum = sum + avxsf(a) * n; }
template <typename F>
void addWeighted(vec3_t<F>& sum, float a, const vec3_t<F>& n) {
  sum.x = sum.x + F(a) * n.x;
  sum.y = sum.y + F(a) * n.y;
  sum.z = sum.z + F(a) * n.z;
}

struct octaveState_t {
  float weight, fx, fy, fz;
  bool operator==(const octaveState_t& o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
  bool sameFrequencies(const octaveState_t& o) const { return std::memcmp(&fx, &o.fx, 3 * sizeof(float)) == 0; }
};

// Adds the octaves to `sum`; noise(fx, fy, fz) gives one octave's unweighted noise.
template <typename S, typename Noise>
void sumOctaves(const octaveSeries_t& series, S& sum, Noise&& noise) {
  const bool weightsNeverGrow = std::fabs(series.gain) <= 1.0f;
  octaveState_t now{1.0f, series.fx, series.fy, series.fz};
  octaveState_t previous = now;
  bool previousSettled = false;
  float weights = 0.0f;  // sum of the weights' magnitudes so far: the sums are within it times the bound
  const int32_t octaves = series.octaves < kMaxOctaves ? series.octaves : kMaxOctaves;
  for (int32_t o = 0; o < octaves; ++o) {
    const S before = sum;
    addWeighted(sum, now.weight, noise(now.fx, now.fy, now.fz));
    weights = weights + std::fabs(now.weight);
    if (allNaN(sum)) return;
    const octaveState_t next{now.weight * series.gain, now.fx * series.lacunarity, now.fy * series.lacunarity,
                             now.fz * series.lacunarity};
    const bool settled = sumSettled(before, sum);
    if (settled && (next == now || (previousSettled && next == previous))) return;
    const bool frequenciesRepeat = next.sameFrequencies(now) || (o > 0 && next.sameFrequencies(previous));
    // (the first test, cheap, is implied by the last one while the sums are finite)
    if (weightsNeverGrow && std::fabs(next.weight) <= weights * 0x1p-26f &&
        (series.boundEverywhere || frequenciesRepeat) &&
        std::fabs(static_cast<double>(next.weight)) * series.noiseBound <= negligibleBelow(smallestMagnitude(sum)))
      return;
    previous = now;
    previousSettled = settled;
    now = next;
  }
}

}  // namespace noise_detail
}  // namespace dravcore
