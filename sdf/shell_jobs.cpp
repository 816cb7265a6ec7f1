// The shell voxelizers' common part: scratch storage, the pools' grids and records, and the
// one-thread forms of both jobs.
#include "sdf/shell_jobs.h"

#include <sys/mman.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core_system/logging.h"
#include "math/field_limits.h"
#include "sdf/shell_job_kernels.h"

namespace dravcore {
namespace voxelize {

void shellBounds(const shellView_t& tris, vec3_t<float>& mn, vec3_t<float>& mx) {
  // An empty shell leaves the bounds inverted, at FLT_MAX and −FLT_MAX.
  mn = vec3_t<float>(FLT_MAX);
  mx = vec3_t<float>(-FLT_MAX);
  for (int64_t i = 0; i < tris.count; ++i) {
    vec3_t<float> a, b;
    triangleBounds(tris[i], a, b);
    for (int k = 0; k < 3; ++k) {
      mn[k] = std::min(mn[k], a[k]);
      mx[k] = std::max(mx[k], b[k]);
    }
  }
}

// ---------------------------------------------------------------------- shared helpers

namespace {
// Requests below half of 2 MB come from the heap. Larger ones are mapped as a 2 MB aligned run of
// pages.
constexpr size_t kPageRunBytes = size_t(1) << 21;  // 2 MB
constexpr size_t kSmallPageBytes = 4096;
// This rounds up to a multiple of 4096. Example: 5000 bytes become 8192.
size_t pagesFor(size_t bytes) { return (bytes + kSmallPageBytes - 1) & ~(kSmallPageBytes - 1); }
}  // namespace

void* scratchAllocate(size_t bytes) {
  if (bytes < kPageRunBytes / 2) {
    // From the heap, 64-byte aligned; the byte before the block holds its offset.
    unsigned char* raw = static_cast<unsigned char*>(std::malloc(bytes + 64));
    if (!raw) throw std::bad_alloc();
    // p is the next multiple of 64 strictly above raw, so the offset is 1 to 64 and fits in the
    // byte at p[−1], which lies inside the block. Example: raw ending in 0x08 gives an offset of
    // 56. An aligned raw gives 64.
    unsigned char* p = reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(raw) + 64) & ~uintptr_t(63));
    p[-1] = static_cast<unsigned char>(p - raw);
    return p;
  }
  // Map 2 MB more than needed, keep a 2 MB aligned run and give the rest back.
  const size_t size = pagesFor(bytes);
  // This guard stops size + 2 MB from wrapping around.
  if (size > SIZE_MAX - kPageRunBytes) throw std::bad_alloc();
  void* raw = mmap(nullptr, size + kPageRunBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  // Rounding up to a 2 MB boundary leaves size bytes inside the mapping. The head before it and
  // the tail after it are unmapped, so exactly `size` bytes stay mapped.
  const uintptr_t aligned = (start + kPageRunBytes - 1) & ~(uintptr_t(kPageRunBytes) - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + size + kPageRunBytes;
  if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  // The result of the advice is not checked. The memory is usable either way.
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void adviseLargePages(void* p, size_t bytes) {
  // Only the whole 2 MB runs inside the buffer; the advice changes nothing but page sizes.
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  // The start is rounded up and the end rounded down, so advice is given only when the buffer
  // contains at least one whole 2 MB run.
  const uintptr_t first = (start + kPageRunBytes - 1) & ~(uintptr_t(kPageRunBytes) - 1);
  const uintptr_t last = (start + bytes) & ~(uintptr_t(kPageRunBytes) - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void scratchFree(void* p, size_t bytes) {
  if (!p) return;
  // The caller must pass the same byte count as at allocation, or the wrong release path is taken.
  // The mapped path unmaps pagesFor(bytes), which matches the run kept by scratchAllocate.
  if (bytes < kPageRunBytes / 2) {
    unsigned char* block = static_cast<unsigned char*>(p);
    std::free(block - block[-1]);
  } else {
    munmap(p, pagesFor(bytes));
  }
}

bool binTriangles(const shellView_t& tris, int64_t oz, int64_t nz, float voxel, float margin, int64_t slabHeight,
                  slabBins_t& bins) {
  try {
    // The slab height is clamped to at least 1. The slab count is nz divided by it, rounded up.
    // Example: nz = 9 and height 2 give 5 slabs.
    bins.slabHeight = slabHeight < 1 ? 1 : slabHeight;
    bins.slabs = nz > 0 ? (nz + bins.slabHeight - 1) / bins.slabHeight : 0;
    bins.start.assign(static_cast<size_t>(bins.slabs + 1), 0);
    const float inv = 1.0f / voxel;
    auto slabRange = [&](const triangle_t& t, int64_t& s0, int64_t& s1) {
      const float zmin = std::min(t.v[0].z, std::min(t.v[1].z, t.v[2].z));
      const float zmax = std::max(t.v[0].z, std::max(t.v[1].z, t.v[2].z));
      int64_t lo, hi;
      // Each triangle is binned into every slab its z extent, grown by the margin, touches.
      // Triangles that miss the grid in z are left out.
      if (!axisRange(zmin, zmax, margin, inv, oz, nz, lo, hi)) return false;
      s0 = lo / bins.slabHeight;
      s1 = hi / bins.slabHeight;
      return true;
    };
    for (int64_t i = 0; i < tris.count; ++i) {
      int64_t s0, s1;
      if (!slabRange(tris[i], s0, s1)) continue;
      // Counts are stored one place ahead, so the prefix sum below makes start[s] the first entry
      // of slab s and start[slabs] the total.
      for (int64_t s = s0; s <= s1; ++s) ++bins.start[static_cast<size_t>(s + 1)];
    }
    for (int64_t s = 0; s < bins.slabs; ++s) bins.start[s + 1] += bins.start[s];
    bins.tris.assign(bins.start[static_cast<size_t>(bins.slabs)], 0);
    // Each cursor starts at its slab's first entry. Triangles are visited in ascending order, so
    // each slab lists its indices in ascending order.
    std::vector<uint32_t> cursor(bins.start.begin(), bins.start.end() - 1);
    for (int64_t i = 0; i < tris.count; ++i) {
      int64_t s0, s1;
      if (!slabRange(tris[i], s0, s1)) continue;
      for (int64_t s = s0; s <= s1; ++s) bins.tris[cursor[s]++] = static_cast<uint32_t>(i);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

namespace {
template <typename T>
bool takeFrom(std::mutex& m, std::vector<GArray<T>>& list, int64_t count, GArray<T>& out) {
  std::lock_guard<std::mutex> lock(m);
  for (auto it = list.begin(); it != list.end(); ++it) {
    // A buffer is taken only when its capacity is between count and about twice count. Example:
    // for count 1000, capacities 1000 to 2001 fit, while 2002 does not because 1001 > 1000.
    if (it->capacity >= count && it->capacity / 2 <= count) {
      // out's own storage is freed before the spare buffer is moved into it.
      out.release();
      out = std::move(*it);
      list.erase(it);
      return true;
    }
  }
  return false;
}
}  // namespace

void spareStorage_t::add(GArray<float>&& a) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Buffers without capacity are dropped instead of kept.
  if (a.capacity > 0) m_floats.push_back(std::move(a));
}
void spareStorage_t::add(GArray<sdfTriRef_t>&& a) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (a.capacity > 0) m_records.push_back(std::move(a));
}
bool spareStorage_t::take(int64_t count, GArray<float>& out) { return takeFrom(m_mutex, m_floats, count, out); }
bool spareStorage_t::take(int64_t count, GArray<sdfTriRef_t>& out) { return takeFrom(m_mutex, m_records, count, out); }

bool allocateGridUninitialized(CDataField3D<float>& field, float voxel, const int64_t lo[3], const int64_t dims[3],
                               spareStorage_t* spare) {
  field.release();
  const int64_t count = dims[0] * dims[1] * dims[2];
  if (count <= 0) return false;
  // Only freshly reserved storage gets the large-page advice. A reused spare is taken as it is.
  if (!(spare && spare->take(count, field.data))) {
    if (!field.data.reserve(count)) return false;
    adviseLargePages(field.data.data, static_cast<size_t>(count) * sizeof(float));
  }
  // The size is set without writing the values, so every voxel must be written before it is read.
  field.data.size = count;
  // The slice is nx × ny, and count is the product of all three dimensions.
  field.topology = fieldTopology_t{dims[0], dims[1], dims[2], dims[0] * dims[1], count, lo[0], lo[1], lo[2], voxel, 0};
  return true;
}

// The pool's grid for a world box (alignment 2, within the size limit), storage not
// initialized. Logs the grid line on failure.
bool poolGrid(sdfPool_t& pool, float v, const vec3_t<float>& mn, const vec3_t<float>& mx, spareStorage_t* spare) {
  voxelBounds_t b;
  if (!boxToVoxelBounds(v, mn, mx, b, 2)) {
    // The grid is freed on failure, so the pool keeps no earlier grid.
    pool.distance.free();
    logError(kInitGrid);
    return false;
  }
  const int64_t dims[3] = {b.hi[0] - b.lo[0], b.hi[1] - b.lo[1], b.hi[2] - b.lo[2]};
  if (!gridWithinLimit(dims, "[Voxelizator]") || !allocateGridUninitialized(pool.distance, v, b.lo, dims, spare)) {
    pool.distance.free();
    logError(kInitGrid);
    return false;
  }
  return true;
}

// Record array of one record per voxel, not initialized.
bool recordsUninitialized(GArray<sdfTriRef_t>& records, int64_t count, spareStorage_t* spare) {
  records.release();
  if (!(spare && spare->take(count, records))) {
    if (!records.reserve(count)) return false;
    adviseLargePages(records.data, static_cast<size_t>(count) * sizeof(sdfTriRef_t));
  }
  // As with the grid, the records are counted but not written.
  records.size = count;
  return true;
}

int64_t slabHeightFor(int64_t nz, int64_t participants, int64_t perParticipant, int64_t minHeight) {
  const int64_t want = participants * perParticipant;
  // The height is nz divided by participants × perParticipant, rounded up and raised to minHeight.
  // Example: nz = 100, 4 participants and 3 slabs each give 12, then h = 9.
  const int64_t h = (nz + want - 1) / want;
  return h < minHeight ? minHeight : h;
}

}  // namespace voxelize

// ---------------------------------------------------------------------- public one-thread forms

bool Voxelizator(sdfPoolList& pools, const GArray<triangle_t>& triangles, const GArray<uint32_t>& indices,
                 sdfPool_t& pool, const voxelizerParams_t& params) {
  (void)pools;
  // The closed-shell job runs with a default exec_t, outside any job. The pool list is not used.
  voxelize::closedShellJob job(voxelize::shellView_t{triangles.data, triangles.size, indices.data}, pool, params);
  return job.run(voxelize::exec_t{});
}

bool voxelizatorOpen(sdfPoolList& pools, const GArray<triangle_t>& triangles, const GArray<uint32_t>& indices,
                     sdfPool_t& pool, const voxelizerParams_t& params) {
  (void)pools;
  // The open-shell job runs on the same one-thread path as the closed one.
  voxelize::openShellJob job(voxelize::shellView_t{triangles.data, triangles.size, indices.data}, pool, params);
  return job.run(voxelize::exec_t{});
}

}  // namespace dravcore
