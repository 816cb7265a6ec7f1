// Differential operators on dense fields: gradient, divergence, curl, Laplacian and mean
// curvature, by central differences on flat indices. With c = 0.5 / (scale * voxel size), the
// neighbours of voxel i are i +- 1 (x), i +- nx (y) and i +- nx*ny (z); the results are written
// for the voxels between the first and the last z layer, eight voxels per step with streaming
// stores (any grid size: the ends of a range are done with partial packets). Voxels on the x
// and y faces inside that range take their flat-index neighbours (the previous or next row).
//
// Calling contract: every participant of a running pool job calls a kernel with the same
// arguments (outside a job the caller does all the work alone). Each kernel first checks its
// fields: all non-empty, all on the first field's grid, and no field it writes also read by it
// (every input distinct from every output); otherwise it does nothing. No closing barrier.
#pragma once

#include "math/field3d.h"

namespace dravcore {

// The six faces of the source are set to 0 (the source changes), then
// g = c * (s[i+1] - s[i-1], s[i+nx] - s[i-nx], s[i+nx*ny] - s[i-nx*ny]). With normalise,
// m = (gx*gx + gy*gy) + gz*gz and g becomes 0 where m < 0.00001, else g / sqrt(m).
void fieldGradient(CDataField3D<float>& src, CDataField3D<float>& gx, CDataField3D<float>& gy, CDataField3D<float>& gz,
                   float scale, bool normalise);

// Each component's two faces across its own axis take the next inner layer (the inputs
// change), then result = c * (((x[i+1] - x[i-1]) + (y[i+nx] - y[i-nx])) + (z[i+s] - z[i-s])),
// then the result's six faces are set to 0. The four fields must be distinct.
void fieldDivergence(CDataField3D<float>& x, CDataField3D<float>& y, CDataField3D<float>& z,
                     CDataField3D<float>& result, float scale);

// r = c * ((z[i+nx] - z[i-nx]) - (y[i+s] - y[i-s]), (x[i+s] - x[i-s]) - (z[i+1] - z[i-1]),
//          (y[i+1] - y[i-1]) - (x[i+nx] - x[i-nx])); no face step.
void fieldCurl(const CDataField3D<float>& x, const CDataField3D<float>& y, const CDataField3D<float>& z,
               CDataField3D<float>& rx, CDataField3D<float>& ry, CDataField3D<float>& rz, float scale);

// The gradient of src into the auxiliary fields (normalised for the curvature), then their
// divergence into result: the Laplacian (two-voxel-wide stencil, weight c*c) or the mean
// curvature div(grad s / |grad s|). Five distinct fields.
void fieldLaplacianCurvature(CDataField3D<float>& src, CDataField3D<float>& result, CDataField3D<float>& ax,
                             CDataField3D<float>& ay, CDataField3D<float>& az, float scale, bool curvature);

}  // namespace dravcore
