// Shared solver kernels: face masks, atomic adds, lane reductions, range kernels, layers; and the
// field kernels of the simulation frame (declared in solver/simulation_frame.h).
#include "solver/solver_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "core_system/logging.h"
#include "math/avxsf.h"
#include "math/field_kernels.h"
#include "sdf/attributes.h"
#include "solver/simulation_frame.h"
#include "solver/simulator_state.h"

namespace dravcore {
namespace {

// Adds the eight products of a packet into the four lanes (lane k: elements k and k + 4).
inline void addPacketToLanes(__m256d& acc, avxsf v) {
  acc = _mm256_add_pd(acc, _mm256_cvtps_pd(_mm256_castps256_ps128(v.v)));
  acc = _mm256_add_pd(acc, _mm256_cvtps_pd(_mm256_extractf128_ps(v.v, 1)));
}

inline void storeLanesAdd(lanes4_t& lanes, __m256d acc) {
  alignas(32) double t[4];
  _mm256_store_pd(t, acc);
  for (int k = 0; k < 4; ++k) lanes.v[k] += t[k];
}

// Largest of a and b; NaN when either is NaN.
inline double maxWithNaN(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return b > a ? b : a;
}

}  // namespace

uint8_t faceMaskFromWallFlags(const int32_t flags[6]) {
  uint8_t mask = 0;
  for (int k = 0; k < 6; ++k)
    if (flags[k] != 0) mask = static_cast<uint8_t>(mask | (1u << k));
  return mask;
}

int wallNeighbourCount(const fieldTopology_t& t, uint8_t faceMask, int64_t x, int64_t y, int64_t z) {
  int n = 0;
  n += (faceMask & kWallXMin) && x == 1;
  n += (faceMask & kWallXMax) && x == t.nx - 2;
  n += (faceMask & kWallYMin) && y == 1;
  n += (faceMask & kWallYMax) && y == t.ny - 2;
  n += (faceMask & kWallZMin) && z == 1;
  n += (faceMask & kWallZMax) && z == t.nz - 2;
  return n;
}

void atomicAddFloat(float* target, float value) {
  uint32_t* bits = reinterpret_cast<uint32_t*>(target);
  uint32_t expected = __atomic_load_n(bits, __ATOMIC_RELAXED);
  for (;;) {
    float current;
    std::memcpy(&current, &expected, sizeof(float));
    const float next = current + value;
    uint32_t desired;
    std::memcpy(&desired, &next, sizeof(float));
    if (__atomic_compare_exchange_n(bits, &expected, desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return;
  }
}

void atomicAddDouble(double* target, double value) {
  uint64_t* bits = reinterpret_cast<uint64_t*>(target);
  uint64_t expected = __atomic_load_n(bits, __ATOMIC_RELAXED);
  for (;;) {
    double current;
    std::memcpy(&current, &expected, sizeof(double));
    const double next = current + value;
    uint64_t desired;
    std::memcpy(&desired, &next, sizeof(double));
    if (__atomic_compare_exchange_n(bits, &expected, desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return;
  }
}

CChunkSums::CChunkSums(CThreadPool& pool, int64_t slots) : m_pool(pool), m_count(slots > 0 ? slots : 0) {
  lanes4_t* mine = nullptr;
  if (pool.currentWorkerIndex() <= 0) {
    m_own.reset(new (std::nothrow) lanes4_t[static_cast<size_t>(m_count)]());
    if (m_own) {
      mine = m_own.get();
    } else {
      logError("[Solver]: Unable to alloc memory for the partial sums!");
    }
  }
  // Participant 0's pointer, or null everywhere when it has none.
  m_slots = reduceParticipants(pool, mine, [](lanes4_t* a, lanes4_t*) { return a; });
  if (m_count == 0) m_slots = nullptr;
}

double CChunkSums::total() {
  m_pool.barrier();
  if (!m_slots) return m_count == 0 ? 0.0 : std::numeric_limits<double>::quiet_NaN();
  lanes4_t sum{};
  for (int64_t c = 0; c < m_count; ++c)
    for (int k = 0; k < 4; ++k) sum.v[k] += m_slots[c].v[k];
  return (sum.v[0] + sum.v[1]) + (sum.v[2] + sum.v[3]);
}

void copyWithDot(float* z, const float* r, int64_t count, int64_t grain, CChunkSums* sums) {
  globalThreadPool().parallelFor(0, count, grain, [&](int64_t& f, int64_t& l) {
    if (z != r) std::memcpy(z + f, r + f, sizeof(float) * static_cast<size_t>(l - f));
    if (sums) {
      lanes4_t& slot = sums->at(f / grain);
      slot = lanes4_t{};
      const float* a = r;
      dotProductRange{&slot, &a, &a}(f, l);
    }
  });
}

double reduceLanesMax(CThreadPool& pool, const lanes4_t& lanes) {
  const lanes4_t total = reduceParticipants(pool, lanes, [](lanes4_t a, const lanes4_t& b) {
    for (int k = 0; k < 4; ++k) a.v[k] = maxWithNaN(a.v[k], b.v[k]);
    return a;
  });
  return maxWithNaN(maxWithNaN(total.v[0], total.v[1]), maxWithNaN(total.v[2], total.v[3]));
}

// ---------------------------------------------------------------------- range kernels

void cgUpdateRange::operator()(int64_t& first, int64_t& last) const {
  float* xd = *x;
  float* pd = *p;
  const float* zd = *z;
  const float a = static_cast<float>(*alpha), b = static_cast<float>(*beta);
  const avxsf av(a), bv(b);
  int64_t i = first;
  for (; i + 8 <= last; i += 8) {
    const avxsf pv = avxsf::load(pd + i);
    (avxsf::load(xd + i) + av * pv).store(xd + i);
    (avxsf::load(zd + i) + bv * pv).store(pd + i);
  }
  for (; i < last; ++i) {
    const float pv = pd[i];
    xd[i] = xd[i] + a * pv;
    pd[i] = zd[i] + b * pv;
  }
}

void residualUpdateRange::operator()(int64_t& first, int64_t& last) const {
  float* rd = *r;
  const float* qd = *q;
  const float a = static_cast<float>(*alpha);
  const avxsf av(a);
  avxsf m = avxsf::zero(), bad = avxsf::zero();
  int64_t i = first;
  for (; i + 8 <= last; i += 8) {
    const avxsf v = avxsf::load(rd + i) - av * avxsf::load(qd + i);
    v.store(rd + i);
    m = vmax(m, vabs(v));
    bad = bad | cmpNeq(v, v);
  }
  alignas(32) float t[8];
  m.storeAligned(t);
  bool anyBad = anyLane(bad);
  for (; i < last; ++i) {
    const float v = rd[i] - a * qd[i];
    rd[i] = v;
    const float mag = std::fabs(v);
    if (mag > t[i & 7]) t[i & 7] = mag;
    anyBad = anyBad || std::isnan(v);
  }
  for (int k = 0; k < 4; ++k) {
    double lane = static_cast<double>(t[k] > t[k + 4] ? t[k] : t[k + 4]);
    if (anyBad) lane = std::numeric_limits<double>::quiet_NaN();
    lanes->v[k] = maxWithNaN(lanes->v[k], lane);
  }
}

void dotProductRange::operator()(int64_t& first, int64_t& last) const {
  const float* ad = *a;
  const float* bd = *b;
  __m256d acc = _mm256_setzero_pd();
  int64_t i = first;
  for (; i + 8 <= last; i += 8) addPacketToLanes(acc, avxsf::load(ad + i) * avxsf::load(bd + i));
  storeLanesAdd(*lanes, acc);
  for (; i < last; ++i) lanes->v[i & 3] += static_cast<double>(ad[i] * bd[i]);
}

void clampedScaleRange::operator()(int64_t& first, int64_t& last) const {
  const float* s = *src;
  float* d = *dst;
  const avxsf one(1.0f);
  int64_t i = first;
  // min(one, s) returns s when s is NaN (second operand), so select keeps dst there.
  for (; i + 8 <= last; i += 8) {
    const avxsf sv = avxsf::load(s + i);
    const avxsf dv = avxsf::load(d + i);
    select(cmpNeq(sv, sv), dv, vmin(sv, one) * dv).store(d + i);
  }
  for (; i < last; ++i) {
    if (std::isnan(s[i])) continue;
    d[i] = (s[i] < 1.0f ? s[i] : 1.0f) * d[i];
  }
}

void fillValueRange::operator()(int64_t& first, int64_t& last) const {
  float* d = *dst;
  const float v = *value;
  const avxsf vv(v);
  int64_t i = first;
  for (; i + 8 <= last; i += 8) vv.store(d + i);
  for (; i < last; ++i) d[i] = v;
}

void copyRange::operator()(int64_t& first, int64_t& last) const {
  if (last > first) std::memcpy(*dst + first, *src + first, static_cast<size_t>(last - first) * sizeof(float));
}

// ---------------------------------------------------------------------- layer helpers

namespace {

// Visits every voxel index of the layer next to face k.
template <typename Fn>
void forBorderLayer(int face, const fieldTopology_t& t, Fn fn) {
  const int axis = face / 2;
  const bool upper = (face & 1) != 0;
  const int64_t n = axis == 0 ? t.nx : axis == 1 ? t.ny : t.nz;
  if (n < 3) return;
  const int64_t layer = upper ? n - 2 : 1;
  if (axis == 0) {
    for (int64_t k = 0; k < t.nz; ++k)
      for (int64_t j = 0; j < t.ny; ++j) fn(layer + t.nx * j + t.slice * k, int64_t(1));
  } else if (axis == 1) {
    for (int64_t k = 0; k < t.nz; ++k) fn(t.nx * layer + t.slice * k, t.nx);
  } else {
    fn(t.slice * layer, t.slice);
  }
}

}  // namespace

void addToBorderLayer(int face, const fieldTopology_t& t, float* data, float value) {
  forBorderLayer(face, t, [&](int64_t start, int64_t len) {
    for (int64_t i = start; i < start + len; ++i) data[i] += value;
  });
}

void fillFieldParallel(CDataField3D<float>& field, float value) {
  globalThreadPool().parallelFor(0, field.topology.count, 4096, fillValueRange{&value, &field.data.data});
}

// ---------------------------------------------------------------------- frame kernels

namespace {

using field_t = CDataField3D<float>;

// One scan of a content-box side: the first slab from that side holding a voxel at or above
// the threshold, or the far interior slab when none does.
int64_t scanSide(const gfsBBoxSource_t& src, int side) {
  const field_t& f = *src.field;
  const fieldTopology_t& t = f.topology;
  const int axis = side / 2;
  const bool high = side & 1;
  const int64_t n[3] = {t.nx, t.ny, t.nz};
  const int64_t a = (axis + 1) % 3, b = (axis + 2) % 3;
  const float thr = src.threshold;
  const float* d = f.data.data;
  const int64_t stride[3] = {1, t.nx, t.slice};
  const int64_t last = n[axis] - 2;
  for (int64_t k = 1; k <= last; ++k) {
    const int64_t slab = high ? n[axis] - 1 - k : k;
    for (int64_t j = 1; j + 1 < n[b]; ++j) {
      const float* row = d + slab * stride[axis] + j * stride[b];
      for (int64_t i = 1; i + 1 < n[a]; ++i) {
        const float v = row[i * stride[a]];
        // "threshold > v" false counts as content, so NaN counts.
        if (!(thr > (src.magnitude ? std::fabs(v) : v))) return slab;
      }
    }
  }
  return high ? 1 : n[axis] - 2;
}

}  // namespace

void cflStep(float speed, float hs, float cfl, float& remaining, float& dt) {
  if (speed * remaining / hs / cfl > 1.0f) {
    dt = cfl * hs / speed;
    remaining = remaining - dt;
  } else {
    dt = remaining;
    remaining = 0.0f;
  }
}

int64_t advectionSubsteps(float dt, float speed, float h) {
  const float factor = 0.18181819f;  // just above 2/11: at most 5.5 voxels per substep
  const float n = std::ceil(dt * speed / h * factor);
  if (!(n > 0.0f)) return 0;
  return static_cast<int64_t>(n);
}

bbox_t<float> contentBBox(const GArray<gfsBBoxSource_t>& sources) {
  if (sources.size == 0) return emptyBox();
  CThreadPool& pool = globalThreadPool();
  bbox_t<float> part = emptyBox();
  pool.parallelFor(0, 6 * sources.size, 1, [&](int64_t& first, int64_t& last) {
    for (int64_t t = first; t < last; ++t) {
      const gfsBBoxSource_t& src = sources.data[t / 6];
      const int side = static_cast<int>(t % 6);
      const fieldTopology_t& tp = src.field->topology;
      if (src.field->empty()) continue;
      const int axis = side / 2;
      const int64_t origin[3] = {tp.ox, tp.oy, tp.oz};
      const float world = static_cast<float>(scanSide(src, side) + origin[axis]) * tp.voxel;
      if (side & 1) part.max[axis] = world > part.max[axis] ? world : part.max[axis];
      else part.min[axis] = world < part.min[axis] ? world : part.min[axis];
    }
  });
  return reduceParticipants(pool, part, [](bbox_t<float> a, const bbox_t<float>& b) {
    bboxUnion(a, b);
    return a;
  });
}

float maxVelocityMagnitude(const field_t& u, const field_t& v, const field_t& w, const field_t& s) {
  if (u.empty() || !field_t::sameTopology(u, v) || !field_t::sameTopology(u, w) || !field_t::sameTopology(u, s))
    return 0.0f;
  CThreadPool& pool = globalThreadPool();
  const float* pu = u.data.data;
  const float* pv = v.data.data;
  const float* pw = w.data.data;
  const float* ps = s.data.data;
  const int64_t slice = u.topology.slice;
  float largest = 0.0f;
  pool.parallelFor(slice, u.topology.count - slice, 4096, [&](int64_t& first, int64_t& last) {
    const avxsf quarter(0.25f);
    avxsf m = avxsf::zero();
    avxsf bad = avxsf::zero();
    int64_t i = first;
    for (; i + 8 <= last; i += 8) {
      const avxsf a = avxsf::load(pu + i), b = avxsf::load(pv + i), cc = avxsf::load(pw + i), d = avxsf::load(ps + i);
      const avxsf speed2 = a * a + b * b + cc * cc;
      const avxsf source2 = quarter * d * d;
      m = vmax(m, vmax(speed2, source2));
      bad = bad | cmpNeq(speed2, speed2) | cmpNeq(source2, source2);
    }
    float mm = anyLane(bad) ? NAN : hmax(m);
    for (; i < last; ++i) {
      float sq = pu[i] * pu[i] + pv[i] * pv[i] + pw[i] * pw[i];
      const float e = 0.25f * ps[i] * ps[i];
      sq = e > sq || e != e ? e : sq;
      if (sq > mm || sq != sq) mm = mm != mm ? mm : sq;
    }
    if (mm > largest || mm != mm) largest = largest != largest ? largest : mm;
  });
  const float top = reduceMaxOrNaN(pool, largest);
  if (top != top) return top;
  return top > 0.0f ? std::sqrt(top) : 0.0f;
}

void obstacleIndexBounds(const sdfPoolList& pools, int64_t low[3], int64_t high[3]) {
  for (int k = 0; k < 3; ++k) {
    low[k] = INT64_MAX;
    high[k] = INT64_MIN;
  }
  for (const sdfPool_t& p : pools) {
    const fieldTopology_t& t = p.distance.topology;
    const int64_t o[3] = {t.ox, t.oy, t.oz}, n[3] = {t.nx, t.ny, t.nz};
    for (int k = 0; k < 3; ++k) {
      if (o[k] < low[k]) low[k] = o[k];
      if (o[k] + n[k] > high[k]) high[k] = o[k] + n[k];
    }
  }
}

void relaxRestPosition(field_t& x, field_t& y, field_t& z, float factor) {
  if (x.empty() || !field_t::sameTopology(x, y) || !field_t::sameTopology(x, z)) return;
  if (!(factor >= 0.0f)) factor = 0.0f;
  if (factor > 1.0f) factor = 1.0f;
  const fieldTopology_t& t = x.topology;
  globalThreadPool().parallelFor(0, t.nz, 2, [&](int64_t& first, int64_t& last) {
    for (int64_t k = first; k < last; ++k)
      for (int64_t j = 0; j < t.ny; ++j) {
        const int64_t row = k * t.slice + j * t.nx;
        const float py = static_cast<float>(j + t.oy) * t.voxel;
        const float pz = static_cast<float>(k + t.oz) * t.voxel;
        for (int64_t i = 0; i < t.nx; ++i) {
          const float px = static_cast<float>(i + t.ox) * t.voxel;
          float& a = x.data.data[row + i];
          float& b = y.data.data[row + i];
          float& c = z.data.data[row + i];
          // NaN counts as 0 here.
          if (!(a != 0.0f && a == a) && !(b != 0.0f && b == b) && !(c != 0.0f && c == c)) {
            a = px;
            b = py;
            c = pz;
          } else {
            a = a + (px - a) * factor;
            b = b + (py - b) * factor;
            c = c + (pz - c) * factor;
          }
        }
      }
  });
}

uint64_t sdfPoolsBytes(const sdfPoolList& pools) {
  uint64_t b = 0;
  for (const sdfPool_t& p : pools) {
    b += fieldBytes(p.distance);
    for (const auto& a : p.attributes) b += static_cast<uint64_t>(a.second->size()) * attributeElementSize(*a.second);
    b += static_cast<uint64_t>(p.records.capacity) * 8u;
  }
  return b;
}

}  // namespace dravcore
