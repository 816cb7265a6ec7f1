// The smoothers and residuals of the two V-cycles: the obstacle-free one (diagonal 6) and the
// obstacle-aware one (a diagonal per voxel, with the sweeps of the band around obstacles). The
// Jacobi sweep over a level is written once; its diagonal term is the only difference.
#include "solver/multigrid_levels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core_system/dcheck.h"
#include "core_system/thread_pool.h"
#include "math/avxsf.h"
#include "solver/multigrid_rows.h"
#include "solver/row_kernels.h"

namespace dravcore {
namespace {

using namespace rowkernels;
using namespace mgrows;

// A sweep's per-plane dot slots: one per z plane.
bool dotFits(const CChunkSums* dot, const fieldTopology_t& t) { return !dot || dot->size() == t.nz; }

// op(lane, i) over the interior voxels of the planes, out's faces set to 0 (the loop of the
// level kernels without a per-plane dot).
template <typename Op>
void forInteriorVoxels(const fieldTopology_t& t, float* out, bool serial, Op&& op) {
  mgFor(serial, 0, t.nz, 1, [&](int64_t& kb, int64_t& ke) {
    forInteriorRows(t, out, kb, ke, [&](int64_t f, int64_t l) { forRange(f, l, op); });
  });
}

// The diagonal term of a Jacobi sweep: the new value of voxel i (or of the packet at i) from
// the neighbour sum S, x_i and b_i.
// Diagonal 6 everywhere (the obstacle-free levels): x/3 + (S - b)/9.
struct uniformDiagonal {
  template <typename L>
  typename L::V operator()(L, typename L::V sum, typename L::V xi, typename L::V bi, int64_t) const {
    using V = typename L::V;
    return xi * V(kMgThird) + (sum - bi) * V(kMgNinth);
  }
};
// A diagonal d per voxel (the obstacle-aware levels): x/3 + 0.6666667 (S - b)/d, 0 where d is 0.
struct voxelDiagonal {
  const float* d;
  template <typename L>
  typename L::V operator()(L, typename L::V sum, typename L::V xi, typename L::V bi, int64_t i) const {
    using V = typename L::V;
    const V di = L::load(d + i);
    return zeroWhereZero(di, ((sum - bi) / di) * V(kMgTwoThirds) + xi * V(kMgThird));
  }
};

// One Jacobi sweep: out = diagonal(S(x), x, b) over the interior, faces 0; with `dot`, slot k
// takes the out b of plane k.
template <typename Diagonal>
void jacobiSweep(const float* x, const float* b, float* out, const fieldTopology_t& t, CChunkSums* dot, bool serial,
                 Diagonal diagonal) {
  VLX_DCHECK(x && b && out && gridWellFormed(t));
  VLX_DCHECK(out != x);  // a Jacobi sweep reads the neighbours of what it writes
  VLX_DCHECK(dotFits(dot, t));
  const int64_t nx = t.nx, s = t.slice;
  mgFor(serial, 0, t.nz, 1, [&](int64_t& kb, int64_t& ke) {
    for (int64_t k = kb; k < ke; ++k) {
      dotAccum acc;
      forInteriorRows(t, out, k, k + 1, [&](int64_t f, int64_t l) {
        forRange(f, l, [&](auto lane, int64_t i) {
          using L = decltype(lane);
          using V = typename L::V;
          const V bi = L::load(b + i);
          const V v = diagonal(lane, neighbourSum(lane, x, i, nx, s), L::load(x + i), bi, i);
          L::store(out + i, v);
          if (dot) acc.add(v * bi, i);
        });
      });
      if (dot) acc.storeInto(dot->at(k));
    }
  });
}

}  // namespace

// ---------------------------------------------------------------------- obstacle-free V-cycle

void residualFromZero(const mgLevel_t& bl, mgLevel_t& rl, bool finest, bool serial) {
  const fieldTopology_t& t = bl.topology;
  VLX_DCHECK(levelUsable(bl) && levelUsable(rl));
  VLX_DCHECK(topologyEqual(t, rl.topology));
  // Over a coarse level's faces the neighbours come from the guards of an allocated level.
  VLX_DCHECK(finest || bl.buffer);
  const float* b = bl.data;
  float* r = rl.data;
  const int64_t nx = t.nx, s = t.slice;
  auto op = [&](auto lane, int64_t i) {
    using L = decltype(lane);
    using V = typename L::V;
    const V k(kMgFromZero);
    const V x = L::load(b + i) * k;
    L::store(r + i, L::load(b + i) - (scaledNeighbourSum(lane, b, i, nx, s, k) - V(6.0f) * x));
  };
  if (finest) {
    forInteriorVoxels(t, r, serial, op);
  } else {
    mgFor(serial, 0, t.count, 4096, [&](int64_t& f, int64_t& l) { forRange(f, l, op); });
  }
}

void smoothLevel(const float* y, const float* b, float* out, const fieldTopology_t& t, CChunkSums* dot, bool serial) {
  jacobiSweep(y, b, out, t, dot, serial, uniformDiagonal{});
}

void smoothCoarsest(const float* b, float* out, const fieldTopology_t& t, bool serial) {
  VLX_DCHECK(b && out && out != b && gridWellFormed(t));
  const int64_t nx = t.nx, s = t.slice;
  forInteriorVoxels(t, out, serial, [&](auto lane, int64_t i) {
    using L = decltype(lane);
    using V = typename L::V;
    const V k(kMgFromZero);
    const V bi = L::load(b + i);
    L::store(out + i, (bi * k) * V(kMgThird) + (scaledNeighbourSum(lane, b, i, nx, s, k) - bi) * V(kMgNinth));
  });
}

// ---------------------------------------------------------------------- obstacle-aware V-cycle

void wallDiagonal(float* d, const fieldTopology_t& t, uint8_t faceMask, bool serial) {
  VLX_DCHECK(d && gridWellFormed(t));
  mgFor(serial, 0, t.nz, 1, [&](int64_t& kb, int64_t& ke) {
    forInteriorRows(t, d, kb, ke, [&](int64_t f, int64_t l) {
      const int64_t row = f - 1;
      const int64_t k = row / t.slice, j = (row - t.slice * k) / t.nx;
      // Walls of y and z are the same along the row; those of x touch its two end voxels.
      const int yz = ((faceMask & kWallYMin) && j == 1) + ((faceMask & kWallYMax) && j == t.ny - 2) +
                     ((faceMask & kWallZMin) && k == 1) + ((faceMask & kWallZMax) && k == t.nz - 2);
      std::fill(d + f, d + l, 6.0f - static_cast<float>(yz));
      if (faceMask & kWallXMin) d[f] -= 1.0f;
      if (faceMask & kWallXMax) d[l - 1] -= 1.0f;
    });
  });
}

namespace {

// smoothFromZero over the planes [kb, ke).
void smoothFromZeroPlanes(const float* b, const float* d, float* out, const fieldTopology_t& t, int64_t kb, int64_t ke,
                          float* copy) {
  forInteriorRows(t, out, kb, ke, [&](int64_t f, int64_t l) {
    forRange(f, l, [&](auto lane, int64_t i) {
      using L = decltype(lane);
      using V = typename L::V;
      const V di = L::load(d + i);
      const V v = zeroWhereZero(di, (L::load(b + i) / di) * V(-kMgTwoThirds));
      L::store(out + i, v);
      if (copy) L::store(copy + i, v);
    });
  });
  if (copy)
    for (int64_t k = kb; k < ke; ++k) copyFaceVoxels(out, copy, t, k);
}

}  // namespace

void smoothFromZero(const float* b, const float* d, float* out, const fieldTopology_t& t, bool serial, float* copy,
                    const ringPlan_t* ring) {
  VLX_DCHECK(b && d && out && gridWellFormed(t));
  VLX_DCHECK(!ring || ring->planeFirst.size == t.nz + 1);
  mgFor(serial, 0, t.nz, 1, [&](int64_t& kb, int64_t& ke) {
    if (!ring || !copy) {
      smoothFromZeroPlanes(b, d, out, t, kb, ke, copy);
      return;
    }
    for (int64_t k = kb; k < ke; ++k) {
      smoothFromZeroPlanes(b, d, out, t, k, k + 1, nullptr);
      copyRingPlane(*ring, out, copy, k);
    }
  });
}

void restrictSmoothFromZero(const mgLevel_t& fineR, mgLevel_t& coarseB, const float* d, float* out, float* copy,
                            bool serial) {
  VLX_DCHECK(levelUsable(fineR) && levelUsable(coarseB) && d && out);
  VLX_DCHECK(isCoarserLevel(fineR.topology, coarseB.topology));
  mgFor(serial, 0, coarseB.topology.nz, 1, [&](int64_t& kb, int64_t& ke) {
    for (int64_t k = kb; k < ke; ++k) restrictPlane(fineR, coarseB, k);
    smoothFromZeroPlanes(coarseB.data, d, out, coarseB.topology, kb, ke, copy);
  });
}

void smoothLevel(const float* x, const float* b, const float* d, float* out, const fieldTopology_t& t, CChunkSums* dot,
                 bool serial) {
  VLX_DCHECK(d);
  jacobiSweep(x, b, out, t, dot, serial, voxelDiagonal{d});
}

void residualLevel(const float* x, const float* b, const float* d, float* out, const fieldTopology_t& t, mgMask mode,
                   bool serial) {
  VLX_DCHECK(x && b && d && out && out != x && gridWellFormed(t));
  const int64_t nx = t.nx, s = t.slice;
  forInteriorVoxels(t, out, serial, [&](auto lane, int64_t i) {
    using L = decltype(lane);
    using V = typename L::V;
    const V di = L::load(d + i);
    const V v = (di * L::load(x + i) - neighbourSum(lane, x, i, nx, s)) + L::load(b + i);
    L::store(out + i, maskValue(lane, v, d, i, mode));
  });
}

namespace {

// Four pairs of consecutive floats, p + voxel[q] + off (q = 0 .. 3), as one packet.
inline avxsf loadPairs(const float* p, const int64_t voxel[4], int64_t off) {
  const __m128 lo = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p + voxel[0] + off)),
                                 reinterpret_cast<const __m64*>(p + voxel[1] + off));
  const __m128 hi = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p + voxel[2] + off)),
                                 reinterpret_cast<const __m64*>(p + voxel[3] + off));
  return avxsf(_mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1));
}

