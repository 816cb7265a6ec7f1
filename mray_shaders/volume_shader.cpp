// VolumeShader: integrates a participating medium along the ray it is called for. Every
// quantity of the medium is a parameter, normally bound to other shaders, and evaluated
// again at every sample.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "core_system/memory.h"
#include "math/field3d.h"
#include "mray_shaders/direct_scalar.h"
#include "mray_shaders/mi_frame.h"
#include "mray_shaders/volume_march.h"

namespace vlxmi {

namespace {

constexpr const char* kTag = "Mi:VolumeShader";
constexpr const char* kSource = "vlxMiShader_volumeShader";

struct VolumeParams {
  miScalar step;
  miScalar extinctionWeight;
  miColor extinction;
  miScalar shadowWeight;
  miColor shadowExtinction;
  miScalar scatteringWeight;
  miColor scattering;
  miScalar phaseG;
  miScalar scatteredWeight;
  miColor scattered;
  miScalar emissionWeight;
  miColor emission;
  miScalar smearWeight;
  miVector smear;
  miScalar smearOffset;
  miScalar smearSpacing;
  miScalar volumeScale;
};
static_assert(sizeof(VolumeParams) == 34 * 4, "the parameter block is 34 words");

// The instance record: three fields the marches do not read.
struct VolumeRecord {
  dravcore::CDataField3D<float> fields[3];
};

// Longest march, in samples: the renderer hands finite segments; this bounds the work of
// a segment that is absurdly long for its step.
constexpr int64_t kMaxSamples = int64_t(1) << 26;

float clampStep(float step) {
  // NaN, zero and negative steps march with 0.0001.
  if (!(step >= 0.0001f)) return 0.0001f;
  return step > FLT_MAX ? FLT_MAX : step;
}

struct SmearSettings {
  float weight, offset, spacing;
};

// Emission and scattering of one evaluation: E = emission + scattering * light + scattered.
struct Quantities {
  float sigma[3];
  float light[3];
};

// Evaluates the per-sample parameters at the state's current point. The light loop runs
// only when the scattering coefficient is not zero, at most once per step (it is always
// evaluated at the step's position p, never at a smear sub-sample).
void evalVolume(miState* state, const VolumeParams* P, const miVector& p, float g, bool& lightDone,
                float lightAtP[3], float sigma[3], float E[3]) {
  const float ew = callParam(state, &P->extinctionWeight);
  const miColor ext = callParam(state, &P->extinction);
  const float sw = callParam(state, &P->scatteringWeight);
  const miColor sc = callParam(state, &P->scattering);
  const float mw = callParam(state, &P->emissionWeight);
  const miColor em = callParam(state, &P->emission);
  const float scat[3] = {sw * sc.r, sw * sc.g, sw * sc.b};
  if (!lightDone && (scat[0] != 0.0f || scat[1] != 0.0f || scat[2] != 0.0f)) {
    miColor lc;
    sampleLightsHG(&lc, &p, state, g);
    lightAtP[0] = lc.r, lightAtP[1] = lc.g, lightAtP[2] = lc.b;
    lightDone = true;
  }
  const float dw = callParam(state, &P->scatteredWeight);
  const miColor sd = callParam(state, &P->scattered);
  sigma[0] = ew * ext.r, sigma[1] = ew * ext.g, sigma[2] = ew * ext.b;
  const float emc[3] = {mw * em.r, mw * em.g, mw * em.b};
  const float sdc[3] = {dw * sd.r, dw * sd.g, dw * sd.b};
  for (int c = 0; c < 3; ++c) {
    const float lit = lightDone ? scat[c] * lightAtP[c] : 0.0f;
    E[c] = emc[c] + lit + sdc[c];
  }
}

void evalShadow(miState* state, const VolumeParams* P, float sigma[3]) {
  const float w = callParam(state, &P->shadowWeight);
  const miColor ext = callParam(state, &P->shadowExtinction);
  sigma[0] = w * ext.r, sigma[1] = w * ext.g, sigma[2] = w * ext.b;
}

// One smeared sample at p (internal space). E is left untouched for shadow rays.
void sampleSmeared(miState* state, const VolumeParams* P, const miVector& p, const SmearSettings& smear, float g,
                   bool shadow, float sigma[3], float E[3]) {
  rtPointToWorld(state, &state->point, &p);
  bool lightDone = false;
  float light[3] = {0, 0, 0};
  const miVector v = callParam(state, &P->smear);
  const miVector s = {smear.weight * v.x, smear.weight * v.y, smear.weight * v.z};
  float o = (smear.offset + 1.0f) * 0.5f;
  o = o < 0.0f ? 0.0f : (o > 1.0f ? 1.0f : o);
  if (!(o == o)) o = 0.5f;
  const miVector A = {p.x - s.x * (1.0f - o), p.y - s.y * (1.0f - o), p.z - s.z * (1.0f - o)};
  float N = std::sqrt(s.x * s.x + s.y * s.y + s.z * s.z) / smear.spacing;
  if (!(N == N)) N = 2.0f;
  N = N < 2.0f ? 2.0f : (N > 10000.0f ? 10000.0f : N);
  const int n = static_cast<int>(N);
  float sumS[3] = {0, 0, 0}, sumE[3] = {0, 0, 0};
  for (int i = 0; i < n; ++i) {
    const float u = static_cast<float>(i) / N;
    const miVector q = {A.x + u * s.x, A.y + u * s.y, A.z + u * s.z};
    rtPointToWorld(state, &state->point, &q);
    float si[3], ei[3] = {0, 0, 0};
    if (shadow) evalShadow(state, P, si);
    else evalVolume(state, P, p, g, lightDone, light, si, ei);
    for (int c = 0; c < 3; ++c) sumS[c] += si[c], sumE[c] += ei[c];
  }
  // Every sub-sample weighs the same and the weights sum to 1.
  const float w = 1.0f / static_cast<float>(n);
  for (int c = 0; c < 3; ++c) {
    sigma[c] = sumS[c] * w;
    if (!shadow) E[c] = sumE[c] * w;
  }
}

// ------------------------------------------------------------------ per-sample parameters

// How one per-sample parameter is read during a march: its value from the block, a value
// of one of the march's direct readers, or a call through the renderer.
struct Source {
  enum Kind : uint8_t { kConst, kReader, kCall };
  Kind kind = kConst;
  uint8_t reader = 0;
  float v[3] = {0, 0, 0};  // kConst: the colour, or the scalar in v[0]
  const void* param = nullptr;
};

constexpr int kMaxReaders = 8;

// The direct readers of one march (a grid or a field each) and their values at the
// current sample.
struct Readers {
  const ScalarGridSampler* grid[kMaxReaders];
  const dravcore::CDataField3D<float>* field[kMaxReaders];
  float value[kMaxReaders];
  int count = 0;
  bool objectSpace = false;  // a grid reader: needs the object-space point

