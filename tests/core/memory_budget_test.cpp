// The memory estimate of one evaluation and its limit.
#include <gtest/gtest.h>

#include <cstdint>

#include "core_system/memory_budget.h"

using dravcore::memoryEstimate_t;

TEST(MemoryBudget, EstimatesAddUpAgainstOneLimitAndNameBothFigures) {
  const int64_t previous = dravcore::setEvaluationMemoryLimit(int64_t(100) << 20);
  const struct {
    memoryEstimate_t estimate;
    int64_t bytes;
    bool within;
  } cases[] = {
      {memoryEstimate_t(), 0, true},
      {memoryEstimate_t().add(25, int64_t(1) << 20, 4), int64_t(100) << 20, true},  // exactly the limit
      {memoryEstimate_t().add(25, int64_t(1) << 20, 4).add(1, 1, 1), (int64_t(100) << 20) + 1, false},
      {memoryEstimate_t().add(3, INT64_MAX / 2, 4), -1, false},  // overflow: unknown
      {memoryEstimate_t().add(1, -1, 4).add(1, 1, 1), -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(c.estimate.bytes(), c.bytes);
    EXPECT_EQ(c.estimate.withinLimit(), c.within);
  }
  EXPECT_EQ(cases[2].estimate.limitMessage("[Node:X]"),
            "[Node:X]: One evaluation needs 101 MiB, above the memory limit of 100 MiB (VLX_MEMORY_LIMIT)!");
  EXPECT_EQ(cases[3].estimate.limitMessage("[Node:X]"),
            "[Node:X]: One evaluation needs more than 2^63 bytes, above the memory limit of 100 MiB "
            "(VLX_MEMORY_LIMIT)!");
  EXPECT_EQ(dravcore::setEvaluationMemoryLimit(1), int64_t(100) << 20);
  EXPECT_EQ(dravcore::evaluationMemoryLimit(), int64_t(1) << 20);  // at least 1 MiB
  dravcore::setEvaluationMemoryLimit(previous);
}
