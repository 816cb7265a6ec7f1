// Helpers shared by the files of the multigrid level kernels (not part of the API): face and
// ring copies, the masking of a kernel's output, the kernels' entry checks and the restriction
// of one plane.
#pragma once

#include <cstdint>
#include <cstring>

#include "math/field3d.h"
#include "solver/multigrid_levels.h"
#include "solver/row_kernels.h"

namespace dravcore {
namespace mgrows {

// The face voxels of plane k (the whole plane on a z face, else its two face rows and the
// two x-face voxels of every row) copied from src to dst.
inline void copyFaceVoxels(const float* src, float* dst, const fieldTopology_t& t, int64_t k) {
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
inline void copyRingPlane(const ringPlan_t& ring, const float* src, float* dst, int64_t k) {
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
  if (mode == mgMask::minOne) return rowkernels::minOne(L::load(m + i)) * v;
  if (mode == mgMask::negativeZero) return rowkernels::zeroWhereNegativeZero(L::load(m + i), v);
  return v;
}

// Entry checks of the level kernels. A level a kernel addresses: storage over a well-formed grid.
inline bool levelUsable(const mgLevel_t& level) { return level.data != nullptr && gridWellFormed(level.topology); }
// `coarse` is the level below `fine` by the hierarchy rule (the transfers index one from the other).
inline bool isCoarserLevel(const fieldTopology_t& fine, const fieldTopology_t& coarse) {
  const int64_t f[3] = {fine.nx, fine.ny, fine.nz};
  int64_t c[3];
  mgCoarserDims(f, c);
  return gridWellFormed(fine) && gridWellFormed(coarse) && c[0] == coarse.nx && c[1] == coarse.ny && c[2] == coarse.nz;
}

// Plane k of the full-weighting restriction of fine into coarse (restrictResidual's values), its
// faces 0.
void restrictPlane(const mgLevel_t& fine, mgLevel_t& coarse, int64_t k);

}  // namespace mgrows
}  // namespace dravcore
