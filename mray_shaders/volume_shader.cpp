// VolumeShader: integrates a participating medium along the ray it is called for. Every
// quantity of the medium is a parameter, normally bound to other shaders, and evaluated
// again at every sample.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>

#include "core_system/memory.h"
#include "math/field3d.h"
#include "mray_shaders/direct_scalar.h"
#include "mray_shaders/mi_frame.h"
#include "mray_shaders/param_sources.h"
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
// The layout must match the renderer's parameter block word for word, so fields cannot be
// reordered or resized. The count is step 1, extinction 1+4, shadow 1+4, scattering 1+4, phaseG 1,
// scattered 1+4, emission 1+4, smear weight 1, smear vector 3, offset 1, spacing 1, volume scale
// 1, which totals 34.
static_assert(sizeof(VolumeParams) == 34 * 4, "the parameter block is 34 words");

// The instance record: three fields the marches do not read.
struct VolumeRecord {
  dravcore::CDataField3D<float> fields[3];
};

// The per-sample parameters of a volume march, in the order they are read.
struct VolumeSources {
  Readers readers;
  Source extinctionWeight, extinction, scatteringWeight, scattering, emissionWeight, emission, scatteredWeight,
      scattered;
  // Each parameter is classified with its word count, 1 for a scalar and 4 for a colour, and any
  // reader it needs is collected into `readers`, which the later scalarAt and colourAt calls read.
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
  // Extinction, emission, scattering (the lit light is 0 where it is) and the scattered
  // light all vanish where the readers read 0.
  bool zeroOffReaders() const {
    // The medium counts as empty off the readers only when each of the four weighted products
    // vanishes there; one non-vanishing product makes the whole test false.
    return productZeroOffReaders({&extinctionWeight, &extinction}) &&
           productZeroOffReaders({&emissionWeight, &emission}) &&
           productZeroOffReaders({&scatteringWeight, &scattering}) &&
           productZeroOffReaders({&scatteredWeight, &scattered});
  }
};

struct ShadowSources {
  Readers readers;
  Source weight, extinction;
  ShadowSources(miState* state, const VolumeParams* P) {
    weight = classify(state, &P->shadowWeight, 1, readers);
    extinction = classify(state, &P->shadowExtinction, 4, readers);
  }
  bool zeroOffReaders() const { return productZeroOffReaders({&weight, &extinction}); }
  // No parameter is read through the renderer.
  bool direct() const { return weight.kind != Source::kCall && extinction.kind != Source::kCall; }
  // sigma = weight * extinction with one grid as the only reader and equal channels.
  bool greyFromOneGrid() const {
    // The fast grey march needs exactly one reader, that reader must be a grid, and no parameter
    // may go through the renderer, because greyShadowMarch samples only grid[0] and reads
    // constants from v[0].
    if (readers.count != 1 || !readers.grid[0] || !direct()) return false;
    // With extinction taken from the grid, sigma is v*w or v*v, one value for all three channels.
    if (extinction.kind == Source::kReader) return true;
    return extinction.v[0] == extinction.v[1] && extinction.v[1] == extinction.v[2];
  }
  // sigma at a sample given by its world and object-space points (direct sources only).
  __attribute__((always_inline)) void sigmaAt(const miVector& world, const miVector& object, float sigma[3]) {
    // The readers must be evaluated at this point before the weight and extinction are read from
    // them. The state is null because direct sources never call the renderer.
    readers.evaluateAt(world, object);
    float ext[3];
    const float w = scalarAt(nullptr, weight, readers);
    colourAt(nullptr, extinction, readers, ext);
    sigma[0] = w * ext[0], sigma[1] = w * ext[1], sigma[2] = w * ext[2];
  }
};

