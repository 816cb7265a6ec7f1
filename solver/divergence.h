// Velocity divergence of the pressure projection.
//
// Central differences at unit spacing (no voxel size):
//   div[i] += 0.5 ((ux[i+1] - ux[i-1]) + (uy[i+nx] - uy[i-nx]) + (uz[i+slice] - uz[i-slice])).
#pragma once

#include <cstdint>

#include "math/field3d.h"
#include "sdf/sdf_pool.h"

namespace dravcore {

// Range kernel: div[i] -= factor ((ux[i+1] - ux[i-1]) + (uy[i+nx] - uy[i-nx]) + (uz[i+slice] -
// uz[i-slice])); the projection passes factor -0.5, so the values already in div act as sources.
// Reads slice voxels on either side of the chunk.
struct divergenceRange {
  float* const* div;
  const float* const* ux;
  const float* const* uy;
  const float* const* uz;
  int64_t nx;
  int64_t slice;
  const float* factor;
  void operator()(int64_t& first, int64_t& last) const;
};

// Collective. When a field is empty or the four grids differ: participant 0 logs the warning
// "[Divergence]: Some of input fields are invalid or have different topology!" and nothing
// changes. Otherwise:
//  1. the velocity component normal to each face: at a closed face (face-mask bit set) its face
//     layer and the layer next to it become 0; at an open face its face layer takes the values
//     of the layer next to it;
//  2. SDFDivCorrector (obstacle surfaces are walls);
//  3. the central differences over the voxels outside the first and last z planes, added to
//     what div holds (the caller clears div between passes);
//  4. div = 0 inside the obstacles and on the six faces.
// Ends with a barrier.
void Divergence(CDataField3D<float>& ux, CDataField3D<float>& uy, CDataField3D<float>& uz, CDataField3D<float>& div,
                uint8_t faceMask, const sdfPoolList& obstacles);

}  // namespace dravcore
