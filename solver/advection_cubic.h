// Cubic semi-Lagrangian advection: smart (Hermite curves with carried gradients) and sharp
// (Catmull-Rom curves). The calling convention is that of solver/advection.h.
//
// Both blend per-axis cubic samples: with T the trilinear sample at the traced position and
// Cx, Cy, Cz the samples that are cubic along one axis and linear along the other two, the
// interpolant is F = Cx + Cy + Cz - 2 T (T itself for data linear in space). The destination
// gets F limited to the lowest and highest of the eight source voxels around the position.
#pragma once

#include "math/field3d.h"

namespace dravcore {

// Hermite curves whose end slopes are gradX/Y/Z (value units per voxel). Writes the
// destination and gradOutX/Y/Z = the gradient of F (before the limit) at the traced position,
// which the caller hands back as gradX/Y/Z on its next call. The faces of the source and of
// gradX/Y/Z are set to 0 first.
bool AdvectSmart(const CDataField3D<float>& velocityX, const CDataField3D<float>& velocityY,
                 const CDataField3D<float>& velocityZ, CDataField3D<float>& source, CDataField3D<float>& gradX,
                 CDataField3D<float>& gradY, CDataField3D<float>& gradZ, CDataField3D<float>& destination,
                 CDataField3D<float>& gradOutX, CDataField3D<float>& gradOutY, CDataField3D<float>& gradOutZ, float dt,
                 float spaceScale);

// Catmull-Rom curves through 4 source voxels per axis. The traced z is clamped to
// [1, nz - 2.0001]; the source's faces and its layers z = 1 and z = nz - 2 are set to 0 first.
// Writes the destination's layers 1 .. nz - 2 and then makes layer 1 a copy of layer 2 and
// layer nz - 2 a copy of layer nz - 3. aux1 and aux2 are only checked. Needs nz >= 4.
bool AdvectSharp(const CDataField3D<float>& velocityX, const CDataField3D<float>& velocityY,
                 const CDataField3D<float>& velocityZ, CDataField3D<float>& source, CDataField3D<float>& destination,
                 CDataField3D<float>& aux1, CDataField3D<float>& aux2, float dt, float spaceScale);

}  // namespace dravcore
