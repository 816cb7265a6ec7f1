// Size limit of SDF grids.
#include "sdf/sdf_limits.h"

#include <atomic>
#include <string>

#include "core_system/logging.h"
#include "math/field3d.h"

namespace dravcore {
namespace {
// Shared by every thread and read with relaxed ordering, since only the number itself is read
// through it. The default is 2^30 voxels.
std::atomic<int64_t> g_voxelLimit{int64_t(1) << 30};
}  // namespace

int64_t sdfVoxelLimit() { return g_voxelLimit.load(std::memory_order_relaxed); }

int64_t setSdfVoxelLimit(int64_t voxels) {
  // Any value below 64, including zero or a negative one, becomes 64, so a 4 x 4 x 4 grid is
  // always allowed. The exchange returns the old limit, so a caller can restore it.
  return g_voxelLimit.exchange(voxels < 64 ? 64 : voxels, std::memory_order_relaxed);
}

bool sdfGridAllowed(const int64_t dims[3], const char* tag) {
  int64_t slice = 0, count = 0;
  const int64_t limit = sdfVoxelLimit();
  // A negative extent, or a product that passes int64, counts as overflow and is reported as "more
  // than 2^63" instead of a wrapped count. For example, 2^21 voxels per axis gives 2^63, which
  // overflows.
  const bool overflow = dims[0] < 0 || dims[1] < 0 || dims[2] < 0 ||
                        __builtin_mul_overflow(dims[0], dims[1], &slice) ||
                        __builtin_mul_overflow(slice, dims[2], &count);
  if (!overflow && count <= limit) return true;
  const std::string n = overflow ? std::string("more than 2^63") : std::to_string(count);
  logError((std::string(tag) + ": Grid of " + n + " voxels exceeds the limit of " + std::to_string(limit) +
            " voxels!")
               .c_str());
  return false;
}

bool sdfBoxAllowed(float voxel, const vec3_t<float>& boxMin, const vec3_t<float>& boxMax, int64_t alignment,
                   const char* tag) {
  // The negated test lets NaN and sizes below 0.001 pass, so the resize reports them itself.
  if (!(voxel >= 0.001f)) return true;
  voxelBounds_t b;
  // A box that boxToVoxelBounds cannot convert also passes. The dims are the extents of the
  // half-open voxel bounds.
  if (!CDataField3D<float>::boxToVoxelBounds(voxel, boxMin, boxMax, b, alignment)) return true;
  const int64_t dims[3] = {b.hi[0] - b.lo[0], b.hi[1] - b.lo[1], b.hi[2] - b.lo[2]};
  return sdfGridAllowed(dims, tag);
}

}  // namespace dravcore
