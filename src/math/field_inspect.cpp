// Minimum and maximum of a field, and its thinned voxel lists.
#include "math/field_inspect.h"

#include <cfloat>

#include "core_system/thread_pool.h"
#include "math/avxsf.h"

namespace dravcore {
namespace {

using field_t = CDataField3D<float>;

// Folds one value; NaN compares false both ways and is skipped.
inline void fold(vec2_t<float>& mm, float x) {
  if (x < mm.x) mm.x = x;
  if (x > mm.y) mm.y = x;
}

// Folds another pair (whose ends may still be the starting values).
inline void unite(vec2_t<float>& mm, const vec2_t<float>& other) {
  if (other.x < mm.x) mm.x = other.x;
  if (other.y > mm.y) mm.y = other.y;
}

vec2_t<float> foldRange(const float* d, int64_t first, int64_t last) {
  // vmin/vmax return their second operand where the first is NaN, so NaN lanes are skipped.
  avxsf lo(FLT_MAX), hi(-FLT_MAX);
  int64_t i = first;
  for (; i + 8 <= last; i += 8) {
    const avxsf x = avxsf::load(d + i);
    lo = vmin(x, lo);
    hi = vmax(x, hi);
  }
  vec2_t<float> mm{FLT_MAX, -FLT_MAX};
  for (int lane = 0; lane < 8; ++lane) unite(mm, {lo[lane], hi[lane]});
  for (; i < last; ++i) fold(mm, d[i]);
  return mm;
}

// Walks the visited voxels, calling take(i, j, k, value) for the selected ones until it returns
// false. Returns true when the walk stopped early.
template <class Take>
bool walkSelected(const field_t& field, const voxelListQuery_t& q, Take take) {
  const fieldTopology_t& t = field.topology;
  const int64_t s = q.step < 1 ? 1 : q.step;
  for (int64_t k = 0; k < t.nz; k += s)
    for (int64_t j = 0; j < t.ny; j += s) {
      const float* row = field.data.data + t.slice * k + t.nx * j;
      for (int64_t i = 0; i < t.nx; i += s) {
        const float value = row[i];
        if (q.filter > value) continue;
        if (!take(i, j, k, value)) return true;
      }
    }
  return false;
}

// Collects with take(...) producing one entry; stops at maxCount, noting whether more exist.
template <class T, class Make>
voxelListResult_t collect(const field_t& field, const voxelListQuery_t& q, GArray<T>& out, Make make) {
  out.size = 0;
  if (field.empty()) return {true, false};
  const int64_t reserveCount = field.topology.count / 100 + 1;
  if (out.capacity < reserveCount && !out.reserve(reserveCount - out.capacity)) return {false, false};
  bool ok = true, cut = false;
  walkSelected(field, q, [&](int64_t i, int64_t j, int64_t k, float value) {
    if (out.size >= q.maxCount) {
      cut = true;
      return false;
    }
    if (!out.push_back(make(i, j, k, value))) {
      ok = false;
      return false;
    }
    return true;
  });
  if (!ok) {
    out.release();
    return {false, false};
  }
  return {true, cut};
}

}  // namespace

vec2_t<float> fieldMinMax(const field_t& field) {
  CThreadPool& pool = globalThreadPool();
  vec2_t<float> mm{FLT_MAX, -FLT_MAX};
  const float* d = field.data.data;
  pool.parallelFor(0, field.topology.count, 4096,
                   [&](int64_t& first, int64_t& last) { unite(mm, foldRange(d, first, last)); });
  return reduceParticipants(pool, mm, [](vec2_t<float> a, const vec2_t<float>& b) {
    unite(a, b);
    return a;
  });
}

voxelListResult_t collectVoxelValues(const field_t& field, const voxelListQuery_t& query, GArray<float>& out) {
  return collect(field, query, out, [](int64_t, int64_t, int64_t, float value) { return value; });
}

voxelListResult_t collectVoxelPositions(const field_t& field, const voxelListQuery_t& query,
                                        GArray<vec3_t<float>>& out) {
  const fieldTopology_t& t = field.topology;
  return collect(field, query, out,
                 [&t](int64_t i, int64_t j, int64_t k, float) { return voxelWorldPosition(t, i, j, k); });
}

}  // namespace dravcore
