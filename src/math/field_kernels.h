// Collective field kernels on the library's thread pool.
//
// Every participant of the running pool job calls these with the same arguments, in the
// same order (each opens with the pool's barrier); outside a job the calling thread runs
// them alone. None ends with a barrier unless it says so: read the field, or hand it to
// another loop, only after CThreadPool::barrier.
#pragma once

#include <cstdint>

#include "core_system/garray.h"
#include "math/bbox.h"
#include "math/field3d.h"

namespace dravcore {

// Range kernel: data[first .. last - 1] = 0, exactly the chunk. Holds the address of the
// caller's data pointer, so one object serves every chunk of a loop.
struct zeroRange {
  float* const* data;
  void operator()(int64_t& first, int64_t& last) const;
};

// Every voxel set to 0; chunks of 4096 voxels. No closing barrier.
void fieldOpParallel(CDataField3D<float>& field);

// The six face layers (x = 0, x = nx-1, y = 0, y = ny-1, z = 0, z = nz-1) set to 0, one
// face per chunk. Each edge and corner voxel belongs to exactly one face task, so no voxel
// is written by two threads. No closing barrier.
void fillBordersParallel(CDataField3D<float>& field);

// Every voxel of src copied into dst when both are non-empty fields of one grid (else
// nothing); chunks of 4096 voxels. No closing barrier.
void copyFieldParallel(CDataField3D<float>& dst, const CDataField3D<float>& src);

// Puts every field of `keep` on the grid of the world box at voxel size `voxel` (alignment 4,
// ratio 3) keeping its content, scratch[i] lending its storage to keep[i] when present; then
// every field of `scratch` on the same grid with all values 0. One field per chunk, so each
// field is touched by one thread. Returns the same value on every participant: true when
// every resize succeeded. Ends with a barrier.
bool resizeFieldsParallel(const bbox_t<float>& box, float voxel, const GArray<CDataField3D<float>*>& keep,
                          const GArray<CDataField3D<float>*>& scratch);

// copyOverlapResampled shared out over the destination's z layers (chunks of 2 layers).
// No closing barrier.
void copyOverlapResampledParallel(CDataField3D<float>& dst, const CDataField3D<float>& src);

}  // namespace dravcore
