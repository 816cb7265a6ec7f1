// Level grids, transfers and the smoothing kernels of the two V-cycles.
#include "solver/multigrid_levels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core_system/dcheck.h"
#include "core_system/memory.h"
#include "core_system/thread_pool.h"
#include "math/avxsf.h"
#include "solver/row_kernels.h"

namespace dravcore {
namespace {

using namespace rowkernels;

// The face voxels of plane k (the whole plane on a z face, else its two face rows and the
// two x-face voxels of every row) copied from src to dst.
void copyFaceVoxels(const float* src, float* dst, const fieldTopology_t& t, int64_t k) {
  const int64_t nx = t.nx, ny = t.ny, s = t.slice;
  const int64_t p = s * k;
  if (k == 0 || k == t.nz - 1 || nx < 3 || ny < 3 || t.nz < 3) {
    std::memcpy(dst + p, src + p, sizeof(float) * static_cast<size_t>(s));
    return;
  }
  std::memcpy(dst + p, src + p, sizeof(float) * static_cast<size_t>(nx));
  std::memcpy(dst + p + nx * (ny - 1), src + p + nx * (ny - 1), sizeof(float) * static_cast<size_t>(nx));
  for (int64_t j = 1; j < ny - 1; ++j) {
    dst[p + nx * j] = src[p + nx * j];
    dst[p + nx * j + nx - 1] = src[p + nx * j + nx - 1];
  }
}

// The ring voxels of plane k copied from src to dst.
void copyRingPlane(const ringPlan_t& ring, const float* src, float* dst, int64_t k) {
  for (int64_t q = ring.planeFirst[k]; q < ring.planeFirst[k + 1]; ++q) {
    const bandRun_t run = ring.runs[q];
    if (run.length > 8) {
      std::memcpy(dst + run.voxel, src + run.voxel, sizeof(float) * static_cast<size_t>(run.length));
      continue;
    }
    for (int64_t i = run.voxel; i < run.voxel + run.length; ++i) dst[i] = src[i];
  }
}

// v masked by m[i] as `mode` says (min(m, 1) v: the order of clampedScaleRange's product).
template <typename L>
inline typename L::V maskValue(L, typename L::V v, const float* m, int64_t i, mgMask mode) {
  if (mode == mgMask::minOne) return minOne(L::load(m + i)) * v;
  if (mode == mgMask::negativeZero) return zeroWhereNegativeZero(L::load(m + i), v);
  return v;
}

// Entry checks of the level kernels. A level a kernel addresses: storage over a well-formed grid.
bool levelUsable(const mgLevel_t& level) { return level.data != nullptr && gridWellFormed(level.topology); }
// `coarse` is the level below `fine` by the hierarchy rule (the transfers index one from the other).
bool isCoarserLevel(const fieldTopology_t& fine, const fieldTopology_t& coarse) {
  const int64_t f[3] = {fine.nx, fine.ny, fine.nz};
  int64_t c[3];
  mgCoarserDims(f, c);
  return gridWellFormed(fine) && gridWellFormed(coarse) && c[0] == coarse.nx && c[1] == coarse.ny && c[2] == coarse.nz;
}
// A sweep's per-plane dot slots: one per z plane.
bool dotFits(const CChunkSums* dot, const fieldTopology_t& t) { return !dot || dot->size() == t.nz; }

// ------------------------------------------------------------------ restriction

constexpr int64_t kRestrictBlock = 64;  // coarse voxels per block of a row
constexpr float kRestrictScale = 1.0f / 512.0f;

// One coarse row (j, k) of the restriction. base[c][b] is the flat index of fine row
// (y = 2j - 2 + b, z = 2k - 2 + c) at x = 0.
void restrictRow(const float* R, int64_t countf, const int64_t base[4][4], float* bRow, int64_t nxc, bool clamped) {
  if (clamped) {
    // Some run of this row reaches the end of the fine array: every run is read through the
    // clamp, one coarse voxel at a time.
    static const float w[4] = {1.0f, 3.0f, 3.0f, 1.0f};
    for (int64_t i = 1; i < nxc - 1; ++i) {
      float total = 0.0f;
      for (int c = 0; c < 4; ++c) {
        float plane = 0.0f;
        for (int b = 0; b < 4; ++b) {
          int64_t s0 = base[c][b] + 2 * i - 2;
          if (s0 + 3 >= countf) s0 = countf - 4;
          const float run = (R[s0] + R[s0 + 3]) + 3.0f * (R[s0 + 1] + R[s0 + 2]);
          plane = plane + w[b] * run;
        }
        total = total + w[c] * plane;
      }
      bRow[i] = total * kRestrictScale;
    }
    return;
  }
  alignas(32) float v[2 * kRestrictBlock + 8];
  for (int64_t i0 = 1; i0 < nxc - 1; i0 += kRestrictBlock) {
    const int64_t i1 = std::min(nxc - 1, i0 + kRestrictBlock);
    const int64_t xf0 = 2 * i0 - 2;
    const int64_t cnt = 2 * (i1 - i0) + 2;
    // Column sums over the 4 x 4 fine rows with the (1, 3, 3, 1) weights of y and z.
    forRange(0, cnt, [&](auto lane, int64_t t) {
      using L = decltype(lane);
      using V = typename L::V;
      const int64_t xf = xf0 + t;
      const V three(3.0f);
      V col[4];
      for (int c = 0; c < 4; ++c)
        col[c] = (L::load(R + base[c][0] + xf) + L::load(R + base[c][3] + xf)) +
                 three * (L::load(R + base[c][1] + xf) + L::load(R + base[c][2] + xf));
      L::store(v + t, (col[0] + col[3]) + three * (col[1] + col[2]));
    });
    for (int64_t i = i0; i < i1; ++i) {
      const int64_t t = 2 * (i - i0);
      bRow[i] = ((v[t] + v[t + 3]) + 3.0f * (v[t + 1] + v[t + 2])) * kRestrictScale;
    }
  }
}

void restrictPlane(const mgLevel_t& fine, mgLevel_t& coarse, int64_t k) {
  const fieldTopology_t& ft = fine.topology;
  const fieldTopology_t& ct = coarse.topology;
  const int64_t nxc = ct.nx, nyc = ct.ny, nzc = ct.nz, sc = ct.slice;
  float* plane = coarse.data + sc * k;
  if (k == 0 || k == nzc - 1 || nxc < 3 || nyc < 3) {
    std::memset(plane, 0, sizeof(float) * static_cast<size_t>(sc));
    return;
  }
  std::memset(plane, 0, sizeof(float) * static_cast<size_t>(nxc));
  std::memset(plane + nxc * (nyc - 1), 0, sizeof(float) * static_cast<size_t>(nxc));
  for (int64_t j = 1; j < nyc - 1; ++j) {
    float* bRow = plane + nxc * j;
    bRow[0] = 0.0f;
    bRow[nxc - 1] = 0.0f;
    int64_t base[4][4];
    for (int c = 0; c < 4; ++c)
      for (int b = 0; b < 4; ++b) base[c][b] = ft.nx * (2 * j - 2 + b) + ft.slice * (2 * k - 2 + c);
    const int64_t lastRead = base[3][3] + 2 * (nxc - 2) + 1;
    restrictRow(fine.data, ft.count, base, bRow, nxc, lastRead >= ft.count);
  }
}

// ------------------------------------------------------------------ prolongation

constexpr float kProlongScale = 1.0f / 16.0f;

// Coarse index and weight pairs of a fine index f: f = 2m gets (m, 3) and (m + 1, 1),
// f = 2m + 1 gets (m, 1) and (m + 1, 3).
inline void coarsePair(int64_t f, int64_t& m, float& w0, float& w1) {
  m = f >> 1;
  w0 = (f & 1) ? 1.0f : 3.0f;
  w1 = (f & 1) ? 3.0f : 1.0f;
}

// With unitBase (baseScale 1), base enters unscaled: 1 x is x.
template <bool unitBase>
void prolongPlane(const mgLevel_t& coarse, const float* base, float baseScale, float* dst, const fieldTopology_t& ft,
                  int64_t kf, const float* mask, mgMask mode, float* copy) {
  const fieldTopology_t& ct = coarse.topology;
  const int64_t nxf = ft.nx, nxc = ct.nx, sc = ct.slice;
  const float* xc = coarse.data;
  int64_t mz;
  float wz0, wz1;
  coarsePair(kf, mz, wz0, wz1);
  // Fine voxel i's value from the prolonged sum u (before the 1/16 scale).
  auto finish = [&](auto lane, typename decltype(lane)::V u, int64_t i) {
    using L = decltype(lane);
    using V = typename L::V;
    const V ui = u * V(kProlongScale);
    const V v = unitBase ? L::load(base + i) + ui : V(baseScale) * L::load(base + i) + ui;
    const V out = maskValue(lane, v, mask, i, mode);
    L::store(dst + i, out);
    if (copy) L::store(copy + i, out);
  };
  int64_t jf = 0;
  forInteriorRows(ft, dst, kf, kf + 1, [&](int64_t first, int64_t last) {
    const int64_t row = first - 1;
    ++jf;  // rows come in order from y = 1
    int64_t my;
    float wy0, wy1;
    coarsePair(jf, my, wy0, wy1);
    const float* r00 = xc + sc * mz + nxc * my;
    const float* r01 = r00 + nxc;       // y + 1
    const float* r10 = r00 + sc;        // z + 1
    const float* r11 = r00 + sc + nxc;  // y + 1, z + 1
    const float w00 = wz0 * wy0, w01 = wz0 * wy1, w10 = wz1 * wy0, w11 = wz1 * wy1;
    // Coarse row combination over y and z at coarse voxel m (or the packet from m).
    auto combined = [&](auto lane, int64_t m) {
      using L = decltype(lane);
      using V = typename L::V;
      return (V(w00) * L::load(r00 + m) + V(w01) * L::load(r01 + m)) +
             (V(w10) * L::load(r10 + m) + V(w11) * L::load(r11 + m));
    };
    // Along x: fine 2m gets 3 t(m) + t(m + 1), fine 2m + 1 gets t(m) + 3 t(m + 1). The whole row
    // is done from x = 0 (rows start on a packet boundary when nx is a multiple of 8), its two
    // face voxels set back to 0 at the end. Groups of 16 fine voxels straight from the coarse
    // rows (t(m + 1) loaded, not shifted through memory), the rest through the block buffers.
    const avxsf three(3.0f);
    int64_t x = 0;
    for (; x + 16 <= nxf; x += 16) {
      const int64_t m = x / 2;
      const avxsf t0 = combined(packetLane{}, m), t1 = combined(packetLane{}, m + 1);
      const avxsf even = three * t0 + t1;
      const avxsf odd = t0 + three * t1;
      const __m256 lo = _mm256_unpacklo_ps(even.v, odd.v);
      const __m256 hi = _mm256_unpackhi_ps(even.v, odd.v);
      finish(packetLane{}, avxsf(_mm256_permute2f128_ps(lo, hi, 0x20)), row + x);
      finish(packetLane{}, avxsf(_mm256_permute2f128_ps(lo, hi, 0x31)), row + x + 8);
    }
    if (x < nxf) {
      // Fewer than 16 fine voxels left: coarse voxels m0 .. m0 + 8 (0 past the row's end).
      alignas(32) float tb[16];
      alignas(32) float ub[16];
      const int64_t m0 = x / 2;
      const int64_t mEnd = std::min(nxc, m0 + 9);
      std::memset(tb, 0, sizeof(tb));
      forRange(m0, mEnd, [&](auto lane, int64_t m) { decltype(lane)::store(tb + (m - m0), combined(lane, m)); });
      for (int64_t u = 0; u < 8; ++u) {
        ub[2 * u] = 3.0f * tb[u] + tb[u + 1];
        ub[2 * u + 1] = tb[u] + 3.0f * tb[u + 1];
      }
      forRange(x, nxf, [&](auto lane, int64_t xi) { finish(lane, decltype(lane)::load(ub + (xi - x)), row + xi); });
    }
    dst[row] = 0.0f;
    dst[last] = 0.0f;
    if (copy) {
      copy[row] = 0.0f;
      copy[last] = 0.0f;
    }
  });
}

}  // namespace

// ---------------------------------------------------------------------- levels

int64_t mgGuardFloats(int64_t slice) { return 8 * ((slice + 7) / 8); }

bool mgCoarserDims(const int64_t fine[3], int64_t coarse[3]) {
  for (int a = 0; a < 3; ++a) coarse[a] = static_cast<int64_t>(std::ceil(static_cast<float>(fine[a] - 2) * 0.5f)) + 2;
  return std::min(coarse[0], std::min(coarse[1], coarse[2])) >= 5;
}

int64_t mgLevelCount(int64_t nx, int64_t ny, int64_t nz) {
  int64_t dims[3] = {nx, ny, nz}, next[3];
  int64_t levels = 1;
  while (mgCoarserDims(dims, next)) {
    ++levels;
    std::copy(next, next + 3, dims);
  }
  return levels;
}

bool mgAllocateLevel(mgLevel_t& level, const int64_t dims[3], float voxel) {
  level = mgLevel_t{};
  fieldTopology_t& t = level.topology;
  t.nx = dims[0];
  t.ny = dims[1];
  t.nz = dims[2];
  t.slice = t.nx * t.ny;
  t.count = t.slice * t.nz;
  t.voxel = voxel;
  const int64_t guard = mgGuardFloats(t.slice);
  const uint64_t floats = static_cast<uint64_t>(t.count) + 2u * static_cast<uint64_t>(guard);
  void* p = alignedAlloc(static_cast<size_t>(floats) * sizeof(float));
  if (!p) return false;
  std::memset(p, 0, static_cast<size_t>(floats) * sizeof(float));
  level.buffer = static_cast<float*>(p);
  level.data = level.buffer + guard;
  return true;
}

void mgWrapLevel(mgLevel_t& level, float* data, const fieldTopology_t& t) {
  level.data = data;
  level.buffer = nullptr;
  level.topology = t;
}

void mgFreeLevel(mgLevel_t& level) {
  if (level.buffer) alignedFree(level.buffer);
  level = mgLevel_t{};
}

// ---------------------------------------------------------------------- collective helpers

void setLevelFace(mgLevel_t& level, int face, float value) {
  const fieldTopology_t& t = level.topology;
  float* d = level.data;
  if (!d || t.count == 0) return;
  const int axis = face / 2;
  const int64_t n = axis == 0 ? t.nx : axis == 1 ? t.ny : t.nz;
  const int64_t layer = (face & 1) ? n - 1 : 0;
  if (axis == 0) {
    for (int64_t k = 0; k < t.nz; ++k)
      for (int64_t j = 0; j < t.ny; ++j) d[layer + t.nx * j + t.slice * k] = value;
  } else if (axis == 1) {
    for (int64_t k = 0; k < t.nz; ++k)
      std::fill(d + t.slice * k + t.nx * layer, d + t.slice * k + t.nx * (layer + 1), value);
  } else {
    std::fill(d + t.slice * layer, d + t.slice * (layer + 1), value);
  }
}

void setMaskFaces(mgLevel_t& level, int64_t participant, int64_t participants, uint8_t faceMask) {
  if (participants < 1) return;
  for (int face = 0; face < 6; ++face) {
    if (face % participants != participant) continue;
    setLevelFace(level, face, (faceMask >> face) & 1 ? 0.0f : 1.0f);
  }
}

void copyZeroFaces(const float* src, float* dst, const fieldTopology_t& t, bool serial) {
  VLX_DCHECK(src && dst && gridWellFormed(t));
  mgFor(serial, 0, t.nz, 1, [&](int64_t& kb, int64_t& ke) {
    forInteriorRows(t, dst, kb, ke, [&](int64_t f, int64_t l) {
      if (dst != src) std::memcpy(dst + f, src + f, sizeof(float) * static_cast<size_t>(l - f));
    });
  });
}

// ---------------------------------------------------------------------- transfers

void restrictResidual(const mgLevel_t& fineR, mgLevel_t& coarseB, bool serial) {
  VLX_DCHECK(levelUsable(fineR) && levelUsable(coarseB));
  VLX_DCHECK(isCoarserLevel(fineR.topology, coarseB.topology));
  mgFor(serial, 0, coarseB.topology.nz, 1, [&](int64_t& kb, int64_t& ke) {
    for (int64_t k = kb; k < ke; ++k) restrictPlane(fineR, coarseB, k);
  });
}

void prolongCorrection(const mgLevel_t& coarseX, const float* base, float baseScale, float* dst,
                       const fieldTopology_t& fineT, bool serial, const float* mask, mgMask mode, float* copy,
                       const ringPlan_t* ring) {
  VLX_DCHECK(levelUsable(coarseX) && base && dst);
  VLX_DCHECK(isCoarserLevel(fineT, coarseX.topology));
  VLX_DCHECK(mode == mgMask::none || mask);
  VLX_DCHECK(!ring || ring->planeFirst.size == fineT.nz + 1);
  // With a ring the copy is made plane by plane after the plane is done, so it may be the base.
  float* whole = ring ? nullptr : copy;
  mgFor(serial, 0, fineT.nz, 1, [&](int64_t& kb, int64_t& ke) {
    for (int64_t k = kb; k < ke; ++k) {
      if (baseScale == 1.0f) prolongPlane<true>(coarseX, base, baseScale, dst, fineT, k, mask, mode, whole);
      else prolongPlane<false>(coarseX, base, baseScale, dst, fineT, k, mask, mode, whole);
      if (whole) copyFaceVoxels(dst, whole, fineT, k);
      if (copy && ring) copyRingPlane(*ring, dst, copy, k);
    }
  });
}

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
    mgFor(serial, 0, t.nz, 1, [&](int64_t& kb, int64_t& ke) {
      forInteriorRows(t, r, kb, ke, [&](int64_t f, int64_t l) { forRange(f, l, op); });
    });
  } else {
    mgFor(serial, 0, t.count, 4096, [&](int64_t& f, int64_t& l) { forRange(f, l, op); });
  }
}

