// Pressure projection: the pressure gradient taken out of the velocity.
#pragma once

#include <cstdint>

#include "math/field3d.h"
#include "sdf/sdf_pool.h"

namespace dravcore {

// Collective; ends with a barrier and returns the same value on every participant: the
// largest speed sqrt(ux^2 + uy^2 + uz^2) over the voxels outside the first and last z planes
// after the projection (0 when there is none, NaN when some speed is not a number). Steps:
//  1. pressure faces, one axis after the other: a closed face takes the layer two voxels in
//     (p[0] = p[2], p[n-1] = p[n-3]: zero gradient across the wall), an open face 0;
//  2. SDFPressCorrector (solid voxels at obstacle surfaces take a fluid neighbour's pressure);
//  3. u -= 0.5 (p[i+1] - p[i-1]), likewise y and z (unit spacing), over the voxels outside the
//     first and last z planes.
// When a field is empty or the grids differ, participant 0 logs the error "[Pressure]: Some of
// input fields are invalid or have different topology!" and the result is 0 (nothing changes).
float Pressure(CDataField3D<float>& ux, CDataField3D<float>& uy, CDataField3D<float>& uz, CDataField3D<float>& p,
               uint8_t faceMask, const sdfPoolList& obstacles);

}  // namespace dravcore
