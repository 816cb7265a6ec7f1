// Internal to the mesh voxelization: the shell voxelizers as jobs that one thread or all
// participants of a pool job can run.
//
// A job is built on one thread, then run(exec) is called either by one thread alone (serial
// executor) or by every participant of the running pool job with the same executor kind
// (collective executor): the leader allocates and reduces between barriers, the parts of the
// grid (tiles of rows, blocks of proxy voxels, z slabs) are shared with the pool's parallel
// loop. Each voxel's result does not depend on how the parts were shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "core_system/garray.h"
#include "core_system/thread_pool.h"
#include "math/field3d.h"
#include "math/vec.h"
#include "sdf/mesh_voxelizer.h"
#include "sdf/sdf_pool.h"
#include "sdf/triangle_distance.h"

namespace dravcore {
namespace voxelize {

// Allocator of the voxelizers' scratch arrays, 64-byte aligned: large ones are whole pages
// from the system, aligned to and asked to be backed by 2 MB pages (first touching fresh
// memory 4 KB at a time can cost more than the work done on it); small ones come from the
// heap. Throws std::bad_alloc.
void* scratchAllocate(size_t bytes);
void scratchFree(void* p, size_t bytes);
// Asks for 2 MB pages in the whole 2 MB runs of a freshly allocated, not yet touched buffer.
void adviseLargePages(void* p, size_t bytes);

template <typename T>
struct scratchAllocator {
  using value_type = T;
  scratchAllocator() = default;
  template <typename U>
  scratchAllocator(const scratchAllocator<U>&) {}  // NOLINT: rebinding
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(scratchAllocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) { scratchFree(p, n * sizeof(T)); }
  // Elements made without a value are left uninitialized (the arrays are filled before use).
  template <typename U, typename... A>
  void construct(U* p, A&&... a) {
    if constexpr (sizeof...(A) == 0) ::new (static_cast<void*>(p)) U;
    else ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  template <typename U>
  bool operator==(const scratchAllocator<U>&) const {
    return true;
  }
  template <typename U>
  bool operator!=(const scratchAllocator<U>&) const {
    return false;
  }
};
template <typename T>
using scratchVector = std::vector<T, scratchAllocator<T>>;

struct exec_t {
  CThreadPool* pool = nullptr;  // null: the calling thread alone

  bool leader() const { return !pool || pool->isOwnerThread(); }
  void sync() const {
    if (pool) pool->barrier();
  }
  int64_t participants() const { return pool ? pool->participants() : 1; }
  int64_t self() const {
    if (!pool) return 0;
    const int64_t i = pool->currentWorkerIndex();
    return i < 0 ? 0 : i;
  }
  // f(i, participant) for i in [0, n); no closing barrier.
  template <typename F>
  void forEach(int64_t n, F&& f) const {
    if (!pool) {
      for (int64_t i = 0; i < n; ++i) f(i, int64_t(0));
      return;
    }
    const int64_t me = self();
    pool->parallelFor(0, n, 1, [&](int64_t& b, int64_t& e) {
      for (int64_t i = b; i < e; ++i) f(i, me);
    });
  }
};

// Triangle indices per z slab of a grid (compressed rows), in shell order.
struct slabBins_t {
  int64_t slabHeight = 1;
  int64_t slabs = 0;
  std::vector<uint32_t> start;  // slabs + 1
  std::vector<uint32_t> tris;
};

// Storage of the pools of the previous build, lent to the new grids (a mesh voxelized again
// usually needs grids of about the same size, and reusing memory saves zeroing fresh pages).
// Any thread may take from it.
class spareStorage_t {
 public:
  void add(GArray<float>&& a);
  void add(GArray<sdfTriRef_t>&& a);
  // Moves into `out` (released first) an array whose capacity is count .. 2 count; false when none.
  bool take(int64_t count, GArray<float>& out);
  bool take(int64_t count, GArray<sdfTriRef_t>& out);