  // Reads every reader at the state's current point (set to the sample's world position).
  void evaluate(miState* state, const PointTransforms& transforms) {
    if (count == 0) return;
    miVector object = state->point;
    if (objectSpace) transforms.toObject(state, &object, &state->point);
    evaluateAt(state->point, object);
  }
  // The same at a world point and its object-space point.
  __attribute__((always_inline)) void evaluateAt(const miVector& world, const miVector& object) {
    if (count == 1 && grid[0]) {
      value[0] = grid[0]->sampleObject(object);
      return;
    }
    for (int i = 0; i < count; ++i)
      value[i] = grid[i] ? grid[i]->sampleObject(object) : field[i]->sampleTrilinear(world.x, world.y, world.z);
  }
};

// A parameter of `words` words (1: scalar, 4: colour).
Source classify(miState* state, const void* param, int words, Readers& readers) {
  Source s;
  s.param = param;
  if (miParameterBinding(state, param) == 0) {
    const float* v = static_cast<const float*>(param);
    for (int c = 0; c < (words == 1 ? 1 : 3); ++c) s.v[c] = v[c];
    return s;
  }
  const DirectScalar d = directScalarSource(state, param);
  switch (d.kind) {
    case DirectScalar::kZero:
      return s;  // bound to an instance that gives 0
    case DirectScalar::kGrid:
    case DirectScalar::kField:
      for (int i = 0; i < readers.count; ++i)
        if (readers.grid[i] == d.grid && readers.field[i] == d.field) {
          s.kind = Source::kReader;
          s.reader = static_cast<uint8_t>(i);
          return s;
        }
      if (readers.count < kMaxReaders) {
        s.kind = Source::kReader;
        s.reader = static_cast<uint8_t>(readers.count);
        readers.grid[readers.count] = d.kind == DirectScalar::kGrid ? d.grid : nullptr;
        readers.field[readers.count] = d.kind == DirectScalar::kGrid ? nullptr : d.field;
        ++readers.count;
        readers.objectSpace = readers.objectSpace || d.kind == DirectScalar::kGrid;
        return s;
      }
      break;
    case DirectScalar::kCall:
      break;
  }
  s.kind = Source::kCall;
  return s;
}

// A scalar source's value at the current sample: a scalar result as is.
inline float scalarAt(miState* state, const Source& s, const Readers& r) {
  if (s.kind == Source::kConst) return s.v[0];
  if (s.kind == Source::kReader) return r.value[s.reader];
  return callParam(state, static_cast<const miScalar*>(s.param));
}

// A colour source's r, g, b: a scalar result in all three.
inline void colourAt(miState* state, const Source& s, const Readers& r, float out[3]) {
  if (s.kind == Source::kConst) {
    out[0] = s.v[0], out[1] = s.v[1], out[2] = s.v[2];
  } else if (s.kind == Source::kReader) {
    out[0] = out[1] = out[2] = r.value[s.reader];
  } else {
    const miColor c = callParam(state, static_cast<const miColor*>(s.param));
    out[0] = c.r, out[1] = c.g, out[2] = c.b;
  }
}

// The per-sample parameters of a volume march, in the order they are read.
struct VolumeSources {
  Readers readers;
  Source extinctionWeight, extinction, scatteringWeight, scattering, emissionWeight, emission, scatteredWeight,
      scattered;
  VolumeSources(miState* state, const VolumeParams* P) {
    extinctionWeight = classify(state, &P->extinctionWeight, 1, readers);
    extinction = classify(state, &P->extinction, 4, readers);
    scatteringWeight = classify(state, &P->scatteringWeight, 1, readers);
    scattering = classify(state, &P->scattering, 4, readers);
    emissionWeight = classify(state, &P->emissionWeight, 1, readers);
    emission = classify(state, &P->emission, 4, readers);
    scatteredWeight = classify(state, &P->scatteredWeight, 1, readers);
    scattered = classify(state, &P->scattered, 4, readers);
  }
};

struct ShadowSources {
  Readers readers;
  Source weight, extinction;
  ShadowSources(miState* state, const VolumeParams* P) {
    weight = classify(state, &P->shadowWeight, 1, readers);
    extinction = classify(state, &P->shadowExtinction, 4, readers);
  }
  // No parameter is read through the renderer.
  bool direct() const { return weight.kind != Source::kCall && extinction.kind != Source::kCall; }
  // sigma = weight * extinction with one grid as the only reader and equal channels.
  bool greyFromOneGrid() const {
    if (readers.count != 1 || !readers.grid[0] || !direct()) return false;
    if (extinction.kind == Source::kReader) return true;
    return extinction.v[0] == extinction.v[1] && extinction.v[1] == extinction.v[2];
  }
  // sigma at a sample given by its world and object-space points (direct sources only).
  __attribute__((always_inline)) void sigmaAt(const miVector& world, const miVector& object, float sigma[3]) {
    readers.evaluateAt(world, object);
    float ext[3];
    const float w = scalarAt(nullptr, weight, readers);
    colourAt(nullptr, extinction, readers, ext);
    sigma[0] = w * ext[0], sigma[1] = w * ext[1], sigma[2] = w * ext[2];
  }
};

// One unsmeared volume sample at p: the quantities of evalVolume, read through `src`.
void sampleVolume(miState* state, VolumeSources& src, const PointTransforms& transforms, const miVector& p, float g,
                  float sigma[3], float E[3]) {
  transforms.toWorld(state, &state->point, &p);
  src.readers.evaluate(state, transforms);
  const Readers& r = src.readers;
  float ext[3], sc[3], em[3], sd[3];
  const float ew = scalarAt(state, src.extinctionWeight, r);
  colourAt(state, src.extinction, r, ext);
  const float sw = scalarAt(state, src.scatteringWeight, r);
  colourAt(state, src.scattering, r, sc);
  const float mw = scalarAt(state, src.emissionWeight, r);
  colourAt(state, src.emission, r, em);
  const float scat[3] = {sw * sc[0], sw * sc[1], sw * sc[2]};
  bool lightDone = false;
  float lightAtP[3] = {0, 0, 0};
  if (scat[0] != 0.0f || scat[1] != 0.0f || scat[2] != 0.0f) {
    miColor lc;
    sampleLightsHG(&lc, &p, state, g);
    lightAtP[0] = lc.r, lightAtP[1] = lc.g, lightAtP[2] = lc.b;
    lightDone = true;
  }
  const float dw = scalarAt(state, src.scatteredWeight, r);
  colourAt(state, src.scattered, r, sd);
  sigma[0] = ew * ext[0], sigma[1] = ew * ext[1], sigma[2] = ew * ext[2];
  const float emc[3] = {mw * em[0], mw * em[1], mw * em[2]};
  const float sdc[3] = {dw * sd[0], dw * sd[1], dw * sd[2]};
  for (int c = 0; c < 3; ++c) {
    const float lit = lightDone ? scat[c] * lightAtP[c] : 0.0f;
    E[c] = emc[c] + lit + sdc[c];
  }
}

// One unsmeared shadow sample at p.
void sampleShadow(miState* state, ShadowSources& src, const PointTransforms& transforms, const miVector& p,
                  float sigma[3]) {
  transforms.toWorld(state, &state->point, &p);
  src.readers.evaluate(state, transforms);
  float ext[3];
  const float w = scalarAt(state, src.weight, src.readers);
  colourAt(state, src.extinction, src.readers, ext);
  sigma[0] = w * ext[0], sigma[1] = w * ext[1], sigma[2] = w * ext[2];
}

SmearSettings readSmear(miState* state, const VolumeParams* P) {
  return {evalParam(state, &P->smearWeight), evalParam(state, &P->smearOffset), evalParam(state, &P->smearSpacing)};
}

// exp of the last argument kept: runs of equal extinction (uniform regions of a grid,
// constant media) take one exponential.
struct ExpMemo {
  float arg = std::numeric_limits<float>::quiet_NaN();
  float value = 0.0f;
  float operator()(float x) {
    if (!(x == arg)) arg = x, value = std::exp(x);
    return value;
  }
};

inline __attribute__((always_inline)) void attenuate(float T[3], const float sigma[3], float step, ExpMemo& memo) {
  if (sigma[0] == 0.0f && sigma[1] == 0.0f && sigma[2] == 0.0f) return;
  if (sigma[0] == sigma[1] && sigma[1] == sigma[2]) {  // grey medium: one exponential
    const float e = memo(-sigma[0] * step);
    T[0] *= e, T[1] *= e, T[2] *= e;
    return;
  }
  for (int c = 0; c < 3; ++c) T[c] *= std::exp(-sigma[c] * step);
}

}  // namespace

miColor* sampleLightsHG(miColor* out, const miVector* point, miState* state, float g) {
  *out = {0, 0, 0, 0};
  miInteger count = 0;
  miTag* lights = nullptr;
  rtInstanceLightlist(&count, &lights, state);
  const miVector saved = state->point;
  state->point = *point;
  // |g| = 1 would divide 0 by 0 for light straight ahead or behind.
  if (!(g == g)) g = 0.0f;
  g = g > 0.999f ? 0.999f : (g < -0.999f ? -0.999f : g);
  const float g2 = g * g;
  for (miInteger i = 0; i < count && lights; ++i) {
    float sum[3] = {0, 0, 0};
    miInteger counter = 0;
    miColor colour;
    miVector dir;
    while (rtSampleLight(&colour, &dir, nullptr, state, lights[i], &counter)) {
      const float cosine = dir.x * state->dir.x + dir.y * state->dir.y + dir.z * state->dir.z;
      const float w = (1.0f - g2) / std::pow(1.0f + g2 - 2.0f * g * cosine, 1.5f);
      sum[0] += colour.r * w, sum[1] += colour.g * w, sum[2] += colour.b * w;
    }
    if (counter != 0) {
      const float inv = 1.0f / static_cast<float>(counter);
      out->r += sum[0] * inv, out->g += sum[1] * inv, out->b += sum[2] * inv;
    }
  }
  state->point = saved;
  return out;
}

void volumeRayMarch(miColor* result, miState* state, const void* params, float scale) {
  const VolumeParams* P = static_cast<const VolumeParams*>(params);
  const float step = clampStep(evalParam(state, &P->step));
  const float g = evalParam(state, &P->phaseG);
  const SmearSettings smear = readSmear(state, P);
  const miVector savedPoint = state->point;
  void* const savedPri = state->pri;
  state->pri = nullptr;

  float T[3] = {1, 1, 1}, L[3] = {0, 0, 0};
  const float length = static_cast<float>(state->dist);
  if (length > 0.0001f) {
    const bool smeared = smear.weight != 0.0f;
    VolumeSources sources(state, P);
    const PointTransforms transforms;
    ExpMemo expMemo;
    const miVector o = state->org, d = state->dir;
    // t = 0.0001 + k * step, counted by k so that t always advances.
    for (int64_t k = 0; k < kMaxSamples; ++k) {
      const double td = 0.0001 + static_cast<double>(k) * step;
      if (k > 0 && !(td < length)) break;
      const float t = static_cast<float>(td);
      const miVector p = {o.x + d.x * t, o.y + d.y * t, o.z + d.z * t};
      float sigma[3], E[3];
      if (smeared) sampleSmeared(state, P, p, smear, g, false, sigma, E);
      else sampleVolume(state, sources, transforms, p, g, sigma, E);
      for (int c = 0; c < 3; ++c) L[c] += E[c] * T[c] * step;
      attenuate(T, sigma, step, expMemo);
      if (T[0] <= 0.0001f && T[1] <= 0.0001f && T[2] <= 0.0001f) break;
    }
  }
  state->point = savedPoint;
  state->pri = savedPri;
  result->r = result->r * T[0] + L[0] * scale;
  result->g = result->g * T[1] + L[1] * scale;
  result->b = result->b * T[2] + L[2] * scale;
  // Coverage composites over what lies behind, so alpha stays within [0, 1].
  float mean = (T[0] + T[1] + T[2]) * 0.33333334f;
  mean = mean < 0.0f ? 0.0f : (mean > 1.0f ? 1.0f : mean);
  float a = result->a * mean + (1.0f - mean);
  result->a = a < 0.0f ? 0.0f : (a > 1.0f ? 1.0f : a);
}

namespace {

// A shadow ray's samples: t = 0.0001 + k * step below length, along unit direction d.
struct Segment {
  miVector o, d;
  float length, step;
};

// Shadow samples are taken in batches when nothing but the point transforms is called per
// sample: the positions of a batch first, then its grid reads (which then overlap), then
// the attenuation in order up to the stop, exactly as one sample at a time.
constexpr int kBatch = 8;

// The number of samples of a segment: k = 0, then every k with 0.0001 + k * step below
// the length (as the one-at-a-time loop counts them), at most kMaxSamples. The sum grows
// with k, so the estimate is moved to where the test changes.
int64_t sampleCount(const Segment& s) {
  const auto inside = [&](int64_t k) { return 0.0001 + static_cast<double>(k) * s.step < s.length; };
  const double estimate = std::ceil((static_cast<double>(s.length) - 0.0001) / s.step);
  int64_t k = 1;  // also for a length that is not a number
  if (estimate > 1.0) k = estimate < static_cast<double>(kMaxSamples) ? static_cast<int64_t>(estimate) : kMaxSamples;
  while (k > 1 && !inside(k - 1)) --k;
  while (k < kMaxSamples && inside(k)) ++k;
  return k;
}

// Positions of samples k .. k + n - 1: the world points go to state->point and `world`
// (when given), their object-space points to `object`.
__attribute__((always_inline)) inline void batchPositions(miState* state, const PointTransforms& transforms,
                                                          const Segment& s, int64_t k, int n, bool objectSpace,
                                                          miVector world[kBatch], miVector object[kBatch]) {
  for (int i = 0; i < n; ++i) {
    const float t = static_cast<float>(0.0001 + static_cast<double>(k + i) * s.step);
    const miVector p = {s.o.x + s.d.x * t, s.o.y + s.d.y * t, s.o.z + s.d.z * t};
    transforms.toWorld(state, &state->point, &p);
    if (world) world[i] = state->point;
    if (objectSpace) transforms.toObject(state, &object[i], &state->point);
    else object[i] = state->point;
  }
}

// The common medium: extinction from one grid, times a constant, or the grid times a
// constant colour of equal channels. sigma is then equal in r, g and b, and so is the
// transmittance: attenuate() on one channel.
__attribute__((noinline)) float greyShadowMarch(miState* state, const ShadowSources& src,
                                                const PointTransforms& transforms, const Segment& s) {
  const ScalarGridSampler& grid = *src.readers.grid[0];
  const bool weightFromGrid = src.weight.kind == Source::kReader;
  const bool extinctionFromGrid = src.extinction.kind == Source::kReader;
  const float w = src.weight.v[0], x = src.extinction.v[0];
  ExpMemo memo;
  float T = 1.0f;
  miVector object[kBatch];
  float sigma[kBatch];
  const int64_t count = sampleCount(s);
  for (int64_t k = 0; k < count; k += kBatch) {
    const int n = static_cast<int>(std::min<int64_t>(kBatch, count - k));
    batchPositions(state, transforms, s, k, n, true, nullptr, object);
    for (int i = 0; i < n; ++i) {
      const float v = grid.sampleObject(object[i]);
      sigma[i] = (weightFromGrid ? v : w) * (extinctionFromGrid ? v : x);
    }
    for (int i = 0; i < n; ++i) {
      if (sigma[i] == 0.0f) continue;  // no attenuation: T is still above the stop
      T *= memo(-sigma[i] * s.step);
      if (T <= 0.001f) return T;
    }
  }
  return T;
}

// Any mix of constants and direct readers.
__attribute__((noinline)) void directShadowMarch(miState* state, ShadowSources& src,
                                                 const PointTransforms& transforms, const Segment& s, float T[3]) {
  ExpMemo memo;
  miVector world[kBatch], object[kBatch];
  float sigma[kBatch][3];
  const int64_t count = sampleCount(s);
  for (int64_t k = 0; k < count; k += kBatch) {
    const int n = static_cast<int>(std::min<int64_t>(kBatch, count - k));
    batchPositions(state, transforms, s, k, n, src.readers.objectSpace, world, object);
    for (int i = 0; i < n; ++i) src.sigmaAt(world[i], object[i], sigma[i]);
    for (int i = 0; i < n; ++i) {
      attenuate(T, sigma[i], s.step, memo);
      if (T[0] <= 0.001f && T[1] <= 0.001f && T[2] <= 0.001f) return;
    }
  }
}

}  // namespace

void volumeShadowMarch(miColor* result, miState* state, const void* params) {
  const VolumeParams* P = static_cast<const VolumeParams*>(params);
  const float step = clampStep(evalParam(state, &P->step));
  const SmearSettings smear = readSmear(state, P);
  const miVector savedPoint = state->point;
  void* const savedPri = state->pri;
  state->pri = nullptr;

  const float length = static_cast<float>(state->dist);
  const miVector o = state->org;
  const miVector end = {o.x + state->dir.x * length, o.y + state->dir.y * length, o.z + state->dir.z * length};
  const miVector seg = {end.x - o.x, end.y - o.y, end.z - o.z};
  const float l = std::sqrt(seg.x * seg.x + seg.y * seg.y + seg.z * seg.z);
  float T[3] = {1, 1, 1};
  if (l > 0.0001f) {
    const bool smeared = smear.weight != 0.0f;
    ShadowSources sources(state, P);
    const PointTransforms transforms;
    const miVector d = {seg.x / l, seg.y / l, seg.z / l};
    const Segment segment = {o, d, l, step};
    if (!smeared && sources.greyFromOneGrid()) {
      T[0] = T[1] = T[2] = greyShadowMarch(state, sources, transforms, segment);
    } else if (!smeared && sources.direct()) {
      directShadowMarch(state, sources, transforms, segment, T);
    } else {
      ExpMemo expMemo;
      for (int64_t k = 0; k < kMaxSamples; ++k) {
        const double td = 0.0001 + static_cast<double>(k) * step;
        if (k > 0 && !(td < l)) break;
        const float t = static_cast<float>(td);
        const miVector p = {o.x + d.x * t, o.y + d.y * t, o.z + d.z * t};
        float sigma[3], unused[3];
        if (smeared) sampleSmeared(state, P, p, smear, 0.0f, true, sigma, unused);
        else sampleShadow(state, sources, transforms, p, sigma);
        attenuate(T, sigma, step, expMemo);
        if (T[0] <= 0.001f && T[1] <= 0.001f && T[2] <= 0.001f) break;
      }
    }
  }
  state->point = savedPoint;
  state->pri = savedPri;
  result->r *= T[0];
  result->g *= T[1];
  result->b *= T[2];
}

}  // namespace vlxmi

