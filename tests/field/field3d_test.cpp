// Voxel field: layout, life cycle and the operations that give a field a new grid.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "field_test_util.h"
#include "math/clamp.h"
#include "math/field_limits.h"

using namespace fieldtest;
using dravcore::fieldTopology_t;
using dravcore::vec3_t;
using dravcore::voxelBounds_t;

namespace {

// NaN and infinity are used as bad voxel sizes and box corners.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// An empty grid means every topology byte is zero and no values are in use. Storage may still be
// allocated, as reset(false) shows.
bool isEmptyGrid(const Field& f) {
  const fieldTopology_t zero{};
  return std::memcmp(&f.topology, &zero, sizeof(zero)) == 0 && f.data.size == 0;
}

}  // namespace

TEST(FieldLayout, GridRecordBytesAreTheFileHeader) {
  // The 72-byte record is written to files and read by the other libraries as is.
  Field f;
  // Arguments are voxel 0.5, origin (-3, 4, 5), size 6 by 7 by 8, and ratio 2.
  ASSERT_TRUE(f.resize(0.5f, -3, 4, 5, 6, 7, 8, 2));
  unsigned char bytes[72];
  std::memcpy(bytes, &f.topology, 72);
  // The record holds eight int64 values: nx, ny, nz, slice 6 * 7 = 42, count 42 * 8 = 336, then
  // the origin. They are followed by the float voxel size at byte 64 and four zero bytes at byte
  // 68.
  const int64_t expected[8] = {6, 7, 8, 42, 336, -3, 4, 5};
  for (int i = 0; i < 8; ++i) {
    int64_t v;
    std::memcpy(&v, bytes + 8 * i, 8);
    EXPECT_EQ(v, expected[i]) << "field " << i;
  }
  float voxel;
  uint32_t pad;
  std::memcpy(&voxel, bytes + 64, 4);
  std::memcpy(&pad, bytes + 68, 4);
  EXPECT_EQ(voxel, 0.5f);
  EXPECT_EQ(pad, 0u);
  // The grid record starts 2048 bytes into Field.
  EXPECT_EQ(reinterpret_cast<const char*>(&f.topology) - reinterpret_cast<const char*>(&f), 2048);
}

TEST(Field, ConstructsEmptyNamedVoxelGrid) {
  Field f;
  EXPECT_STREQ(f.name, "voxel_grid");
  // Every byte of the name after its terminator must be zero.
  for (size_t i = sizeof("voxel_grid"); i < sizeof(f.name); ++i) ASSERT_EQ(f.name[i], 0) << i;
  EXPECT_TRUE(isEmptyGrid(f));
  EXPECT_EQ(f.data.data, nullptr);
  EXPECT_EQ(f.data.capacity, 0);
}

TEST(Field, ResetFreeAndRelease) {
  Field f;
  makeField(f, 1.0f, 0, 0, 0, 4, 4, 4, voxelId);
  float* storage = f.data.data;
  // reset(false) empties the grid but keeps the storage, and zeroes the values that were in use.
  f.reset(false);
  EXPECT_TRUE(isEmptyGrid(f));
  EXPECT_EQ(f.data.data, storage);
  EXPECT_EQ(storage[5], 0.0f);  // values in use cleared
  // A 3000-character name is cut to 2047 characters.
  f.resetWithName(std::string(3000, 'n').c_str());
  EXPECT_EQ(std::strlen(f.name), 2047u);
  // free drops the storage. release also leaves the grid empty, with capacity 0.
  f.free();
  EXPECT_TRUE(isEmptyGrid(f));
  EXPECT_EQ(f.data.data, nullptr);
  makeField(f, 1.0f, 0, 0, 0, 4, 4, 4, voxelId);
  f.release();
  EXPECT_TRUE(isEmptyGrid(f));
  EXPECT_EQ(f.data.capacity, 0);
}

TEST(Field, ResizeRefusalsReportSuccessAndChangeNothing) {
  struct Case {
    const char* what;
    float voxel;
    int64_t nx, ny, nz;
  } cases[] = {
      {"voxel below 0.001", 0.0009f, 8, 8, 8},
      {"negative voxel", -1.0f, 8, 8, 8},
      {"zero size on y", 1.0f, 8, 0, 8},
      {"negative size", 1.0f, 8, 8, -4},
  };
  // These requests are refused without an error. resize returns true and leaves the grid and
  // values as they were.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Field f;
    makeField(f, 0.5f, 1, 2, 3, 4, 5, 6, voxelId);
    const fieldTopology_t before = f.topology;
    const auto valuesBefore = values(f);
    EXPECT_TRUE(f.resize(c.voxel, 0, 0, 0, c.nx, c.ny, c.nz, 2));
    EXPECT_TRUE(dravcore::topologyEqual(f.topology, before));
    EXPECT_EQ(values(f), valuesBefore);
  }
}