inline void storePairs(float* p, const int64_t voxel[4], avxsf v) {
  const __m128 lo = _mm256_castps256_ps128(v.v), hi = _mm256_extractf128_ps(v.v, 1);
  _mm_storel_pi(reinterpret_cast<__m64*>(p + voxel[0]), lo);
  _mm_storeh_pi(reinterpret_cast<__m64*>(p + voxel[1]), lo);
  _mm_storel_pi(reinterpret_cast<__m64*>(p + voxel[2]), hi);
  _mm_storeh_pi(reinterpret_cast<__m64*>(p + voxel[3]), hi);
}

// The band sweep's value of voxel i (or of the packet at i), from x, b and d.
template <typename L>
inline typename L::V bandValue(L lane, const float* x, const float* b, const float* d, int64_t i, int64_t nx,
                               int64_t s) {
  using V = typename L::V;
  const V di = L::load(d + i);
  const V v =
      ((neighbourSum(lane, x, i, nx, s) - L::load(b + i)) / di) * V(kMgBandTwoThirds) + L::load(x + i) * V(kMgThird);
  return zeroWhereZero(di, v);
}

// The band sweep over runs[r0 .. r1).
inline void sweepRuns(const bandRun_t* runs, int64_t r0, int64_t r1, const float* x, float* out, const float* b,
                      const float* d, int64_t nx, int64_t s) {
  for (int64_t item = r0; item < r1; ++item) {
    const bandRun_t run = runs[item];
    forRange(run.voxel, run.voxel + run.length,
             [&](auto lane, int64_t i) { decltype(lane)::store(out + i, bandValue(lane, x, b, d, i, nx, s)); });
  }
}