using namespace vlxmi;

VLX_SHADER_EXPORT void VLX_VolumeShader_mi_init(miState* state, void* params, miBoolean* request) {
  if (!params) {
    if (request) *request = 1;
    return;
  }
  void** slot = userPointerSlot(state);
  if (!slot) {
    reportInitSlotMissing(kTag, kSource, 333);
    return;
  }
  void* memory = dravcore::alignedAlloc(sizeof(VolumeRecord));
  *slot = memory ? new (memory) VolumeRecord() : nullptr;
}

VLX_SHADER_EXPORT miBoolean VLX_VolumeShader_mi(void* result, miState* state, void* params) {
  miColor* colour = static_cast<miColor*>(result);
  void** slot = userPointerSlot(state);
  if (!slot) {
    reportMainSlotMissing(kTag);
    return 1;
  }
  if (!*slot) {
    colour->r = colour->g = colour->b = 0.0f;
    return 1;
  }
  if (state->type == miRAY_SHADOW) {
    volumeShadowMarch(colour, state, params);
  } else {
    const float scale =
        state->type == miRAY_VOLUME_SCALED ? evalParam(state, &static_cast<VolumeParams*>(params)->volumeScale) : 1.0f;
    volumeRayMarch(colour, state, params, scale);
  }
  return 1;
}

VLX_SHADER_EXPORT void VLX_VolumeShader_mi_exit(miState* state, void* params) {
  if (!params) return;
  void** slot = userPointerSlot(state);
  if (!slot) {
    reportExitSlotMissing(kTag, kSource, 353);
    return;
  }
  if (*slot) {
    static_cast<VolumeRecord*>(*slot)->~VolumeRecord();
    dravcore::alignedFree(*slot);
    *slot = nullptr;
  }
}

DirectScalar vlxmi::directScalarSource(miState* state, const void* param) {
  DirectScalar out;
  miParamSource source{};
  if (!rtParamSource(state, param, &source)) return out;
  if (!source.main) {
    out.kind = DirectScalar::kZero;  // the renderer calls nothing: the parameter reads 0
    return out;
  }
  if (!vdbScalarSource(state, source, out)) fieldScalarSource(state, source, out);
  return out;
}
