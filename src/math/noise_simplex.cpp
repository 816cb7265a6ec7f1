// Seeded 4-D simplex noise, its gradient, fractal sums and curl noise.
#include "math/noise_simplex.h"

#include <algorithm>
#include <cmath>

#include "core_system/logging.h"
#include "math/noise_lanes.h"
#include "math/noise_octaves.h"
#include "math/noise_random.h"

namespace dravcore {
namespace {

using noise_detail::floorToInt;
using noise_detail::u32x8;

// Skewing and unskewing factors of 4-D simplex noise and the unskew multiples per corner.
constexpr float kF4 = 0.309017f;
constexpr float kG4 = 0.1381966f;
constexpr float kG4x2 = 0.2763932f;
constexpr float kG4x3 = 0.41458982f;
constexpr float kG4x4 = 0.5527864f;
constexpr float kKernelRadius2 = 0.6f;
constexpr float kNoiseScale = 27.0f;
constexpr float kGradScale = 28.0f;
constexpr int kTableSize = 512;

// The 32 gradients: every vector with one zero and three +-1 components. Rows are
// 16-byte aligned so the 8-wide path can load a row as one 4-float register.
alignas(16) constexpr float kGrad4[32][4] = {
    {0, 1, 1, 1},    {0, 1, 1, -1},   {0, 1, -1, 1},   {0, 1, -1, -1}, {0, -1, 1, 1},  {0, -1, 1, -1}, {0, -1, -1, 1},
    {0, -1, -1, -1}, {1, 0, 1, 1},    {1, 0, 1, -1},   {1, 0, -1, 1},  {1, 0, -1, -1}, {-1, 0, 1, 1},  {-1, 0, 1, -1},
    {-1, 0, -1, 1},  {-1, 0, -1, -1}, {1, 1, 0, 1},    {1, 1, 0, -1},  {1, -1, 0, 1},  {1, -1, 0, -1}, {-1, 1, 0, 1},
    {-1, 1, 0, -1},  {-1, -1, 0, 1},  {-1, -1, 0, -1}, {1, 1, 1, 0},   {1, 1, -1, 0},  {1, -1, 1, 0},  {1, -1, -1, 0},
    {-1, 1, 1, 0},   {-1, 1, -1, 0},  {-1, -1, 1, 0},  {-1, -1, -1, 0}};

// Simplex traversal: row c (six pairwise comparisons of the offsets as bits) holds the
// rank of x, y, z, w (3 = largest). Rows of impossible orderings are zero.
constexpr uint8_t kSimplexOrder[64][4] = {
    {0, 1, 2, 3}, {0, 1, 3, 2}, {0, 0, 0, 0}, {0, 2, 3, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 2, 3, 0},
    {0, 2, 1, 3}, {0, 0, 0, 0}, {0, 3, 1, 2}, {0, 3, 2, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 3, 2, 0},
    {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0},
    {1, 2, 0, 3}, {0, 0, 0, 0}, {1, 3, 0, 2}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {2, 3, 0, 1}, {2, 3, 1, 0},
    {1, 0, 2, 3}, {1, 0, 3, 2}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {2, 0, 3, 1}, {0, 0, 0, 0}, {2, 1, 3, 0},
    {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0},
    {2, 0, 1, 3}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {3, 0, 1, 2}, {3, 0, 2, 1}, {0, 0, 0, 0}, {3, 1, 2, 0},
    {2, 1, 0, 3}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {3, 1, 0, 2}, {0, 0, 0, 0}, {3, 2, 0, 1}, {3, 2, 1, 0}};

// Gradient index of the corner at cell coordinates (i, j, k, l) & 255 plus its offsets.
inline int hashCorner(const uint8_t* perm, int i, int j, int k, int l) {
  return perm[i + perm[j + perm[k + perm[l]]]] & 31;
}

// ---------------------------------------------------------------- scalar corners

// The five corners of the simplex around one point: the point's offsets from each
// corner (x, y, z, w) and each corner's gradient row.
struct corners_t {
  float d[5][4];
  const float* grad[5];
};

// Written out corner by corner (no loops over arrays) so the compiler keeps everything
// in registers.
__attribute__((always_inline)) inline void findCorners(const uint8_t* perm, float x, float y, float z, float w,
                                                       corners_t& c) {
  // Skew the point to find its hypercube cell
  const float s = (x + y + z + w) * kF4;
  const int32_t i = floorToInt(x + s), j = floorToInt(y + s), k = floorToInt(z + s), l = floorToInt(w + s);

  // Unskew the cell origin; offsets of the point from it
  const uint32_t cellSum =
      static_cast<uint32_t>(i) + static_cast<uint32_t>(j) + static_cast<uint32_t>(k) + static_cast<uint32_t>(l);
  const float t = static_cast<float>(static_cast<int32_t>(cellSum)) * kG4;
  const float x0 = x - (static_cast<float>(i) - t), y0 = y - (static_cast<float>(j) - t);
  const float z0 = z - (static_cast<float>(k) - t), w0 = w - (static_cast<float>(l) - t);

  // Rank the offsets to pick the simplex: corner n steps along the axes of rank >= 4 - n
  const int order = (x0 > y0 ? 32 : 0) + (x0 > z0 ? 16 : 0) + (y0 > z0 ? 8 : 0) + (x0 > w0 ? 4 : 0) +
                    (y0 > w0 ? 2 : 0) + (z0 > w0 ? 1 : 0);
  const uint8_t* rank = kSimplexOrder[order];
  const int i1 = rank[0] >= 3, j1 = rank[1] >= 3, k1 = rank[2] >= 3, l1 = rank[3] >= 3;
  const int i2 = rank[0] >= 2, j2 = rank[1] >= 2, k2 = rank[2] >= 2, l2 = rank[3] >= 2;
  const int i3 = rank[0] >= 1, j3 = rank[1] >= 1, k3 = rank[2] >= 1, l3 = rank[3] >= 1;

  // Offsets of the point from each corner
  c.d[0][0] = x0;
  c.d[0][1] = y0;
  c.d[0][2] = z0;
  c.d[0][3] = w0;
  c.d[1][0] = (x0 - static_cast<float>(i1)) + kG4;
  c.d[1][1] = (y0 - static_cast<float>(j1)) + kG4;
  c.d[1][2] = (z0 - static_cast<float>(k1)) + kG4;
  c.d[1][3] = (w0 - static_cast<float>(l1)) + kG4;
  c.d[2][0] = (x0 - static_cast<float>(i2)) + kG4x2;
  c.d[2][1] = (y0 - static_cast<float>(j2)) + kG4x2;
  c.d[2][2] = (z0 - static_cast<float>(k2)) + kG4x2;
  c.d[2][3] = (w0 - static_cast<float>(l2)) + kG4x2;
  c.d[3][0] = (x0 - static_cast<float>(i3)) + kG4x3;
  c.d[3][1] = (y0 - static_cast<float>(j3)) + kG4x3;
  c.d[3][2] = (z0 - static_cast<float>(k3)) + kG4x3;
  c.d[3][3] = (w0 - static_cast<float>(l3)) + kG4x3;
  c.d[4][0] = (x0 - 1.0f) + kG4x4;
  c.d[4][1] = (y0 - 1.0f) + kG4x4;
  c.d[4][2] = (z0 - 1.0f) + kG4x4;
  c.d[4][3] = (w0 - 1.0f) + kG4x4;

  // Hash each corner to its gradient
  const int ii = i & 255, jj = j & 255, kk = k & 255, ll = l & 255;
  c.grad[0] = kGrad4[hashCorner(perm, ii, jj, kk, ll)];
  c.grad[1] = kGrad4[hashCorner(perm, ii + i1, jj + j1, kk + k1, ll + l1)];
  c.grad[2] = kGrad4[hashCorner(perm, ii + i2, jj + j2, kk + k2, ll + l2)];
  c.grad[3] = kGrad4[hashCorner(perm, ii + i3, jj + j3, kk + k3, ll + l3)];
  c.grad[4] = kGrad4[hashCorner(perm, ii + 1, jj + 1, kk + 1, ll + 1)];
}

// Kernel value 0.6 - |d|^2 of an offset, and the dot product of a gradient with it.
inline float kernel(const float* d) {
  return kKernelRadius2 - (((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]) + d[3] * d[3]);
}
inline float dot4(const float* g, const float* d) { return ((g[0] * d[0] + g[1] * d[1]) + g[2] * d[2]) + g[3] * d[3]; }

// ---------------------------------------------------------------- 8-wide corners

// The simplices around eight points: the offsets from the first corner, the ranks that
// give every other corner's steps, and each corner's gradient row (byte offset into
// kGrad4) per lane. Corners are expanded one at a time (corner8) so few packets stay live.
struct simplex8_t {
  avxsf off0[4];
  avxsf rank[4];
  alignas(32) uint32_t row[5][8];
};

// Loads the gradient rows at byte offsets row[0..7] and transposes them into four
// packets (x, y, z, w).
inline void gatherGradients(const uint32_t* row, avxsf* g) {
  const char* base = reinterpret_cast<const char*>(kGrad4);
  auto load = [base](uint32_t offset) { return _mm_load_ps(reinterpret_cast<const float*>(base + offset)); };
  const __m256 r04 = _mm256_insertf128_ps(_mm256_castps128_ps256(load(row[0])), load(row[4]), 1);
  const __m256 r15 = _mm256_insertf128_ps(_mm256_castps128_ps256(load(row[1])), load(row[5]), 1);
  const __m256 r26 = _mm256_insertf128_ps(_mm256_castps128_ps256(load(row[2])), load(row[6]), 1);
  const __m256 r37 = _mm256_insertf128_ps(_mm256_castps128_ps256(load(row[3])), load(row[7]), 1);
  const __m256 xy01 = _mm256_unpacklo_ps(r04, r15), zw01 = _mm256_unpackhi_ps(r04, r15);
  const __m256 xy23 = _mm256_unpacklo_ps(r26, r37), zw23 = _mm256_unpackhi_ps(r26, r37);
  g[0] = _mm256_shuffle_ps(xy01, xy23, _MM_SHUFFLE(1, 0, 1, 0));
  g[1] = _mm256_shuffle_ps(xy01, xy23, _MM_SHUFFLE(3, 2, 3, 2));
  g[2] = _mm256_shuffle_ps(zw01, zw23, _MM_SHUFFLE(1, 0, 1, 0));
  g[3] = _mm256_shuffle_ps(zw01, zw23, _MM_SHUFFLE(3, 2, 3, 2));
}

// Corner n (1..3) steps along the axes whose rank is at least 4 - n.
inline avxsf cornerStep(avxsf rank, int n) { return cmpGe(rank, avxsf(static_cast<float>(4 - n))); }

// findCorners for eight points. The simplex is picked from the ranks computed by
// comparison (equal to the traversal table's row for every ordering that can occur);
// the hashes are table lookups lane by lane.
__attribute__((always_inline)) inline void findSimplex8(const uint8_t* perm, avxsf x, avxsf y, avxsf z, avxsf w,
                                                        simplex8_t& s) {
  // Skew the points to find their hypercube cells
  const avxsf skew = (((x + y) + z) + w) * avxsf(kF4);
  const u32x8 i = noise_detail::floorToInt(x + skew), j = noise_detail::floorToInt(y + skew);
  const u32x8 k = noise_detail::floorToInt(z + skew), l = noise_detail::floorToInt(w + skew);

  // Unskew the cell origins; offsets of the points from them
  const avxsf t = noise_detail::toFloatSigned(((i + j) + k) + l) * avxsf(kG4);
  s.off0[0] = x - (noise_detail::toFloatSigned(i) - t);
  s.off0[1] = y - (noise_detail::toFloatSigned(j) - t);
  s.off0[2] = z - (noise_detail::toFloatSigned(k) - t);
  s.off0[3] = w - (noise_detail::toFloatSigned(l) - t);

  // Rank the offsets (number of other offsets each one exceeds, ties to the earlier axis)
  const avxsf one(1.0f);
  const avxsf* o = s.off0;
  const avxsf xy = cmpGt(o[0], o[1]), xz = cmpGt(o[0], o[2]), yz = cmpGt(o[1], o[2]);
  const avxsf xw = cmpGt(o[0], o[3]), yw = cmpGt(o[1], o[3]), zw = cmpGt(o[2], o[3]);
  s.rank[0] = ((xy & one) + (xz & one)) + (xw & one);
  s.rank[1] = (andnot(xy, one) + (yz & one)) + (yw & one);
  s.rank[2] = (andnot(xz, one) + andnot(yz, one)) + (zw & one);
  s.rank[3] = (andnot(xw, one) + andnot(yw, one)) + andnot(zw, one);

  // Table coordinates of corners 0..3: cell & 255 plus the corner's step (a step mask
  // reads as -1 in integer lanes); corner 4 is corner 0 + 1
  const u32x8 cell[4] = {i & 255u, j & 255u, k & 255u, l & 255u};
  alignas(32) uint32_t corner[4][4][8];
  for (int a = 0; a < 4; ++a) {
    cell[a].store(corner[0][a]);
    for (int n = 1; n < 4; ++n) (cell[a] - noise_detail::maskBits(cornerStep(s.rank[a], n))).store(corner[n][a]);
  }

  // Hash each corner lane by lane to the byte offset of its gradient row
  auto hash = [perm](uint32_t ci, uint32_t cj, uint32_t ck, uint32_t cl) {
    return (perm[ci + perm[cj + perm[ck + perm[cl]]]] & 31u) * static_cast<uint32_t>(sizeof(kGrad4[0]));
  };
  for (int lane = 0; lane < 8; ++lane) {
    const uint32_t ii = corner[0][0][lane], jj = corner[0][1][lane], kk = corner[0][2][lane], ll = corner[0][3][lane];
    s.row[0][lane] = hash(ii, jj, kk, ll);
    for (int n = 1; n < 4; ++n)
      s.row[n][lane] = hash(corner[n][0][lane], corner[n][1][lane], corner[n][2][lane], corner[n][3][lane]);
    s.row[4][lane] = hash(ii + 1, jj + 1, kk + 1, ll + 1);
  }
}

// Offsets d of the points from corner n and the corner's gradients g.
__attribute__((always_inline)) inline void corner8(const simplex8_t& s, int n, avxsf* d, avxsf* g) {
  const float unskew[5] = {0.0f, kG4, kG4x2, kG4x3, kG4x4};
  const avxsf one(1.0f);
  for (int a = 0; a < 4; ++a) {
    if (n == 0) d[a] = s.off0[a];
    else if (n == 4) d[a] = (s.off0[a] - one) + avxsf(kG4x4);
    else d[a] = (s.off0[a] - (cornerStep(s.rank[a], n) & one)) + avxsf(unskew[n]);
  }
  gatherGradients(s.row[n], g);
}

inline avxsf kernel8(const avxsf* d) {
  return avxsf(kKernelRadius2) - (((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]) + d[3] * d[3]);
}
inline avxsf dot8(const avxsf* g, const avxsf* d) { return ((g[0] * d[0] + g[1] * d[1]) + g[2] * d[2]) + g[3] * d[3]; }

// ---------------------------------------------------------------- octave sums

// Magnitude bounds of simplexNoise4D and of each component of simplexNoise4DGrad, powers of
// two: five corners, each at most 0.6^4 times the gradient's reach over the kernel radius.
constexpr double kNoiseBound = 16.0;
constexpr double kGradBound = 128.0;

// The octave series of the generator; the noise is finite everywhere (corners outside
// the kernel radius, non-finite coordinates included, add nothing).
noise_detail::octaveSeries_t series(const SimplexNoiseGenerator& g, double bound) {
  return {g.octaves, g.gain, g.lacunarity, g.frequencyX, g.frequencyY, g.frequencyZ, bound, true};
}

// Adds the gradient-noise octave sum at p (with the generator's frequencies) to `sum`.
template <typename F, typename W>
void addGradientOctaves(const SimplexNoiseGenerator& g, const vec3_t<F>& p, W w, vec3_t<F>& sum) {
  noise_detail::sumOctaves(series(g, kGradBound), sum, [&](float fx, float fy, float fz) {
    return simplexNoise4DGrad(g, vec3_t<F>(p.x * F(fx), p.y * F(fy), p.z * F(fz)), w);
  });
}

template <typename F, typename W>
F fbm(const SimplexNoiseGenerator& g, const vec3_t<F>& p, W w) {
  if (g.amplitude == 0.0f || g.octaves < 1) return F(0.0f);
  F sum(0.0f);
  noise_detail::sumOctaves(series(g, kNoiseBound), sum, [&](float fx, float fy, float fz) {
    return simplexNoise4D(g, vec3_t<F>(p.x * F(fx), p.y * F(fy), p.z * F(fz)), w);
  });
  return F(g.amplitude) * sum;
}

template <typename F, typename W>
vec3_t<F> gradientFbm(const SimplexNoiseGenerator& g, const vec3_t<F>& p, W w) {
  vec3_t<F> sum(F(0.0f));
  if (g.amplitude == 0.0f) return sum;
  addGradientOctaves(g, p, w, sum);
  return vec3_t<F>(F(g.amplitude) * sum.x, F(g.amplitude) * sum.y, F(g.amplitude) * sum.z);
}

template <typename F, typename W>
vec3_t<F> curl(const SimplexNoiseGenerator& g, const vec3_t<F>& p, W w) {
  vec3_t<F> g1(F(0.0f)), g2(F(0.0f)), g3(F(0.0f));
  if (g.amplitude == 0.0f) return g1;
  // Three potentials at offset copies of the frequency-scaled point
  const F X = p.x * F(g.frequencyX), Y = p.y * F(g.frequencyY), Z = p.z * F(g.frequencyZ);
  const F five(5.0f);
  addGradientOctaves(g, vec3_t<F>(X + five, Y + five, Z), w, g1);
  addGradientOctaves(g, vec3_t<F>(X, Y + five, Z - five), w, g2);
  addGradientOctaves(g, vec3_t<F>(X - five, Y, Z - five), w, g3);
  // Curl of the potential (G1, G2, G3)
  const F amp(g.amplitude);
  return vec3_t<F>(amp * (g3.y - g2.z), amp * (g1.z - g3.x), amp * (g2.x - g1.y));
}

}  // namespace

// ---------------------------------------------------------------- generator

SimplexNoiseGenerator::SimplexNoiseGenerator() { setSeed(12345, false); }

SimplexNoiseGenerator::SimplexNoiseGenerator(const SimplexNoiseGenerator& o) { *this = o; }

SimplexNoiseGenerator& SimplexNoiseGenerator::operator=(const SimplexNoiseGenerator& o) {
  if (this == &o) return *this;
  if (!table.copyFrom(o.table)) {
    logWarning("[SimplexNoiseGenerator]: Unable to resize random-numbers table!");
    table.release();
  }
  seed = o.seed;
  amplitude = o.amplitude;
  gain = o.gain;
  lacunarity = o.lacunarity;
  w = o.w;
  frequencyX = o.frequencyX;
  frequencyY = o.frequencyY;
  frequencyZ = o.frequencyZ;
  octaves = o.octaves;
  return *this;
}

void SimplexNoiseGenerator::setSeed(uint32_t newSeed, bool onlyIfChanged) {
  if (onlyIfChanged && newSeed == seed) return;
  seed = newSeed;
  if (!table.resize(kTableSize)) {
    logWarning("[SimplexNoiseGenerator]: Unable to resize random-numbers table!");
    return;
  }

  // Draw 256 values from a generator seeded once, sort them, keep their low bytes
  int32_t values[256];
  noiseRandom_t random(newSeed);
  for (int32_t& v : values) v = random.next();
  std::sort(values, values + 256);
  for (int n = 0; n < 256; ++n) {
    table.data[n] = static_cast<uint8_t>(values[n] & 0xFF);
    table.data[256 + n] = table.data[n];
  }
}

// ---------------------------------------------------------------- noise

float simplexNoise4D(const SimplexNoiseGenerator& g, const vec3_t<float>& p, float w) {
  if (!g.hasTable()) return 0.0f;
  corners_t c;
  findCorners(g.table.data, p.x, p.y, p.z, w, c);
  float sum = 0.0f;
  for (int n = 0; n < 5; ++n) {
    const float t = kernel(c.d[n]);
    const float t2 = t * t;
    const float value = (t2 * t2) * dot4(c.grad[n], c.d[n]);
    sum = sum + (t >= 0.0f ? value : 0.0f);
  }
  return kNoiseScale * sum;
}

avxsf simplexNoise4D(const SimplexNoiseGenerator& g, const vec3_t<avxsf>& p, avxsf w) {
  if (!g.hasTable()) return avxsf::zero();
  simplex8_t s;
  findSimplex8(g.table.data, p.x, p.y, p.z, w, s);
  avxsf sum = avxsf::zero();
  for (int n = 0; n < 5; ++n) {
    avxsf d[4], gr[4];
    corner8(s, n, d, gr);
    const avxsf t = kernel8(d);
    const avxsf t2 = t * t;
    sum = sum + (cmpGe(t, avxsf::zero()) & ((t2 * t2) * dot8(gr, d)));
  }
  return avxsf(kNoiseScale) * sum;
}

vec3_t<float> simplexNoise4DGrad(const SimplexNoiseGenerator& g, const vec3_t<float>& p, float w) {
  if (!g.hasTable()) return vec3_t<float>(0.0f);
  corners_t c;
  findCorners(g.table.data, p.x, p.y, p.z, w, c);
  // Sum t^3 (g.d) d and t^4 g over the corners inside the kernel radius
  float ax = 0.0f, ay = 0.0f, az = 0.0f, bx = 0.0f, by = 0.0f, bz = 0.0f;
  for (int n = 0; n < 5; ++n) {
    const float t = kernel(c.d[n]);
    if (!(t >= 0.0f)) continue;
    const float t2 = t * t, t3 = t2 * t, t4 = t2 * t2;
    const float* d = c.d[n];
    const float* gr = c.grad[n];
    const float k = t3 * dot4(gr, d);
    ax = ax + k * d[0];
    ay = ay + k * d[1];
    az = az + k * d[2];
    bx = bx + t4 * gr[0];
    by = by + t4 * gr[1];
    bz = bz + t4 * gr[2];
  }
  return vec3_t<float>(kGradScale * (-8.0f * ax + bx), kGradScale * (-8.0f * ay + by), kGradScale * (-8.0f * az + bz));
}

vec3_t<avxsf> simplexNoise4DGrad(const SimplexNoiseGenerator& g, const vec3_t<avxsf>& p, avxsf w) {
  if (!g.hasTable()) return vec3_t<avxsf>(avxsf::zero());
  simplex8_t s;
  findSimplex8(g.table.data, p.x, p.y, p.z, w, s);
  // Corners outside the kernel radius add +0, which leaves the sums as skipping them does
  avxsf ax = avxsf::zero(), ay = ax, az = ax, bx = ax, by = ax, bz = ax;
  for (int n = 0; n < 5; ++n) {
    avxsf d[4], gr[4];
    corner8(s, n, d, gr);
    const avxsf t = kernel8(d);
    const avxsf inside = cmpGe(t, avxsf::zero());
    const avxsf t2 = t * t, t3 = t2 * t, t4 = t2 * t2;
    const avxsf k = t3 * dot8(gr, d);
    ax = ax + (inside & (k * d[0]));
    ay = ay + (inside & (k * d[1]));
    az = az + (inside & (k * d[2]));
    bx = bx + (inside & (t4 * gr[0]));
    by = by + (inside & (t4 * gr[1]));
    bz = bz + (inside & (t4 * gr[2]));
  }
  const avxsf scale(kGradScale), minus8(-8.0f);
  return vec3_t<avxsf>(scale * (minus8 * ax + bx), scale * (minus8 * ay + by), scale * (minus8 * az + bz));
}

// ---------------------------------------------------------------- fractal sums

float simplexFbm(const SimplexNoiseGenerator& g, const vec3_t<float>& p) { return fbm(g, p, g.w); }
avxsf simplexFbm(const SimplexNoiseGenerator& g, const vec3_t<avxsf>& p) { return fbm(g, p, avxsf(g.w)); }

vec3_t<float> gradientNoiseFbm(const SimplexNoiseGenerator& g, const vec3_t<float>& p) {
  return gradientFbm(g, p, g.w);
}
vec3_t<avxsf> gradientNoiseFbm(const SimplexNoiseGenerator& g, const vec3_t<avxsf>& p) {
  return gradientFbm(g, p, avxsf(g.w));
}

vec3_t<float> curlNoise(const SimplexNoiseGenerator& g, const vec3_t<float>& p) { return curl(g, p, g.w); }
vec3_t<avxsf> curlNoise(const SimplexNoiseGenerator& g, const vec3_t<avxsf>& p) { return curl(g, p, avxsf(g.w)); }

}  // namespace dravcore
