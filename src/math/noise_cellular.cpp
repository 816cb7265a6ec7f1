// Animated cellular noise (F1 of moving feature points) and its fractal sum.
#include "math/noise_cellular.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "math/noise_lanes.h"
#include "math/noise_octaves.h"

namespace dravcore {
namespace {

using noise_detail::floorToInt;
using noise_detail::u32x8;

constexpr float kScale = 0.22119444f;
constexpr float kNormaliser = 0.71667f;
constexpr float kNoBest = 999999.9f;

// Cell hash factors and the feature-point generator (multiplier, increment).
constexpr uint32_t kHashX = 702395077u;
constexpr uint32_t kHashY = 915488749u;
constexpr uint32_t kHashZ = 2120969693u;
constexpr uint32_t kLcgMul = 1402024253u;
constexpr uint32_t kLcgAdd = 586950981u;
constexpr float kToUnit = 2.3283064e-10f;  // 2^-32

// Output mapping: ((1 - sqrt(best) * (1 / normaliser) * 0.9) - 0.35) * 1.538461.
constexpr float kDistanceWeight = 0.9f;
constexpr float kOutputBias = 0.35f;
constexpr float kOutputScale = 1.538461f;

constexpr uint32_t kCountTable[256] = {
    4, 3, 1, 1, 1, 2, 4, 2, 2, 2, 5, 1, 0, 2, 1, 2, 2, 0, 4, 3, 2, 1, 2, 1, 3, 2, 2, 4, 2, 2, 5, 1, 2, 3, 2, 2, 2,
    2, 2, 3, 2, 4, 2, 5, 3, 2, 2, 2, 5, 3, 3, 5, 2, 1, 3, 3, 4, 4, 2, 3, 0, 4, 2, 2, 2, 1, 3, 2, 2, 2, 3, 3, 3, 1,
    2, 0, 2, 1, 1, 2, 2, 2, 2, 5, 3, 2, 3, 2, 3, 2, 2, 1, 0, 2, 1, 1, 2, 1, 2, 2, 1, 3, 4, 2, 2, 2, 5, 4, 2, 4, 2,
    2, 5, 4, 3, 2, 2, 5, 4, 3, 3, 3, 5, 2, 2, 2, 2, 2, 3, 1, 1, 4, 2, 1, 3, 3, 4, 3, 2, 4, 3, 3, 3, 4, 5, 1, 4, 2,
    4, 3, 1, 2, 3, 5, 3, 2, 1, 3, 1, 3, 3, 3, 2, 3, 1, 5, 5, 4, 2, 2, 4, 1, 3, 4, 1, 5, 3, 3, 5, 3, 4, 3, 2, 2, 1,
    1, 1, 1, 1, 2, 4, 5, 4, 5, 4, 2, 1, 5, 1, 1, 2, 3, 3, 3, 2, 5, 2, 3, 3, 2, 0, 2, 1, 1, 4, 2, 1, 3, 2, 1, 2, 2,
    3, 2, 5, 5, 3, 4, 5, 5, 2, 4, 4, 5, 3, 2, 2, 2, 1, 4, 2, 3, 3, 4, 2, 5, 4, 2, 4, 2, 2, 2, 4, 5, 3, 2};

// The 26 neighbour cells in visiting order: six faces, twelve edges, eight corners.
constexpr int8_t kNeighbours[26][3] = {
    {-1, 0, 0},   {0, -1, 0},  {0, 0, -1},  {1, 0, 0},  {0, 1, 0},   {0, 0, 1},  {-1, -1, 0}, {-1, 0, -1}, {0, -1, -1},
    {1, 1, 0},    {1, 0, 1},   {0, 1, 1},   {-1, 1, 0}, {-1, 0, 1},  {0, -1, 1}, {1, -1, 0},  {1, 0, -1},  {0, 1, -1},
    {-1, -1, -1}, {-1, -1, 1}, {-1, 1, -1}, {-1, 1, 1}, {1, -1, -1}, {1, -1, 1}, {1, 1, -1},  {1, 1, 1}};

inline uint32_t lcg(uint32_t s) { return s * kLcgMul + kLcgAdd; }
inline u32x8 lcg8(const u32x8& s) { return s * kLcgMul + kLcgAdd; }
inline uint32_t cellHash(uint32_t cx, uint32_t cy, uint32_t cz, uint32_t seed) {
  return cx * kHashX + cz * kHashZ + cy * kHashY + seed;
}

// Cubic through y0 (fraction 0) and y1 (fraction 1), shaped by the outer draws.
template <typename F>
inline F interpolateCubic(F ym1, F y0, F y1, F y2, F phi, F phi2) {
  const F a0 = ((y2 - y1) - ym1) + y0;
  const F a1 = (ym1 - y0) - a0;
  const F a2 = y1 - ym1;
  return ((a1 + a0 * phi) * phi2 + a2 * phi) + y0;
}

template <typename F>
inline F outputFromBest(const CellularNoiseGenerator& g, F sqrtBest) {
  return ((F(1.0f) - (sqrtBest * F(1.0f / g.normaliser)) * F(kDistanceWeight)) - F(kOutputBias)) * F(kOutputScale);
}

// ---------------------------------------------------------------- 8-wide cell visit

// cellularCellPoints for eight lanes; lanes outside `active` are left unchanged.
void cellPoints8(const CellularNoiseGenerator& g, const u32x8& cx, const u32x8& cy, const u32x8& cz, avxsf phi,
                 const u32x8& step, const vec3_t<avxsf>& q, avxsf active, avxsf& best) {
  // Point count per lane; inactive lanes count 0
  const u32x8 h = ((cx * kHashX + cz * kHashZ) + cy * kHashY) + g.seed;
  alignas(32) uint32_t hashes[8];
  alignas(32) float counts[8];
  h.store(hashes);
  const int activeBits = movemask(active);
  uint32_t maxCount = 0;
  for (int lane = 0; lane < 8; ++lane) {
    const uint32_t n = (activeBits >> lane) & 1 ? g.countTable[hashes[lane] >> 24] : 0u;
    counts[lane] = static_cast<float>(n);
    maxCount = n > maxCount ? n : maxCount;
  }
  if (maxCount == 0) return;
  const avxsf count = avxsf::loadAligned(counts);

  // Generator states of the four integer times around the current one
  const u32x8 base = step + h;
  u32x8 state[4] = {lcg8(base + 0xFFFFFFFFu), lcg8(base), lcg8(base + 1u), lcg8(base + 2u)};

  const avxsf phi2 = phi * phi;
  const avxsf fcx = noise_detail::toFloatSigned(cx), fcy = noise_detail::toFloatSigned(cy);
  const avxsf fcz = noise_detail::toFloatSigned(cz);
  for (uint32_t n = 0; n < maxCount; ++n) {
    // Draw the point's coordinates at the four times and interpolate them
    avxsf coord[3][4];
    for (int m = 0; m < 4; ++m) {
      const u32x8 x = lcg8(state[m]), y = lcg8(x), z = lcg8(y);
      state[m] = lcg8(z);
      coord[0][m] = (noise_detail::toFloatUnsigned(x) + avxsf(0.5f)) * avxsf(kToUnit);
      coord[1][m] = (noise_detail::toFloatUnsigned(y) + avxsf(0.5f)) * avxsf(kToUnit);
      coord[2][m] = (noise_detail::toFloatUnsigned(z) + avxsf(0.5f)) * avxsf(kToUnit);
    }
    const avxsf px = interpolateCubic(coord[0][0], coord[0][1], coord[0][2], coord[0][3], phi, phi2);
    const avxsf py = interpolateCubic(coord[1][0], coord[1][1], coord[1][2], coord[1][3], phi, phi2);
    const avxsf pz = interpolateCubic(coord[2][0], coord[2][1], coord[2][2], coord[2][3], phi, phi2);

    // Keep the nearer point
    const avxsf dx = (px + fcx) - q.x, dy = (py + fcy) - q.y, dz = (pz + fcz) - q.z;
    const avxsf d2 = (dx * dx + dy * dy) + dz * dz;
    const avxsf closer = cmpGt(count, avxsf(static_cast<float>(n))) & avxsf(_mm256_cmp_ps(d2.v, best.v, _CMP_NGE_UQ));
    best = select(closer, d2, best);
  }
}

// Every coordinate finite and not zero (all lanes).
bool finiteNonZero(const vec3_t<float>& p) {
  for (int a = 0; a < 3; ++a)
    if (!(std::fabs(p[a]) < std::numeric_limits<float>::infinity()) || p[a] == 0.0f) return false;
  return true;
}
bool finiteNonZero(const vec3_t<avxsf>& p) {
  const avxsf inf(std::numeric_limits<float>::infinity());
  for (int a = 0; a < 3; ++a)
    if (!allLanes(cmpLt(vabs(p[a]), inf) & cmpNeq(p[a], avxsf::zero()))) return false;
  return true;
}

// The octave series of the generator. The output is finite while the nearest distance is
// (at most the sqrt of kNoBest); it is NaN where a scaled coordinate is NaN (0 times an
// infinite frequency, an infinite coordinate times 0, NaN) or the time is not finite. The
// bound holds everywhere when the coordinates are finite and non-zero and the frequencies
// can become neither NaN nor 0 times infinity.
noise_detail::octaveSeries_t series(const CellularNoiseGenerator& g, bool coordinatesFiniteNonZero) {
  const double reach = (1.0 + 0.35 +
                        std::sqrt(static_cast<double>(kNoBest)) * kDistanceWeight *
                            std::fabs(static_cast<double>(1.0f / g.normaliser))) *
                       kOutputScale;
  const double bound = reach < 1e30 ? std::ldexp(1.0, std::ilogb(reach) + 2) : std::numeric_limits<double>::infinity();
  const bool finiteFrequencies =
      std::isfinite(g.frequencyX) && std::isfinite(g.frequencyY) && std::isfinite(g.frequencyZ);
  const bool everywhere = coordinatesFiniteNonZero && std::isfinite(g.time) && finiteFrequencies &&
                          std::isfinite(g.lacunarity) && g.lacunarity != 0.0f;
  return {g.octaves, g.gain, g.lacunarity, g.frequencyX, g.frequencyY, g.frequencyZ, bound, everywhere};
}

}  // namespace

// ---------------------------------------------------------------- generator

CellularNoiseGenerator::CellularNoiseGenerator() { init(12345); }

void CellularNoiseGenerator::init(uint32_t newSeed) {
  std::memcpy(countTable, kCountTable, sizeof(countTable));
  scale = kScale;
  normaliser = kNormaliser;
  seed = newSeed;
}

// ---------------------------------------------------------------- scalar

void cellularCellPoints(const CellularNoiseGenerator& g, int32_t cx, int32_t cy, int32_t cz, float timeFraction,
                        int32_t timeStep, const vec3_t<float>& q, float& best, vec3_t<float>& offset) {
  const uint32_t h = cellHash(static_cast<uint32_t>(cx), static_cast<uint32_t>(cy), static_cast<uint32_t>(cz), g.seed);
  const uint32_t count = g.countTable[h >> 24];
  if (count < 1) return;

  // Generator states of the four integer times around the current one
  const uint32_t base = static_cast<uint32_t>(timeStep) + h;
  uint32_t state[4] = {lcg(base - 1u), lcg(base), lcg(base + 1u), lcg(base + 2u)};

  const float phi = timeFraction, phi2 = phi * phi;
  for (uint32_t n = 0; n < count; ++n) {
    // Draw the point's coordinates at the four times and interpolate them
    float coord[3][4];
    for (int m = 0; m < 4; ++m) {
      const uint32_t x = lcg(state[m]), y = lcg(x), z = lcg(y);
      state[m] = lcg(z);
      coord[0][m] = (static_cast<float>(x) + 0.5f) * kToUnit;
      coord[1][m] = (static_cast<float>(y) + 0.5f) * kToUnit;
      coord[2][m] = (static_cast<float>(z) + 0.5f) * kToUnit;
    }
    const float px = interpolateCubic(coord[0][0], coord[0][1], coord[0][2], coord[0][3], phi, phi2);
    const float py = interpolateCubic(coord[1][0], coord[1][1], coord[1][2], coord[1][3], phi, phi2);
    const float pz = interpolateCubic(coord[2][0], coord[2][1], coord[2][2], coord[2][3], phi, phi2);

    // Keep the nearer point (a NaN distance also replaces the best)
    const float dx = (px + static_cast<float>(cx)) - q.x;
    const float dy = (py + static_cast<float>(cy)) - q.y;
    const float dz = (pz + static_cast<float>(cz)) - q.z;
    const float d2 = (dx * dx + dy * dy) + dz * dz;
    if (!(d2 >= best)) {
      best = d2;
      offset = vec3_t<float>(dx, dy, dz);
    }
  }
}

float cellularNoise(const CellularNoiseGenerator& g, const vec3_t<float>& p, float time) {
  // Split the time into its integer step and the fraction within it
  const float whole = std::floor(time);
  const int32_t step = floorToInt(time);
  const float phi = time - whole;

  // The point's own cell first
  const vec3_t<float> q(g.scale * p.x, g.scale * p.y, g.scale * p.z);
  const int32_t c[3] = {floorToInt(q.x), floorToInt(q.y), floorToInt(q.z)};
  float best = kNoBest;
  vec3_t<float> offset(0.0f);
  cellularCellPoints(g, c[0], c[1], c[2], phi, step, q, best, offset);

  // Then each neighbour whose nearest possible point could still be closer: squared
  // distances to the lower (d^2) and upper (e^2) cell walls per axis, 0 for axes kept
  float wall[3][3];
  for (int a = 0; a < 3; ++a) {
    const float d = q[a] - static_cast<float>(c[a]);
    const float e = 1.0f - d;
    wall[a][0] = d * d;
    wall[a][1] = 0.0f;
    wall[a][2] = e * e;
  }
  for (const int8_t* o : kNeighbours) {
    const float reach = (wall[0][o[0] + 1] + wall[1][o[1] + 1]) + wall[2][o[2] + 1];
    if (reach >= best) continue;
    cellularCellPoints(g, static_cast<int32_t>(static_cast<uint32_t>(c[0]) + static_cast<uint32_t>(o[0])),
                       static_cast<int32_t>(static_cast<uint32_t>(c[1]) + static_cast<uint32_t>(o[1])),
                       static_cast<int32_t>(static_cast<uint32_t>(c[2]) + static_cast<uint32_t>(o[2])), phi, step, q,
                       best, offset);
  }
  return outputFromBest(g, std::sqrt(best));
}

float cellularFbm(const CellularNoiseGenerator& g, const vec3_t<float>& p) {
  if (g.amplitude == 0.0f || g.octaves < 1) return 0.0f;
  float sum = 0.0f;
  noise_detail::sumOctaves(series(g, finiteNonZero(p)), sum, [&](float fx, float fy, float fz) {
    return cellularNoise(g, vec3_t<float>(p.x * fx, p.y * fy, p.z * fz), g.time);
  });
  return g.amplitude * sum;
}

// ---------------------------------------------------------------- 8-wide

avxsf cellularNoise(const CellularNoiseGenerator& g, const vec3_t<avxsf>& p, avxsf time) {
  // Split the time into its integer step and the fraction within it
  const avxsf whole = vfloor(time);
  const u32x8 step = noise_detail::floorToInt(time);
  const avxsf phi = time - whole;

  // The points' own cells first
  const avxsf scale(g.scale);
  const vec3_t<avxsf> q(scale * p.x, scale * p.y, scale * p.z);
  const u32x8 c[3] = {noise_detail::floorToInt(q.x), noise_detail::floorToInt(q.y), noise_detail::floorToInt(q.z)};
  const avxsf all = cmpEq(avxsf::zero(), avxsf::zero());
  avxsf best(kNoBest);
  cellPoints8(g, c[0], c[1], c[2], phi, step, q, all, best);

  // Then each neighbour that some lane could still find a closer point in
  avxsf wall[3][3];
  for (int a = 0; a < 3; ++a) {
    const avxsf d = q[a] - noise_detail::toFloatSigned(c[a]);
    const avxsf e = avxsf(1.0f) - d;
    wall[a][0] = d * d;
    wall[a][1] = avxsf::zero();
    wall[a][2] = e * e;
  }
  for (const int8_t* o : kNeighbours) {
    const avxsf reach = (wall[0][o[0] + 1] + wall[1][o[1] + 1]) + wall[2][o[2] + 1];
    const avxsf needed = _mm256_cmp_ps(reach.v, best.v, _CMP_NGE_UQ);
    if (!anyLane(needed)) continue;
    cellPoints8(g, c[0] + static_cast<uint32_t>(o[0]), c[1] + static_cast<uint32_t>(o[1]),
                c[2] + static_cast<uint32_t>(o[2]), phi, step, q, needed, best);
  }
  return outputFromBest(g, vsqrt(best));
}

avxsf cellularFbm(const CellularNoiseGenerator& g, const vec3_t<avxsf>& p) {
  if (g.amplitude == 0.0f || g.octaves < 1) return avxsf::zero();
  avxsf sum = avxsf::zero();
  const avxsf time(g.time);
  noise_detail::sumOctaves(series(g, finiteNonZero(p)), sum, [&](float fx, float fy, float fz) {
    return cellularNoise(g, vec3_t<avxsf>(p.x * avxsf(fx), p.y * avxsf(fy), p.z * avxsf(fz)), time);
  });
  return avxsf(g.amplitude) * sum;
}

}  // namespace dravcore
