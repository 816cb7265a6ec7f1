// The memory estimate of one evaluation and its limit: the setting and the machine's limits.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core_system/memory_budget.h"
#include "tests/common/log_capture.h"
#include "tests/common/scratch_dir.h"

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

// A VLX_MEMORY_LIMIT value is a whole number of MiB, GiB or TiB; any other value gives one
// warning naming it and the machine's limit is used.
TEST(MemoryBudget, SettingsAreReadOrNamedInOneWarning) {
  constexpr int64_t kMachine = int64_t(3) << 30;
  const struct {
    const char* value;
    int64_t bytes;  // -1: unreadable
  } cases[] = {{"2048", int64_t(2048) << 20},
               {"4G", int64_t(4) << 30},
               {"4g", int64_t(4) << 30},
               {"512M", int64_t(512) << 20},
               {"1T", int64_t(1) << 40},
               {"0", -1},
               {"-1", -1},
               {"garbage", -1},
               {"4GB", -1},
               {" 4096", -1},
               {"4096 ", -1},
               {"", -1},
               {"99999999999999999999", -1},
               {"9000000000000T", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    vlxtest::LogCapture log;
    const int64_t limit = dravcore::memoryLimitFromSetting(c.value, kMachine);
    EXPECT_EQ(limit, c.bytes < 0 ? kMachine : c.bytes);
    const std::vector<std::string> expected =
        c.bytes < 0 ? std::vector<std::string>{std::string("[Settings]: VLX_MEMORY_LIMIT=\"") + c.value +
                                               "\" cannot be read (a whole number above 0 of MiB, alone or followed "
                                               "by M, or of GiB or TiB followed by G or T); the machine's limit of "
                                               "3072 MiB is used instead."}
                    : std::vector<std::string>{};
    EXPECT_EQ(vlxtest::LogCapture::warnings(), expected);
  }
  vlxtest::LogCapture log;
  EXPECT_EQ(dravcore::memoryLimitFromSetting(nullptr, kMachine), kMachine);
  EXPECT_TRUE(vlxtest::LogCapture::all().empty());
}

// The control group's limit is the smallest one set on the process's group or above it, in
// either hierarchy; "max" and missing files set none.
TEST(MemoryBudget, ControlGroupLimitsAreFoundInEitherHierarchy) {
  vlxtest::ScratchDir root("cgroup_limits");
  root.write("memory.max", "max\n");
  root.write("farm/memory.max", "6442450944\n");
  root.write("farm/job/memory.max", "max\n");
  root.write("memory/memory.limit_in_bytes", "9223372036854771712\n");
  root.write("memory/batch/memory.limit_in_bytes", "2147483648\n");
  root.write("memory/batch/task/memory.limit_in_bytes", "4294967296\n");
  const struct {
    const char* procSelfCgroup;
    int64_t bytes;
  } cases[] = {
      {"0::/farm/job\n", int64_t(6) << 30},                             // the parent's limit
      {"0::/\n", -1},                                                   // "max"
      {"0::/elsewhere\n", -1},                                          // no file
      {"4:memory:/batch/task\n1:cpu:/\n", int64_t(2) << 30},            // older hierarchy
      {"12:cpu,memory:/batch/task\n0::/farm/job\n", int64_t(2) << 30},  // both: the smaller
      {"4:memory:/\n", int64_t(9223372036854771712)},                   // the unlimited figure
      {"garbage\n", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.procSelfCgroup);
    EXPECT_EQ(dravcore::cgroupMemoryLimit(c.procSelfCgroup, root.str()), c.bytes);
  }
}

// The machine's limit is never above half of physical memory nor the address-space limit.
TEST(MemoryBudget, TheMachineLimitHonoursTheAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit this test could set";
#endif
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  const int64_t unlimited = dravcore::machineMemoryLimit();
  const int64_t half = static_cast<int64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE) / 2;
  EXPECT_LE(unlimited, half);
  // Just below the other limits, far above what the process has mapped (lowering only).
  struct rlimit tight = saved;
  tight.rlim_cur = std::min<rlim_t>(saved.rlim_max, static_cast<rlim_t>(unlimited - (int64_t(1) << 20)));
  if (static_cast<int64_t>(tight.rlim_cur) >= unlimited) GTEST_SKIP() << "the hard limit is already in force";
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  const int64_t limited = dravcore::machineMemoryLimit();
  setrlimit(RLIMIT_AS, &saved);
  EXPECT_EQ(limited, static_cast<int64_t>(tight.rlim_cur));
}
