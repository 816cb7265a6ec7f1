// The preview's volume integrator: eight rays marched at once through absorption and emission.
#include "display/volume_integrator.h"

#include <cmath>
#include <new>

#include "core_system/dcheck.h"
#include "core_system/memory.h"
#include "core_system/thread_pool.h"

namespace dravcore {

using mediums::mdVectorBase_t;

namespace {

using colour8_t = vec3_t<avxsf>;

// The points at distance t along the eight rays.
colour8_t pointsAt(const rayPacket8_t& rays, float t) {
  const avxsf ts(t);
  return {avxsf::load(rays.org[0]) + ts * avxsf::load(rays.dir[0]),
          avxsf::load(rays.org[1]) + ts * avxsf::load(rays.dir[1]),
          avxsf::load(rays.org[2]) + ts * avxsf::load(rays.dir[2])};
}

// A blur segment: its start A, its direction D and the sub-sample count.
struct blurSegment_t {
  colour8_t start, delta;
  float n;        // the count as a float (the sums are scaled by 1/n)
  int32_t count;  // trunc(n)
};

}  // namespace

float blurSampleCount(float density, float longest) {
  float n = density * longest;
  if (!std::isfinite(n)) return 2.0f;
  if (n < 2.0f) n = 2.0f;
  if (n > 10000.0f) n = 10000.0f;
  return n;
}

namespace {

// The segment around p along the velocity v sampled there.
blurSegment_t blurSegment(const colour8_t& v, const colour8_t& p, const raymarchSettings_t& s) {
  const avxsf scale(s.blurScale), offset(s.blurOffset);
  blurSegment_t b;
  b.delta = {scale * v.x, scale * v.y, scale * v.z};
  b.start = {p.x - b.delta.x + offset * b.delta.x, p.y - b.delta.y + offset * b.delta.y,
             p.z - b.delta.z + offset * b.delta.z};
  const avxsf len = vsqrt(b.delta.x * b.delta.x + b.delta.y * b.delta.y + b.delta.z * b.delta.z);
  b.n = blurSampleCount(s.blurDensity, hmax(len));
  b.count = static_cast<int32_t>(b.n);
  return b;
}

colour8_t subSample(const blurSegment_t& b, float f) {
  const avxsf fs(f);
  return {b.start.x + b.delta.x * fs, b.start.y + b.delta.y * fs, b.start.z + b.delta.z * fs};
}

}  // namespace

CIntegrator_AbsEmiss::CIntegrator_AbsEmiss(const mdVectorBase_t* absorption, const mdVectorBase_t* emission,
                                           const mdVectorBase_t* velocity) {
  m_absorption = absorption ? absorption->clone() : nullptr;
  m_emission = emission ? emission->clone() : nullptr;
  m_velocity = velocity ? velocity->clone() : nullptr;
  m_complete = m_absorption && m_emission && m_velocity && m_expTable.build();
  if (m_complete) {
    const mdVectorBase_t* roots[] = {m_absorption, m_emission, m_velocity};
    m_plan.build(nullptr, 0, roots, 3);
  }
}

CIntegrator_AbsEmiss::~CIntegrator_AbsEmiss() {
  mediums::destroy(m_emission);
  mediums::destroy(m_velocity);
  mediums::destroy(m_absorption);
}

bool CIntegrator_AbsEmiss::isValid() const {
  return m_complete && m_emission->isValid() && m_velocity->isValid() && m_absorption->isValid();
}

bbox_t<float> CIntegrator_AbsEmiss::bounds() const {
  bbox_t<float> box = emptyBox();
  if (!m_complete) return box;
  bboxUnion(box, m_emission->bounds());
  bboxUnion(box, m_absorption->bounds());
  bboxUnion(box, m_velocity->bounds());
  return box;
}

void CIntegrator_AbsEmiss::prepare() {
  // Every participant reads the flag before any passes the first barrier, so all take the
  // same path; the flag is set between the second and third barriers.
  if (m_prepared.load(std::memory_order_relaxed) || !m_complete) return;
  CThreadPool& pool = globalThreadPool();
  const mediums::prepareWalk_t walk;
  m_absorption->prepare();
  pool.barrier();
  m_emission->prepare();
  pool.barrier();
  m_prepared.store(1, std::memory_order_relaxed);
  m_velocity->prepare();
  pool.barrier();
}

void CIntegrator_AbsEmiss::integrate(const rayPacket8_t& rays, const raymarchSettings_t& settings, colour8_t& T,
                                     colour8_t& E) const {
  // Callers march only a complete integrator, with a first step > 0 that never shrinks.
  VLX_DCHECK(m_complete);
  VLX_DCHECK(std::isfinite(settings.step) && settings.step > 0.0f);
  VLX_DCHECK(std::isfinite(settings.stepGrowth) && settings.stepGrowth >= 1.0f);
  const mdVectorBase_t& absorption = *m_plan.colour(0);
  const mdVectorBase_t& emission = *m_plan.colour(1);
  const mdVectorBase_t& velocity = *m_plan.colour(2);
  mediums::samplingScope_t scope(m_plan);

  // Absorption a and emission e at p, blurred along the velocity where there is one.
  const auto sampleAt = [&](const colour8_t& p, colour8_t& a, colour8_t& e) {
    if (scope.isZero8(velocity, p)) {
      a = scope.sample8(absorption, p);
      e = scope.sample8(emission, p);
      return;
    }
    const blurSegment_t b = blurSegment(scope.sample8(velocity, p), p, settings);
    colour8_t sa(avxsf::zero()), se(avxsf::zero());
    const float inc = 1.0f / b.n;
    float f = 0.0f;
    for (int32_t j = 0; j < b.count; ++j, f += inc) {
      const colour8_t q = subSample(b, f);
      se += scope.sample8(emission, q);
      sa += scope.sample8(absorption, q);
    }
    const avxsf inv(1.0f / b.n);
    e = se * inv;
    a = sa * inv;
  };
  const auto emptyAt = [&](const colour8_t& p) {
    if (scope.isZero8(velocity, p)) return scope.isZero8(emission, p) && scope.isZero8(absorption, p);
    const blurSegment_t b = blurSegment(scope.sample8(velocity, p), p, settings);
    const float inc = 1.0f / b.n;
    float f = 0.0f;
    for (int32_t j = 0; j < b.count; ++j, f += inc) {
      const colour8_t q = subSample(b, f);
      if (!(scope.isZero8(emission, q) && scope.isZero8(absorption, q))) return false;
    }
    return true;
  };
  const auto attenuation = [&](const colour8_t& a, float s, colour8_t& f) {
    if (mediums::allZero(a)) {
      f = colour8_t(avxsf(1.0f));
      return;
    }
    const avxsf ms(-s);
    f = {m_expTable.lookup8(ms * a.x), m_expTable.lookup8(ms * a.y), m_expTable.lookup8(ms * a.z)};
  };

  const float tMin = min8(rays.marchLength);
  const float tMax = max8(rays.marchLength);
  float s = settings.step;
  const float coarse = settings.coarseSkip ? 5.0f * settings.step : settings.step;

  // Every position visited counts against the cap; a march that reaches it with positions
  // left ends there with what it has gathered, and marks the cut for the frame's warning.
  int64_t visited = 0;
  const auto capReached = [&] {
    if (visited < kMaxPreviewMarchSamples) {
      ++visited;
      return false;
    }
    if (!m_marchCut.load(std::memory_order_relaxed)) m_marchCut.store(1, std::memory_order_relaxed);
    return true;
  };

  // Skip phase: the fine march starts at the last position found empty.
  float tStart = 0.0f, t = 0.0f;
  if (tMax > 0.0f) {
    for (;;) {
      if (capReached()) {
        T = colour8_t(avxsf(1.0f));
        E = colour8_t(avxsf::zero());
        return;
      }
      if (!emptyAt(pointsAt(rays, t))) break;
      tStart = t;
      t = t + coarse;
      if (!(t < tMax)) break;
    }
  }
  t = tStart;

  colour8_t tr(avxsf(1.0f)), L(avxsf::zero());
  avxsf done = avxsf::zero();
  const avxsf opaque(0.001f);
  colour8_t a, e, f;

  // Dense phase: every lane is still inside its segment.
  while (t < tMin) {
    if (capReached()) break;
    sampleAt(pointsAt(rays, t), a, e);
    attenuation(a, s, f);
    const avxsf ss(s);
    L = {L.x + e.x * tr.x * ss, L.y + e.y * tr.y * ss, L.z + e.z * tr.z * ss};
    tr = {tr.x * f.x, tr.y * f.y, tr.z * f.z};
    done = done | (cmpLe(tr.x, opaque) & cmpLe(tr.y, opaque) & cmpLe(tr.z, opaque));
    if (allLanes(done)) {
      T = colour8_t(avxsf::zero());
      E = L;
      return;
    }
    s = s * settings.stepGrowth;
    t = t + s;
  }

  // Tail phase: lanes run until their own length; opacity is no longer tested.
  const avxsf len = avxsf::load(rays.marchLength);
  while (t < tMax) {
    if (capReached()) break;
    sampleAt(pointsAt(rays, t), a, e);
    attenuation(a, s, f);
    const avxsf active = andnot(done, cmpGt(len, avxsf(t)));
    const avxsf ss(s);
    L = {select(active, L.x + e.x * tr.x * ss, L.x), select(active, L.y + e.y * tr.y * ss, L.y),
         select(active, L.z + e.z * tr.z * ss, L.z)};
    tr = {select(active, tr.x * f.x, tr.x), select(active, tr.y * f.y, tr.y), select(active, tr.z * f.z, tr.z)};
    s = s * settings.stepGrowth;
    t = t + s;
  }
  T = tr;
  E = L;
}

CIntegrator_AbsEmiss* createIntegrator(const mdVectorBase_t* absorption, const mdVectorBase_t* emission,
                                       const mdVectorBase_t* velocity) {
  void* p = alignedAlloc(sizeof(CIntegrator_AbsEmiss));
  if (!p) return nullptr;
  return new (p) CIntegrator_AbsEmiss(absorption, emission, velocity);
}

void destroyIntegrator(CVolumeIntegratorBase_AVX* integrator) {
  if (!integrator) return;
  integrator->~CVolumeIntegratorBase_AVX();
  alignedFree(integrator);
}

}  // namespace dravcore
