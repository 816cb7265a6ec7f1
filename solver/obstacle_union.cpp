// The simulator's union of its obstacle pools, rebuilt when an obstacle stream changes.
#include "solver/obstacle_union.h"

#include "core_system/logging.h"
#include "core_system/timestamp.h"
#include "sdf/sdf_union.h"
#include "solver/obstacle_border.h"

namespace dravcore {

void SDFUnion(obstacleUnion_t& obstacles, const GArray<sdfStream_t*>& streams) {
  const int64_t n = streams.size;
  if (n == obstacles.streamStamps.size) {
    bool same = true;
    for (int64_t i = 0; i < n && same; ++i) same = streams.data[i]->changeStamp == obstacles.streamStamps.data[i];
    if (same) return;
    clearPoolList(obstacles.pools, obstacles.stamp);
  } else {
    clearPoolList(obstacles.pools, obstacles.stamp);
    if (!obstacles.streamStamps.resize(n)) {
      // Without room for the stamps the union cannot be tracked; forget it so the next
      // evaluation tries again.
      obstacles.streamStamps.release();
      logError("[SDFUnion]: Unable to perform union!");
      return;
    }
  }
  GArray<sdfPool_t*> sources;
  for (int64_t i = 0; i < n; ++i) {
    obstacles.streamStamps.data[i] = streams.data[i]->changeStamp;
    collectSdfPools(streams.data[i]->pools, sources);
  }
  if (!SDFUnionPools(obstacles.pools, obstacles.stamp, sources, false)) {
    logError("[SDFUnion]: Unable to perform union!");
    clearPoolList(obstacles.pools, obstacles.stamp);
    return;
  }
  for (sdfPool_t& pool : obstacles.pools) pool.records.size = 0;
  for (sdfPool_t& pool : obstacles.pools) cacheSdfBorder(pool);
}

}  // namespace dravcore
