// Analytic solids (box, cylinder, sphere) written straight into the single pool of an SDF
// stream: positive inside, values in a band of 2.1 voxels outside, -FLT_MAX beyond. Each
// solid is given by scales, a centre and a rotation (axis and angle); matrices are 4 x 4,
// row by row, used with row vectors (p x M), translation in row 3.
//
// Box and cylinder values outside are the largest excess over a face (not Euclidean); the
// sphere's surface lies 0.05 voxel outside its radius. Only rotation, scale and translation
// are supported: a sheared placing matrix does not give its sheared shape.
#pragma once

#include <cstdint>

#include "math/vec.h"
#include "sdf/sdf_pool.h"

namespace dravcore {

struct mat44_t {
  float m[4][4];
  static mat44_t identity();
};

// Divides a vector by its length; a zero or NaN length gives (0, 0, 0).
void vec3Normalize(vec3_t<float>& v);
// Rows 0..2 (first three components) normalized, then multiplied by the lengths.
void setRowLengths(mat44_t& m, const vec3_t<float>& lengths);
// The rotation of the (scaled) rows as axis and angle (radians). The arccosine's argument is
// clamped to [-1, 1], so rounding never gives a NaN angle. The row lengths are kept.
void matrixToAxisAngle(mat44_t& m, vec3_t<float>& axis, float& angle);
// Replaces the rotation of rows 0..2 keeping their lengths.
void rotationFromAxisAngle(mat44_t& m, const vec3_t<float>& axis, float angle);
// Gauss-Jordan inversion in place; false (matrix unchanged) when singular.
bool invertMatrix44(mat44_t& m);
// World bounds of the corners (+-1, +-1, +-1) mapped through m (homogeneous division).
void cubeCornersBounds(const mat44_t& m, vec3_t<float>& mn, vec3_t<float>& mx);

// Leave exactly one pool in the list, filled with the solid; false (error line, no pools)
// when its grid cannot be had. The grid and `attributeBytes` per voxel of attributes the
// caller will attach are checked against the memory limit before anything is allocated.
bool SDFVoxelizeBox(sdfStream_t& stream, float voxel, float collisionOffset, const vec3_t<float>& scales,
                    const vec3_t<float>& centre, const vec3_t<float>& axis, float angle, int64_t attributeBytes = 0);
bool SDFVoxelizeCylinder(sdfStream_t& stream, float voxel, float collisionOffset, const vec3_t<float>& scales,
                         const vec3_t<float>& centre, const vec3_t<float>& axis, float angle,
                         int64_t attributeBytes = 0);
bool SDFVoxelizeSphere(sdfStream_t& stream, float voxel, float collisionOffset, const vec3_t<float>& scales,
                       const vec3_t<float>& centre, const vec3_t<float>& axis, float angle, int64_t attributeBytes = 0);

}  // namespace dravcore
