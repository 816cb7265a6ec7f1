// Shared solver kernels: face masks, atomic adds, lane reductions, range kernels, layers.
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

namespace dravcore {
namespace {

// Adds the eight products of a packet into the four lanes (lane k: elements k and k + 4).
inline void addPacketToLanes(__m256d& acc, avxsf v) {
  // The low four products and the high four products are both widened to double and added to lanes
  // 0–3, so lane k receives elements k and k + 4.
  acc = _mm256_add_pd(acc, _mm256_cvtps_pd(_mm256_castps256_ps128(v.v)));
  acc = _mm256_add_pd(acc, _mm256_cvtps_pd(_mm256_extractf128_ps(v.v, 1)));
}

// _mm256_store_pd needs 32-byte alignment, hence alignas on the buffer.
inline void storeLanesAdd(lanes4_t& lanes, __m256d acc) {
  alignas(32) double t[4];
  _mm256_store_pd(t, acc);
  for (int k = 0; k < 4; ++k) lanes.v[k] += t[k];
}

// Largest of a and b; NaN when either is NaN.
inline double maxWithNaN(double a, double b) {
  // The explicit test is needed because `b > a` is false whenever NaN is involved. Without it,
  // maxWithNaN(3, NaN) would return 3 and lose the NaN.
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return b > a ? b : a;
}

}  // namespace

// Flag k sets bit k. Flags {1, 0, 0, 5, 0, 1} give 1 | 8 | 32 = 41.
uint8_t faceMaskFromWallFlags(const int32_t flags[6]) {
  uint8_t mask = 0;
  for (int k = 0; k < 6; ++k)
    if (flags[k] != 0) mask = static_cast<uint8_t>(mask | (1u << k));
  return mask;
}

// Each test adds 0 or 1. With nx = 3, x = 1 is both 1 and nx − 2, so two closed x faces count
// twice.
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

// A failed compare-exchange reloads `expected` with the current bits, and the loop adds `value`
// again. The weak form may fail spuriously, which the loop also covers. Relaxed order gives
// atomicity only; visibility to other threads comes from the pool's barriers.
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

// Only a participant whose worker index is 0 or less allocates. The reduction keeps the first
// argument, so every participant receives participant 0's pointer, or null if that allocation
// failed. With zero slots the pointer is cleared and at() falls back to m_sink.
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

// The barrier makes every chunk's writes finish before any reads. Null slots with a non-zero count
// mean the allocation failed, so the total is NaN. Adding in slot order with fixed pairing keeps
// the bits the same on every run.
double CChunkSums::total() {
  m_pool.barrier();
  if (!m_slots) return m_count == 0 ? 0.0 : std::numeric_limits<double>::quiet_NaN();
  lanes4_t sum{};
  for (int64_t c = 0; c < m_count; ++c)
    for (int k = 0; k < 4; ++k) sum.v[k] += m_slots[c].v[k];
  return (sum.v[0] + sum.v[1]) + (sum.v[2] + sum.v[3]);
}

// The chunk starting at f uses slot f / grain. With count 10000 and grain 4096, chunks start at 0,
// 4096 and 8192, filling slots 0–2. The copy is skipped when z and r are the same array. r is
// passed as both operands to form r·r.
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

// Participants are combined lane by lane first, and then the four lanes are combined, with
// maxWithNaN carrying any NaN through both steps.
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
  // Narrowing alpha and beta to float once makes the eight-wide loop and the scalar tail compute
  // the same values.
  const float a = static_cast<float>(*alpha), b = static_cast<float>(*beta);
  const avxsf av(a), bv(b);
  int64_t i = first;
  for (; i + 8 <= last; i += 8) {
    // x must be updated with the old p before p is overwritten with z + beta·p; reversing the two
    // steps would feed the new p into x.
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
    // m keeps the largest |v| separately for each of the eight float positions. vmax may drop
    // NaNs, so they are flagged separately through `v != v`.
    m = vmax(m, vabs(v));
    bad = bad | cmpNeq(v, v);
  }
  // Tail values go to position i & 7, the same position a full packet would give them. The eight
  // positions then fold into four lanes as max(t[k], t[k + 4]).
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
    // One NaN anywhere in the chunk turns all four lanes NaN.
    if (anyBad) lane = std::numeric_limits<double>::quiet_NaN();
    // The new result is merged with what the lanes already hold, so successive calls accumulate a
    // running maximum.
    lanes->v[k] = maxWithNaN(lanes->v[k], lane);
  }
}

void dotProductRange::operator()(int64_t& first, int64_t& last) const {
  const float* ad = *a;
  const float* bd = *b;
  // storeLanesAdd adds to the lanes rather than overwriting them, so callers zero the lanes first,
  // as sumChunks and copyWithDot do.
  __m256d acc = _mm256_setzero_pd();
  int64_t i = first;
  for (; i + 8 <= last; i += 8) addPacketToLanes(acc, avxsf::load(ad + i) * avxsf::load(bd + i));
  storeLanesAdd(*lanes, acc);
  // Each product is formed in float and widened afterwards; tail element i goes to lane i & 3.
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
    // For example, s = 0.5 and d = 3 give 1.5, while s = 2 leaves d = 3 because the factor is
    // clamped to 1.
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
  // The guard skips empty or reversed ranges.
  if (last > first) std::memcpy(*dst + first, *src + first, static_cast<size_t>(last - first) * sizeof(float));
}

// ---------------------------------------------------------------------- layer helpers

namespace {

// Visits every voxel index of the layer next to face k.
template <typename Fn>
void forBorderLayer(int face, const fieldTopology_t& t, Fn fn) {
  // Faces are numbered so that axis = face / 2 and an odd face is the upper one. Below 3 voxels
  // there is no layer between the two boundary layers. The x layer is visited one voxel per row:
  // nx = ny = nz = 4 gives 16 runs of length 1. A y layer is one run of nx per z-slice, and a z
  // layer is one whole slice.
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
  // value and the data pointer are passed by address, as every range kernel expects, and the range
  // covers all topology.count voxels.
  globalThreadPool().parallelFor(0, field.topology.count, 4096, fillValueRange{&value, &field.data.data});
}

}  // namespace dravcore
