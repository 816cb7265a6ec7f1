// Collective field kernels on the thread pool, inside a job and on the owner alone.
#include <gtest/gtest.h>

#include <vector>

#include "core_system/thread_pool.h"
#include "field_test_util.h"
#include "math/field_kernels.h"
#include "tests/common/pool_runner.h"

using namespace fieldtest;
using dravcore::CThreadPool;
using dravcore::GArray;

namespace {

using vlxtest::sizedPool;  // owner + 3 workers, whatever the machine

// True when the voxel lies on the first or last layer of any axis. On an axis of size 1 the only
// index is both first and last, so a grid such as 5x1x1 is border everywhere.
bool onBorder(const Field& f, int64_t i, int64_t j, int64_t k) {
  return i == 0 || j == 0 || k == 0 || i == f.topology.nx - 1 || j == f.topology.ny - 1 || k == f.topology.nz - 1;
}

// Visits every voxel and requires exactly 0 on the border and the untouched voxelId inside.
// ASSERT_EQ stops at the first mismatch and prints its index.
void expectBordersZeroInsideKept(const Field& f) {
  for (int64_t k = 0; k < f.topology.nz; ++k)
    for (int64_t j = 0; j < f.topology.ny; ++j)
      for (int64_t i = 0; i < f.topology.nx; ++i)
        ASSERT_EQ(f.at(i, j, k), onBorder(f, i, j, k) ? 0.0f : voxelId(i, j, k)) << i << "," << j << "," << k;
}

}  // namespace

// In a 4x4x4 field of ones only the 2x2x2 interior is off the border, so exactly 8 voxels must
// still be 1 after the fill.
TEST(FieldKernels, FillBordersParallelLeavesOnlyTheInside) {
  CThreadPool& pool = sizedPool();
  Field ones;
  makeField(ones, 1.0f, 0, 0, 0, 4, 4, 4, [](int64_t, int64_t, int64_t) { return 1.0f; });
  // Every pool thread runs the lambda, so the kernel is entered by all threads together. The
  // barrier after it keeps the kernel working when a pool-wide sync follows inside the same job.
  pool.runOnAllThreads([&] {
    dravcore::fillBordersParallel(ones);
    pool.barrier();
  });
  int remaining = 0;
  for (float v : values(ones)) remaining += v == 1.0f;
  EXPECT_EQ(remaining, 8);

  // Thin and odd grids: every border voxel exactly once, nothing else.
  const int64_t grids[][3] = {{1, 5, 5}, {2, 3, 1}, {7, 6, 5}, {5, 1, 1}, {3, 3, 3}};
  // 1x5x5 and 5x1x1 must come out all zero. 2x3x1 has no interior. 3x3x3 keeps only (1,1,1).
  for (const auto& n : grids) {
    SCOPED_TRACE(::testing::Message() << n[0] << "x" << n[1] << "x" << n[2]);
    Field f;
    makeField(f, 1.0f, 0, 0, 0, n[0], n[1], n[2], voxelId);
    pool.runOnAllThreads([&] { dravcore::fillBordersParallel(f); });
    expectBordersZeroInsideKept(f);
    // The owner alone, outside a job.
    makeField(f, 1.0f, 0, 0, 0, n[0], n[1], n[2], voxelId);
    // The field is rebuilt first, so this checks the same result when the owner calls the kernel
    // with no job running.
    dravcore::fillBordersParallel(f);
    expectBordersZeroInsideKept(f);
  }
}

TEST(FieldKernels, FieldOpParallelZeroesEveryVoxel) {
  CThreadPool& pool = sizedPool();
  Field f, empty;
  makeField(f, 1.0f, 0, 0, 0, 23, 29, 31, voxelId);  // 20677 voxels: a partial last chunk
  pool.runOnAllThreads([&] {
    dravcore::fieldOpParallel(f);
    // An empty field (count 0) goes through the same job and must leave every thread able to
    // finish.
    dravcore::fieldOpParallel(empty);
  });
  for (float v : values(f)) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(empty.topology.count, 0);
}