TEST(Field, ResizeOfGridsThatCannotBeAddressedFails) {
  struct Case {
    const char* what;
    float voxel;
    int64_t o, nx, ny, nz;
  } cases[] = {
      {"NaN voxel", kNaN, 0, 4, 4, 4},
      {"infinite voxel", kInf, 0, 4, 4, 4},
      {"count overflows int64", 1.0f, 0, int64_t(1) << 30, int64_t(1) << 30, int64_t(1) << 30},
      {"axis beyond the limit", 1.0f, 0, int64_t(1) << 32, 1, 1},
      {"origin beyond the limit", 1.0f, int64_t(1) << 50, 4, 4, 4},
      {"count fits, bytes do not", 1.0f, 0, INT32_MAX, INT32_MAX, 1},
      {"count above the voxel limit", 1.0f, 0, 1024, 1024, 1025},
  };
  // Unlike the refusals above, these return false and leave the field empty with no storage. 2^30
  // cubed overflows int64. INT32_MAX squared fits as a count, but not once multiplied by 4 bytes
  // per float.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Field f;
    makeField(f, 1.0f, 0, 0, 0, 4, 4, 4, voxelId);
    EXPECT_FALSE(f.resize(c.voxel, c.o, 0, 0, c.nx, c.ny, c.nz, 2));
    EXPECT_TRUE(isEmptyGrid(f));
    EXPECT_EQ(f.data.data, nullptr);
  }
}

TEST(FieldLimit, GridsAreCheckedAgainstTheVoxelLimitWithTheirCount) {
  // setFieldVoxelLimit returns the previous limit, which is restored at the end so later tests see
  // it again.
  const int64_t saved = dravcore::setFieldVoxelLimit(4096);
  struct Case {
    int64_t dims[3];
    const char* line;  // the error, or null when the grid is within the limit
  } cases[] = {
      {{16, 16, 16}, nullptr},
      {{16, 16, 17}, "[T]: Grid of 4352 voxels exceeds the limit of 4096 voxels!"},
      {{int64_t(1) << 40, int64_t(1) << 40, 2}, "[T]: Grid of more than 2^63 voxels exceeds the limit of 4096 voxels!"},
      {{-1, 4, 4}, "[T]: Grid of more than 2^63 voxels exceeds the limit of 4096 voxels!"},
  };
  // 16^3 = 4096 sits exactly on the limit and passes, while 16 * 16 * 17 = 4352 fails. A product
  // of 2^81 and a negative size are both reported as more than 2^63.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dims[2]);
    vlxtest::LogCapture log;
    // A refused grid produces exactly one error line, starting with the tag passed in.
    EXPECT_EQ(dravcore::gridWithinLimit(c.dims, "[T]"), c.line == nullptr);
    if (c.line) {
      ASSERT_EQ(log.errors().size(), 1u);
      EXPECT_EQ(log.errors()[0], c.line);
    } else {
      EXPECT_TRUE(log.errors().empty());
    }
    // The field refuses the same grid like an allocation failure, without a line.
    Field f;
    makeField(f, 1.0f, 0, 0, 0, 4, 4, 4, voxelId);
    // Only the small positive sizes are tried with resize. A grid over the limit makes resize
    // return false and leaves the field empty, just as a failed allocation would.
    if (c.dims[0] > 0 && c.dims[0] < 100) {
      EXPECT_EQ(f.resize(1.0f, 0, 0, 0, c.dims[0], c.dims[1], c.dims[2], 2), c.line == nullptr);
      EXPECT_EQ(f.empty(), c.line != nullptr);
    }
  }
  dravcore::setFieldVoxelLimit(saved);
}

