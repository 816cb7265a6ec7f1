// VolumeShader: integrates a participating medium along the ray it is called for. Every
// quantity of the medium is a parameter, normally bound to other shaders, and evaluated
// again at every sample.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <new>

#include "core_system/memory.h"
#include "math/field3d.h"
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

// One sample at p (internal space) with or without smearing. E is left untouched for
// shadow rays.
void samplePosition(miState* state, const VolumeParams* P, const miVector& p, const SmearSettings& smear, float g,
                    bool shadow, float sigma[3], float E[3]) {
  rtPointToWorld(state, &state->point, &p);
  bool lightDone = false;
  float light[3] = {0, 0, 0};
  if (smear.weight == 0.0f) {
    if (shadow) evalShadow(state, P, sigma);
    else evalVolume(state, P, p, g, lightDone, light, sigma, E);
    return;
  }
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

SmearSettings readSmear(miState* state, const VolumeParams* P) {
  return {evalParam(state, &P->smearWeight), evalParam(state, &P->smearOffset), evalParam(state, &P->smearSpacing)};
}

void attenuate(float T[3], const float sigma[3], float step) {
  if (sigma[0] == 0.0f && sigma[1] == 0.0f && sigma[2] == 0.0f) return;
  if (sigma[0] == sigma[1] && sigma[1] == sigma[2]) {  // grey medium: one exponential
    const float e = std::exp(-sigma[0] * step);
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
    const miVector o = state->org, d = state->dir;
    // t = 0.0001 + k * step, counted by k so that t always advances.
    for (int64_t k = 0; k < kMaxSamples; ++k) {
      const double td = 0.0001 + static_cast<double>(k) * step;
      if (k > 0 && !(td < length)) break;
      const float t = static_cast<float>(td);
      const miVector p = {o.x + d.x * t, o.y + d.y * t, o.z + d.z * t};
      float sigma[3], E[3];
      samplePosition(state, P, p, smear, g, false, sigma, E);
      for (int c = 0; c < 3; ++c) L[c] += E[c] * T[c] * step;
      attenuate(T, sigma, step);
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
    const miVector d = {seg.x / l, seg.y / l, seg.z / l};
    for (int64_t k = 0; k < kMaxSamples; ++k) {
      const double td = 0.0001 + static_cast<double>(k) * step;
      if (k > 0 && !(td < l)) break;
      const float t = static_cast<float>(td);
      const miVector p = {o.x + d.x * t, o.y + d.y * t, o.z + d.z * t};
      float sigma[3], unused[3];
      samplePosition(state, P, p, smear, 0.0f, true, sigma, unused);
      attenuate(T, sigma, step);
      if (T[0] <= 0.001f && T[1] <= 0.001f && T[2] <= 0.001f) break;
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
