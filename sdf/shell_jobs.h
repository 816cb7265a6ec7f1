// Internal to the mesh voxelization: the shell voxelizers as jobs that one thread or all
// participants of a pool job can run.
//
// A job is built on one thread, then run(exec) is called either by one thread alone (serial
// executor) or by every participant of the running pool job with the same executor kind
// (collective executor): the leader allocates and reduces between barriers, the z slabs of
// the grid are shared with the pool's parallel loop. Each voxel's result does not depend on
// how the slabs were shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core_system/garray.h"
#include "core_system/thread_pool.h"
#include "math/field3d.h"
#include "math/vec.h"
#include "sdf/mesh_voxelizer.h"
#include "sdf/sdf_pool.h"

namespace dravcore {
namespace voxelize {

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
  std::mutex mutex_;
  std::vector<GArray<float>> floats_;
  std::vector<GArray<sdfTriRef_t>> records_;
};

// Shared state of the jobs below.
class shellJob_t {
 public:
  shellJob_t(const GArray<triangle_t>& triangles, const GArray<uint32_t>& indices, sdfPool_t& pool,
             const voxelizerParams_t& params)
      : tris_(triangles), idx_(indices), pool_(pool), params_(params) {}
  virtual ~shellJob_t() = default;
  void setSpare(spareStorage_t* spare) { spare_ = spare; }
  // Collective (or serial) run; the same result on every caller.
  virtual bool run(const exec_t& ex) = 0;

 protected:
  const GArray<triangle_t>& tris_;
  const GArray<uint32_t>& idx_;
  sdfPool_t& pool_;
  voxelizerParams_t params_;
  std::atomic<bool> ok_{true};
  bool prepared_ = false;
  spareStorage_t* spare_ = nullptr;
};

class closedShellJob final : public shellJob_t {
 public:
  using shellJob_t::shellJob_t;
  bool run(const exec_t& ex) override;

 private:
  struct crossing_t {
    uint32_t column;  // within the slab: (k - k0) * ny + j
    float x;
    int32_t step;  // +1 enters the solid, -1 leaves it
    uint32_t tri;
  };
  bool prepare(int64_t participants);
  void fail(const char* line);
  void runSlab(int64_t s, int64_t participant);
  void runProxySlab(int64_t s);
  void proxyToDistance(int64_t s);
  void fillSlab(int64_t s);
  void release();

  float s_ = 1.0f;  // proximity scale after the small-shell adjustment
  CDataField3D<float> proxy_;
  GArray<sdfTriRef_t> proxyRecords_;
  GArray<uint8_t> mask_;
  slabBins_t bins_, proxyBins_;
  std::vector<GArray<crossing_t>> scratch_;  // one per participant
  std::vector<float> slabMax_, proxySlabMax_;
  float proxyMax_ = 0.0f;
};

class openShellJob final : public shellJob_t {
 public:
  using shellJob_t::shellJob_t;
  bool run(const exec_t& ex) override;

 private:
  bool prepare();
  void runSlab(int64_t s);
  void finishSlab(int64_t s, float dmax);

  slabBins_t bins_;
  std::vector<float> slabMax_;
};

// Builds the bins of `tris` over the z slabs of a grid (origin oz, nz voxels at voxel size
// `voxel`), each triangle entered in every slab its z extent grown by `margin` touches.
// False when memory runs out.
bool binTriangles(const GArray<triangle_t>& tris, int64_t oz, int64_t nz, float voxel, float margin,
                  int64_t slabHeight, slabBins_t& bins);

// Gives `field` the grid (voxel, lo, dims) without initializing its values. False when the
// storage cannot be had (the field is then empty).
bool allocateGridUninitialized(CDataField3D<float>& field, float voxel, const int64_t lo[3], const int64_t dims[3],
                               spareStorage_t* spare = nullptr);

}  // namespace voxelize
}  // namespace dravcore
