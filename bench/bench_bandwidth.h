// What the benchmarks measure the machine and the solver's passes by: the memory bandwidth,
// and the bytes a multigrid V-cycle moves.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>

#include "core_system/memory.h"
#include "core_system/thread_pool.h"
#include "math/avxsf.h"
#include "solver/multigrid_levels.h"

namespace vlxbench {

// The machine's memory bandwidth as the benchmarks measure it: out = the sum of `reads` input
// arrays (2 to 4) over large arrays on the library's pool, counting 4 bytes per array and
// element (the write-allocate read, if any, is not counted); after one warm pass, the best of
// `repeats` passes, in bytes per second. Throws std::bad_alloc when the arrays do not fit.
inline double measureBandwidth(int64_t elements, int repeats, int reads = 2) {
  using clock = std::chrono::steady_clock;
  reads = std::min(std::max(reads, 2), 4);
  float* buf[5] = {};
  const int arrays = reads + 1;
  for (int k = 0; k < arrays; ++k) {
    buf[k] = static_cast<float*>(dravcore::alignedAlloc(sizeof(float) * size_t(elements)));
    if (!buf[k]) {
      for (int made = 0; made < k; ++made) dravcore::alignedFree(buf[made]);
      throw std::bad_alloc();
    }
  }
  float* out = buf[reads];
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  pool.resize(0);
  const auto pass = [&](bool init) {
    pool.runOnAllThreads([&] {
      pool.parallelFor(0, elements, 1 << 16, [&](int64_t& first, int64_t& last) {
        if (init) {
          for (int k = 0; k < arrays; ++k)
            for (int64_t i = first; i < last; ++i) buf[k][i] = float(i & 7);
          return;
        }
        for (int64_t i = first; i < last; i += 8) {
          dravcore::avxsf s = dravcore::avxsf::load(buf[0] + i) + dravcore::avxsf::load(buf[1] + i);
          for (int k = 2; k < reads; ++k) s += dravcore::avxsf::load(buf[k] + i);
          s.store(out + i);
        }
      });
    });
  };
  pass(true);
  pass(false);
  double best = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = clock::now();
    pass(false);
    best = std::max(best, 4.0 * arrays * double(elements) / std::chrono::duration<double>(clock::now() - t0).count());
  }
  for (int k = 0; k < arrays; ++k) dravcore::alignedFree(buf[k]);
  return best;
}

// Bytes a V-cycle moves on the hierarchy of an nx x ny x nz grid: `floatsPerVoxel` floats per
// voxel of every level but the coarsest, 2 per voxel of the next coarser one, and one sweep (b
// read, correction written) on the coarsest. The plain cycle moves 8 floats per voxel of a level
// (residual from zero, restriction, prolongation, last sweep); the obstacle-aware one also reads
// the level's diagonal, 10.
inline double vCycleBytes(int64_t nx, int64_t ny, int64_t nz, double floatsPerVoxel) {
  int64_t dims[3] = {nx, ny, nz}, next[3];
  double fine = double(nx) * double(ny) * double(nz), bytes = 0;
  while (dravcore::mgCoarserDims(dims, next)) {
    const double coarse = double(next[0]) * double(next[1]) * double(next[2]);
    bytes += 4.0 * (floatsPerVoxel * fine + 2.0 * coarse);
    fine = coarse;
    std::copy(next, next + 3, dims);
  }
  return bytes + 8.0 * fine;
}

}  // namespace vlxbench