// The band sweep over the packets of pairs pairs[p0 .. p1). With `prefetch`, fetches what the
// same pairs of the next plane will read first (the pairs run plane by plane).
template <bool prefetch>
inline void sweepPairs(const bandPairs_t* pairs, int64_t p0, int64_t p1, const float* x, float* out, const float* b,
                       const float* d, int64_t nx, int64_t s) {
  for (int64_t item = p0; item < p1; ++item) {
    const int64_t* v = pairs[item].voxel;
    if (prefetch)
      for (int q = 0; q < 4; ++q) {
        _mm_prefetch(reinterpret_cast<const char*>(x + v[q] + 2 * s), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(b + v[q] + s), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(d + v[q] + s), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(out + v[q] + s), _MM_HINT_T0);
      }
    const avxsf di = loadPairs(d, v, 0);
    const avxsf sum = loadPairs(x, v, -1) + loadPairs(x, v, 1) + loadPairs(x, v, -nx) + loadPairs(x, v, nx) +
                      loadPairs(x, v, -s) + loadPairs(x, v, s);
    const avxsf value =
        ((sum - loadPairs(b, v, 0)) / di) * avxsf(kMgBandTwoThirds) + loadPairs(x, v, 0) * avxsf(kMgThird);
    storePairs(out, v, zeroWhereZero(di, value));
  }
}

