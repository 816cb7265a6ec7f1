// The reduction of per-participant boxes of a thread-pool job.
#pragma once

#include <cstdint>
#include <cstring>

#include "core_system/thread_pool.h"
#include "math/bbox.h"

namespace dravcore {

// After a barrier: result = the box at offset 0 of participant 0's scratch entry at `depth`, then
// unite(result, box of participant k) for k = 1 .. participants - 1 in order; returns result.
template <typename Unite>
bbox_t<float>& reduceBBox(CThreadPool& pool, bbox_t<float>& result, int64_t depth, Unite unite) {
  const void* first = pool.scratchEntry(0, depth);
  if (!first) return result;
  std::memcpy(&result, first, sizeof(bbox_t<float>));
  const int64_t n = pool.participants();
  for (int64_t p = 1; p < n; ++p) {
    bbox_t<float> box;
    std::memcpy(&box, pool.scratchEntry(p, depth), sizeof(bbox_t<float>));
    unite(result, box);
  }
  return result;
}
inline bbox_t<float>& reduceBBox(CThreadPool& pool, bbox_t<float>& result, int64_t depth) {
  return reduceBBox(pool, result, depth, bboxUnion);
}

}  // namespace dravcore
