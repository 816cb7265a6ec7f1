// Fixtures of the pressure-projection tests: fields, hand-built obstacle pools, running
// collective calls on the pool, an independent double-precision operator, and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core_system/logging.h"
#include "core_system/memory.h"
#include "core_system/thread_pool.h"
#include "math/field3d.h"
#include "sdf/sdf_pool.h"
#include "solver/obstacle_border.h"
#include "solver/pressure_solve.h"
#include "tests/common/field_builder.h"
#include "tests/common/log_capture.h"
#include "tests/common/pool_runner.h"

namespace pressure_test {

using Field = dravcore::CDataField3D<float>;
using dravcore::sdfPool_t;
using dravcore::sdfPoolList;

inline void makeField(Field& f, int64_t nx, int64_t ny, int64_t nz, float voxel = 1.0f, int64_t ox = 0, int64_t oy = 0,
                      int64_t oz = 0) {
  vlxtest::makeGrid(f, voxel, ox, oy, oz, nx, ny, nz, dravcore::kReallocNever);
}

using vlxtest::fill;

inline bool interior(const Field& f, int64_t i, int64_t j, int64_t k) {
  const auto& t = f.topology;
  return i > 0 && j > 0 && k > 0 && i < t.nx - 1 && j < t.ny - 1 && k < t.nz - 1;
}

// Uniform random values in [-1, 1] inside, 0 on the faces.
inline void fillRandomInterior(Field& f, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  fill(f, [&](int64_t i, int64_t j, int64_t k) { return interior(f, i, j, k) ? d(rng) : 0.0f; });
}

// A smooth field inside (a few long waves), 0 on the faces.
inline void fillSmoothInterior(Field& f) {
  const auto& t = f.topology;
  fill(f, [&](int64_t i, int64_t j, int64_t k) {
    if (!interior(f, i, j, k)) return 0.0f;
    const double x = double(i) / double(t.nx - 1), y = double(j) / double(t.ny - 1), z = double(k) / double(t.nz - 1);
    return static_cast<float>(std::sin(M_PI * x) * std::sin(2.0 * M_PI * y) * std::sin(M_PI * z) +
                              0.5 * std::sin(3.0 * M_PI * x) * std::sin(M_PI * y) * std::sin(2.0 * M_PI * z));
  });
}

inline float maxAbs(const Field& f) {
  float m = 0.0f;
  for (int64_t i = 0; i < f.topology.count; ++i) m = std::max(m, std::fabs(f.data[i]));
  return m;
}

using vlxtest::runOnPool;

// A sphere pool: distance r - |p - c| (world units, positive inside) on a grid of the given
// lattice box, border records cached.
inline void addSpherePool(sdfPoolList& pools, float voxel, const int64_t lo[3], const int64_t n[3], const float c[3],
                          float radius, float collisionOffset = 0.0f) {
  pools.emplace_back();
  sdfPool_t& pool = pools.back();
  ASSERT_TRUE(pool.distance.resize(voxel, lo[0], lo[1], lo[2], n[0], n[1], n[2], 2));
  for (int64_t k = 0; k < n[2]; ++k)
    for (int64_t j = 0; j < n[1]; ++j)
      for (int64_t i = 0; i < n[0]; ++i) {
        const float x = float(lo[0] + i) * voxel - c[0], y = float(lo[1] + j) * voxel - c[1],
                    z = float(lo[2] + k) * voxel - c[2];
        pool.distance.at(i, j, k) = radius - std::sqrt(x * x + y * y + z * z);
      }
  pool.collisionOffset = collisionOffset;
  ASSERT_TRUE(dravcore::cacheSdfBorder(pool));
}

// Solid test of the pools at a lattice point (as the stamps see it).
inline bool solidAt(const sdfPoolList& pools, int64_t x, int64_t y, int64_t z) {
  for (const sdfPool_t& pool : pools) {
    const auto& t = pool.distance.topology;
    const int64_t i = x - t.ox, j = y - t.oy, k = z - t.oz;
    if (i < 0 || j < 0 || k < 0 || i >= t.nx || j >= t.ny || k >= t.nz) continue;
    if (dravcore::sdfVoxelIsSolid(pool.distance.at(i, j, k), pool.solidThreshold())) return true;
  }
  return false;
}

// The operator the solve inverts, in double and written from its definition: at a fluid voxel
// of the interior, the sum over the six neighbours of (x_n - x_i), where a neighbour on an
// open face counts as 0, one beyond a closed face or inside an obstacle as x_i.
inline std::vector<double> applyOperator(const Field& xf, uint8_t faceMask, const sdfPoolList& pools) {
  const auto& t = xf.topology;
  std::vector<double> out(static_cast<size_t>(t.count), 0.0);
  const int64_t d[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
  for (int64_t k = 1; k < t.nz - 1; ++k)
    for (int64_t j = 1; j < t.ny - 1; ++j)
      for (int64_t i = 1; i < t.nx - 1; ++i) {
        if (solidAt(pools, t.ox + i, t.oy + j, t.oz + k)) continue;
        const double xi = xf.at(i, j, k);
        double sum = 0.0;
        for (int n = 0; n < 6; ++n) {
          const int64_t a = i + d[n][0], b = j + d[n][1], c = k + d[n][2];
          const bool face = a == 0 || b == 0 || c == 0 || a == t.nx - 1 || b == t.ny - 1 || c == t.nz - 1;
          double xn;
          if (face) xn = (faceMask >> n) & 1 ? xi : 0.0;
          else if (solidAt(pools, t.ox + a, t.oy + b, t.oz + c)) xn = xi;
          else xn = xf.at(a, b, c);
          sum += xn - xi;
        }
        out[static_cast<size_t>(xf.index(i, j, k))] = sum;
      }
  return out;
}

// max |b - A x| over the fluid interior, with A from applyOperator.
inline double residualMax(const Field& b, const Field& x, uint8_t faceMask, const sdfPoolList& pools) {
  const std::vector<double> ax = applyOperator(x, faceMask, pools);
  const auto& t = x.topology;
  double m = 0.0;
  for (int64_t k = 1; k < t.nz - 1; ++k)
    for (int64_t j = 1; j < t.ny - 1; ++j)
      for (int64_t i = 1; i < t.nx - 1; ++i) {
        if (solidAt(pools, t.ox + i, t.oy + j, t.oz + k)) continue;
        const int64_t v = x.index(i, j, k);
        m = std::max(m, std::fabs(double(b.data[v]) - ax[static_cast<size_t>(v)]));
      }
  return m;
}

// The five fields of one solve on one grid.
struct solveFields_t {
  Field r, x, q, p, ref;
  void make(int64_t nx, int64_t ny, int64_t nz, float voxel = 1.0f, int64_t ox = 0, int64_t oy = 0, int64_t oz = 0) {
    for (Field* f : {&r, &x, &q, &p, &ref}) makeField(*f, nx, ny, nz, voxel, ox, oy, oz);
  }
};

// Captures the warning and error channels while alive, lines as written.
struct LogCapture : vlxtest::LogCapture {
  LogCapture() : vlxtest::LogCapture({vlxtest::kLogWarning, vlxtest::kLogError}, true) {}
};

}  // namespace pressure_test