// Work items of a plan: its runs, then its packets of pairs. A chunk of 64 items is about
// 64 packets of work on the x faces and at most 64 rows on whole band layers.
constexpr int64_t kBandGrain = 64;

// Estimated cost of a run (its packets and single voxels, plus its set-up) and of a packet of
// pairs (four scattered pairs per array: about six packets of a run when timed), in packets
// of a run.
inline int64_t runCost(int64_t length) { return (length + 7) / 8 + 1; }
constexpr int64_t kPairPacketCost = 6;

}  // namespace

bool bandPlanOf(const GArray<int64_t>& indices, const fieldTopology_t& t, bandPlan_t& plan) {
  VLX_DCHECK(gridWellFormed(t));
  const int64_t s = t.slice, nz = t.nz;
  auto forEachRun = [&](auto&& fn) {
    for (int64_t k = 0; k < indices.size;) {
      int64_t e = k + 1;
      while (e < indices.size && indices[e] == indices[e - 1] + 1) ++e;
      fn(indices[k], e - k);
      k = e;
    }
  };
  // Sizes first: per run along x, one run for its whole packets, one for an odd last voxel, and
  // the pairs between; the pairs of each plane fill whole packets.
  int64_t nRuns = 0, nPackets = 0, planePairs = 0, plane = -1;
  forEachRun([&](int64_t voxel, int64_t length) {
    const int64_t k = voxel / s;
    if (k != plane) {
      nPackets += (planePairs + 3) / 4;
      planePairs = 0;
      plane = k;
    }
    const int64_t rest = length % 8;
    nRuns += (length >= 8) + (rest & 1);
    planePairs += rest / 2;
  });
  nPackets += (planePairs + 3) / 4;
  if (!plan.runs.resize(nRuns) || !plan.pairs.resize(nPackets) || !plan.planes.resize(3 * (nz + 1))) return false;
  int64_t* runAt = plan.planes.data;
  int64_t* packetAt = runAt + (nz + 1);
  int64_t* cost = packetAt + (nz + 1);
  int64_t r = 0, p = 0, next = 0;  // runs and pairs placed, next plane whose start is open
  auto closePlane = [&] {
    for (; p % 4 != 0; ++p) plan.pairs[p / 4].voxel[p % 4] = plan.pairs[p / 4].voxel[p % 4 - 1];
  };
  auto openPlanes = [&](int64_t upTo) {
    for (; next <= upTo; ++next) {
      runAt[next] = r;
      packetAt[next] = p / 4;
    }
  };
  forEachRun([&](int64_t voxel, int64_t length) {
    const int64_t k = voxel / s;
    if (k >= next) {
      closePlane();
      openPlanes(k);
    }
    const int64_t whole = length - length % 8;
    if (whole > 0) plan.runs[r++] = bandRun_t{voxel, whole};
    int64_t i = whole;
    for (; i + 2 <= length; i += 2, ++p) plan.pairs[p / 4].voxel[p % 4] = voxel + i;
    if (i < length) plan.runs[r++] = bandRun_t{voxel + i, 1};
  });
  closePlane();
  openPlanes(nz);
  cost[0] = 0;
  for (int64_t k = 0; k < nz; ++k) {
    int64_t c = (packetAt[k + 1] - packetAt[k]) * kPairPacketCost;
    for (int64_t i = runAt[k]; i < runAt[k + 1]; ++i) c += runCost(plan.runs[i].length);
    cost[k + 1] = cost[k] + c;
  }
  return true;
}

void bandJacobi(const bandPlan_t& plan, const float* x, float* out, const float* b, const float* d,
                const fieldTopology_t& t, bool serial) {
  VLX_DCHECK(x && out && b && d && gridWellFormed(t));
  VLX_DCHECK(out != x);  // out must not be x
  const int64_t nx = t.nx, s = t.slice;
  const int64_t nRuns = plan.runs.size;
  const bandRun_t* runs = plan.runs.data;
  const bandPairs_t* pairs = plan.pairs.data;
  mgFor(serial, 0, nRuns + plan.pairs.size, kBandGrain, [&](int64_t& f, int64_t& l) {
    sweepRuns(runs, f, std::min(l, nRuns), x, out, b, d, nx, s);
    sweepPairs<true>(pairs, std::max(f, nRuns) - nRuns, l - nRuns, x, out, b, d, nx, s);
  });
}