 private:
  std::mutex m_mutex;
  std::vector<GArray<float>> m_floats;
  std::vector<GArray<sdfTriRef_t>> m_records;
};

// A shell's triangles and their indices in the whole mesh (no indices: the triangles are
// the mesh itself, triangle i has index i).
struct shellView_t {
  const triangle_t* tris = nullptr;
  int64_t count = 0;
  const uint32_t* indices = nullptr;

  const triangle_t& operator[](int64_t i) const { return tris[i]; }
  uint32_t index(int64_t i) const { return indices ? indices[i] : static_cast<uint32_t>(i); }
};

// Shared state of the jobs below.
class shellJob_t {
 public:
  shellJob_t(const shellView_t& shell, sdfPool_t& pool, const voxelizerParams_t& params)
      : m_tris(shell), m_pool(pool), m_params(params) {}
  virtual ~shellJob_t() = default;
  void setSpare(spareStorage_t* spare) { m_spare = spare; }
  // Collective (or serial) run; the same result on every caller.
  virtual bool run(const exec_t& ex) = 0;

 protected:
  const shellView_t m_tris;
  sdfPool_t& m_pool;
  voxelizerParams_t m_params;
  std::atomic<bool> m_ok{true};
  bool m_prepared = false;
  spareStorage_t* m_spare = nullptr;
};

// The closed-shell voxelizer. The proxy grid is computed per proxy voxel, 8 voxels (a
// 2 x 2 x 2 block) at a time: a search outwards from the block through cells of triangles
// finds, for each voxel, the nearest triangle among those whose proxy band reaches it (the
// earliest in shell order on ties), which is what taking the triangles one after the other
// leaves there. The fine grid is then cut into tiles of whole x rows (a band of y by a band
// of z); each tile computes the crossings of its own columns, its inside mask, its band
// distances (taking the tile's triangles in shell order, so a voxel sees exactly the
// updates it would see on one thread) and finally its signed values.
class closedShellJob final : public shellJob_t {
 public:
  using shellJob_t::shellJob_t;
  bool run(const exec_t& ex) override;

 private:
  struct crossing_t {
    uint32_t column;  // within the tile: (k - k0) * (j1 - j0) + (j - j0)
    float x;
    int32_t step;  // +1 enters the solid, -1 leaves it
    uint32_t tri;
  };
  // A triangle in a proxy cell: its corners, the proxy index box its band reaches (as
  // floats: i, j, k pairs) and its place in the shell (the top bit set when the triangle is
  // entered in several cells). One cache line.
  struct alignas(64) proxyEntry_t {
    float corner[9];
    float box[6];
    uint32_t tri;
  };
  // A proxy cell: a box holding what its entries have in the cell, the union of its entries'
  // proxy index boxes (saturated: 65535 stands for any larger index) and its first entry
  // (the next cell's first ends its entries).
  struct proxyCell_t {
    float box[6];
    uint16_t reach[6];
    uint32_t first;
  };
  // A group of 4 x 4 x 4 proxy cells: the unions of its cells' boxes, and the Chebyshev
  // distance in groups to the nearest group with entries (capped).
  struct cellGroup_t {
    float box[6];
    uint16_t reach[6];
    uint8_t ring;
  };
  static constexpr uint32_t kSeveralCells = 0x80000000u;
  // Per participant: crossings and the inside mask of the tile at hand; the triangles entered
  // in several cells that the proxy block at hand has measured (a small hash set).
  struct tileScratch_t {
    GArray<crossing_t> crossings;
    std::vector<uint8_t> mask;
    uint32_t measured[256];
    uint8_t used[128];
    int usedCount = 0;
    // Empties the set of measured triangles.
    void clearMeasured();
    // True when `tri` was measured before; enters it otherwise (while the set has room).
    bool measuredBefore(uint32_t tri);
  };
  bool prepare(int64_t participants);
  bool buildTileLists();
  bool buildProxyCells();
  struct proxyPlace_t;
  struct proxyPlacer_t;
  // The steps of buildProxyCells: counts per cell, the entries and cell boxes, the reach of
  // the search, and the groups of cells with their rings.
  bool countProxyEntries(const proxyPlacer_t& place, double& spread, uint64_t& total);
  void fillProxyCells(const proxyPlacer_t& place, uint64_t total);
  void setCellReach(double spread, float w);
  bool buildCellGroups();
  bool spreadGroupRings(int64_t cap);
  void fail(const char* line);
  void runProxyRow(int64_t row, int64_t participant);
  // The steps of runProxyRow for one block of 2 x 2 x 2 proxy voxels: its lanes, the search
  // of the group rings around it, the entries of one cell, and the results stored.
  struct proxyLanes_t;
  void initProxyLanes(proxyLanes_t& b, int64_t x0, int64_t y0, int64_t z0) const;
  void searchProxyGroups(proxyLanes_t& b, int64_t gx0, int64_t gy0, int64_t gz0, int64_t r0, tileScratch_t& seen) const;
  void visitProxyCell(proxyLanes_t& b, const proxyCell_t& cell, tileScratch_t& seen) const;
  float storeProxyLanes(const proxyLanes_t& b, float rowMax);
  void proxyToDistance(int64_t k, float proxyMax);
  // One tile of the fine grid: its rows, its triangles and its inside mask.
  struct tileView_t {
    int64_t j0, j1, k0, k1, W;
    const uint32_t* listBegin;
    const uint32_t* listEnd;
    uint8_t* mask;  // row (j, k) at ((k - k0) W + j - j0) nx
    float margin;
    uint8_t* maskRow(int64_t j, int64_t k, int64_t nx) const { return mask + ((k - k0) * W + (j - j0)) * nx; }
  };
  void runTile(int64_t tile, int64_t participant);
  bool tileInsideMask(const tileView_t& tv, tileScratch_t& scratch);
  void tileBandDistances(const tileView_t& tv);
  float tileSignedValues(const tileView_t& tv);
  void release();
  void tileRange(int64_t tile, int64_t& j0, int64_t& j1, int64_t& k0, int64_t& k1) const;

