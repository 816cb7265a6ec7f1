// The ResizeField driver: grids rounded to multiples of 4, content kept through a resize, the
// skip of unchanged fields, and inputs that cannot give a grid.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core_system/logging.h"
#include "fieldops_test_util.h"
#include "math/field_resize.h"
#include "math/field_stream.h"
#include "tests/common/log_capture.h"

using namespace fieldops;
using dravcore::fieldStream_t;

TEST(ResizeFields, BoxesRoundToMultiplesOfFourAndContentSurvives) {
  fieldStream_t a, b;
  // a holds a linear ramp along x on voxel 1; b is empty.
  makeField(*a.field, 1.0f, -8, -8, -8, 16, 16, 16, [](int64_t i, int64_t, int64_t) { return float(i - 8); });
  dravcore::GArray<fieldStream_t*> streams;
  streams.push_back(&a);
  streams.push_back(&b);
  dravcore::resizeFieldCache_t cache;

  // Voxel 0.5 over [-3.1, 2.9]: floor(-6.2) = -7 -> -8, ceil(5.8) = 6 -> 8: 16 voxels from -8.
  ASSERT_TRUE(dravcore::resizeFields(cache, streams, {-3.1f, -3.1f, -3.1f}, {2.9f, 2.9f, 2.9f}, 0.5f, false));
  for (const fieldStream_t* s : streams) {
    const dravcore::fieldTopology_t& t = s->field->topology;
    EXPECT_EQ(t.ox, -8);
    EXPECT_EQ(t.nx, 16);
    EXPECT_EQ(t.voxel, 0.5f);
  }
  // The ramp, resampled: value = world x.
  EXPECT_FLOAT_EQ(a.field->at(3, 5, 5), -2.5f);
  EXPECT_FLOAT_EQ(a.field->at(11, 5, 5), 1.5f);

  // The same inputs again: nothing is reallocated or resampled, every stream is stamped.
  const float* storage = a.field->data.data;
  a.field->at(3, 5, 5) = 42.0f;
  const uint64_t stamp = b.changeStamp;
  ASSERT_TRUE(dravcore::resizeFields(cache, streams, {-3.1f, -3.1f, -3.1f}, {2.9f, 2.9f, 2.9f}, 0.5f, false));
  EXPECT_EQ(a.field->data.data, storage);
  EXPECT_EQ(a.field->at(3, 5, 5), 42.0f);
  EXPECT_GT(b.changeStamp, stamp);

  // A point box: 4 voxels per axis from a multiple of 4.
  ASSERT_TRUE(dravcore::resizeFields(cache, streams, {1, 1, 1}, {1, 1, 1}, 1.0f, false));
  EXPECT_EQ(b.field->topology.ox, 0);
  EXPECT_EQ(b.field->topology.nx, 4);
}

TEST(ResizeFields, BoxesThatGiveNoGridFailWithTheErrorLine) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct badCase_t {
    float voxel;
    float lo, hi;
  };
  const badCase_t cases[] = {{kNaN, -1, 1}, {1.0f, -1e30f, 1e30f}, {0.001f, -1e6f, 1e6f}, {1.0f, kNaN, 1}};
  for (const badCase_t& c : cases) {
    SCOPED_TRACE(testing::Message() << "voxel " << c.voxel << " box " << c.lo << " " << c.hi);
    vlxtest::LogCapture log({vlxtest::kLogError}, true);
    fieldStream_t a;
    makeField(*a.field, 1.0f, 0, 0, 0, 4, 4, 4, [](int64_t, int64_t, int64_t) { return 1.0f; });
    dravcore::GArray<fieldStream_t*> streams;
    streams.push_back(&a);
    dravcore::resizeFieldCache_t cache;
    EXPECT_FALSE(dravcore::resizeFields(cache, streams, {c.lo, c.lo, c.lo}, {c.hi, c.hi, c.hi}, c.voxel, false));
    ASSERT_EQ(log.errors().size(), 1u);
    const std::string text = "[Node:ResizeField]: Unable to resize one or more fields!";
    EXPECT_EQ(log.errors()[0].substr(log.errors()[0].size() - text.size()), text);
  }

  // A voxel size below 0.001 empties the field and counts as done.
  fieldStream_t a;
  makeField(*a.field, 1.0f, 0, 0, 0, 4, 4, 4, [](int64_t, int64_t, int64_t) { return 1.0f; });
  dravcore::GArray<fieldStream_t*> streams;
  streams.push_back(&a);
  dravcore::resizeFieldCache_t cache;
  EXPECT_TRUE(dravcore::resizeFields(cache, streams, {-1, -1, -1}, {1, 1, 1}, 0.0005f, false));
  EXPECT_TRUE(a.field->empty());
}