// Sweep j (0 .. 3) of a group reads x for even j and other for odd j and writes the other
// array, so planes read by sweep j hold sweep j - 1's values once it has passed them. Sweep j of
// plane k reads planes k - 1 .. k + 1 of sweep j - 1 and overwrites plane k of sweep j - 2,
// whose last reader (sweep j - 1 of plane k + 1) has run by then in every order used here:
//  - the wavefront: step p runs sweep j on plane p - j for j = 0 .. 3, in that order;
//  - in slabs [a, e): the wavefront restricted to sweep j on planes [a + j, e - j) (the slab's
//    ends at the grid's faces are not narrowed: nothing lies beyond them), which reads only the
//    slab's planes and the unwritten planes a - 1 and e of x; then, after a barrier, the owner of
//    the upper end e sweeps 1 on {e - 1, e}, then sweep 2 on e - 2 .. e + 1, then sweep 3 on
//    e - 3 .. e + 2. Such a completion touches planes e - 4 .. e + 3 only, so with slabs of at
//    least 8 planes no two completions touch the same plane.
void bandJacobiGroup(const bandPlan_t& plan, float* x, float* other, const float* b, const float* d,
                     const fieldTopology_t& t, bool serial) {
  VLX_DCHECK(x && other && b && d && other != x && gridWellFormed(t));
  const int64_t nx = t.nx, s = t.slice, nz = t.nz;
  CThreadPool& pool = globalThreadPool();
  const int64_t participants = serial ? 1 : pool.participants();
  if (plan.planes.size != 3 * (nz + 1) || nz < kBandWaveMinPlanes * participants) {
    for (int sweep = 0; sweep < 4; ++sweep)
      bandJacobi(plan, sweep % 2 ? other : x, sweep % 2 ? x : other, b, d, t, serial);
    return;
  }
  const int64_t* runAt = plan.planes.data;
  const int64_t* packetAt = runAt + (nz + 1);
  const int64_t* cost = packetAt + (nz + 1);
  auto sweepPlane = [&](int sweep, int64_t k) {
    const float* in = sweep % 2 ? other : x;
    float* out = sweep % 2 ? x : other;
    sweepRuns(plan.runs.data, runAt[k], runAt[k + 1], in, out, b, d, nx, s);
    if (sweep == 0) sweepPairs<true>(plan.pairs.data, packetAt[k], packetAt[k + 1], in, out, b, d, nx, s);
    else sweepPairs<false>(plan.pairs.data, packetAt[k], packetAt[k + 1], in, out, b, d, nx, s);
  };
  // Sweep j over planes [lo + j, hi - j) (lo 0 and hi nz stay put), as a wavefront.
  auto wave = [&](int64_t lo, int64_t hi) {
    for (int64_t p = lo; p < hi + 3; ++p)
      for (int sweep = 0; sweep < 4; ++sweep) {
        const int64_t k = p - sweep;
        const int64_t first = lo == 0 ? 0 : lo + sweep, last = hi == nz ? nz : hi - sweep;
        if (k >= first && k < last) sweepPlane(sweep, k);
      }
  };
  if (participants == 1) {
    if (!serial) pool.barrier();
    wave(0, nz);
    return;
  }
  // Slab ends: boundary i at the first plane whose cost prefix reaches i/participants of the
  // total, kept kBandWaveMinPlanes apart and from the grid's end. Every participant works out the
  // same ends.
  const int64_t me = std::max<int64_t>(0, pool.currentWorkerIndex());
  int64_t a = 0, e = 0;
  for (int64_t i = 1; i <= me + 1; ++i) {
    a = e;
    if (i == participants) {
      e = nz;
      break;
    }
    const int64_t target = cost[nz] * i / participants;
    int64_t bnd = std::lower_bound(cost, cost + nz + 1, target) - cost;
    bnd = std::max(bnd, a + kBandWaveMinPlanes);
    bnd = std::min(bnd, nz - kBandWaveMinPlanes * (participants - i));
    e = bnd;
  }
  pool.barrier();
  wave(a, e);
  pool.barrier();
  if (e < nz)
    for (int sweep = 1; sweep < 4; ++sweep)
      for (int64_t k = e - sweep; k < e + sweep; ++k) sweepPlane(sweep, k);
}

}  // namespace dravcore
