// Small builders shared by the voxel field tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_system/logging.h"
#include "core_system/memory.h"
#include "math/field3d.h"
#include "tests/common/field_builder.h"
#include "tests/common/log_capture.h"

namespace fieldtest {

using Field = dravcore::CDataField3D<float>;

using vlxtest::makeField;
using vlxtest::values;
using vlxtest::voxelId;

inline bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

// Makes every allocation fail while alive.
struct NoMemory {
  explicit NoMemory(int64_t after = 0) { dravcore::testing::failAllocationsAfter(after); }
  ~NoMemory() { dravcore::testing::resetAllocationFailures(); }
};

}  // namespace fieldtest
