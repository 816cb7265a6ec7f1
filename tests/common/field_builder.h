// Fields for tests: a grid, filled from a function of the voxel's indices.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "math/field3d.h"

namespace vlxtest {

using Field = dravcore::CDataField3D<float>;

// Gives `f` the grid (voxel size, origin, voxel counts); `realloc` is the field's
// reallocation mode. Fails the test when the grid cannot be had.
inline void makeGrid(Field& f, float voxel, int64_t ox, int64_t oy, int64_t oz, int64_t nx, int64_t ny, int64_t nz,
                     int64_t realloc = 2) {
  ASSERT_TRUE(f.resize(voxel, ox, oy, oz, nx, ny, nz, realloc));
}

// Sets voxel (i, j, k) of `f` to fn(i, j, k).
template <typename Fn>
void fill(Field& f, Fn fn) {
  for (int64_t k = 0; k < f.topology.nz; ++k)
    for (int64_t j = 0; j < f.topology.ny; ++j)
      for (int64_t i = 0; i < f.topology.nx; ++i) f.at(i, j, k) = fn(i, j, k);
}

inline void fillConstant(Field& f, float v) {
  fill(f, [v](int64_t, int64_t, int64_t) { return v; });
}

// A field on the given grid whose voxel (i, j, k) holds fn(i, j, k).
template <typename Fn>
void makeField(Field& f, float voxel, int64_t ox, int64_t oy, int64_t oz, int64_t nx, int64_t ny, int64_t nz, Fn fn,
               int64_t realloc = 2) {
  makeGrid(f, voxel, ox, oy, oz, nx, ny, nz, realloc);
  if (::testing::Test::HasFatalFailure()) return;
  fill(f, fn);
}

// A distinct value per voxel (1 + i + 100 j + 10000 k), exact in float for small grids.
inline float voxelId(int64_t i, int64_t j, int64_t k) { return static_cast<float>(1 + i + 100 * j + 10000 * k); }

// The field's values, in memory order.
inline std::vector<float> values(const Field& f) {
  const size_t n = f.data.data ? static_cast<size_t>(f.topology.count) : 0;
  std::vector<float> out(n);
  if (n) std::copy(f.data.data, f.data.data + n, out.begin());
  return out;
}

}  // namespace vlxtest