// The common medium: extinction from one grid, times a constant, or the grid times a
// constant colour of equal channels. sigma is then equal in r, g and b, and so is the
// transmittance: attenuate() on one channel.
__attribute__((noinline)) float greyShadowMarch(miState* state, const ShadowSources& src,
                                                const PointTransforms& transforms, const marchSegment_t& s) {
  // greyFromOneGrid has already checked that grid[0] exists.
  const ScalarGridSampler& grid = *src.readers.grid[0];
  const bool weightFromGrid = src.weight.kind == Source::kReader;
  const bool extinctionFromGrid = src.extinction.kind == Source::kReader;
  // These constants are used only for the factor that does not come from the grid.
  const float w = src.weight.v[0], x = src.extinction.v[0];
  expMemo_t memo;
  float T = 1.0f;
  miVector object[kBatch];
  float sigma[kBatch];
  for (int64_t k = s.begin; k < s.end; k += kBatch) {
    // The last batch may be partial: when fewer than kBatch samples remain, n is that remainder.
    const int n = static_cast<int>(std::min<int64_t>(kBatch, s.end - k));
    // Only object-space points are needed because the grid is sampled in object space, so no world
    // points are produced.
    batchPositions(state, transforms, s, k, n, true, nullptr, object);
    for (int i = 0; i < n; ++i) {
      const float v = grid.sampleObject(object[i]);
      // When both factors come from the grid, sigma is v squared. For example, v = 0.5 gives sigma
      // = 0.25.
      sigma[i] = (weightFromGrid ? v : w) * (extinctionFromGrid ? v : x);
    }
    for (int i = 0; i < n; ++i) {
      if (sigma[i] == 0.0f) continue;  // no attenuation: T is still above the stop
      // Each nonzero sample multiplies T by the one-step factor for sigma times the step length.
      T *= memo(-sigma[i] * s.step);
      // The march stops as soon as T reaches 0.001 and returns without reaching warnMarchCut.
      if (T <= 0.001f) return T;
    }
  }
  // This is reached only when the whole segment was marched without T falling to 0.001.
  warnMarchCut(s);
  return T;
}

// Any mix of constants and direct readers.
__attribute__((noinline)) void directShadowMarch(miState* state, ShadowSources& src, const PointTransforms& transforms,
                                                 const marchSegment_t& s, float T[3]) {
  expMemo_t memo;
  miVector world[kBatch], object[kBatch];
  float sigma[kBatch][3];
  for (int64_t k = s.begin; k < s.end; k += kBatch) {
    const int n = static_cast<int>(std::min<int64_t>(kBatch, s.end - k));
    // World points are always produced, because sigmaAt evaluates the readers at both points.
    // Object points are produced only when some reader works in object space.
    batchPositions(state, transforms, s, k, n, src.readers.objectSpace, world, object);
    for (int i = 0; i < n; ++i) src.sigmaAt(world[i], object[i], sigma[i]);
    for (int i = 0; i < n; ++i) {
      attenuate(T, sigma[i], s.step, memo);
      // The march stops only when all three channels are at or below 0.001. One channel above the
      // threshold keeps it going.
      if (T[0] <= 0.001f && T[1] <= 0.001f && T[2] <= 0.001f) return;
    }
  }
  warnMarchCut(s);
}

// The VolumeShader's quantities: its parameters, classified once per march.
class volumeSampler_t final : public marchSampler_t {
 public:
  // Exactly one source set is engaged. volume() requires a non-shadow sampler, while shadow() and
  // shadowSegment() require a shadow sampler, since each dereferences its optional unchecked.
  volumeSampler_t(miState* state, const VolumeParams* P, bool shadowRay) : m_P(P) {
    if (shadowRay) m_shadow.emplace(state, P);
    else m_volume.emplace(state, P);
  }

  void volume(miState* state, stepLight_t& light, float sigma[3], float E[3]) override {
    VolumeSources& src = *m_volume;
    // The readers are evaluated at the state's current point, and every parameter below reads
    // these results.
    src.readers.evaluate(state, m_transforms);
    const Readers& r = src.readers;
    float ext[3], sc[3], em[3], sd[3];
    const float ew = scalarAt(state, src.extinctionWeight, r);
    colourAt(state, src.extinction, r, ext);
    const float sw = scalarAt(state, src.scatteringWeight, r);
    colourAt(state, src.scattering, r, sc);
    const float mw = scalarAt(state, src.emissionWeight, r);
    colourAt(state, src.emission, r, em);
    const float scat[3] = {sw * sc[0], sw * sc[1], sw * sc[2]};
    // The light loop only where something scatters.
    const float* lightAtP = nullptr;
    // The light is fetched when light.done is set or any channel scatters. Otherwise lightAtP
    // stays null and the lit term below is 0.
    if (light.done || scat[0] != 0.0f || scat[1] != 0.0f || scat[2] != 0.0f) lightAtP = light.get(state);
    const float dw = scalarAt(state, src.scatteredWeight, r);
    colourAt(state, src.scattered, r, sd);
    sigma[0] = ew * ext[0], sigma[1] = ew * ext[1], sigma[2] = ew * ext[2];
    for (int c = 0; c < 3; ++c) {
      const float lit = lightAtP ? scat[c] * lightAtP[c] : 0.0f;
      // Each channel of E is emission + scattering*light + scattered. For example, mw = 1, em =
      // 0.2, scat = 0.5, light = 2 and dw = 0 give 0.2 + 1.0 = 1.2.
      E[c] = mw * em[c] + lit + dw * sd[c];
    }
  }

