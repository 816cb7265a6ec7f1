// Size limit of grids sized from user data.
#include "math/field_limits.h"

#include <atomic>

#include "core_system/logging.h"
#include "math/field_voxel_size.h"

namespace dravcore {
namespace {
// The limit starts at 2^30 voxels (1073741824); relaxed ordering is used because only this one
// value is loaded or exchanged.
std::atomic<int64_t> g_voxelLimit{int64_t(1) << 30};
}  // namespace

int64_t fieldVoxelLimit() { return g_voxelLimit.load(std::memory_order_relaxed); }

int64_t setFieldVoxelLimit(int64_t voxels) {
  // Values below 64 are raised to 64, so a requested limit of 0 or a negative one still admits a 4
  // x 4 x 4 grid; the limit it replaced is returned.
  return g_voxelLimit.exchange(voxels < 64 ? 64 : voxels, std::memory_order_relaxed);
}

// Any negative size, or a product that overflows int64_t, gives -1; for example dims {2^32, 2^32,
// 1} overflow at the first multiply.
int64_t gridVoxelCount(const int64_t dims[3]) {
  int64_t slice = 0, count = 0;
  if (dims[0] < 0 || dims[1] < 0 || dims[2] < 0 || __builtin_mul_overflow(dims[0], dims[1], &slice) ||
      __builtin_mul_overflow(slice, dims[2], &count))
    return -1;
  return count;
}

// Each axis extent is hi - lo, so bounds with hi below lo also end in -1, as does a subtraction
// that overflows.
int64_t gridVoxelCount(const voxelBounds_t& b) {
  int64_t dims[3];
  for (int a = 0; a < 3; ++a)
    if (__builtin_sub_overflow(b.hi[a], b.lo[a], &dims[a])) return -1;
  return gridVoxelCount(dims);
}

std::string voxelLimitMessage(const char* tag, int64_t count) {
  const std::string n = count < 0 ? std::string("more than 2^63") : std::to_string(count);
  return std::string(tag) + ": Grid of " + n + " voxels exceeds the limit of " + std::to_string(fieldVoxelLimit()) +
         " voxels!";
}

namespace {
bool countWithinLimit(int64_t count, const char* tag) {
  // A negative count, from overflow or inverted bounds, fails here and is logged through
  // voxelLimitMessage.
  if (count >= 0 && count <= fieldVoxelLimit()) return true;
  logError(voxelLimitMessage(tag, count).c_str());
  return false;
}
}  // namespace

bool gridWithinLimit(const int64_t dims[3], const char* tag) { return countWithinLimit(gridVoxelCount(dims), tag); }

bool gridWithinLimit(const voxelBounds_t& bounds, const char* tag) {
  return countWithinLimit(gridVoxelCount(bounds), tag);
}

bool boxWithinLimit(float voxel, const vec3_t<float>& boxMin, const vec3_t<float>& boxMax, int64_t alignment,
                    const char* tag) {
  // A voxel size no field holds, or a box that gives no bounds, returns true: only a box that
  // converts to bounds is counted against the limit.
  if (!fieldHoldsVoxelSize(voxel)) return true;
  voxelBounds_t b;
  if (!boxToVoxelBounds(voxel, boxMin, boxMax, b, alignment)) return true;
  return gridWithinLimit(b, tag);
}

}  // namespace dravcore
