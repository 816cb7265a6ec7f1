// Level grids and their set-up, and the transfers between levels (restriction, prolongation)
// of the two V-cycles. The smoothers and residuals are in solver/multigrid_smoothers.cpp.
#include "solver/multigrid_levels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "core_system/dcheck.h"
#include "core_system/memory.h"
#include "core_system/thread_pool.h"
#include "math/avxsf.h"
#include "solver/multigrid_rows.h"
#include "solver/row_kernels.h"

namespace dravcore {
namespace {

using namespace rowkernels;
using namespace mgrows;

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

}  // namespace

void mgrows::restrictPlane(const mgLevel_t& fine, mgLevel_t& coarse, int64_t k) {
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

namespace {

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
