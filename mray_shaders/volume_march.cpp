// The volume march and light loop the volume shaders share: stepping, stop rules, smear, alpha.
#include "mray_shaders/volume_march.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <string>

#include "core_system/logging.h"
#include "math/clamp.h"
#include "mray_shaders/mi_frame.h"

namespace vlxmi {

namespace {

// NaN, zero and negative steps march with 0.0001.
float clampStep(float step) { return dravcore::clampMin(step, 0.0001f); }

// One smeared sample at p (internal space): the mean of the sampler's quantities at the
// sub-samples of the smear segment. E is left untouched for shadow rays.
void sampleSmeared(miState* state, marchSampler_t& sampler, const PointTransforms& transforms, const miVector& p,
                   const marchSettings_t& smear, bool shadow, float sigma[3], float E[3]) {
  transforms.toWorld(state, &state->point, &p);
  stepLight_t light{&p, smear.phaseG};
  const miVector v = sampler.smear(state);
  const miVector s = {smear.smearWeight * v.x, smear.smearWeight * v.y, smear.smearWeight * v.z};
  float o = (smear.smearOffset + 1.0f) * 0.5f;
  o = o < 0.0f ? 0.0f : (o > 1.0f ? 1.0f : o);
  if (!(o == o)) o = 0.5f;
  const miVector A = {p.x - s.x * (1.0f - o), p.y - s.y * (1.0f - o), p.z - s.z * (1.0f - o)};
  float N = std::sqrt(s.x * s.x + s.y * s.y + s.z * s.z) / smear.smearSpacing;
  if (!(N == N)) N = 2.0f;
  N = N < 2.0f ? 2.0f : (N > 10000.0f ? 10000.0f : N);
  const int n = static_cast<int>(N);
  takeSamples(n);
  float sumS[3] = {0, 0, 0}, sumE[3] = {0, 0, 0};
  for (int i = 0; i < n; ++i) {
    const float u = static_cast<float>(i) / N;
    const miVector q = {A.x + u * s.x, A.y + u * s.y, A.z + u * s.z};
    transforms.toWorld(state, &state->point, &q);
    float si[3], ei[3] = {0, 0, 0};
    if (shadow) sampler.shadow(state, si);
    else sampler.volume(state, light, si, ei);
    for (int c = 0; c < 3; ++c) sumS[c] += si[c], sumE[c] += ei[c];
  }
  // Every sub-sample weighs the same and the weights sum to 1.
  const float w = 1.0f / static_cast<float>(n);
  for (int c = 0; c < 3; ++c) {
    sigma[c] = sumS[c] * w;
    if (!shadow) E[c] = sumE[c] * w;
  }
}

}  // namespace

namespace {

// The render's samples not yet handed to a thread, and the render they belong to. Threads
// take them in grants, so that most samples touch no shared counter.
constexpr int64_t kRenderGrant = 1 << 16;
std::atomic<int64_t> g_renderBudget{kMaxRenderSamples};
std::atomic<int64_t> g_renderLeft{kMaxRenderSamples};
std::atomic<uint64_t> g_render{0};
std::atomic<bool> g_rayWarned{false}, g_renderWarned{false};

// One thread's budgets: the eye ray's samples left, and what it holds of the render's.
struct threadBudget_t {
  int depth = 0;  // marches under way on this thread
  int64_t rayLeft = 0;
  int64_t granted = 0;
  uint64_t render = 0;
  bool renderSpent = false;
};
thread_local threadBudget_t t_budget;

// Takes render samples until the grant is no longer below 0, or the render has none left.
void coverGrant(threadBudget_t& b) {
  while (b.granted < 0 && !b.renderSpent) {
    const int64_t before = g_renderLeft.fetch_sub(kRenderGrant, std::memory_order_relaxed);
    if (before <= 0) b.renderSpent = true;
    else b.granted += std::min(before, kRenderGrant);
  }
}

}  // namespace

void startRenderBudget() {
  g_renderLeft.store(g_renderBudget.load(std::memory_order_relaxed), std::memory_order_relaxed);
  g_render.fetch_add(1, std::memory_order_relaxed);
  g_rayWarned.store(false, std::memory_order_relaxed);
  g_renderWarned.store(false, std::memory_order_relaxed);
}

void setRenderSampleBudget(int64_t samples) {
  g_renderBudget.store(samples > 0 ? samples : kMaxRenderSamples, std::memory_order_relaxed);
}

marchScope_t::marchScope_t() {
  threadBudget_t& b = t_budget;
  if (b.depth++ != 0) return;
  b.rayLeft = kMaxRaySamples;
  const uint64_t render = g_render.load(std::memory_order_relaxed);
  if (b.render != render) b.render = render, b.granted = 0, b.renderSpent = false;
}

marchScope_t::~marchScope_t() { --t_budget.depth; }

int64_t samplesLeft() {
  const threadBudget_t& b = t_budget;
  const int64_t render = std::max<int64_t>(b.granted, 0) +
                         (b.renderSpent ? 0 : std::max<int64_t>(g_renderLeft.load(std::memory_order_relaxed), 0));
  return std::min(b.rayLeft, render);
}

bool budgetSpent() {
  const threadBudget_t& b = t_budget;
  return b.rayLeft <= 0 || (b.renderSpent && b.granted <= 0);
}

void takeSamples(int64_t n) {
  threadBudget_t& b = t_budget;
  b.rayLeft = std::max<int64_t>(0, b.rayLeft - n);
  b.granted -= n;
  if (b.granted < 0) coverGrant(b);
}

void warnMarchCut(const marchSegment_t& s) {
  if (!s.cut) return;
  if (!s.spent) {
    static std::atomic<bool> warned{false};
    if (warned.exchange(true, std::memory_order_relaxed)) return;
    dravcore::logWarning(("[WARNING][Mi:VolumeMarch]: A ray needs more than " + std::to_string(kMaxMarchSamples) +
                          " samples at its step; its march is cut there!")
                             .c_str());
    return;
  }
  if (t_budget.rayLeft == 0) {
    if (g_rayWarned.exchange(true, std::memory_order_relaxed)) return;
    dravcore::logWarning(("[WARNING][Mi:VolumeMarch]: An eye ray and the shadow rays of its samples need more "
                          "than " +
                          std::to_string(kMaxRaySamples) + " samples; their marches are cut there!")
                             .c_str());
    return;
  }
  if (g_renderWarned.exchange(true, std::memory_order_relaxed)) return;
  dravcore::logWarning(("[WARNING][Mi:VolumeMarch]: The render needs more than " +
                        std::to_string(g_renderBudget.load(std::memory_order_relaxed)) +
                        " volume samples; its marches are cut there!")
                           .c_str());
}

namespace {

double normInf(const double v[3]) { return std::max({std::fabs(v[0]), std::fabs(v[1]), std::fabs(v[2])}); }

// The samples [k0, k1) of a segment whose points can lie in the object-space box lo .. hi:
// the segment's line mapped to object space (the point transforms are affine), a slab test
// against the box widened by far more than the rounding of the float positions and
// transforms, rounded outward by a sample at either end. False when the numbers are not
// finite (nothing is then dropped).
bool boxSampleRange(miState* state, const PointTransforms& transforms, const marchSegment_t& s, const double lo[3],
                    const double hi[3], double& k0, double& k1) {
  const auto objectAt = [&](double t, double out[3]) {
    const miVector p = {static_cast<float>(s.o.x + s.d.x * t), static_cast<float>(s.o.y + s.d.y * t),
                        static_cast<float>(s.o.z + s.d.z * t)};
    miVector w, q;
    transforms.toWorld(state, &w, &p);
    transforms.toObject(state, &q, &w);
    out[0] = q.x, out[1] = q.y, out[2] = q.z;
  };
  double origin[3], at[3], dir[3];
  objectAt(0.0, origin);
  objectAt(1.0, at);
  for (int a = 0; a < 3; ++a) dir[a] = at[a] - origin[a];
  const double boxSize = std::max(normInf(lo), normInf(hi));
  // The direction is taken again over the distance at which the box lies, so that its
  // rounding stays within the margin there.
  double reach = (normInf(origin) + boxSize) / normInf(dir);
  reach = std::min(std::max(reach, 1.0), std::max(1.0, static_cast<double>(s.length)));
  if (!std::isfinite(reach)) return false;
  objectAt(reach, at);
  for (int a = 0; a < 3; ++a) dir[a] = (at[a] - origin[a]) / reach;
  const double margin = 1e-4 * (normInf(origin) + boxSize + normInf(dir) * reach);
  if (!std::isfinite(margin) || !std::isfinite(normInf(origin)) || !std::isfinite(normInf(dir))) return false;
  double t0 = -HUGE_VAL, t1 = HUGE_VAL;
  for (int a = 0; a < 3; ++a) {
    const double l = lo[a] - margin, h = hi[a] + margin;
    if (dir[a] == 0.0) {
      if (origin[a] < l || origin[a] > h) t0 = HUGE_VAL, t1 = -HUGE_VAL;
      continue;
    }
    double ta = (l - origin[a]) / dir[a], tb = (h - origin[a]) / dir[a];
    if (ta > tb) std::swap(ta, tb);
    t0 = std::max(t0, ta), t1 = std::min(t1, tb);
  }
  if (!(t0 <= t1)) {
    k0 = k1 = 0.0;
    return true;
  }
  k0 = std::floor((t0 - 0.0001) / s.step) - 1.0;
  k1 = std::floor((t1 - 0.0001) / s.step) + 2.0;
  return true;
}

}  // namespace

void segmentSampleRange(miState* state, const PointTransforms& transforms, marchSampler_t& sampler, bool smeared,
                        marchSegment_t& s) {
  // The sum grows with k, so the estimate is moved to where the test changes.
  const auto inside = [&](int64_t k) { return 0.0001 + static_cast<double>(k) * s.step < s.length; };
  const double estimate = std::ceil((static_cast<double>(s.length) - 0.0001) / s.step);
  int64_t count = 1;  // also for a length that is not a number
  if (estimate > 1.0)
    count = estimate < static_cast<double>(kMaxMarchSamples) ? static_cast<int64_t>(estimate) : kMaxMarchSamples;
  while (count > 1 && !inside(count - 1)) --count;
  while (count < kMaxMarchSamples && inside(count)) ++count;
  const bool capped = count == kMaxMarchSamples && inside(count);
  double k0 = 0.0, k1 = HUGE_VAL;
  double lo[3], hi[3];
  if (!smeared && sampler.zeroOutside(state, lo, hi)) {
    if (lo[0] > hi[0] || lo[1] > hi[1] || lo[2] > hi[2]) k0 = k1 = 0.0;
    else if (!boxSampleRange(state, transforms, s, lo, hi, k0, k1)) k0 = 0.0, k1 = HUGE_VAL;
  }
  const double n = static_cast<double>(count);
  s.begin = static_cast<int64_t>(std::min(std::max(k0, 0.0), n));
  s.end = std::max(s.begin, static_cast<int64_t>(std::min(std::max(k1, 0.0), n)));
  s.cut = capped && k1 > n;
  const int64_t left = samplesLeft();
  if (s.end - s.begin > left) {
    s.end = s.begin + left;
    s.cut = s.spent = true;
  }
}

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

void volumeRayMarch(miColor* result, miState* state, const marchSettings_t& settings, marchSampler_t& sampler,
                    float scale) {
  const float step = clampStep(settings.step);
  const marchScope_t budget;
  const miVector savedPoint = state->point;
  void* const savedPri = state->pri;
  state->pri = nullptr;

  float T[3] = {1, 1, 1}, L[3] = {0, 0, 0};
  const float length = static_cast<float>(state->dist);
  if (length > 0.0001f) {
    const bool smeared = settings.smearWeight != 0.0f;
    const PointTransforms transforms;
    expMemo_t expMemo;
    const miVector o = state->org, d = state->dir;
    marchSegment_t segment = {o, d, length, step};
    segmentSampleRange(state, transforms, sampler, smeared, segment);
    // t = 0.0001 + k * step, counted by k so that t always advances.
    for (int64_t k = segment.begin; k < segment.end; ++k) {
      // The shadow rays of the samples before may have spent the budget.
      if (budgetSpent()) {
        segment.cut = segment.spent = true;
        break;
      }
      const float t = static_cast<float>(0.0001 + static_cast<double>(k) * step);
      const miVector p = {o.x + d.x * t, o.y + d.y * t, o.z + d.z * t};
      float sigma[3], E[3];
      if (smeared) {
        sampleSmeared(state, sampler, transforms, p, settings, false, sigma, E);
      } else {
        takeSamples(1);
        transforms.toWorld(state, &state->point, &p);
        stepLight_t light{&p, settings.phaseG};
        sampler.volume(state, light, sigma, E);
      }
      for (int c = 0; c < 3; ++c) L[c] += E[c] * T[c] * step;
      attenuate(T, sigma, step, expMemo);
      if (T[0] <= 0.0001f && T[1] <= 0.0001f && T[2] <= 0.0001f) {
        segment.cut = false;  // stopped before the cap
        break;
      }
    }
    warnMarchCut(segment);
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

void volumeShadowMarch(miColor* result, miState* state, const marchSettings_t& settings, marchSampler_t& sampler) {
  const float step = clampStep(settings.step);
  const marchScope_t budget;
  const miVector savedPoint = state->point;
  void* const savedPri = state->pri;
  state->pri = nullptr;

  const float length = static_cast<float>(state->dist);
  const miVector o = state->org;
  const miVector end = {o.x + state->dir.x * length, o.y + state->dir.y * length, o.z + state->dir.z * length};
  const miVector seg = {end.x - o.x, end.y - o.y, end.z - o.z};
  float l = std::sqrt(seg.x * seg.x + seg.y * seg.y + seg.z * seg.z);
  // Past about 1.8e19 the squares overflow in float: the length in double then.
  if (std::isinf(l) && std::isfinite(seg.x) && std::isfinite(seg.y) && std::isfinite(seg.z)) {
    const double x = seg.x, y = seg.y, z = seg.z;
    l = static_cast<float>(std::sqrt(x * x + y * y + z * z));
  }
  float T[3] = {1, 1, 1};
  if (l > 0.0001f) {
    const bool smeared = settings.smearWeight != 0.0f;
    const PointTransforms transforms;
    const miVector d = {seg.x / l, seg.y / l, seg.z / l};
    marchSegment_t segment = {o, d, l, step};
    segmentSampleRange(state, transforms, sampler, smeared, segment);
    if (smeared || !sampler.shadowSegment(state, segment, T)) {
      expMemo_t expMemo;
      for (int64_t k = segment.begin; k < segment.end; ++k) {
        if (smeared && budgetSpent()) {  // smeared samples take many sub-samples each
          segment.cut = segment.spent = true;
          break;
        }
        const float t = static_cast<float>(0.0001 + static_cast<double>(k) * step);
        const miVector p = {o.x + d.x * t, o.y + d.y * t, o.z + d.z * t};
        float sigma[3], unused[3];
        if (smeared) {
          sampleSmeared(state, sampler, transforms, p, settings, true, sigma, unused);
        } else {
          takeSamples(1);
          transforms.toWorld(state, &state->point, &p);
          sampler.shadow(state, sigma);
        }
        attenuate(T, sigma, step, expMemo);
        if (T[0] <= 0.001f && T[1] <= 0.001f && T[2] <= 0.001f) {
          segment.cut = false;  // stopped before the cap
          break;
        }
      }
      warnMarchCut(segment);
    }
  }
  state->point = savedPoint;
  state->pri = savedPri;
  result->r *= T[0];
  result->g *= T[1];
  result->b *= T[2];
}

void marchForRay(miColor* result, miState* state, const marchSettings_t& settings, marchSampler_t& sampler,
                 const miScalar* volumeScale) {
  if (state->type == miRAY_SHADOW) {
    volumeShadowMarch(result, state, settings, sampler);
    return;
  }
  const float scale = state->type == miRAY_VOLUME_SCALED ? evalParam(state, volumeScale) : 1.0f;
  volumeRayMarch(result, state, settings, sampler, scale);
}

}  // namespace vlxmi
