// Iso-surface meshes of SDF pools (marching cubes) and their flat shading for the preview.
//
// The cube with lowest grid point (x, y, z) has the corners
//   0 (x, y, z)      1 (x+1, y, z)      2 (x+1, y, z+1)      3 (x, y, z+1)
//   4 (x, y+1, z)    5 (x+1, y+1, z)    6 (x+1, y+1, z+1)    7 (x, y+1, z+1)
// and the edges 0-1, 1-2, 2-3, 3-0 (0 to 3), 4-5, 5-6, 6-7, 7-4 (4 to 7), 0-4, 1-5, 2-6,
// 3-7 (8 to 11). Bit m of a cube's case index is set when corner m's value is below the
// iso value. Grid point (i, j, k) of a pool lies at (float(ox + i) * vs, ...).
//
// Meshing runs on the calling thread. Each grid point is compared with the iso value once
// per layer (bit planes), so cubes without a crossing are skipped 64 at a time.
#pragma once

#include <cstdint>

#include "core_system/garray.h"
#include "math/vec.h"
#include "sdf/sdf_pool.h"

namespace dravcore {

// Bit e of entry i is set when the corners of edge e lie on different sides in case i.
extern const uint32_t kIsoEdgeTable[256];
// Per case, edge numbers in triples (one per triangle), ended by -1.
extern const int8_t kIsoTriangleTable[256][16];
// The two corners of each edge, in interpolation order (edge 3 runs from corner 3 to 0).
extern const uint8_t kIsoEdgeCorners[12][2];
// Grid offset (dx, dy, dz) of each corner from the cube's lowest grid point.
extern const uint8_t kIsoCornerOffsets[8][3];

// The crossing point on one edge: pA when vA is within 1e-5 of iso, else pB when vB is,
// else pA when the two values are within 1e-5 of each other, else the linear interpolation.
vec3_t<float> vertexInterp(float iso, const vec3_t<float>& pA, const vec3_t<float>& pB, float vA, float vB);

// Replaces `out` by the iso-surface triangles of every pool, pool after pool. With no pools,
// `out` is left as it is. A cube with a NaN corner gives no triangles; a grid with fewer than
// two points along an axis gives none.
// False when memory ran out: a pool that lost triangles logs one line and keeps the rest;
// when the final buffer cannot be sized, `out` is left empty with its own line.
bool StaticIsoMesher(GArray<triangle_t>& out, const GArray<sdfPool_t*>& pools, float iso);

// Flat shading of a mesh for a view without lights: `normals` and `colours` get one entry
// per triangle (three vertex normals, three RGB vertex colours). The normal is the face's
// unit normal; the colour is (0.43, 0.47, 0.54) times |cos| between the face and (1, 1, 1).
// When an array cannot be sized, all three arrays are freed (an empty mesh) and the result
// is false, with a line on the error channel.
bool shadeTriangles(GArray<triangle_t>& triangles, GArray<triangle_t>& normals, GArray<triangle_t>& colours);

// A display's mesh arrays rebuilt from pools: the old triangles' storage is handed to the
// mesher, the new triangles are put back and shaded. With no pools the previous mesh stays
// (and is shaded again). False when meshing or shading ran out of memory.
bool updateSdfMeshArrays(GArray<triangle_t>& triangles, GArray<triangle_t>& normals, GArray<triangle_t>& colours,
                         const GArray<sdfPool_t*>& pools, float iso);

}  // namespace dravcore
