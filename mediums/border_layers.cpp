// The light solves' collective border copies, in a fixed order whatever the participant count.
#include "mediums/border_layers.h"

#include "core_system/thread_pool.h"

namespace dravcore {
namespace mediums {

void copyBorderLayers6(CDataField3D<float>& map) {
  CThreadPool& pool = globalThreadPool();
  const int64_t n[3] = {map.topology.nx, map.topology.ny, map.topology.nz};
  for (int axis = 0; axis < 3; ++axis) {
    // parallelFor opens with a barrier, which orders the axes.
    pool.parallelFor(0, 2, 1, [&](int64_t& first, int64_t& last) {
      for (int64_t t = first; t < last; ++t) {
        if (t == 0) map.copyLayer(axis, 0, 1);
        else map.copyLayer(axis, n[axis] - 1, n[axis] - 2);
      }
    });
  }
  pool.barrier();
}

}  // namespace mediums
}  // namespace dravcore
