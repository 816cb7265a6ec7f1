// Size limit of the grids sized from user data. The extent of a box and the voxel size come
// from ports and files, so a grid is checked before it is allocated: a request above the
// limit is refused with an error line naming its voxel count instead of exhausting memory
// (on Linux an over-large allocation may succeed and the process be killed later, while
// the grid is filled). The field itself refuses a grid above the limit like an allocation
// failure, so nothing above it is ever allocated.
#pragma once

#include <cstdint>
#include <string>

#include "math/vec.h"
#include "math/voxel_bounds.h"

namespace dravcore {

// The largest voxel count of one grid; 2^30 by default.
int64_t fieldVoxelLimit();
// Sets the limit (values below 64 become 64); returns the previous one. For tests and hosts.
int64_t setFieldVoxelLimit(int64_t voxels);

// nx * ny * nz, or -1 when a size is negative or the product overflows.
int64_t gridVoxelCount(const int64_t dims[3]);
int64_t gridVoxelCount(const voxelBounds_t& bounds);

// "<tag>: Grid of <n> voxels exceeds the limit of <limit> voxels!" (a count of -1 reads
// "more than 2^63").
std::string voxelLimitMessage(const char* tag, int64_t count);

// True when the grid is within the limit; otherwise logs voxelLimitMessage (error) and
// returns false.
bool gridWithinLimit(const int64_t dims[3], const char* tag);
bool gridWithinLimit(const voxelBounds_t& bounds, const char* tag);

// The same for the grid that resizeToBox would make from a world box. A box that cannot be
// turned into a grid at all (not finite), or a voxel size the field refuses, passes: the
// resize itself reports those.
bool boxWithinLimit(float voxel, const vec3_t<float>& boxMin, const vec3_t<float>& boxMax, int64_t alignment,
                    const char* tag);

}  // namespace dravcore