TEST(Field, ResizeZeroFillsAndReallocatesByRatio) {
  Field f;
  // 20^3 gives a capacity of 8000.
  makeField(f, 1.0f, 0, 0, 0, 20, 20, 20, voxelId);
  ASSERT_EQ(f.data.capacity, 8000);
  ASSERT_TRUE(f.resize(1.0f, 0, 0, 0, 10, 10, 10, 3));
  EXPECT_EQ(f.data.capacity, 1000);  // 8000 / 1000 >= 3: exactly the new count
  EXPECT_EQ(f.topology.slice, 100);
  EXPECT_EQ(f.topology.count, 1000);
  f.at(3, 3, 3) = 7.0f;
  float* storage = f.data.data;
  ASSERT_TRUE(f.resize(2.0f, -4, 0, 4, 9, 9, 9, 3));
  EXPECT_EQ(f.data.data, storage);  // 1000 / 729 < 3: storage stays
  EXPECT_EQ(f.data.size, 729);
  // After a resize every value in use is zero, even when the storage was kept.
  for (float v : values(f)) ASSERT_EQ(v, 0.0f);
  // kReallocNever keeps the storage even though 1000 / 8 = 125 is far above any ratio.
  ASSERT_TRUE(f.resize(2.0f, 0, 0, 0, 2, 2, 2, dravcore::kReallocNever));
  EXPECT_EQ(f.data.data, storage);
}

TEST(Field, ResizeOutOfMemoryLeavesFieldEmpty) {
  Field f;
  makeField(f, 1.0f, 0, 0, 0, 4, 4, 4, voxelId);
  {
    // NoMemory makes allocations fail while it is in scope.
    NoMemory noMemory;
    EXPECT_FALSE(f.resize(1.0f, 0, 0, 0, 8, 8, 8, 2));  // growth
  }
  EXPECT_TRUE(isEmptyGrid(f));
  makeField(f, 1.0f, 0, 0, 0, 8, 8, 8, voxelId);
  {
    NoMemory noMemory;
    // A shrink from 512 to 8 voxels reallocates by ratio, and when that allocation fails the field
    // also ends empty.
    EXPECT_FALSE(f.resize(1.0f, 0, 0, 0, 2, 2, 2, 2));  // ratio reallocation
  }
  EXPECT_TRUE(isEmptyGrid(f));
}

TEST(FieldBounds, BoxToVoxelBoundsTable) {
  struct Case {
    const char* what;
    float voxel;
    vec3_t<float> min, max;
    int64_t alignment;
    int64_t lo[3], hi[3];
  } cases[] = {
      {"-0.25 / 0.5, align 4", 0.5f, {-0.25f, -0.25f, -0.25f}, {1.5f, 1.5f, 1.5f}, 4, {-4, -4, -4}, {4, 4, 4}},
      {"-0.25 / 0.5, align 2", 0.5f, {-0.25f, -0.25f, -0.25f}, {1.5f, 1.5f, 1.5f}, 2, {-2, -2, -2}, {4, 4, 4}},
      {"-0.25 / 0.5, align 1", 0.5f, {-0.25f, -0.25f, -0.25f}, {1.5f, 1.5f, 1.5f}, 1, {-1, -1, -1}, {3, 3, 3}},
      {"one-voxel box", 1.0f, {5, 5, 5}, {5, 5, 5}, 4, {4, 4, 4}, {8, 8, 8}},
      // Only the short axis is widened: the grid still covers the flat box.
      {"flat box 40 x 40 x 0", 1.0f, {0, 0, 0}, {40, 40, 0}, 4, {0, 0, 0}, {40, 40, 4}},
      {"3 deep, 40 wide, align 1", 1.0f, {0, 0, 0}, {3, 40, 40}, 1, {0, 0, 0}, {4, 40, 40}},
      {"inverted box", 1.0f, {9, 9, 9}, {1, 1, 1}, 4, {8, 8, 8}, {12, 12, 12}},
      {"negative box", 0.25f, {-3.1f, -1, -0.1f}, {-2, -0.5f, 0}, 4, {-16, -4, -4}, {-8, 0, 0}},
  };
  // Each row gives a voxel size, a world box and an alignment, with the expected lower and upper
  // voxel bounds. In the first three rows, -0.25 / 0.5 gives lower bound -1, rounded down to -4,
  // -2 or -1 for alignment 4, 2 or 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    voxelBounds_t b;
    ASSERT_TRUE(dravcore::boxToVoxelBounds(c.voxel, c.min, c.max, b, c.alignment));
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(b.lo[a], c.lo[a]) << "axis " << a;
      EXPECT_EQ(b.hi[a], c.hi[a]) << "axis " << a;
    }
  }
}

