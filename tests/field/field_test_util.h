// Small builders shared by the voxel field tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_system/logging.h"
#include "core_system/memory.h"
#include "math/field3d.h"

namespace fieldtest {

using Field = dravcore::CDataField3D<float>;

// A field on the given grid whose voxel (i, j, k) holds fn(i, j, k).
template <typename Fn>
void makeField(Field& f, float voxel, int64_t ox, int64_t oy, int64_t oz, int64_t nx, int64_t ny, int64_t nz,
               Fn fn) {
  ASSERT_TRUE(f.resize(voxel, ox, oy, oz, nx, ny, nz, 2));
  for (int64_t k = 0; k < nz; ++k)
    for (int64_t j = 0; j < ny; ++j)
      for (int64_t i = 0; i < nx; ++i) f.at(i, j, k) = fn(i, j, k);
}

// A distinct value per voxel (1 + i + 100 j + 10000 k), exact in float for small grids.
inline float voxelId(int64_t i, int64_t j, int64_t k) { return static_cast<float>(1 + i + 100 * j + 10000 * k); }

inline std::vector<float> values(const Field& f) { return std::vector<float>(f.data.begin(), f.data.end()); }

inline bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

// Captures the lines of the error channel while alive.
class ErrorLog {
 public:
  ErrorLog() : saved_(dravcore::logChannelError().sink) {
    lines().clear();
    dravcore::logChannelError().sink = [](const char* line) { lines().push_back(line); };
  }
  ~ErrorLog() { dravcore::logChannelError().sink = saved_; }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }

 private:
  dravcore::logSink_t saved_;
};

// Makes every allocation fail while alive.
struct NoMemory {
  explicit NoMemory(int64_t after = 0) { dravcore::testing::failAllocationsAfter(after); }
  ~NoMemory() { dravcore::testing::resetAllocationFailures(); }
};

}  // namespace fieldtest
