// The volume march and the light loop shared by the volume shaders. A shader hands the
// march its settings and a sampler giving its quantities at each sample; the march owns the
// stepping, the stop rules, the smear, the light loop and the alpha rule.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "mray_shader.h"
#include "mray_shaders/mi_frame.h"

namespace vlxmi {

// The lights of the instance at `point` (internal space): per light the mean of its
// samples, each weighted by the Henyey-Greenstein phase (1 - g^2) / (1 + g^2 - 2 g cos)^1.5
// between the light direction and the ray direction (no 1 / (4 pi)); g is kept within
// [-0.999, 0.999]. Sets out (alpha 0) and returns it.
miColor* sampleLightsHG(miColor* out, const miVector* point, miState* state, float g);

// The light gathered at a step's position p, evaluated on first use only (at most once per
// step, also when the step is smeared).
struct stepLight_t {
  const miVector* p;
  float g;
  bool done = false;
  float c[3] = {0, 0, 0};
  const float* get(miState* state) {
    if (!done) {
      miColor lc;
      sampleLightsHG(&lc, p, state, g);
      c[0] = lc.r, c[1] = lc.g, c[2] = lc.b;
      done = true;
    }
    return c;
  }
};

// Read once per march. The smear is active when `smearWeight` is not 0; its vector is the
// sampler's smear() times smearWeight, placed by clamp((smearOffset + 1) / 2, 0, 1) and cut
// into |vector| / smearSpacing sub-samples (2 .. 10000).
struct marchSettings_t {
  float step;  // clamped by the march to [0.0001, FLT_MAX]
  float phaseG;
  float smearWeight, smearOffset, smearSpacing;
};

// A segment: samples at t = 0.0001 + k * step below length along unit direction d, of
// which the march takes k in [begin, end) (see segmentSampleRange). `cut`: the sample cap or
// a spent budget (`spent`) ends the range early; a march that gets there calls warnMarchCut.
struct marchSegment_t {
  miVector o, d;
  float length, step;
  int64_t begin = 0, end = 0;
  bool cut = false;
  bool spent = false;
};

// The quantities of one shader. Each call finds state->point set to the world position of
// the (sub-)sample.
class marchSampler_t {
 public:
  // Extinction and gathered light E (emitted + lit + scattered) of a volume ray; the light
  // at the step's position is asked of `light` only when it is needed.
  virtual void volume(miState* state, stepLight_t& light, float sigma[3], float E[3]) = 0;
  // Extinction of a shadow ray.
  virtual void shadow(miState* state, float sigma[3]) = 0;
  // The smear vector.
  virtual miVector smear(miState* state) = 0;
  // An unsmeared shadow segment marched by the sampler itself (batched direct reads): false
  // when it leaves the segment to the march. T starts at 1 and stops at 0.001.
  virtual bool shadowSegment(miState*, const marchSegment_t&, float[3]) { return false; }
  // An object-space box outside which every quantity of this march (extinction, and on
  // volume rays the gathered light) is exactly 0, so that samples there change nothing;
  // lo > hi when they are 0 everywhere. False when there is no such box.
  virtual bool zeroOutside(miState*, double[3], double[3]) { return false; }

