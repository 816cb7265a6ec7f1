// The fractal octave sum the simplex and the cellular generators share.
#include "math/noise_octaves.h"

#include <cmath>
#include <cstdio>

#include "core_system/logging.h"

namespace dravcore {

bool octavesCapped(int32_t octaves, float gain) {
  if (octaves <= kMaxOctaves) return false;
  if (!(std::fabs(gain) < 1.0f)) return true;
  // A shrinking gain: the octaves left out add up to about the first weight left out over
  // 1 - |gain|. Said where that tail is not negligible beside a sum of the first octave's size
  // (the sums' own early stop tests each term against the sum it joins).
  float weight = 1.0f;
  for (int32_t o = 0; o < kMaxOctaves; ++o) weight = weight * gain;
  const double tail = std::fabs(static_cast<double>(weight)) / (1.0 - std::fabs(static_cast<double>(gain)));
  return tail > noise_detail::negligibleBelow(1.0f);
}

void warnOctaveCap(const char* who, int32_t octaves, float gain) {
  if (!octavesCapped(octaves, gain)) return;
  const char* const why = std::fabs(gain) < 1.0f ? "shrinks the weights too slowly" : "does not shrink the weights";
  char line[160];
  std::snprintf(line, sizeof line, "[%s]: Octaves capped at %d, the gain %s!", who, static_cast<int>(kMaxOctaves), why);
  logWarning(line);
}

void warnOctaveSumNotFinite(const char* who, int32_t octaves, float frequency, float lacunarity, float gain,
                            const octaveParameterPlaces_t& places) {
  const int32_t summed = octaves < 1 ? 1 : (octaves > kMaxOctaves ? kMaxOctaves : octaves);
  bool weights = false, frequencies = false;
  float weight = 1.0f, f = frequency;
  for (int32_t o = 0; o < summed; ++o) {
    weights = weights || !std::isfinite(weight);
    frequencies = frequencies || !std::isfinite(f);
    weight = weight * gain;
    f = f * lacunarity;
  }
  char line[200];
  if (weights && frequencies)
    std::snprintf(line, sizeof line,
                  "[%s]: ScalarParameters elements %d and %d give values that are not finite numbers!", who,
                  places.lacunarity < places.gain ? places.lacunarity : places.gain,
                  places.lacunarity < places.gain ? places.gain : places.lacunarity);
  else
    std::snprintf(line, sizeof line, "[%s]: ScalarParameters element %d gives values that are not finite numbers!", who,
                  weights ? places.gain : (frequencies ? places.lacunarity : places.frequency));
  logWarning(line);
}

}  // namespace dravcore
