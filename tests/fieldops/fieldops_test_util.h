// Small builders shared by the field-operation tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core_system/thread_pool.h"
#include "math/field3d.h"
#include "tests/common/field_builder.h"
#include "tests/common/pool_runner.h"

namespace fieldops {

using Field = dravcore::CDataField3D<float>;

using vlxtest::makeField;
using vlxtest::values;
using vlxtest::voxelId;

// Equal bits, or both NaN.
inline bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

// Runs a collective kernel on every thread of the pool, or on the calling thread alone.
template <typename F>
void onPool(F f) {
  ASSERT_TRUE(vlxtest::runOnPool(f, 0));
}
template <typename F>
void onCaller(F f) {
  f();
}

}  // namespace fieldops
