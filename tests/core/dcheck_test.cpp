// VLX_DCHECK: in checked builds a failure names the place, the condition and the operands and
// ends the process; in the others the checks evaluate nothing.
#include "core_system/dcheck.h"

#include <gtest/gtest.h>

#include <string>

namespace {

#if defined(VLX_DCHECK_ENABLED) && VLX_DCHECK_ENABLED

int g_count = 5;

void failPlain() { VLX_DCHECK(g_count < 3); }
constexpr int kPlainLine = __LINE__ - 1;
void failCompare() { VLX_DCHECK_LT(g_count, 3); }
constexpr int kCompareLine = __LINE__ - 1;

TEST(DcheckDeathTest, AFailureNamesFileLineConditionAndOperands) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct row_t {
    const char* name;
    void (*fail)();
    std::string expected;  // a regular expression over standard error
  };
  const row_t rows[] = {
      {"condition", failPlain, "dcheck_test\\.cpp:" + std::to_string(kPlainLine) + ": check failed: g_count < 3"},
      {"comparison", failCompare,
       "dcheck_test\\.cpp:" + std::to_string(kCompareLine) + ": check failed: g_count < 3 \\(5 vs\\. 3\\)"},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_DEATH(row.fail(), row.expected);
  }
}

TEST(Dcheck, AHoldingCheckEvaluatesEachOperandOnce) {
  int calls = 0;
  const auto three = [&] { return ++calls, 3; };
  VLX_DCHECK(three() == 3);
  VLX_DCHECK_EQ(three(), 3);
  EXPECT_EQ(calls, 2);
}

#else

TEST(Dcheck, UncheckedBuildsEvaluateNoOperand) {
  int calls = 0;
  const auto fails = [&] { return ++calls, false; };
  VLX_DCHECK(fails());
  VLX_DCHECK_EQ(fails(), true);
  EXPECT_EQ(calls, 0);
}

#endif

}  // namespace