  void shadow(miState* state, float sigma[3]) override {
    ShadowSources& src = *m_shadow;
    src.readers.evaluate(state, m_transforms);
    float ext[3];
    const float w = scalarAt(state, src.weight, src.readers);
    colourAt(state, src.extinction, src.readers, ext);
    sigma[0] = w * ext[0], sigma[1] = w * ext[1], sigma[2] = w * ext[2];
  }

  miVector smear(miState* state) override { return callParam(state, &m_P->smear); }

  // Returning true means T holds the segment's transmittance. Returning false means a parameter
  // needs the renderer and nothing was marched.
  bool shadowSegment(miState* state, const marchSegment_t& s, float T[3]) override {
    ShadowSources& src = *m_shadow;
    if (src.greyFromOneGrid()) {
      // The grey march computes a single channel, which is copied to r, g and b.
      T[0] = T[1] = T[2] = greyShadowMarch(state, src, m_transforms, s);
      return true;
    }
    if (src.direct()) {
      directShadowMarch(state, src, m_transforms, s, T);
      return true;
    }
    return false;
  }

  bool zeroOutside(miState*, double lo[3], double hi[3]) override {
    // Whichever source set is engaged decides the test.
    const bool zero = m_shadow ? m_shadow->zeroOffReaders() : m_volume->zeroOffReaders();
    // The bounds lo and hi are used only when the medium vanishes off its readers. The result then
    // also requires the readers themselves to be zero outside those bounds.
    return zero && readersZeroOutside(m_shadow ? m_shadow->readers : m_volume->readers, lo, hi);
  }

 private:
  const VolumeParams* m_P;
  const PointTransforms m_transforms;
  std::optional<VolumeSources> m_volume;
  std::optional<ShadowSources> m_shadow;
};

marchSettings_t readSettings(miState* state, const VolumeParams* P, bool shadowRay) {
  marchSettings_t s;
  s.step = evalParam(state, &P->step);
  // Shadow rays do not read phaseG; its value is fixed at 0 for them.
  s.phaseG = shadowRay ? 0.0f : evalParam(state, &P->phaseG);
  s.smearWeight = evalParam(state, &P->smearWeight);
  s.smearOffset = evalParam(state, &P->smearOffset);
  s.smearSpacing = evalParam(state, &P->smearSpacing);
  return s;
}

}  // namespace

}  // namespace vlxmi

using namespace vlxmi;

VLX_SHADER_EXPORT void VLX_VolumeShader_mi_init(miState* state, void* params, miBoolean* request) {
  if (!params) {
    // When params is null, this is the render-level call: it starts the budget, sets the request
    // flag and allocates no record.
    startRenderBudget();  // once per render, before its instances
    if (request) *request = 1;
    return;
  }
  void** slot = userPointerSlot(state);
  if (!slot) {
    reportInitSlotMissing(kTag, kSource, 333);
    return;
  }
  // When the allocation fails, the slot holds null and the main shader then returns black for this
  // instance.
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
  // An instance without a record returns black.
  if (!*slot) {
    colour->r = colour->g = colour->b = 0.0f;
    return 1;
  }
  const VolumeParams* P = static_cast<const VolumeParams*>(params);
  // The ray type selects both the settings and which of the sampler's source sets is built.
  const bool shadowRay = state->type == miRAY_SHADOW;
  const marchSettings_t settings = readSettings(state, P, shadowRay);
  volumeSampler_t sampler(state, P, shadowRay);
  marchForRay(colour, state, settings, sampler, &P->volumeScale);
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
    // The destructor is called explicitly to pair with the placement new in init, and then the
    // aligned block is freed.
    static_cast<VolumeRecord*>(*slot)->~VolumeRecord();
    dravcore::alignedFree(*slot);
    *slot = nullptr;
  }
}

DirectScalar vlxmi::directScalarSource(miState* state, const void* param) {
  DirectScalar out;
  miParamSource source{};
  // When the source query fails, the default DirectScalar is returned unchanged.
  if (!rtParamSource(state, param, &source)) return out;
  if (!source.main) {
    out.kind = DirectScalar::kZero;  // the renderer calls nothing: the parameter reads 0
    return out;
  }
  // A VDB source is tried first. The field source is consulted only when the VDB query fails.
  if (!vdbScalarSource(state, source, out)) fieldScalarSource(state, source, out);
  return out;
}