TEST(FieldBounds, UnaddressableBoxesAreRejected) {
  struct Case {
    const char* what;
    float voxel;
    vec3_t<float> min, max;
  } cases[] = {
      {"NaN minimum", 1.0f, {kNaN, 0, 0}, {1, 1, 1}},
      {"infinite maximum", 1.0f, {0, 0, 0}, {1, kInf, 1}},
      {"empty-union box", 1.0f, {FLT_MAX, FLT_MAX, FLT_MAX}, {-FLT_MAX, -FLT_MAX, -FLT_MAX}},
      {"far beyond the index range", 0.001f, {0, 0, 0}, {1e12f, 1, 1}},
      {"zero voxel", 0.0f, {0, 0, 0}, {1, 1, 1}},
      {"NaN voxel", kNaN, {0, 0, 0}, {1, 1, 1}},
  };
  // The box from FLT_MAX to -FLT_MAX, the starting value of an empty union, is rejected. So is
  // 1e12 / 0.001 = 1e15 voxels along x, and any zero or NaN voxel size.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    voxelBounds_t b;
    EXPECT_FALSE(dravcore::boxToVoxelBounds(c.voxel, c.min, c.max, b, 4));
  }
}

TEST(FieldBounds, RoundingHelpers) {
  int64_t v[3] = {-5, 5, 8};
  // Rounding to four goes toward negative infinity when rounding down and toward positive infinity
  // when rounding up: -5 becomes -8 or -4, and 5 becomes 4 or 8. Multiples such as 8 stay as they
  // are.
  dravcore::roundDownToFour3(v);
  EXPECT_EQ(v[0], -8);
  EXPECT_EQ(v[1], 4);
  EXPECT_EQ(v[2], 8);
  int64_t u[3] = {-5, 5, 8};
  dravcore::roundUpToFour3(u);
  EXPECT_EQ(u[0], -4);
  EXPECT_EQ(u[1], 8);
  EXPECT_EQ(u[2], 8);
  int64_t e[3] = {-3, 3, std::numeric_limits<int64_t>::max()};
  // roundUpToEven3 saturates at INT64_MAX to an even value instead of wrapping.
  dravcore::roundUpToEven3(e);
  EXPECT_EQ(e[0], -2);
  EXPECT_EQ(e[1], 4);
  EXPECT_EQ(e[2] % 2, 0);  // saturates, no overflow
  int64_t d[3] = {-3, 3, 0};
  dravcore::roundDownToEven3(d);
  EXPECT_EQ(d[0], -4);
  EXPECT_EQ(d[1], 2);
  EXPECT_EQ(d[2], 0);
}

TEST(FieldResizeToBox, TinyVoxelReleasesTheField) {
  Field f;
  makeField(f, 1.0f, 0, 0, 0, 4, 4, 4, voxelId);
  // A voxel below 0.001 gives true, but releases the field and its storage.
  EXPECT_TRUE(f.resizeToBox(0.0009f, {0, 0, 0}, {1, 1, 1}, false, nullptr));
  EXPECT_TRUE(isEmptyGrid(f));
  EXPECT_EQ(f.data.data, nullptr);
}

TEST(FieldResizeToBox, BadBoxesFailAndEmptyTheField) {
  const vec3_t<float> lo{0, 0, 0}, hi{1, 1, 1};
  struct Case {
    const char* what;
    float voxel;
    vec3_t<float> min, max;
  } cases[] = {
      {"NaN voxel", kNaN, lo, hi},
      {"infinite voxel", kInf, lo, hi},
      {"NaN box", 1.0f, {0, kNaN, 0}, hi},
      {"infinite box", 1.0f, lo, {kInf, 1, 1}},
      {"box too large to address", 0.001f, {-1e6f, -1e6f, -1e6f}, {1e6f, 1e6f, 1e6f}},
  };
  // Every row must fail for both keep values and leave the field empty.
  for (bool keep : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (keep ? " (keep)" : ""));
      Field f;
      makeField(f, 1.0f, 0, 0, 0, 4, 4, 4, voxelId);
      EXPECT_FALSE(f.resizeToBox(c.voxel, c.min, c.max, keep, nullptr));
      EXPECT_TRUE(isEmptyGrid(f));
    }
  }
}

