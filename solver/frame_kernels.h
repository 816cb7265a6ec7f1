// The field kernels of the simulation frame: the CFL step and the advection substeps of a
// pass, the content box that sizes the adaptive container, the largest speed, the obstacle
// pools' index box, the relaxation of the rest position and the pools' bytes for the memory
// report.
#pragma once
#include <cstdint>

#include "core_system/garray.h"
#include "math/bbox.h"
#include "math/field3d.h"
#include "sdf/sdf_pool.h"

namespace dravcore {

// A field that drives the adaptive container: voxels at or above the threshold are content.
// With `magnitude` the absolute value is compared (velocity components: flow toward -x counts
// like flow toward +x).
struct gfsBBoxSource_t {
  CDataField3D<float>* field = nullptr;
  float threshold = 0.0f;
  uint8_t magnitude = 0;
};

// Collective: the world box of the interior voxels (one in from every face) at or above their
// source's threshold, over all sources. A source without such a voxel gives the inverted box
// ((n - 2 + o) h, (1 + o) h) per axis; no sources give (+FLT_MAX, -FLT_MAX) per axis.
bbox_t<float> contentBBox(const GArray<gfsBBoxSource_t>& sources);
// Collective: sqrt of the largest max(u^2 + v^2 + w^2, s^2 / 4) outside the first and last z
// planes (an expansion source s counts as a speed of |s| / 2); 0 when a field is empty or the
// grids differ.
float maxVelocityMagnitude(const CDataField3D<float>& u, const CDataField3D<float>& v, const CDataField3D<float>& w,
                           const CDataField3D<float>& s);
// The union of the pools' index boxes [origin, origin + dimensions].
void obstacleIndexBounds(const sdfPoolList& pools, int64_t low[3], int64_t high[3]);
// Collective: moves the rest position toward each voxel's world position by factor (clamped to
// [0, 1], NaN as 0); a voxel holding (0, 0, 0) takes its position. Nothing unless the three
// fields are non-empty and of one grid. No closing barrier.
void relaxRestPosition(CDataField3D<float>& x, CDataField3D<float>& y, CDataField3D<float>& z, float factor);
// Bytes of the pools for the memory report: distances, attributes, nearest-triangle records.
uint64_t sdfPoolsBytes(const sdfPoolList& pools);

// The CFL rule: with remaining time R, speed s, world voxel size hs and CFL number C, the
// pass takes dt = C hs / s when s R / hs / C > 1 (remaining becomes R - dt), else all of R.
void cflStep(float speed, float hs, float cfl, float& remaining, float& dt);
// Advection substeps of a pass: ceil(dt speed / h x 0.18181819) (at most 5.5 voxels each).
int64_t advectionSubsteps(float dt, float speed, float h);

}  // namespace dravcore
