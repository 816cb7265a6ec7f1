// Utility fills of fields: a sphere, a lattice of jittered spheres, world positions, a radial
// pull towards a point, a blend towards a constant vector, and a block copy of values.
//
// World position of voxel (x, y, z): (v * (ox + x), v * (oy + y), v * (oz + z)), each integer
// sum converted to float first. Calling contract: every participant of a running pool job
// calls a kernel with the same arguments (outside a job the caller does all the work alone);
// the kernels share their work through CThreadPool::parallelFor and end without a barrier.
#pragma once

#include <cstdint>

#include "math/field3d.h"
#include "math/vec.h"

namespace dravcore {

// The voxels a sphere can touch: per axis lo = floor((c - r) * (1/v)) and
// hi = floor((c + r + v) * (1/v)), clamped to the grid and made grid-relative; the box is
// [lo, hi) on every axis. False when it holds no voxel (also for a NaN centre or radius).
bool sphereIndexBox(const fieldTopology_t& grid, const vec3_t<float>& centre, float radius, int64_t lo[3],
                    int64_t hi[3]);

// Every voxel 0, then `value` in the voxels within `radius` of `centre` ((dx*dx + dy*dy) + dz*dz
// <= r*r). The radius is clamped to [0, FLT_MAX], NaN counting as 0.
void fillSphere(CDataField3D<float>& field, const vec3_t<float>& centre, float radius, float value);

// Cells per axis of the jittered-sphere lattice: trunc(extent / cellSize) of the field's world
// box (0 for a negative, NaN or larger-than-extent cell size). False when a count would pass
// twice the voxels of its axis (cells smaller than half a voxel): such a lattice is refused.
bool jitteredCellCounts(const CDataField3D<float>& field, float cellSize, int64_t cells[3]);

// Every voxel 0, then one sphere per lattice cell (i, j, k) with centre
// (cell position + jitter * uniform[-1, 1]), radius in [r0, r1] and value in [a0, a1], drawn
// from a per-cell generator. A voxel covered by several spheres keeps the value of the last
// cell in (k, j, i) order, whatever the number of threads: the participants share the field
// by z layers, each writing only its own layers. Nothing at all happens when the cell size is
// 0 or NaN or the field is empty; a refused lattice (jitteredCellCounts) only clears.
// Returns false for a refused lattice.
bool scatterJitteredSpheres(CDataField3D<float>& field, float a0, float a1, float r0, float r1, float cellSize,
                            const vec3_t<float>& jitter);

// X, Y, Z = world position * scale + offset, per axis (three fields on one grid).
void fillWorldPosition(CDataField3D<float>& x, CDataField3D<float>& y, CDataField3D<float>& z,
                       const vec3_t<float>& offset, const vec3_t<float>& scale);

// Adds to (X, Y, Z), within `radius` of `centre`, a vector towards the centre of length
// strength * (1 - distance / radius) (no change at the centre or at the radius and beyond).
void addRadialVector(CDataField3D<float>& x, CDataField3D<float>& y, CDataField3D<float>& z,
                     const vec3_t<float>& centre, float radius, float strength);

// (X, Y, Z) moves towards `target` by `factor`: c = c + (t - c) * factor.
void blendToVector(CDataField3D<float>& x, CDataField3D<float>& y, CDataField3D<float>& z, const vec3_t<float>& target,
                   float factor);

// The field's voxels, in memory order, from `values` (count entries); with `broadcast` every
// voxel takes values[0].
void copyScalarParameters(CDataField3D<float>& field, const float* values, bool broadcast);

}  // namespace dravcore
