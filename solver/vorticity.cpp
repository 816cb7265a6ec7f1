// Vorticity confinement, block means onto coarse fields, and coarse fields added back.
#include "solver/vorticity.h"

#include <algorithm>
#include <cmath>

#include "core_system/logging.h"
#include "core_system/thread_pool.h"

namespace dravcore {
namespace confinement {

// Each output voxel takes central differences of the velocity: offset ±1 is the x neighbour, ±nx
// the y neighbour and ±slice the z neighbour. Vorticity runs this only over [slice, count -
// slice), so the ±slice reads stay inside the arrays. The scale c = 0.5 / (spaceScale h) turns
// each difference into a derivative over 2h.
void curlRange::operator()(int64_t& first, int64_t& last) const {
  const avxsf cv(c);
  const int64_t n = nx, s = slice;
  forPackets(first, last, [&](const auto& l, int64_t i) {
    // This is wx = d(uz)/dy - d(uy)/dz. The other two lines follow the same pattern with the axes
    // rotated.
    const avxsf x = cv * (((l.load(uz + i + n) - l.load(uz + i - n)) - l.load(uy + i + s)) + l.load(uy + i - s));
    const avxsf y = cv * (((l.load(ux + i + s) - l.load(ux + i - s)) - l.load(uz + i + 1)) + l.load(uz + i - 1));
    const avxsf z = cv * (((l.load(uy + i + 1) - l.load(uy + i - 1)) - l.load(ux + i + n)) + l.load(ux + i - n));
    l.store(wx + i, x);
    l.store(wy + i, y);
    l.store(wz + i, z);
    // The magnitude is stored for the force pass, which takes its gradient.
    l.store(wm + i, vsqrt(x * x + y * y + z * z));
  });
}

// Face index 0..5 gives axis = face / 2 and upper = odd. For example, face 3 is axis y, upper, so
// layer ny - 1 is cleared.
void clearOwnedFace(CDataField3D<float>& field, int64_t face) {
  const fieldTopology_t& t = field.topology;
  // An empty field has no layers to clear.
  if (t.count == 0) return;
  const int axis = static_cast<int>(face / 2);
  const bool upper = (face & 1) != 0;
  const int64_t n = axis == 0 ? t.nx : axis == 1 ? t.ny : t.nz;
  if (upper && n < 2) return;  // a single layer belongs to the lower face
  const int64_t layer = upper ? n - 1 : 0;
  // The x faces clear their whole layer, including the edges they share with the y and z faces.
  if (axis == 0) {
    field.fillLayer(0, layer, 0.0f);
    return;
  }
  float* d = field.data.data;
  // Only x indices 1 .. nx - 2 are cleared, so the x faces' voxels are skipped. With nx <= 2 there
  // are none.
  const int64_t x0 = 1, x1 = t.nx - 1;
  if (x1 <= x0) return;
  // For a y face, row `layer` is cleared in every z plane.
  if (axis == 1) {
    for (int64_t k = 0; k < t.nz; ++k)
      std::fill(d + t.slice * k + t.nx * layer + x0, d + t.slice * k + t.nx * layer + x1, 0.0f);
    return;
  }
  // A z face clears only rows 1 .. ny - 2 of its plane, skipping the voxels of the y faces as
  // well.
  for (int64_t j = 1; j < t.ny - 1; ++j)
    std::fill(d + t.slice * layer + t.nx * j + x0, d + t.slice * layer + t.nx * j + x1, 0.0f);
}

}  // namespace confinement

namespace {

using field_t = CDataField3D<float>;
using confinement::forPackets;

// u += K (n x w) over a chunk, n the direction of grad |w|, K = k or k multiplier[i].
struct vorticityForceRange {
  float* ux;
  float* uy;
  float* uz;
  const float* wx;
  const float* wy;
  const float* wz;
  const float* wm;
  const float* multiplier;  // null: none
  int64_t nx;
  int64_t slice;
  // c scales the gradient as in the curl. k is strength h as passed by Vorticity.
  float c;
  float k;
  // The unit direction n of grad |w| is computed with an exact division. Then u += K (n x w)
  // component by component: (ny wz - nz wy, nz wx - nx wz, nx wy - ny wx). The wm reads reach one
  // slice to either side of the chunk.
  void operator()(int64_t& first, int64_t& last) const {
    const avxsf cv(c), kv(k);
    forPackets(first, last, [&](const auto& l, int64_t i) {
      avxsf dx, dy, dz;
      confinement::gradientDirection(l, wm, i, nx, slice, cv, false, dx, dy, dz);
      // A null multiplier leaves the uniform k; otherwise k is scaled per voxel.
      const avxsf kk = multiplier ? kv * l.load(multiplier + i) : kv;
      const avxsf ax = l.load(wx + i), ay = l.load(wy + i), az = l.load(wz + i);
      l.store(ux + i, l.load(ux + i) + kk * (dy * az - dz * ay));
      l.store(uy + i, l.load(uy + i) + kk * (dz * ax - dx * az));
      l.store(uz + i, l.load(uz + i) + kk * (dx * ay - dy * ax));
    });
  }
};

// Sum of n consecutive values, eight at a time while a packet fits.
float rowSum(const float* row, int64_t n) {
  // With n < 8 only the scalar loop runs. For example, n = 12 sums one packet over 0..7 and then
  // adds 8..11 one by one.
  int64_t x = 0;
  float sum = 0.0f;
  if (n >= 8) {
    avxsf acc = avxsf::zero();
    for (; x + 8 <= n; x += 8) acc += avxsf::load(row + x);
    sum = hsum(acc);
  }
  for (; x < n; ++x) sum += row[x];
  return sum;
}

// Block means of 4^3 blocks for eight blocks along x at once: coarse voxels i0 .. i0 + 7 of coarse
// row (j, k). The sums are those of the scalar loop (each row of four summed from 0 in order,
// the sixteen rows in order), so the results are identical. Taken out of the source when
// Subtract.
template <bool Subtract>
void blockMeans4x8(const float* in, float* src, float* out, int64_t nx, int64_t slice, int64_t corner, float inv) {
  // Transposed by halves, half h of t[e] holds element e of blocks 2q + h, q = 0 .. 3, so the
  // block order in a packet is 0 2 4 6 | 1 3 5 7.
  avxsf sum = avxsf::zero();
  // The sixteen rows (dz, dy) of the 4 x 4 cross-section are visited in the scalar loop's order.
  // Each row spans 32 floats, which are the four x values of eight blocks.
  for (int64_t dz = 0; dz < 4; ++dz)
    for (int64_t dy = 0; dy < 4; ++dy) {
      const float* row = in + corner + slice * dz + nx * dy;
      avxsf t[4];
      transposeHalves(avxsf::load(row).v, avxsf::load(row + 8).v, avxsf::load(row + 16).v, avxsf::load(row + 24).v, t);
      // This starts from zero and adds the four elements in order, as rowSum does for n = 4.
      // Adding rs to sum then matches the scalar `sum += rowSum(...)` step for step.
      const avxsf rs = (((avxsf::zero() + t[0]) + t[1]) + t[2]) + t[3];
      sum = sum + rs;
    }
  // Here inv is 1 / 64.
  const avxsf mean = sum * avxsf(inv);
  alignas(32) float m[8];
  mean.storeAligned(m);
  // Lane q holds block order[q]; for example, lane 1 holds block 2. The loop writes each mean back
  // to its coarse voxel i0 + block.
  const int order[8] = {0, 2, 4, 6, 1, 3, 5, 7};
  for (int q = 0; q < 8; ++q) out[order[q]] = m[q];
  if constexpr (Subtract) {
    // Packet p of a row holds blocks 2p and 2p + 1: their means in its two halves.
    const __m256 spread[4] = {_mm256_permute_ps(mean.v, 0x00), _mm256_permute_ps(mean.v, 0x55),
                              _mm256_permute_ps(mean.v, 0xAA), _mm256_permute_ps(mean.v, 0xFF)};
    // Subtraction comes after all sixteen rows are summed, so the mean is taken over the unchanged
    // values.
    for (int64_t dz = 0; dz < 4; ++dz)
      for (int64_t dy = 0; dy < 4; ++dy) {
        float* row = src + corner + slice * dz + nx * dy;
        // Floats 8p .. 8p + 7 are blocks 2p and 2p + 1. spread[p] holds lane p of each half, which
        // is exactly those two means.
        for (int p = 0; p < 4; ++p) (avxsf::load(row + 8 * p) - avxsf(spread[p])).store(row + 8 * p);
      }
  }
}

// FieldHWL and FieldHWLCascade: the block means of `source` into `destination`, taken out of the
// source when Subtract.
template <bool Subtract, typename Source>
bool blockMeans(int64_t factor, Source& source, field_t& destination) {
  CThreadPool& pool = globalThreadPool();
  fieldTopology_t coarse;
  // A grid without a coarse copy is refused alike on every participant, before any barrier.
  if (!coarseGridOf(factor, source.topology, coarse)) return false;
  // Only participant 0 (or a thread outside a job) resizes. A failure sets the flags so that every
  // participant sees it after the barrier.
  if (pool.currentWorkerIndex() <= 0 && !fitCoarseField(factor, source, destination)) {
    logError("[FieldHWL]: Unable to resize output field!");
    pool.setAllSlotFlags();
  }
  // No participant writes the destination before it has been resized.
  pool.barrier();
  // A resize failure becomes false here, before any voxel is touched.
  if (pool.testAndClearAbort()) return false;

  const int64_t f = effectiveBlockFactor(factor, source.topology);
  // The value is formed in double and then rounded once to float. For example, f = 2 gives 0.125.
  const float inv = 1.0f / static_cast<float>(static_cast<double>(f) * static_cast<double>(f) * static_cast<double>(f));
  const int64_t nx = source.topology.nx, slice = source.topology.slice;
  const float* in = source.data.data;
  float* out = destination.data.data;
  // Work is split over coarse z planes. Each coarse voxel reads and writes only its own f^3 block,
  // so chunks never overlap.
  pool.parallelFor(0, coarse.nz, 2, [&](int64_t& first, int64_t& last) {
    for (int64_t k = first; k < last; ++k)
      for (int64_t j = 0; j < coarse.ny; ++j) {
        int64_t i = 0;
        // For f = 4, eight coarse voxels are done per call, and the scalar loop takes the rest.
        // For example, coarse.nx = 12 gives one call for 0..7 and then scalar 8..11.
        if (f == 4) {
          float* src = nullptr;
          // src is only read when Subtract is true.
          if constexpr (Subtract) src = source.data.data;
          for (; i + 8 <= coarse.nx; i += 8)
            blockMeans4x8<Subtract>(in, src, out + i + coarse.nx * j + coarse.slice * k, nx, slice,
                                    slice * (f * k) + nx * (f * j) + f * i, inv);
        }
        for (; i < coarse.nx; ++i) {
          // This is the flat index of the block's lowest corner in the fine grid.
          const int64_t corner = slice * (f * k) + nx * (f * j) + f * i;
          float sum = 0.0f;
          for (int64_t dz = 0; dz < f; ++dz)
            for (int64_t dy = 0; dy < f; ++dy) sum += rowSum(in + corner + slice * dz + nx * dy, f);
          const float mean = sum * inv;
          // As in the packet path, the mean is subtracted only after the whole block has been
          // summed.
          if constexpr (Subtract) {
            for (int64_t dz = 0; dz < f; ++dz)
              for (int64_t dy = 0; dy < f; ++dy) {
                float* row = source.data.data + corner + slice * dz + nx * dy;
                for (int64_t dx = 0; dx < f; ++dx) row[dx] = row[dx] - mean;
              }
          }
          out[i + coarse.nx * j + coarse.slice * k] = mean;
        }
      }
  });
  return true;
}

}  // namespace

void Vorticity(field_t& ux, field_t& uy, field_t& uz, field_t& wx, field_t& wy, field_t& wz, field_t& wm,
               float strength, uint64_t, float timeStep, float spaceScale, const field_t& multiplier) {
  // Every participant has the same arguments, so all of them return here together, before any
  // barrier.
  if (strength == 0.0f || timeStep == 0.0f || spaceScale == 0.0f) return;
  CThreadPool& pool = globalThreadPool();
  const bool owner = pool.currentWorkerIndex() <= 0;
  if (ux.empty() || !field_t::sameTopology(ux, uy) || !field_t::sameTopology(ux, uz) ||
      !field_t::sameTopology(ux, wx) || !field_t::sameTopology(ux, wy) || !field_t::sameTopology(ux, wz) ||
      !field_t::sameTopology(ux, wm)) {
    if (owner) logWarning("[Vorticity]: Some of input fields are invalid or have mismatched topology!");
    return;
  }
  if (!multiplier.empty() && !field_t::sameTopology(multiplier, ux)) {
    if (owner) logWarning("[Vorticity]: Invalid multiplicator field!");
    return;
  }
  const fieldTopology_t& t = ux.topology;
  // For example, spaceScale 1 and voxel 0.5 give c = 1.
  const float c = 0.5f / (spaceScale * t.voxel);

  // The range skips the first and last z planes so that the ±slice reads stay in bounds.
  pool.parallelFor(t.slice, t.count - t.slice, 4096,
                   confinement::curlRange{ux.data.data, uy.data.data, uz.data.data, wx.data.data, wy.data.data,
                                          wz.data.data, wm.data.data, t.nx, t.slice, c});
  // The force pass reads w at neighbouring voxels that other chunks computed.
  pool.barrier();

  // Faces of the curl; the magnitude's first and last z planes, which the force pass reads as
  // neighbours, are cleared too so that no stale values enter the gradient.
  field_t* curl[3] = {&wx, &wy, &wz};
  // There are 20 tasks. Tasks 0..17 are face task % 6 of curl field task / 6; for example, task 9
  // is the y-max face of wy. Task 18 is wm's first z plane and task 19 is its last.
  pool.parallelFor(0, 20, 1, [&](int64_t& first, int64_t& last) {
    for (int64_t task = first; task < last; ++task) {
      if (task < 18) {
        confinement::clearOwnedFace(*curl[task / 6], task % 6);
      } else if (task == 18) {
        wm.fillLayer(2, 0, 0.0f);
      } else if (t.nz > 1) {
        wm.fillLayer(2, t.nz - 1, 0.0f);
      }
    }
  });
  pool.barrier();

  // K = strength h, which is the k of vorticityForceRange.
  pool.parallelFor(t.slice, t.count - t.slice, 4096,
                   vorticityForceRange{ux.data.data, uy.data.data, uz.data.data, wx.data.data, wy.data.data,
                                       wz.data.data, wm.data.data, multiplier.empty() ? nullptr : multiplier.data.data,
                                       t.nx, t.slice, c, strength * t.voxel});
  pool.barrier();
}

// For example, dimensions 64 x 32 x 16 with factor 8 give smallest 16 and a result of min(8, 4) =
// 4. Factor 0 gives 1.
int64_t effectiveBlockFactor(int64_t factor, const fieldTopology_t& source) {
  const int64_t smallest = std::min(source.nx, std::min(source.ny, source.nz));
  if (smallest < 4) return 0;
  if (factor < 1) return 1;
  return std::min(factor, smallest / 4);
}

bool coarseGridOf(int64_t factor, const fieldTopology_t& source, fieldTopology_t& coarse) {
  const int64_t f = effectiveBlockFactor(factor, source);
  if (f < 1) return false;
  const float voxel = static_cast<float>(f) * source.voxel;
  const float r = 1.0f / voxel;
  const int64_t n[3] = {source.nx, source.ny, source.nz};
  const int64_t o[3] = {source.ox, source.oy, source.oz};
  int64_t dims[3], origin[3];
  for (int a = 0; a < 3; ++a) {
    // For example, n = 70 and f = 4 give floor(70 / 16) = 4 and a dimension of 16. Whole blocks
    // therefore never reach past the source.
    dims[a] = 4 * static_cast<int64_t>(std::floor(static_cast<double>(n[a]) / (4.0 * static_cast<double>(f))));
    // The conversion truncates toward zero.
    origin[a] = static_cast<int64_t>(static_cast<float>(o[a]) * source.voxel * r);
  }
  // Members not set below start from their defaults.
  coarse = fieldTopology_t{};
  coarse.nx = dims[0];
  coarse.ny = dims[1];
  coarse.nz = dims[2];
  coarse.slice = dims[0] * dims[1];
  coarse.count = coarse.slice * dims[2];
  coarse.ox = origin[0];
  coarse.oy = origin[1];
  coarse.oz = origin[2];
  coarse.voxel = voxel;
  return true;
}

bool fitCoarseField(int64_t factor, const field_t& source, field_t& coarse) {
  fieldTopology_t t;
  if (!coarseGridOf(factor, source.topology, t)) return false;
  // A field already on the grid keeps its values.
  if (topologyEqual(coarse.topology, t)) return true;
  if (!coarse.resize(t.voxel, t.ox, t.oy, t.oz, t.nx, t.ny, t.nz, 2)) return false;
  // The resize is accepted only if it produced exactly the wanted grid.
  return topologyEqual(coarse.topology, t);
}

bool FieldHWL(int64_t factor, field_t& source, field_t& destination) {
  return blockMeans<true>(factor, source, destination);
}

bool FieldHWLCascade(int64_t factor, const field_t& source, field_t& destination) {
  return blockMeans<false>(factor, source, destination);
}

bool addCoarseField(field_t& fine, const field_t& coarse) {
  const fieldTopology_t& ft = fine.topology;
  const fieldTopology_t& ct = coarse.topology;
  // For example, H = 2 and h = 0.5 give r = 4.
  const float rf = std::trunc(ct.voxel / ft.voxel);
  // The negated comparison also refuses NaN.
  if (!(rf >= 1.0f)) return false;
  // A block wider than any grid axis only fits an empty coarse field.
  if (!(rf <= 1073741824.0f)) return false;
  const int64_t r = static_cast<int64_t>(rf);
  // This bounds every fine index written below.
  if (ct.nx * r > ft.nx || ct.ny * r > ft.ny || ct.nz * r > ft.nz) return false;

  const float* in = coarse.data.data;
  float* out = fine.data.data;
  // Each coarse z plane k writes only fine planes r k .. r k + r - 1, so chunks write disjoint
  // data.
  globalThreadPool().parallelFor(0, ct.nz, 2, [&](int64_t& first, int64_t& last) {
    for (int64_t k = first; k < last; ++k)
      for (int64_t dz = 0; dz < r; ++dz)
        for (int64_t j = 0; j < ct.ny; ++j) {
          const float* values = in + ct.slice * k + ct.nx * j;
          for (int64_t dy = 0; dy < r; ++dy) {
            float* row = out + ft.slice * (r * k + dz) + ft.nx * (r * j + dy);
            int64_t i = 0;
            // For r = 4, one packet covers two coarse voxels: values[i] in the low half and
            // values[i + 1] in the high half, over fine 4i .. 4i + 7.
            if (r == 4)
              for (; i + 2 <= ct.nx; i += 2) {
                const __m256 v =
                    _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_set1_ps(values[i])), _mm_set1_ps(values[i + 1]), 1);
                (avxsf::load(row + 4 * i) + avxsf(v)).store(row + 4 * i);
              }
            for (; i < ct.nx; ++i) {
              const float v = values[i];
              float* block = row + r * i;
              for (int64_t dx = 0; dx < r; ++dx) block[dx] = block[dx] + v;
            }
          }
        }
  });
  return true;
}

}  // namespace dravcore