TEST(FieldResizeToBox, SameBoxKeepsOrClearsContent) {
  Field f;
  makeField(f, 0.5f, 0, 0, 0, 8, 8, 8, voxelId);
  const auto before = values(f);
  // The box 0 to 3.5 at voxel 0.5 matches the 8^3 grid. With keep the values stay, and without
  // keep the same 512 voxels are zeroed.
  ASSERT_TRUE(f.resizeToBox(0.5f, {0, 0, 0}, {3.5f, 3.5f, 3.5f}, true, nullptr));
  EXPECT_EQ(values(f), before);
  ASSERT_TRUE(f.resizeToBox(0.5f, {0, 0, 0}, {3.5f, 3.5f, 3.5f}, false, nullptr));
  EXPECT_EQ(f.topology.count, 512);
  for (float v : values(f)) ASSERT_EQ(v, 0.0f);
}

TEST(FieldResizeToBox, KeepThroughScratchLendsStorageAndKeepsOldContent) {
  Field f, scratch;
  makeField(f, 1.0f, 0, 0, 0, 8, 8, 8, voxelId);
  const fieldTopology_t oldGrid = f.topology;
  const auto oldValues = values(f);
  makeField(scratch, 1.0f, 0, 0, 0, 16, 16, 16, [](int64_t, int64_t, int64_t) { return 9.0f; });
  float* scratchStorage = scratch.data.data;

  // Grow by 4 voxels on the upper side of every axis.
  ASSERT_TRUE(f.resizeToBox(1.0f, {0, 0, 0}, {11, 11, 11}, true, &scratch));
  EXPECT_EQ(f.data.data, scratchStorage);
  EXPECT_EQ(f.topology.nx, 12);
  EXPECT_TRUE(dravcore::topologyEqual(scratch.topology, oldGrid));
  EXPECT_EQ(values(scratch), oldValues);
  EXPECT_STREQ(scratch.name, "voxel_grid");  // names do not move
  for (int64_t k = 0; k < 12; ++k)
    for (int64_t j = 0; j < 12; ++j)
      for (int64_t i = 0; i < 12; ++i) {
        const float expected = (i < 8 && j < 8 && k < 8) ? voxelId(i, j, k) : 0.0f;
        ASSERT_EQ(f.at(i, j, k), expected) << i << "," << j << "," << k;
      }
}

TEST(FieldResizeToBox, KeepThroughTemporaryShiftsContent) {
  Field f, smallScratch;
  makeField(f, 1.0f, 0, 0, 0, 8, 8, 8, voxelId);
  makeField(smallScratch, 1.0f, 0, 0, 0, 4, 4, 4, voxelId);
  const auto scratchBefore = values(smallScratch);
  // Move the box down by 4 voxels on x: too big for the scratch, so a temporary is used.
  ASSERT_TRUE(f.resizeToBox(1.0f, {-4, 0, 0}, {3, 7, 7}, true, &smallScratch));
  EXPECT_EQ(f.topology.ox, -4);
  EXPECT_EQ(values(smallScratch), scratchBefore);
  for (int64_t k = 0; k < 8; ++k)
    for (int64_t j = 0; j < 8; ++j)
      for (int64_t i = 0; i < 8; ++i) {
        const float expected = i >= 4 ? voxelId(i - 4, j, k) : 0.0f;
        ASSERT_EQ(f.at(i, j, k), expected) << i << "," << j << "," << k;
      }
}

TEST(FieldResizeToBox, OutOfMemory) {
  // Without keep: the field ends empty.
  {
    Field f;
    makeField(f, 1.0f, 0, 0, 0, 4, 4, 4, voxelId);
    NoMemory noMemory;
    // The 16^3 grid needs new storage, and when that fails without keep the field ends empty.
    EXPECT_FALSE(f.resizeToBox(1.0f, {0, 0, 0}, {15, 15, 15}, false, nullptr));
    EXPECT_TRUE(isEmptyGrid(f));
  }
  // Keep through a temporary: the field keeps its grid and content.
  {
    Field f;
    makeField(f, 1.0f, 0, 0, 0, 4, 4, 4, voxelId);
    const auto before = values(f);
    NoMemory noMemory;
    // With keep and no scratch, the failed allocation leaves the old 4^3 grid and its values in
    // place.
    EXPECT_FALSE(f.resizeToBox(1.0f, {0, 0, 0}, {15, 15, 15}, true, nullptr));
    EXPECT_EQ(f.topology.nx, 4);
    EXPECT_EQ(values(f), before);
  }
  // Keep through a scratch whose storage must be given back (ratio): the field ends
  // empty and the old content survives in the scratch.
  {
    Field f, scratch;
    makeField(f, 1.0f, 0, 0, 0, 8, 8, 8, voxelId);
    const auto before = values(f);
    makeField(scratch, 1.0f, 0, 0, 0, 32, 32, 32, voxelId);
    NoMemory noMemory;
    // The scratch's 32768-voxel storage is far larger than the small new grid, so it must be
    // reallocated, and that allocation fails.
    EXPECT_FALSE(f.resizeToBox(1.0f, {0, 0, 0}, {3, 3, 3}, true, &scratch, 4, 3));
    EXPECT_TRUE(isEmptyGrid(f));
    EXPECT_EQ(values(scratch), before);
  }
}

