// Size limit of the grids the SDF code allocates (pool fields, proxy grids, refitted
// targets). The extent of a mesh or a box is user data and the voxel size can be small, so
// a grid is checked before it is allocated: a request above the limit is refused with an
// error line instead of exhausting memory (on Linux an over-large allocation may succeed
// and the process be killed later, while the grid is filled).
#pragma once

#include <cstdint>

#include "math/vec.h"

namespace dravcore {

// The largest voxel count of one grid; 2^30 by default.
int64_t sdfVoxelLimit();
// Sets the limit (values below 64 become 64); returns the previous one. For tests and hosts.
int64_t setSdfVoxelLimit(int64_t voxels);

// True when nx * ny * nz is within the limit; otherwise logs "<tag>: Grid of <n> voxels
// exceeds the limit of <limit> voxels!" (error) and returns false.
bool sdfGridAllowed(const int64_t dims[3], const char* tag);

// The same for the grid that resizeToBox would make from a world box. A box that cannot be
// turned into a grid at all (not finite), or a voxel size the field refuses, passes: the
// resize itself reports those.
bool sdfBoxAllowed(float voxel, const vec3_t<float>& boxMin, const vec3_t<float>& boxMax, int64_t alignment,
                   const char* tag);

}  // namespace dravcore
