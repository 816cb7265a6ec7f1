// Semi-Lagrangian advection: linear (one field, or three fields with one back-trace) and
// MacCormack. The calling convention is that of solver/advection.h.
//
// Each voxel of the range is traced back to p = (x, y, z) - step (u, v, w), clamped per axis to
// [0, n - 1.0001], and the source is sampled trilinearly in the cell around p.
#pragma once

#include "math/field3d.h"

namespace dravcore {

// destination = source sampled at the back-traced position.
bool AdvectLinear(const CDataField3D<float>& velocityX, const CDataField3D<float>& velocityY,
                  const CDataField3D<float>& velocityZ, CDataField3D<float>& source, CDataField3D<float>& destination,
                  float dt, float spaceScale);

// destination k = source k sampled at the same back-traced position, k = 1, 2, 3.
bool AdvectLinearTriple(const CDataField3D<float>& velocityX, const CDataField3D<float>& velocityY,
                        const CDataField3D<float>& velocityZ, CDataField3D<float>& source1,
                        CDataField3D<float>& source2, CDataField3D<float>& source3, CDataField3D<float>& destination1,
                        CDataField3D<float>& destination2, CDataField3D<float>& destination3, float dt,
                        float spaceScale);

// MacCormack: aux1 = the forward (linear) step, with its faces then set to 0; aux2 = aux1
// traced forward; destination = aux1 + 0.5 (source - aux2), limited to the lowest and highest
// of the eight source voxels around the back-traced position.
bool AdvectMaccormack(const CDataField3D<float>& velocityX, const CDataField3D<float>& velocityY,
                      const CDataField3D<float>& velocityZ, CDataField3D<float>& source,
                      CDataField3D<float>& destination, CDataField3D<float>& aux1, CDataField3D<float>& aux2, float dt,
                      float spaceScale);

// MacCormack for three fields along one trace (a velocity advecting its own components): the
// destinations are those of AdvectMaccormack per field, with forward k as field k's aux1. Every
// source's faces are set to 0 before any voxel is traced. The limiter's range is gathered
// again in the second pass rather than stored, so nothing like aux2 is needed.
bool AdvectMaccormackTriple(const CDataField3D<float>& velocityX, const CDataField3D<float>& velocityY,
                            const CDataField3D<float>& velocityZ, CDataField3D<float>& source1,
                            CDataField3D<float>& source2, CDataField3D<float>& source3,
                            CDataField3D<float>& destination1, CDataField3D<float>& destination2,
                            CDataField3D<float>& destination3, CDataField3D<float>& forward1,
                            CDataField3D<float>& forward2, CDataField3D<float>& forward3, float dt, float spaceScale);

}  // namespace dravcore
