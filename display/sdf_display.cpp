// The SDF display's primitive: meshing, shading, registration and redraw.
#include "display/sdf_display.h"

#include <utility>

#include "display/draw_registry.h"
#include "display/iso_mesher.h"
#include "display/window_list.h"

namespace dravcore {

// With swap, the caller's triangles move into the primitive and the caller receives the old ones.
// Otherwise they are copied, and a failed copy leaves the primitive empty. Normals and colours are
// recomputed from the result either way.
bool GLTriangleArrayDraw(CGLTriangleArray& prim, GArray<triangle_t>& triangles, bool swap) {
  if (swap) {
    std::swap(prim.triangles, triangles);
  } else if (!prim.triangles.copyFrom(triangles)) {
    prim.triangles.release();
  }
  return shadeTriangles(prim.triangles, prim.normals, prim.colours);
}

bool updateSdfMesh(CGLTriangleArray& prim, const GArray<sdfPool_t*>& pools, float iso, bool exclusive,
                   int64_t drawChannel) {
  const bool ok = updateSdfMeshArrays(prim.triangles, prim.normals, prim.colours, pools, iso);
  prim.setDrawChannel(drawChannel);
  CGLDrawRegistry& registry = CGLDrawRegistry::instance();
  // An exclusive mesh becomes the isolated item; otherwise this primitive's isolation is cleared.
  if (exclusive) registry.setIsolation(&prim);
  else registry.clearIsolation(&prim);
  registry.registerItem(&prim);
  // Only GL views redraw; ray-march windows are not re-rendered.
  CWindowsRefArray::instance().redrawAll(true, false);
  return ok;
}

void releaseSdfMesh(CGLTriangleArray& prim) {
  // The arrays are freed before unregistering; the GL redraw then shows the mesh gone.
  prim.triangles.release();
  prim.normals.release();
  prim.colours.release();
  CGLDrawRegistry& registry = CGLDrawRegistry::instance();
  registry.unregisterItem(&prim);
  registry.clearIsolation(&prim);
  CWindowsRefArray::instance().redrawAll(true, false);
}

}  // namespace dravcore