void smoothLevel(const float* y, const float* b, float* out, const fieldTopology_t& t, CChunkSums* dot, bool serial) {
  VLX_DCHECK(y && b && out && gridWellFormed(t));
  VLX_DCHECK(out != y);  // a Jacobi sweep reads the neighbours of what it writes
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
          const V v = L::load(y + i) * V(kMgThird) + (neighbourSum(lane, y, i, nx, s) - bi) * V(kMgNinth);
          L::store(out + i, v);
          if (dot) acc.add(v * bi, i);
        });
      });
      if (dot) acc.storeInto(dot->at(k));
    }
  });
}

void smoothCoarsest(const float* b, float* out, const fieldTopology_t& t, bool serial) {
  VLX_DCHECK(b && out && out != b && gridWellFormed(t));
  const int64_t nx = t.nx, s = t.slice;
  mgFor(serial, 0, t.nz, 1, [&](int64_t& kb, int64_t& ke) {
    forInteriorRows(t, out, kb, ke, [&](int64_t f, int64_t l) {
      forRange(f, l, [&](auto lane, int64_t i) {
        using L = decltype(lane);
        using V = typename L::V;
        const V k(kMgFromZero);
        const V bi = L::load(b + i);
        L::store(out + i, (bi * k) * V(kMgThird) + (scaledNeighbourSum(lane, b, i, nx, s, k) - bi) * V(kMgNinth));
      });
    });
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
  VLX_DCHECK(x && b && d && out && gridWellFormed(t));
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
          const V di = L::load(d + i);
          const V bi = L::load(b + i);
          const V v = zeroWhereZero(
              di, ((neighbourSum(lane, x, i, nx, s) - bi) / di) * V(kMgTwoThirds) + L::load(x + i) * V(kMgThird));
          L::store(out + i, v);
          if (dot) acc.add(v * bi, i);
        });
      });
      if (dot) acc.storeInto(dot->at(k));
    }
  });
}

