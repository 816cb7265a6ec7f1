// The memory estimate of one evaluation and its limit: the setting and the machine's limits.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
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

// The machine's limit is never above half of physical memory.
TEST(MemoryBudget, TheMachineLimitIsAtMostHalfOfPhysicalMemory) {
  const int64_t half = static_cast<int64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE) / 2;
  EXPECT_LE(dravcore::machineMemoryLimit(), half);
}

namespace {

// What the process maps, in bytes, as the kernel reports it (VmSize of /proc/self/status).
int64_t kernelVmSize() {
  std::ifstream in("/proc/self/status");
  std::string word;
  while (in >> word)
    if (word == "VmSize:") {
      int64_t kib = -1;
      in >> kib;
      return kib * 1024;
    }
  return -1;
}

}  // namespace

// Under an address-space limit the machine's limit leaves room for what the process maps
// already (libraries, stacks, heaps) and for the stacks the pools may start (an eighth of the
// limit): in a child whose limit is lowered to 512 MiB above its mapped size, the machine's
// limit is at most those 512 MiB less that eighth, not the whole limit.
TEST(MemoryBudget, TheMachineLimitLeavesRoomForWhatTheProcessMaps) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit this test could set";
#endif
  constexpr int64_t kRoom = int64_t(512) << 20;
  const int64_t others = dravcore::machineMemoryLimit();  // half of memory, the control group
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // {the limit set (0: none could be), what was mapped before, the machine's limit}
    int64_t figures[3] = {0, kernelVmSize(), 0};
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(figures[1] + kRoom);
    if (figures[1] > 0 && tight.rlim_cur <= saved.rlim_cur && setrlimit(RLIMIT_AS, &tight) == 0) {
      figures[0] = static_cast<int64_t>(tight.rlim_cur);
      figures[2] = dravcore::machineMemoryLimit();
    }
    const bool written = write(fds[1], figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  int64_t figures[3] = {};
  const bool read = ::read(fds[0], figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(read && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (figures[0] == 0) GTEST_SKIP() << "the address-space limit could not be lowered";
  if (others < kRoom) GTEST_SKIP() << "the machine's other limits are below the room asked for";
  // Less the eighth of the limit the pools may take for stacks.
  EXPECT_LE(figures[2], figures[0] - figures[1] - figures[0] / 8)
      << "limit " << figures[0] << ", mapped " << figures[1];
  EXPECT_GE(figures[2], figures[0] / 8);
}