 protected:
  ~marchSampler_t() = default;
};

// Pieces of the march that samplers with their own shadow loops reuse.

// Longest march, in samples: the renderer hands finite segments; this bounds the work of
// a segment that is absurdly long for its step (a huge object box, a tiny step). A march cut
// there logs one warning per process (warnMarchCut).
constexpr int64_t kMaxMarchSamples = int64_t(1) << 20;

// Budgets of samples, beside the cap of one segment: an eye ray's marches together (the
// outermost march on a thread and every march it starts, such as the shadow rays shot from
// its scattering samples) take at most kMaxRaySamples, so a pixel takes at most that many per
// eye ray through it; a render takes at most kMaxRenderSamples. A march that runs out stops
// where it is, as at the cap; each budget logs one warning per render (warnMarchCut).
constexpr int64_t kMaxRaySamples = int64_t(1) << 22;
constexpr int64_t kMaxRenderSamples = int64_t(1) << 34;

// A new render: its budget full again and its warnings armed (the shaders' library init).
void startRenderBudget();
// The render budget of the renders started from now on; 0 or less gives kMaxRenderSamples
// back. Tests set a small one (they cannot take 2^34 samples in their time) through a
// library built for the tests alone, which exports this as vlxSetRenderSampleBudget; the
// shipped library does not.
void setRenderSampleBudget(int64_t samples);

// Held by every march: the outermost on a thread opens the eye ray's budget.
class marchScope_t {
 public:
  marchScope_t();
  ~marchScope_t();
  marchScope_t(const marchScope_t&) = delete;
  marchScope_t& operator=(const marchScope_t&) = delete;
};

// The samples the budgets still allow on this thread (0 once one is spent), and the count
// of samples taken. Both only within a march (a marchScope_t).
int64_t samplesLeft();
void takeSamples(int64_t n);
// True once a budget of this thread's march is spent.
bool budgetSpent();

// The march of `s` got to its end: when a cut had shortened it, the warning of that cut, the
// first time only: the cap's "[WARNING][Mi:VolumeMarch]: A ray needs more than 1048576
// samples at its step; its march is cut there!" (once per process), or the spent budget's.
void warnMarchCut(const marchSegment_t& s);

// exp of the last argument kept: runs of equal extinction (uniform regions of a grid,
// constant media) take one exponential.
struct expMemo_t {
  float arg = std::numeric_limits<float>::quiet_NaN();
  float value = 0.0f;
  float operator()(float x) {
    if (!(x == arg)) arg = x, value = std::exp(x);
    return value;
  }
};

// T *= exp(-sigma * step); an all-zero sigma leaves T as it is.
inline __attribute__((always_inline)) void attenuate(float T[3], const float sigma[3], float step, expMemo_t& memo) {
  if (sigma[0] == 0.0f && sigma[1] == 0.0f && sigma[2] == 0.0f) return;
  if (sigma[0] == sigma[1] && sigma[1] == sigma[2]) {  // grey medium: one exponential
    const float e = memo(-sigma[0] * step);
    T[0] *= e, T[1] *= e, T[2] *= e;
    return;
  }
  for (int c = 0; c < 3; ++c) T[c] *= std::exp(-sigma[c] * step);
}

// Shadow samples are taken in batches when nothing but the point transforms is called per
// sample: the positions of a batch first, then its reads (which then overlap), then the
// attenuation in order up to the stop, exactly as one sample at a time.
constexpr int kBatch = 8;

// Positions of samples k .. k + n - 1 of a segment: the world points go to state->point and
// `world` (when given), their object-space points to `object` (the world points again when
// not `objectSpace`).
__attribute__((always_inline)) inline void batchPositions(miState* state, const PointTransforms& transforms,
                                                          const marchSegment_t& s, int64_t k, int n, bool objectSpace,
                                                          miVector world[kBatch], miVector object[kBatch]) {
  takeSamples(n);
  for (int i = 0; i < n; ++i) {
    const float t = static_cast<float>(0.0001 + static_cast<double>(k + i) * s.step);
    const miVector p = {s.o.x + s.d.x * t, s.o.y + s.d.y * t, s.o.z + s.d.z * t};
    transforms.toWorld(state, &state->point, &p);
    if (world) world[i] = state->point;
    if (objectSpace) transforms.toObject(state, &object[i], &state->point);
    else object[i] = state->point;
  }
}

// The samples of a segment the march takes, as s.begin .. s.end: those of k = 0, then every
// k with 0.0001 + k * step below the length, at most kMaxMarchSamples, restricted (unless
// `smeared`) to the samples whose points can lie in the sampler's zeroOutside box. The
// restriction keeps the lattice, so the samples left are the same as without it and the
// ones dropped add nothing; then shortened to the samples the budgets allow. `cut` when the
// cap or the budget drops a sample that would be taken (`spent` for the budget). Marches
// count their samples (takeSamples; batchPositions does for its batches).
void segmentSampleRange(miState* state, const PointTransforms& transforms, marchSampler_t& sampler, bool smeared,
                        marchSegment_t& s);

// March along the ray of `state`, changing the colour in place: what lies behind is
// attenuated and the gathered light, times `scale`, added; alpha becomes a * T + (1 - T)
// with T the mean transmittance.
void volumeRayMarch(miColor* result, miState* state, const marchSettings_t& settings, marchSampler_t& sampler,
                    float scale);
// The shadow-ray march: result.rgb times the transmittance of the segment.
void volumeShadowMarch(miColor* result, miState* state, const marchSettings_t& settings, marchSampler_t& sampler);
// The march of the ray type of `state`: the shadow march on shadow rays, otherwise the volume
// march, its light scaled by `volumeScale` (read here) on rays of type 20 only.
void marchForRay(miColor* result, miState* state, const marchSettings_t& settings, marchSampler_t& sampler,
                 const miScalar* volumeScale);

}  // namespace vlxmi
