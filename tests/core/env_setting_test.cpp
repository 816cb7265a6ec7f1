// The one rule by which the numeric settings read their numbers: digits from the first
// character on, no blank and no sign; what a setting accepts after them is its own. A value
// that cannot be read is named once in each process, whatever its id.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core_system/env_setting.h"
#include "core_system/memory_budget.h"
#include "core_system/thread_pool.h"
#include "tests/common/log_capture.h"

// Each value through the routine and through both settings that read numbers: a value the
// rule refuses is warned about by both, one it reads is taken by each within its own range.
TEST(EnvSetting, NumericSettingsReadNumbersByOneRule) {
  const char* saved = std::getenv("VLX_THREADS");
  const std::string restore = saved ? saved : "";
  constexpr int64_t kMachine = int64_t(3) << 30;
  const struct {
    const char* value;
    int64_t number;  // what the rule reads; -1: refused
    const char* rest;
    bool memory;   // VLX_MEMORY_LIMIT takes it
    bool threads;  // VLX_THREADS takes it
  } cases[] = {
      {"4", 4, "", true, true},
      {"04", 4, "", true, true},
      {"4M", 4, "M", true, false},
      {"4 ", 4, " ", false, false},
      {"0x10", 0, "x10", false, false},
      {" 4", -1, "", false, false},
      {"\t4", -1, "", false, false},
      {"+4", -1, "", false, false},
      {"-4", -1, "", false, false},
      {"", -1, "", false, false},
      {"M", -1, "", false, false},
      {"9223372036854775807", INT64_MAX, "", false, false},  // read, but beyond both ranges
      {"9223372036854775808", -1, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.value + "\"");
    int64_t n = -7;
    const char* end = nullptr;
    EXPECT_EQ(dravcore::readSettingNumber(c.value, n, end), c.number >= 0);
    if (c.number >= 0) {
      EXPECT_EQ(n, c.number);
      EXPECT_STREQ(end, c.rest);
    }

    vlxtest::LogCapture log;
    const int64_t limit = dravcore::memoryLimitFromSetting(c.value, kMachine);
    EXPECT_EQ(limit != kMachine, c.memory);
    setenv("VLX_THREADS", c.value, 1);
    const int64_t participants = dravcore::participantSetting();
    EXPECT_EQ(participants, c.threads ? c.number : 0);
    // An empty VLX_THREADS counts as not set; every other refusal is named.
    const size_t warned = (c.memory ? 0u : 1u) + (c.threads || !*c.value ? 0u : 1u);
    EXPECT_EQ(vlxtest::LogCapture::warnings().size(), warned);
  }
  int64_t n = 0;
  const char* end = nullptr;
  EXPECT_FALSE(dravcore::readSettingNumber(nullptr, n, end));
  if (saved) setenv("VLX_THREADS", restore.c_str(), 1);
  else unsetenv("VLX_THREADS");
}

namespace {

// Starts a process that makes a PID namespace of its own and, in it, its first process (id 1
// there), which reads a bad setting and writes to `report` 'y' when it named it, 'n' when
// not ('r' when the system refuses the namespace). That process keeps running, and so its
// mark, until the write end of `hold` is closed everywhere.
pid_t startInPidNamespaceOfItsOwn(int report, const int (&hold)[2]) {
  const pid_t outer = ::fork();
  if (outer != 0) return outer;
  ::close(hold[1]);
  char answer = 'r';
  // As root a PID namespace alone; else where the system lets a user make one of its own.
  if (::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
    [[maybe_unused]] const ssize_t told = ::write(report, &answer, 1);
    ::_exit(0);
  }
  const pid_t first = ::fork();
  if (first == 0) {
    {
      vlxtest::LogCapture log;
      dravcore::warnUnreadableSetting("VLX_NAMESPACE_TEST", "unreadable", "digits", "0");
      answer = ::getpid() == 1 && vlxtest::LogCapture::warnings().size() == 1 ? 'y' : 'n';
    }
    [[maybe_unused]] const ssize_t told = ::write(report, &answer, 1);
    char end;
    [[maybe_unused]] const ssize_t ended = ::read(hold[0], &end, 1);
    ::_exit(0);
  }
  int status = 0;
  if (first > 0) ::waitpid(first, &status, 0);
  ::_exit(0);
}

}  // namespace

// Two runs at once, each the first process of a PID namespace of its own (both id 1) in one
// network namespace, as the containers of one pod: each names its bad setting.
TEST(EnvSetting, RunsOfOneIdInPidNamespacesOfTheirOwnEachNameTheirBadSetting) {
  int report[2], hold[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(hold), 0);
  char answers[2] = {0, 0};
  pid_t runs[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    runs[i] = startInPidNamespaceOfItsOwn(report[1], hold);
    if (runs[i] < 0 || ::read(report[0], &answers[i], 1) != 1 || answers[i] == 'r') break;
  }
  ::close(hold[1]);
  for (const pid_t run : runs)
    if (run > 0) ::waitpid(run, nullptr, 0);
  ::close(hold[0]);
  ::close(report[0]);
  ::close(report[1]);
  if (answers[0] == 'r') GTEST_SKIP() << "this system refuses a process a PID namespace of its own (unshare)";
  EXPECT_EQ(answers[0], 'y');
  EXPECT_EQ(answers[1], 'y') << "the second run with id 1 did not name its setting";
}
