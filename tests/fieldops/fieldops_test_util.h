// Small builders shared by the field-operation tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core_system/thread_pool.h"
#include "math/field3d.h"

namespace fieldops {

using Field = dravcore::CDataField3D<float>;

// A field on the given grid whose voxel (i, j, k) holds fn(i, j, k).
template <typename Fn>
void makeField(Field& f, float voxel, int64_t ox, int64_t oy, int64_t oz, int64_t nx, int64_t ny, int64_t nz, Fn fn) {
  ASSERT_TRUE(f.resize(voxel, ox, oy, oz, nx, ny, nz, 2));
  for (int64_t k = 0; k < nz; ++k)
    for (int64_t j = 0; j < ny; ++j)
      for (int64_t i = 0; i < nx; ++i) f.at(i, j, k) = fn(i, j, k);
}

// A distinct value per voxel, exact in float for small grids.
inline float voxelId(int64_t i, int64_t j, int64_t k) { return static_cast<float>(1 + i + 100 * j + 10000 * k); }

inline std::vector<float> values(const Field& f) { return std::vector<float>(f.data.begin(), f.data.end()); }

// Equal bits, or both NaN.
inline bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

// Runs a collective kernel on every thread of the pool, or on the calling thread alone.
template <typename F>
void onPool(F f) {
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  pool.resize(0);
  ASSERT_TRUE(pool.runOnAllThreads(f));
}
template <typename F>
void onCaller(F f) {
  f();
}

}  // namespace fieldops
