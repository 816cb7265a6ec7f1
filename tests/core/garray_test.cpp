// GArray and the text type: growth, shrinking, copies and failed allocations.
#include <gtest/gtest.h>

#include "core_system/garray.h"

using namespace dravcore;

namespace {
// Each test that makes allocations fail does so inside this object's scope, so the destructor
// turns failures off again even when an assertion leaves the test early and later tests allocate
// normally.
struct AllocationFailures {
  explicit AllocationFailures(int64_t after) { dravcore::testing::failAllocationsAfter(after); }
  ~AllocationFailures() { dravcore::testing::resetAllocationFailures(); }
};
}  // namespace

TEST(GArray, AppendGrowthRuleAndAlignment) {
  GArray<void*> a;
  // Capacity stays put until the array is full: the third append grows 2 to 7, the eighth grows 7
  // to 20, and the twenty-first, below, grows 20 to 56.
  const int64_t expected[] = {2, 2, 7, 7, 7, 7, 7, 20};
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(a.push_back(nullptr));
    EXPECT_EQ(a.capacity, expected[i]) << "after append " << i;
  }
  while (a.size < 21) a.push_back(nullptr);
  EXPECT_EQ(a.capacity, 56);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data) % 64, 0u);
}

// Shrinking keeps the storage, and growing back within the capacity fills the uncovered slots with
// zero rather than showing the 7.0f they held before.
TEST(GArray, ShrinkKeepsStorageAndRegrowZeroes) {
  GArray<float> f;
  ASSERT_TRUE(f.resize(10, 7.0f));
  float* storage = f.data;
  ASSERT_TRUE(f.resize(4));
  ASSERT_TRUE(f.resize(10));
  EXPECT_EQ(f.data, storage);
  EXPECT_EQ(f.capacity, 10);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f[i], 7.0f);
  for (int i = 4; i < 10; ++i) EXPECT_EQ(f[i], 0.0f);
}

TEST(GArray, ReserveAndCopy) {
  GArray<float> a, b;
  // Reserving nothing allocates nothing and leaves the capacity at 0.
  ASSERT_TRUE(a.reserve(0));
  EXPECT_EQ(a.capacity, 0);
  ASSERT_TRUE(a.reserve(5));
  EXPECT_EQ(a.capacity, 5);
  ASSERT_TRUE(b.resize(3, 2.5f));
  ASSERT_TRUE(a.copyFrom(b));
  EXPECT_EQ(a.size, 3);
  EXPECT_EQ(a[2], 2.5f);
  // Copying nine items into a capacity of 5 grows it to exactly 9, not by the append growth rule.
  ASSERT_TRUE(b.resize(9, 1.0f));
  ASSERT_TRUE(a.copyFrom(b));
  EXPECT_EQ(a.size, 9);
  EXPECT_EQ(a.capacity, 9);
}

TEST(GArray, FailedAllocationLeavesArrayUnchanged) {
  GArray<float> f;
  ASSERT_TRUE(f.resize(2, 3.0f));
  {
    // With every allocation failing, each call that needs new storage reports false; the appends
    // may still fit in spare capacity, so the test asks only that one of the three fails and that
    // the first two items survive.
    AllocationFailures fail(0);
    EXPECT_FALSE(f.resize(100));
    EXPECT_FALSE(f.reserve(10));
    EXPECT_FALSE(f.push_back(1.0f) && f.push_back(1.0f) && f.push_back(1.0f));
  }
  EXPECT_GE(f.size, 2);
  EXPECT_EQ(f[0], 3.0f);
  EXPECT_EQ(f[1], 3.0f);
}

TEST(GArray, RefusesSizesThatCannotBeAddressed) {
  GArray<float> f;
  EXPECT_FALSE(f.resize(-1));
  volatile int64_t huge = INT64_MAX / 2;  // opaque, so the compiler does not reason about the fill
  // Both a negative size and one too large to address are refused before any storage is taken,
  // leaving the size at 0 and no storage.
  EXPECT_FALSE(f.resize(huge));
  EXPECT_EQ(f.size, 0);
  EXPECT_EQ(f.data, nullptr);
}

TEST(GArray, NestedArraysMoveOwnershipAndFreeOnShrink) {
  GArray<GArray<float>> outer;
  ASSERT_TRUE(outer.resize(2));
  ASSERT_TRUE(outer[0].resize(5, 1.0f));
  ASSERT_TRUE(outer[1].resize(3, 2.0f));
  float* inner0 = outer[0].data;
  // Growing the outer array moves each inner array with its storage pointer unchanged, and the new
  // items start empty with no storage.
  ASSERT_TRUE(outer.resize(40));  // moves the items into new storage
  EXPECT_EQ(outer[0].data, inner0);
  EXPECT_EQ(outer[1][2], 2.0f);
  EXPECT_EQ(outer[39].size, 0);
  EXPECT_EQ(outer[39].data, nullptr);
  ASSERT_TRUE(outer.resize(1));
  EXPECT_EQ(outer.size, 1);
  EXPECT_EQ(outer[0].data, inner0);
}

TEST(Text, EmptyTextAndAppends) {
  // The size counts the terminating zero: "abc" is 4 and "" is 1, and appending the empty text
  // adds nothing.
  text_t t("abc");
  EXPECT_EQ(t.size, 4);
  text_t empty("");
  EXPECT_EQ(empty.size, 1);
  EXPECT_TRUE(t.append(empty));
  EXPECT_STREQ(t.c_str(), "abc");
  t.append("de").append(std::string("f"));
  EXPECT_TRUE(t.appendChar('g'));
  EXPECT_STREQ(t.c_str(), "abcdefg");
  EXPECT_EQ(t.size, 8);
  // The source is the destination itself, so the append must read the old characters before the
  // storage may move.
  EXPECT_TRUE(t.append(t));  // appending to itself
  EXPECT_STREQ(t.c_str(), "abcdefgabcdefg");
}

TEST(Text, FailedAllocationGivesEmptyTextButCopyLeavesTarget) {
  text_t t("hello");
  text_t longer("a much longer text than hello");
  {
    AllocationFailures fail(0);
    // A failed assign leaves the old text in place, while a failed append below leaves an empty
    // text of size 1.
    EXPECT_FALSE(t.assign(longer));
  }
  EXPECT_STREQ(t.c_str(), "hello");
  {
    AllocationFailures fail(0);
    EXPECT_FALSE(t.append(longer));
  }
  EXPECT_STREQ(t.c_str(), "");
  EXPECT_EQ(t.size, 1);
}
