// Builders shared by the SDF tests: hand-made pools, fields and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "core_system/logging.h"
#include "core_system/memory.h"
#include "core_system/thread_pool.h"
#include "math/field3d.h"
#include "sdf/sdf_pool.h"
#include "tests/common/log_capture.h"
#include "tests/common/pool_runner.h"

namespace sdftest {

using dravcore::attr_t;
using dravcore::sdfPool_t;
using dravcore::vec3_t;
using Field = dravcore::CDataField3D<float>;
using vec3f = vec3_t<float>;

// The pool with owner + 3 workers, whatever the machine.
using vlxtest::sizedPool;

// World position of lattice index (x, y, z) at voxel size v.
inline vec3f latticePos(int64_t x, int64_t y, int64_t z, float v) {
  return {static_cast<float>(x) * v, static_cast<float>(y) * v, static_cast<float>(z) * v};
}

// A distinct velocity per lattice point, so a value read at the wrong index shows.
inline vec3f velocityAt(int64_t x, int64_t y, int64_t z) {
  return {static_cast<float>(x) + 0.25f, static_cast<float>(y) * 3.0f, static_cast<float>(z) - 100.0f};
}

// Gives the pool the grid and distances dist(lattice x, y, z), and a "velocity" attribute
// holding velocityAt at every voxel (unless withVelocity is false).
template <typename Fn>
void buildPool(sdfPool_t& pool, float voxel, int64_t ox, int64_t oy, int64_t oz, int64_t nx, int64_t ny, int64_t nz,
               Fn dist, bool withVelocity = true) {
  ASSERT_TRUE(pool.distance.resize(voxel, ox, oy, oz, nx, ny, nz, 2));
  attr_t<vec3f>* vel = nullptr;
  if (withVelocity) {
    vel = attr_t<vec3f>::create(vec3f(0.0f));
    ASSERT_NE(vel, nullptr);
    pool.attributes["velocity"] = vel;
    ASSERT_TRUE(vel->resize(pool.distance.topology.count));
  }
  float largest = 0.0f;
  for (int64_t k = 0; k < nz; ++k)
    for (int64_t j = 0; j < ny; ++j)
      for (int64_t i = 0; i < nx; ++i) {
        const float d = dist(ox + i, oy + j, oz + k);
        pool.distance.at(i, j, k) = d;
        if (d > largest) largest = d;
        if (vel) vel->values[pool.distance.index(i, j, k)] = velocityAt(ox + i, oy + j, oz + k);
      }
  pool.largestValue = largest;
}

// Analytic sphere: distance = r - |p - c|, positive inside.
struct sphere_t {
  vec3f c;
  float r;
  float voxel;
  float operator()(int64_t x, int64_t y, int64_t z) const {
    const vec3f p = latticePos(x, y, z, voxel);
    return r - dravcore::length(p - c);
  }
};

inline void fillField(Field& f, float voxel, int64_t ox, int64_t oy, int64_t oz, int64_t nx, int64_t ny, int64_t nz,
                      float value) {
  ASSERT_TRUE(f.resize(voxel, ox, oy, oz, nx, ny, nz, 2));
  for (float& v : f.data) v = value;
}

// Distance of the pool at a lattice point, or false when the point lies outside its grid
// (or, with inset 1, on its outermost layer).
inline bool poolDistanceAt(const sdfPool_t& pool, int64_t x, int64_t y, int64_t z, int64_t inset, float& d) {
  const dravcore::fieldTopology_t& t = pool.distance.topology;
  const int64_t i = x - t.ox, j = y - t.oy, k = z - t.oz;
  if (i < inset || j < inset || k < inset || i >= t.nx - inset || j >= t.ny - inset || k >= t.nz - inset) return false;
  d = pool.distance.at(i, j, k);
  return true;
}

// Captures the warning and error channels while alive, without their prefixes.
using vlxtest::LogCapture;

// Makes every allocation fail while alive.
struct NoMemory {
  NoMemory() { dravcore::testing::failAllocationsAfter(0); }
  ~NoMemory() { dravcore::testing::resetAllocationFailures(); }
};

}  // namespace sdftest