// Keep fields must hold their old values at the same world positions after the resize, and scratch
// fields must be zeroed. The box 0..15 at voxel 1 gives 16 voxels per axis from origin 0.
TEST(FieldKernels, ResizeFieldsParallelKeepsThenClears) {
  CThreadPool& pool = sizedPool();
  Field a, b, s;
  makeField(a, 1.0f, 0, 0, 0, 8, 8, 8, voxelId);
  makeField(b, 1.0f, 4, 4, 4, 8, 8, 8, voxelId);
  makeField(s, 1.0f, 0, 0, 0, 16, 16, 16, [](int64_t, int64_t, int64_t) { return 3.0f; });
  GArray<Field*> keep, scratch;
  ASSERT_TRUE(keep.push_back(&a) && keep.push_back(&b) && scratch.push_back(&s));
  const dravcore::bbox_t<float> box{{0, 0, 0}, {15, 15, 15}};

  // One slot per thread, owner included. The -1 start value makes a slot that was never written
  // fail the later check for 1.
  std::vector<int> results(static_cast<size_t>(pool.workerCount() + 1), -1);
  pool.runOnAllThreads([&] {
    const bool ok = dravcore::resizeFieldsParallel(box, 1.0f, keep, scratch);
    // Each thread writes only the slot at its own index, so the writes never overlap.
    results[static_cast<size_t>(pool.currentWorkerIndex())] = ok ? 1 : 0;
  });
  for (int r : results) EXPECT_EQ(r, 1);
  for (Field* f : {&a, &b, &s}) {
    EXPECT_EQ(f->topology.nx, 16);
    EXPECT_EQ(f->topology.ox, 0);
  }
  for (int64_t k = 0; k < 16; ++k)
    for (int64_t j = 0; j < 16; ++j)
      for (int64_t i = 0; i < 16; ++i) {
        // a had origin 0, so its 8^3 old values stay at the same indices and the new part reads 0.
        ASSERT_EQ(a.at(i, j, k), (i < 8 && j < 8 && k < 8) ? voxelId(i, j, k) : 0.0f);
        const bool inB = i >= 4 && j >= 4 && k >= 4 && i < 12 && j < 12 && k < 12;
        // b had origin 4, so world index 4..11 now holds b's old local index minus 4. For example
        // (4,4,4) holds voxelId(0,0,0).
        ASSERT_EQ(b.at(i, j, k), inB ? voxelId(i - 4, j - 4, k - 4) : 0.0f);
        ASSERT_EQ(s.at(i, j, k), 0.0f);
      }
}

// The box 0..31 needs 32 voxels per axis, so every grid must allocate. With all allocations
// failing, every thread has to report false, not just the one that saw the failure.
TEST(FieldKernels, ResizeFieldsParallelFailureIsSeenByEveryone) {
  CThreadPool& pool = sizedPool();
  Field a, s;
  makeField(a, 1.0f, 0, 0, 0, 8, 8, 8, voxelId);
  GArray<Field*> keep, scratch;
  ASSERT_TRUE(keep.push_back(&a) && scratch.push_back(&s));
  const dravcore::bbox_t<float> box{{0, 0, 0}, {31, 31, 31}};
  std::vector<int> results(static_cast<size_t>(pool.workerCount() + 1), -1);
  {
    // NoMemory lives only in this block, so its destructor restores allocation before the checks
    // below run.
    NoMemory noMemory;
    pool.runOnAllThreads([&] {
      const bool ok = dravcore::resizeFieldsParallel(box, 1.0f, keep, scratch);
      results[static_cast<size_t>(pool.currentWorkerIndex())] = ok ? 1 : 0;
    });
  }
  for (int r : results) EXPECT_EQ(r, 0);
  EXPECT_EQ(a.topology.nx, 8);     // keep through a temporary: old grid stays
  EXPECT_EQ(s.topology.count, 0);  // plain resize: emptied
}

// The box 0..3.5 at voxel 0.5 gives 3.5 / 0.5 + 1 = 8 voxels per axis. a's origin stays 0, so
// voxel (1,2,3) keeps its value.
TEST(FieldKernels, ResizeFieldsParallelOnTheOwnerAlone) {
  sizedPool();
  Field a, b;
  makeField(a, 0.5f, 0, 0, 0, 4, 4, 4, voxelId);
  GArray<Field*> keep, scratch;
  ASSERT_TRUE(keep.push_back(&a) && scratch.push_back(&b));
  EXPECT_TRUE(dravcore::resizeFieldsParallel({{0, 0, 0}, {3.5f, 3.5f, 3.5f}}, 0.5f, keep, scratch));
  EXPECT_EQ(a.topology.nx, 8);
  EXPECT_EQ(a.at(1, 2, 3), voxelId(1, 2, 3));
  // b starts with no grid and must end up with the same topology as a.
  EXPECT_TRUE(Field::sameTopology(a, b));
}

// Destination voxel sizes equal to, finer than and coarser than the source's 0.3 cover the
// different resampling cases. The parallel result must equal the serial one voxel for voxel.
TEST(FieldKernels, ParallelOverlapCopyEqualsSerial) {
  CThreadPool& pool = sizedPool();
  Field src, serial, parallel;
  makeField(src, 0.3f, -7, 2, 5, 20, 17, 23, voxelId);
  for (float voxel : {0.3f, 0.1f, 0.7f}) {
    SCOPED_TRACE(voxel);
    makeField(serial, voxel, -10, 0, 0, 30, 30, 30, [](int64_t, int64_t, int64_t) { return -1.0f; });
    makeField(parallel, voxel, -10, 0, 0, 30, 30, 30, [](int64_t, int64_t, int64_t) { return -1.0f; });
    Field::copyOverlapResampled(serial, src);
    pool.runOnAllThreads([&] { dravcore::copyOverlapResampledParallel(parallel, src); });
    ASSERT_EQ(values(parallel), values(serial));
  }
}
