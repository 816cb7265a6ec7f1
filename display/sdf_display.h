// The SDF display's drawing side: a triangle-array primitive filled with the shaded
// iso-surface meshes of SDF pools, registered in the draw-item registry and shown by every
// preview window.
#pragma once

#include <cstdint>

#include "display/draw_prims.h"
#include "sdf/sdf_pool.h"

namespace dravcore {

// Gives `prim` the triangles (exchanged with `triangles` when `swap`, else copied) and
// computes its flat normals and shaded colours. False, with an empty primitive, when an
// array cannot be sized.
bool GLTriangleArrayDraw(CGLTriangleArray& prim, GArray<triangle_t>& triangles, bool swap);

// Replaces the primitive's mesh by the iso-surfaces of `pools` (with no pools the mesh shown
// stays), sets its channel, isolates it or clears its isolation, registers it and redraws
// every window. False when meshing or shading ran out of memory.
bool updateSdfMesh(CGLTriangleArray& prim, const GArray<sdfPool_t*>& pools, float iso, bool exclusive,
                   int64_t drawChannel);

// Empties the primitive, unregisters it, clears its isolation and redraws every window.
void releaseSdfMesh(CGLTriangleArray& prim);

}  // namespace dravcore