void residualLevel(const float* x, const float* b, const float* d, float* out, const fieldTopology_t& t, mgMask mode,
                   bool serial) {
  VLX_DCHECK(x && b && d && out && out != x && gridWellFormed(t));
  const int64_t nx = t.nx, s = t.slice;
  mgFor(serial, 0, t.nz, 1, [&](int64_t& kb, int64_t& ke) {
    forInteriorRows(t, out, kb, ke, [&](int64_t f, int64_t l) {
      forRange(f, l, [&](auto lane, int64_t i) {
        using L = decltype(lane);
        using V = typename L::V;
        const V di = L::load(d + i);
        const V v = (di * L::load(x + i) - neighbourSum(lane, x, i, nx, s)) + L::load(b + i);
        L::store(out + i, maskValue(lane, v, d, i, mode));
      });
    });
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

bool ringPlanOf(const GArray<int64_t>& band, const fieldTopology_t& t, GArray<uint8_t>& marks, ringPlan_t& plan) {
  VLX_DCHECK(gridWellFormed(t));
  plan.runs.release();
  plan.planeFirst.release();
  if (t.nx < 3 || t.ny < 3 || t.nz < 3 || marks.size < t.count) return false;
  uint8_t* m = marks.data;
  const int64_t step[7] = {0, -1, 1, -t.nx, t.nx, -t.slice, t.slice};
  for (const int64_t u : band)
    for (const int64_t o : step) m[u + o] = 1;
  bool ok = plan.planeFirst.resize(t.nz + 1, 0);
  // Runs along x, split at row ends; the marks are cleared as they are taken.
  for (int64_t row = 0; row < t.count; row += t.nx)
    for (int64_t x = 0; x < t.nx;) {
      if (!m[row + x]) {
        ++x;
        continue;
      }
      int64_t e = x + 1;
      while (e < t.nx && m[row + e]) ++e;
      std::memset(m + row + x, 0, static_cast<size_t>(e - x));
      if (ok) {
        ok = plan.runs.push_back(bandRun_t{row + x, e - x});
        if (ok) ++plan.planeFirst[row / t.slice + 1];
      }
      x = e;
    }
  if (!ok) {
    plan.runs.release();
    plan.planeFirst.release();
    return false;
  }
  for (int64_t k = 0; k < t.nz; ++k) plan.planeFirst[k + 1] += plan.planeFirst[k];
  return true;
}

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

// ---------------------------------------------------------------------- set-up

void coarseMask(const float* fineMask, const fieldTopology_t& ft, mgLevel_t& coarse, uint8_t faceMask) {
  const fieldTopology_t& ct = coarse.topology;
  VLX_DCHECK(fineMask && levelUsable(coarse));
  VLX_DCHECK(isCoarserLevel(ft, ct));
  float* m = coarse.data;
  std::fill(m, m + ct.count, 1.0f);
  setMaskFaces(coarse, 0, 1, faceMask);
  for (int64_t k = 1; k < ct.nz - 1; ++k)
    for (int64_t j = 1; j < ct.ny - 1; ++j)
      for (int64_t i = 1; i < ct.nx - 1; ++i) {
        bool anyFluid = false;
        for (int64_t c = 0; c < 2 && !anyFluid; ++c)
          for (int64_t b = 0; b < 2 && !anyFluid; ++b) {
            const float* row = fineMask + ft.slice * (2 * k - 1 + c) + ft.nx * (2 * j - 1 + b);
            anyFluid = row[2 * i - 1] != 0.0f || row[2 * i] != 0.0f;
          }
        if (!anyFluid) m[i + ct.nx * j + ct.slice * k] = 0.0f;
      }
}

void diagonalFromMask(const float* mask, float* out, const fieldTopology_t& t) {
  VLX_DCHECK(mask && out && out != mask && gridWellFormed(t));
  const int64_t nx = t.nx, s = t.slice;
  forInteriorRows(t, out, 0, t.nz, [&](int64_t f, int64_t l) {
    for (int64_t i = f; i < l; ++i) out[i] = neighbourSum(scalarLane{}, mask, i, nx, s) * mask[i];
  });
}

}  // namespace dravcore
