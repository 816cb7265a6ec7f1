// The one rule by which the numeric settings read their numbers: digits from the first
// character on, no blank and no sign; what a setting accepts after them is its own. A value
// that cannot be read is named once in each process, whatever its id.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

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

// A probe (tests/common/setting_mark_probe.cpp) started by `unshare --pid --fork`, the first
// process of a PID namespace of its own; it runs until `hold`'s write end closes.
struct probeRun_t {
  pid_t pid = -1;
  std::string output;  // up to its "id" line, or all of it when it ended before
};

// The environment the probe gets: the test's, with no leak check at the probe's end.
std::vector<std::string> probeEnvironment() {
  std::vector<std::string> env;
  std::string asan = "ASAN_OPTIONS=detect_leaks=0";
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0) asan = entry + ":detect_leaks=0";
    else env.push_back(entry);
  }
  env.push_back(asan);
  return env;
}

probeRun_t startProbe(int holdRead) {
  probeRun_t run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  const std::vector<std::string> env = probeEnvironment();
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* argv[] = {"unshare", "--pid", "--fork", VLX_SETTING_MARK_PROBE, nullptr};
  run.pid = ::fork();
  if (run.pid == 0) {
    // Only calls that are safe between fork and exec.
    ::dup2(holdRead, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execvpe("unshare", const_cast<char**>(argv), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buffer[256];
  for (ssize_t n; run.output.find("id ") == std::string::npos || run.output.back() != '\n';) {
    if ((n = ::read(out[0], buffer, sizeof buffer)) <= 0) break;
    run.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  return run;
}

}  // namespace

// Two runs at once, each the first process of a PID namespace of its own (both id 1) in one
// network namespace, as the containers of one pod: each names its bad setting.
TEST(EnvSetting, RunsOfOneIdInPidNamespacesOfTheirOwnEachNameTheirBadSetting) {
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  probeRun_t runs[2];
  for (probeRun_t& run : runs) run = startProbe(hold[0]);
  ::close(hold[1]);  // both end now
  ::close(hold[0]);
  for (const probeRun_t& run : runs)
    if (run.pid > 0) ::waitpid(run.pid, nullptr, 0);
  if (runs[0].output.find("id ") == std::string::npos)
    GTEST_SKIP() << "unshare --pid --fork is refused here: " << runs[0].output;
  for (const probeRun_t& run : runs) {
    EXPECT_NE(run.output.find("id 1\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("[Settings]: VLX_NAMESPACE_TEST=\"unreadable\" cannot be read"), std::string::npos)
        << run.output;
  }
}