TEST(FieldResizeToBox, KeepAcrossVoxelSizesResamplesContent) {
  // A linear ramp survives a change of voxel size up to interpolation.
  Field f;
  makeField(f, 1.0f, 0, 0, 0, 16, 16, 16, [](int64_t i, int64_t j, int64_t k) { return float(i + 2 * j + 3 * k); });
  // The box 2 to 9.5 at voxel 0.5 gives origin 2 / 0.5 = 4 and 16 voxels per axis.
  ASSERT_TRUE(f.resizeToBox(0.5f, {2, 2, 2}, {9.5f, 9.5f, 9.5f}, true, nullptr));
  ASSERT_EQ(f.topology.ox, 4);
  ASSERT_EQ(f.topology.nx, 16);
  for (int64_t k = 0; k < 16; ++k)
    for (int64_t j = 0; j < 16; ++j)
      for (int64_t i = 0; i < 16; ++i) {
        // With old voxel size 1 at origin 0, a world position equals an old index. The ramp is
        // therefore checked at the new voxel's world position, (4 + i) * 0.5.
        const float x = (4 + i) * 0.5f, y = (4 + j) * 0.5f, z = (4 + k) * 0.5f;
        ASSERT_NEAR(f.at(i, j, k), x + 2 * y + 3 * z, 1e-4f) << i << "," << j << "," << k;
      }
}

TEST(Field, MatchTopology) {
  Field f, ref, empty;
  makeField(ref, 0.25f, -1, 2, 3, 5, 6, 7, voxelId);
  makeField(f, 0.25f, -1, 2, 3, 5, 6, 7, voxelId);
  EXPECT_TRUE(f.matchTopology(ref));
  EXPECT_EQ(values(f), values(ref));  // equal grids: unchanged
  makeField(f, 1.0f, 0, 0, 0, 4, 4, 4, voxelId);
  // A different grid makes f adopt ref's grid with every value zero.
  ASSERT_TRUE(f.matchTopology(ref));
  EXPECT_TRUE(Field::sameTopology(f, ref));
  for (float v : values(f)) ASSERT_EQ(v, 0.0f);
  // An empty reference empties f and still returns true.
  EXPECT_TRUE(f.matchTopology(empty));
  EXPECT_TRUE(isEmptyGrid(f));
  EXPECT_FALSE(Field::sameTopology(f, empty));  // two empty grids are not "the same"
}

TEST(Field, CopyFrom) {
  Field src, dst;
  makeField(src, 0.5f, 1, 2, 3, 4, 5, 6, voxelId);
  std::strcpy(dst.name, "keep_me");
  // copyFrom takes the destination name as an argument. Passing dst.name itself keeps the name.
  ASSERT_TRUE(dst.copyFrom(src, dst.name));  // the destination's own name
  EXPECT_STREQ(dst.name, "keep_me");
  EXPECT_TRUE(Field::sameTopology(dst, src));
  EXPECT_EQ(values(dst), values(src));

  // The long name is cut to 2047 characters.
  ASSERT_TRUE(dst.copyFrom(src, std::string(3000, 'x').c_str()));
  EXPECT_EQ(std::strlen(dst.name), 2047u);

  Field empty;
  std::strcpy(dst.name, "stays");
  // Copying from an empty source empties dst but keeps its own name.
  EXPECT_TRUE(dst.copyFrom(empty, "voxel_grid_copy"));
  EXPECT_TRUE(isEmptyGrid(dst));
  EXPECT_STREQ(dst.name, "stays");
}

