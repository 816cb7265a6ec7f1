// Eulerian finite-difference advection: three Runge-Kutta stages (strong-stability-preserving
// RK3) with first-order or third-order upwind differences. The calling convention is that of
// solver/advection.h.
//
// Differences address neighbours by flat index (a neighbour across an x or y face is the voxel
// at that index in the adjacent row or layer). Stable only for small steps: keep
// |velocity| x step well below one voxel per call.
#pragma once

#include "math/field3d.h"

namespace dravcore {

// Stages over layers 1 .. nz - 2: aux1 = s + step L1(s); aux2 = 3/4 s + 1/4 (aux1 + step L1(aux1));
// destination = 1/3 s + 2/3 (aux2 + step L1(aux2)). The faces of the source, aux1 and aux2 are
// set to 0 before each is read.
bool AdvectFDA1(const CDataField3D<float>& velocityX, const CDataField3D<float>& velocityY,
                const CDataField3D<float>& velocityZ, CDataField3D<float>& source, CDataField3D<float>& destination,
                CDataField3D<float>& aux1, CDataField3D<float>& aux2, float dt, float spaceScale);

// The same stages with third-order differences over layers 2 .. nz - 3; between stages the
// intermediate field gets zero faces and its layers 1 and nz - 2 copied from layers 2 and nz - 3.
// The result is limited to the range of the 13 source voxels the stencil reads (the voxel and
// its neighbours one and two steps away along each axis); then the destination's layer 1 :=
// layer 2 and layer nz - 2 := layer nz - 3. Needs nz >= 5.
bool AdvectFDA3(const CDataField3D<float>& velocityX, const CDataField3D<float>& velocityY,
                const CDataField3D<float>& velocityZ, CDataField3D<float>& source, CDataField3D<float>& destination,
                CDataField3D<float>& aux1, CDataField3D<float>& aux2, float dt, float spaceScale);

}  // namespace dravcore
