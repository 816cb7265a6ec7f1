// The one rule by which the numeric settings read their numbers: digits from the first
// character on, no blank and no sign; what a setting accepts after them is its own.
#include <gtest/gtest.h>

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