TEST(Field, CopyFromOutOfMemoryLogsAndEmpties) {
  Field src, dst;
  makeField(src, 0.5f, 0, 0, 0, 8, 8, 8, voxelId);
  // Captures the error channel, so the failed copy's single log line can be counted.
  vlxtest::LogCapture log({vlxtest::kLogError}, true);
  {
    NoMemory noMemory;
    // Under NoMemory the copy returns false and leaves dst empty.
    EXPECT_FALSE(dst.copyFrom(src, "voxel_grid_copy"));
  }
  EXPECT_TRUE(isEmptyGrid(dst));
  // One line on the error channel (its text needs memory of its own, so only the
  // line itself is checked here).
  EXPECT_EQ(vlxtest::LogCapture::errors().size(), 1u);
}

TEST(Field, SwapExchangesGridsAndKeepsNames) {
  Field a, b;
  makeField(a, 1.0f, 0, 0, 0, 4, 4, 4, voxelId);
  makeField(b, 0.5f, 4, 4, 4, 8, 8, 8, [](int64_t, int64_t, int64_t) { return 2.0f; });
  std::strcpy(a.name, "a");
  std::strcpy(b.name, "b");
  const auto av = values(a), bv = values(b);
  // swap exchanges grids and values, while names stay with their fields.
  Field::swap(a, b);
  EXPECT_STREQ(a.name, "a");
  EXPECT_EQ(a.topology.nx, 8);
  EXPECT_EQ(values(a), bv);
  EXPECT_EQ(values(b), av);
  // Swapping a field with itself leaves it unchanged.
  Field::swap(a, a);
  EXPECT_EQ(values(a), bv);
}

TEST(Field, WorldBounds) {
  Field f;
  makeField(f, 0.5f, -2, 0, 2, 4, 4, 4, voxelId);
  // Bounds run from origin * voxel to (origin + n - 1) * voxel. On x that is -2 * 0.5 = -1 to 1 *
  // 0.5 = 0.5.
  const auto b = f.worldBounds();
  EXPECT_EQ(b.min, (vec3_t<float>{-1, 0, 1}));
  EXPECT_EQ(b.max, (vec3_t<float>{0.5f, 1.5f, 2.5f}));
  Field empty;
  const auto e = empty.worldBounds();
  // An empty field gives a zero minimum and a maximum of -0.0, as the sign bit check shows.
  EXPECT_EQ(e.min, (vec3_t<float>{0, 0, 0}));
  EXPECT_TRUE(std::signbit(e.max.x) && e.max.x == 0.0f);
}

TEST(Field, ClampToAndClampMin) {
  EXPECT_EQ(dravcore::clampTo(0.5f, 0.0f, 1.0f), 0.5f);
  EXPECT_EQ(dravcore::clampTo(-3.0f, 0.0f, 1.0f), 0.0f);
  EXPECT_EQ(dravcore::clampTo(3.0f, 0.0f, 1.0f), 1.0f);
  // clampTo sends NaN to the lower bound. clampMin sends NaN to the minimum and infinity to
  // FLT_MAX.
  EXPECT_EQ(dravcore::clampTo(kNaN, 0.0f, 1.0f), 0.0f);
  EXPECT_EQ(dravcore::clampTo<int64_t>(-5, 0, 9), 0);
  EXPECT_EQ(dravcore::clampTo<int64_t>(12, 0, 9), 9);
  EXPECT_EQ(dravcore::clampMin(kNaN, 0.5f), 0.5f);
  EXPECT_EQ(dravcore::clampMin(std::numeric_limits<float>::infinity(), 0.0f), FLT_MAX);
  EXPECT_EQ(dravcore::clampMin(-1.0f, 0.0f), 0.0f);
}

TEST(FieldResizeFrom, EqualAndEmptyReferences) {
  Field f;
  makeField(f, 1.0f, 0, 0, 0, 4, 4, 4, voxelId);
  const auto before = values(f);
  fieldTopology_t same = f.topology;
  // An equal topology leaves the values untouched.
  EXPECT_TRUE(f.resizeFrom(&same, nullptr, false));
  EXPECT_EQ(values(f), before);

  fieldTopology_t emptyRef{};
  emptyRef.voxel = 0.25f;
  // An empty reference gives count 0 but takes the reference's voxel size of 0.25.
  EXPECT_TRUE(f.resizeFrom(&emptyRef, nullptr, true));
  EXPECT_EQ(f.topology.count, 0);
  EXPECT_EQ(f.topology.voxel, 0.25f);
}

