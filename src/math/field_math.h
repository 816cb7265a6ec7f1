// Arithmetic on voxel fields in place: one field with a value (scalar operations and a
// look-up table), and three, four or six fields read as vector fields.
//
// Calling contract (every kernel here): every participant of a running pool job calls it with
// the same arguments; the voxels are shared out by one CThreadPool::parallelFor with chunks of
// 4096 voxels, eight voxels per step, and there is no closing barrier. Outside a job the caller
// does all the work alone. Every voxel's result depends only on that voxel's values, so the
// result does not depend on the number of threads.
#pragma once

#include <cstdint>

#include "core_system/garray.h"
#include "math/field3d.h"

namespace dravcore {

// ------------------------------------------------------------------ one field

// Scalar operations, x the voxel value:
//   0 v   1 x + v   2 x - v   3 x * v   4 x / v where v < 0 or v > 0, else 0
//   5 v where x >= v, else x   6 x where x > v, else v   7 x - v where that is >= 0, else 0
// Every voxel of the field; any other op does nothing.
void fieldScalarOp(int32_t op, CDataField3D<float>& field, float v);

// A table that maps the interval [v0, v1] onto n equal bins.
struct fieldLookupTable_t {
  float n = 0.0f;          // number of entries
  float lastIndex = 0.0f;  // n - 1
  float v0 = 0.0f;         // maps to the start of the table
  float v1 = 0.0f;         // maps to the end of the table
  GArray<float> table;

  // n entries, all 0, over [lo, hi]. False (table empty) when it cannot be allocated.
  bool init(float lo, float hi, int64_t entries);
};

// Every voxel outside the first and the last z layer becomes table[trunc(t)], with
// t = ((x - v0) / (v1 - v0)) * n, raised to 0 when below 0 or NaN and lowered to n - 1 above it.
void fieldLookupTableOp(CDataField3D<float>& field, const fieldLookupTable_t& lut);

// ------------------------------------------------------------------ vector fields
// The vector kernels visit the voxels between the first and the last z layer of the reference
// field (field 0; b's x for six fields) and change nothing unless every field is non-empty and
// on the reference's grid. Per voxel, with x, y, z the components before the op:
// Q = (x*x + y*y) + z*z, L = sqrt(Q), r = 1 / L (0 where L is 0 or NaN). "Non-zero" means
// < 0 or > 0, so NaN counts as zero. Op 4 does nothing at all when v is 0 or NaN.

// X, Y, Z; c each component:
//   0 c = v  1 c + v  2 c - v  3 c * v  4 c / v  5 v where c >= v  6 c where c > v, else v
//   7 c - v where >= 0, else 0  8 (c * r) * v  9 v / c where c non-zero, else 0
void fieldVectorUnaryOp(int32_t op, float v, CDataField3D<float>& x, CDataField3D<float>& y, CDataField3D<float>& z);

// X, Y, Z and a scalar S; t = S * v per voxel:
//   0..9 as the unary family with t for v, except 4: c / t where S is non-zero, else 0;
//   10 S = Q * v   11 S = L * v  (X, Y, Z unchanged)
void fieldVectorScalarOp(int32_t op, float v, CDataField3D<float>& x, CDataField3D<float>& y, CDataField3D<float>& z,
                         CDataField3D<float>& s);

// a (written) and b (read); w = b * v per component:
//   0 a = w  1 a + w  2 a - w  3 a * w  4 a / w where b is non-zero, else 0  5 w where a >= w
//   6 a where a > w, else w  7 a - w where >= 0, else 0  8 a + (b - a) * v
//   9 ax = ((ax*bx + ay*by) + az*bz) * v (ay, az unchanged)  10 a = (a x b) * v from the old a
void fieldVectorBinaryOp(int32_t op, float v, CDataField3D<float>& ax, CDataField3D<float>& ay, CDataField3D<float>& az,
                         const CDataField3D<float>& bx, const CDataField3D<float>& by, const CDataField3D<float>& bz);

}  // namespace dravcore