  float m_s = 1.0f;  // proximity scale after the small-shell adjustment
  CDataField3D<float> m_proxy;
  scratchVector<sdfTriRef_t> m_proxyRecords;
  int64_t m_tileH = 1, m_tileW = 1, m_tilesY = 1, m_tileCount = 0;  // tile height (z) and width (y) in rows
  scratchVector<uint32_t> m_tileStart, m_tileTris;                  // triangles of each tile, shell order
  scratchVector<proxyCell_t> m_cells;                               // one per proxy cell, and one past the last
  scratchVector<proxyEntry_t> m_entries;
  int64_t m_groups[3] = {0, 0, 0};
  scratchVector<cellGroup_t> m_cellGroups;
  float m_cellSpread = 0.5f;  // how far (in cells) a triangle reaches beyond the cell listing it, at most
  int64_t m_groupRings = 0;   // group rings beyond which no proxy band reaches
  std::vector<tileScratch_t> m_scratch;
  std::vector<float> m_tileMax, m_proxyRowMax;
};

class openShellJob final : public shellJob_t {
 public:
  using shellJob_t::shellJob_t;
  bool run(const exec_t& ex) override;

 private:
  bool prepare(int64_t participants);
  void runSlab(int64_t s);
  void finishSlab(int64_t s, float dmax);

  slabBins_t m_bins;
  std::vector<float> m_slabMax;
};

// Builds the bins of `tris` over the z slabs of a grid (origin oz, nz voxels at voxel size
// `voxel`), each triangle entered in every slab its z extent grown by `margin` touches.
// False when memory runs out.
bool binTriangles(const shellView_t& tris, int64_t oz, int64_t nz, float voxel, float margin, int64_t slabHeight,
                  slabBins_t& bins);

// Gives `field` the grid (voxel, lo, dims) without initializing its values. False when the
// storage cannot be had (the field is then empty).
bool allocateGridUninitialized(CDataField3D<float>& field, float voxel, const int64_t lo[3], const int64_t dims[3],
                               spareStorage_t* spare = nullptr);

}  // namespace voxelize
}  // namespace dravcore
