// The fluid simulator's own union of its obstacle pools, rebuilt only when an obstacle stream
// changes, with the border records of every pool cached for the obstacle correctors.
#pragma once
#include <cstdint>

#include "core_system/garray.h"
#include "sdf/sdf_pool.h"

namespace dravcore {

struct obstacleUnion_t {
  sdfPoolList pools;              // one pool per group of overlapping source pools
  uint64_t stamp = 0;             // time-stamp counter at the last rebuild
  GArray<uint64_t> streamStamps;  // the streams' change stamps at the last rebuild, port order
};

// Brings the union up to date: when the number of streams or one of their change stamps
// differs from the last rebuild, the pools of all streams are united anew (the streams are not
// changed) and the nearest-triangle records of the united pools are dropped; then every pool's
// border records are cached. A failed union logs "[SDFUnion]: Unable to perform union!" and
// leaves the list empty until a stream changes. Runs on the calling thread.
void SDFUnion(obstacleUnion_t& obstacles, const GArray<sdfStream_t*>& streams);

}  // namespace dravcore
