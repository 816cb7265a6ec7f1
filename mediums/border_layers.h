// Collective border copies of the light solves: the face layers of a map taken from the
// layers next to them, in a fixed order so the edge voxels, which two faces share, come
// out the same whatever the participant count.
#pragma once

#include "math/field3d.h"

namespace dravcore {
namespace mediums {

// x = 0 <- 1 and x = nx-1 <- nx-2, then the same for y, then for z; the two faces of one
// axis run concurrently (they are disjoint), the axes one after the other. Every participant
// of the running pool job calls it; ends with a barrier.
void copyBorderLayers6(CDataField3D<float>& map);

}  // namespace mediums
}  // namespace dravcore
