// The ResizeField driver: skip test, one parallel resize job, cache update, stamps.
#include "math/field_resize.h"

#include "core_system/logging.h"
#include "core_system/thread_pool.h"

namespace dravcore {
namespace {

bool sameInputs(const resizeFieldCache_t& c, const vec3_t<float>& min, const vec3_t<float>& max, float voxel,
                bool copy) {
  // The negated == makes any NaN input a mismatch, so such a run never skips.
  for (int a = 0; a < 3; ++a)
    if (!(min[a] == c.min[a]) || !(max[a] == c.max[a])) return false;
  return voxel == c.voxel && static_cast<uint8_t>(copy) == c.copy;
}

bool onLastBox(const resizeFieldCache_t& c, const CDataField3D<float>& field) {
  // The field's current world box is compared with the box the first field had after the last run.
  const bbox_t<float> box = field.worldBounds();
  for (int a = 0; a < 3; ++a)
    if (!(box.min[a] == c.lastMin[a]) || !(box.max[a] == c.lastMax[a])) return false;
  return true;
}

}  // namespace

bool resizeFields(resizeFieldCache_t& cache, const GArray<fieldStream_t*>& streams, const vec3_t<float>& min,
                  const vec3_t<float>& max, float voxel, bool copy) {
  CThreadPool& pool = globalThreadPool();
  pool.resize(0);

  // The fields whose grid may change; a list that cannot grow leaves a field out this time.
  const bool inputsKept = sameInputs(cache, min, max, voxel, copy);
  GArray<CDataField3D<float>*> work;
  CDataField3D<float>* first = nullptr;
  for (const fieldStream_t* s : streams) {
    CDataField3D<float>* f = s->field.get();
    if (!f) continue;
    // first is the first stream with a field, even if that field is skipped this run.
    if (!first) first = f;
    if (!(inputsKept && onLastBox(cache, *f))) work.push_back(f);
  }

  bool ok = true;
  pool.runOnAllThreads([&] {
    bool mine = true;
    pool.parallelFor(0, work.size, 1, [&](int64_t& begin, int64_t& end) {
      // The call comes before && mine, so later fields are still resized after an earlier failure.
      for (int64_t i = begin; i < end; ++i) mine = work[i]->resizeToBox(voxel, min, max, true, nullptr, 4, 3) && mine;
    });
    // Each participant's flag is combined. Only the owner thread stores the result and logs, so
    // the error line appears once.
    const bool all = reduceParticipants(pool, mine, [](bool a, bool b) { return a && b; });
    if (pool.isOwnerThread()) {
      ok = all;
      if (!all) logError("[Node:ResizeField]: Unable to resize one or more fields!");
    }
  });

  // The cache follows this run, whatever the result.
  if (first) {
    // Read after the job, so the cache holds the first field's new box. This update happens even
    // when a resize failed.
    const bbox_t<float> box = first->worldBounds();
    for (int a = 0; a < 3; ++a) {
      cache.lastMin[a] = box.min[a];
      cache.lastMax[a] = box.max[a];
    }
  }
  for (int a = 0; a < 3; ++a) {
    cache.min[a] = min[a];
    cache.max[a] = max[a];
  }
  cache.voxel = voxel;
  cache.copy = copy ? 1 : 0;

  for (fieldStream_t* s : streams)
    if (s->field) s->touch();
  return ok;
}

}  // namespace dravcore