TEST(FieldResizeFrom, WithAndWithoutKeep) {
  Field ref, scratch;
  makeField(ref, 1.0f, 2, 0, 0, 8, 8, 8, voxelId);
  {
    Field f;
    makeField(f, 1.0f, 0, 0, 0, 8, 8, 8, voxelId);
    // Without keep, f adopts the reference grid with every value zero.
    ASSERT_TRUE(f.resizeFrom(&ref.topology, &scratch, false));
    EXPECT_TRUE(Field::sameTopology(f, ref));
    for (float v : values(f)) ASSERT_EQ(v, 0.0f);
  }
  {
    Field f;
    makeField(f, 1.0f, 0, 0, 0, 8, 8, 8, voxelId);
    const auto before = values(f);
    // With keep, the old content goes to the scratch, renamed voxel_grid_copy. The x origin moves
    // to 2, so f's voxel i holds old voxel i + 2 for i below 6, and voxels 6 and 7 are zero.
    ASSERT_TRUE(f.resizeFrom(&ref.topology, &scratch, true));
    EXPECT_TRUE(Field::sameTopology(f, ref));
    EXPECT_STREQ(scratch.name, "voxel_grid_copy");
    EXPECT_EQ(values(scratch), before);
    for (int64_t k = 0; k < 8; ++k)
      for (int64_t j = 0; j < 8; ++j)
        for (int64_t i = 0; i < 8; ++i)
          ASSERT_EQ(f.at(i, j, k), i < 6 ? voxelId(i + 2, j, k) : 0.0f) << i << "," << j << "," << k;
  }
  {
    // A refused grid (voxel below 0.001) with keep leaves the old grid and content.
    Field f;
    makeField(f, 1.0f, 0, 0, 0, 4, 4, 4, voxelId);
    const auto before = values(f);
    fieldTopology_t tiny = ref.topology;
    tiny.voxel = 0.0005f;
    // The refusal still reports true.
    EXPECT_TRUE(f.resizeFrom(&tiny, &scratch, true));
    EXPECT_EQ(f.topology.nx, 4);
    EXPECT_EQ(values(f), before);
  }
}

TEST(FieldResizeFrom, OutOfMemoryOnCopyLogsAndFails) {
  Field f, ref, scratch;
  makeField(ref, 1.0f, 2, 0, 0, 8, 8, 8, voxelId);
  makeField(f, 1.0f, 0, 0, 0, 8, 8, 8, voxelId);
  vlxtest::LogCapture log({vlxtest::kLogError}, true);
  NoMemory noMemory;
  // Copying the old content into the scratch fails under NoMemory, so resizeFrom returns false and
  // logs one error line.
  EXPECT_FALSE(f.resizeFrom(&ref.topology, &scratch, true));
  EXPECT_EQ(vlxtest::LogCapture::errors().size(), 1u);
}

// The entry conditions of the kernels: a grid they can address, and storage that holds it.
TEST(FieldGridChecks, WellFormedGridsAndHeldStorage) {
  Field f;
  makeField(f, 0.5f, 0, 0, 0, 4, 5, 6, voxelId);
  ASSERT_TRUE(f.holdsGrid());
  const fieldTopology_t good = f.topology;
  struct row_t {
    const char* name;
    void (*spoil)(fieldTopology_t&);
  };
  // Each row breaks one rule of a well-formed grid: nx above 0, slice equal to nx * ny, count
  // equal to slice * nz, and a voxel size that is positive and finite. Every such grid also fails
  // gridHeld.
  const row_t rows[] = {
      {"no voxels along x", [](fieldTopology_t& t) { t.nx = 0; }},
      {"slice not nx * ny", [](fieldTopology_t& t) { t.slice += 1; }},
      {"count not slice * nz", [](fieldTopology_t& t) { t.count -= 1; }},
      {"voxel size 0", [](fieldTopology_t& t) { t.voxel = 0.0f; }},
      {"voxel size NaN", [](fieldTopology_t& t) { t.voxel = kNaN; }},
      {"voxel size infinite", [](fieldTopology_t& t) { t.voxel = kInf; }},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    fieldTopology_t t = good;
    row.spoil(t);
    EXPECT_FALSE(dravcore::gridWellFormed(t));
    EXPECT_FALSE(dravcore::gridHeld(t, f.data.data, f.data.size));
  }
  // gridHeld also needs non-null storage holding at least count values.
  EXPECT_FALSE(dravcore::gridHeld(good, nullptr, good.count));          // no storage
  EXPECT_FALSE(dravcore::gridHeld(good, f.data.data, good.count - 1));  // too little
  EXPECT_FALSE(Field().holdsGrid());                                    // empty
}
