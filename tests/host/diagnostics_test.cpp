// The host log, assertion records and fault records.
#include <gtest/gtest.h>
#include <xsi/host_runtime.h>

#include <string>
#include <thread>
#include <vector>

#include "host_test_util.h"

using namespace XSI;

// Each message becomes a log entry with its severity number and its UTF-8 text. It is also passed
// to the echo callback while one is set.
TEST(HostLog, KeepsSeverityAndTextInOrder) {
  hosttest::QuietHost quiet;
  std::vector<std::pair<int32_t, std::string>> echoed;
  Host::SetLogEcho([&](int32_t s, const std::string& t) { echoed.emplace_back(s, t); });
  Application().LogMessage("[VLX]: Using AVX", SeverityInfo);
  Application().LogMessage("Vortalis has been unloaded.", SeverityVerbose);
  Application().LogMessage(L"wide \u00e9", SeverityError);
  // Removing the echo before reading keeps later messages out of echoed.
  Host::SetLogEcho(nullptr);

  std::vector<Host::LogEntry> log = Host::GetLogEntries();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].severity, 8);
  EXPECT_EQ(log[0].text, "[VLX]: Using AVX");
  EXPECT_EQ(log[1].severity, 16);
  // The wide é is stored as the UTF-8 bytes C3 A9.
  EXPECT_EQ(log[2].text, "wide \xc3\xa9");
  EXPECT_EQ(echoed.size(), 3u);
  Host::ClearLog();
  EXPECT_TRUE(Host::GetLogEntries().empty());
}

// 8 threads write 400 warning lines each, so the log must end with 3200 entries, all at severity
// 4.
TEST(HostLog, ManyThreadsLoggingAtOnceLoseNothing) {
  hosttest::QuietHost quiet;
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        Application().LogMessage(
            ("thread " + std::to_string(t) + " line " + std::to_string(i)).c_str(),
            SeverityWarning);
    });
  for (std::thread& th : threads) th.join();

  // Every line arrives whole, and each thread's lines keep their order.
  std::vector<int> next(kThreads, 0);
  std::vector<Host::LogEntry> log = Host::GetLogEntries();
  ASSERT_EQ(log.size(), size_t(kThreads * kLines));
  for (const Host::LogEntry& e : log) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(e.text.c_str(), "thread %d line %d", &t, &i), 2) << e.text;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // next[t] counts the lines already seen from thread t, so each line's number must be exactly
    // that count.
    EXPECT_EQ(i, next[t]++);
    EXPECT_EQ(e.severity, 4);
  }
}

// A failing status passed to AssertSucceeded updates the count, the last message and the last code
// and calls the diagnostic echo, then returns normally. A succeeding status records nothing.
TEST(CStatus, AssertSucceededRecordsFailuresAndNeverAborts) {
  hosttest::QuietHost quiet;
  std::vector<std::string> echoed;
  Host::SetDiagnosticEcho([&](const std::string& t) { echoed.push_back(t); });
  CStatus(CStatus::OK).AssertSucceeded("not recorded");
  EXPECT_EQ(Host::GetAssertRecord().failures, 0u);

  CStatus(CStatus::Fail).AssertSucceeded("first");
  CStatus(CStatus::E_FAIL).AssertSucceeded("second");
  Host::AssertRecord r = Host::GetAssertRecord();
  EXPECT_EQ(r.failures, 2u);
  EXPECT_EQ(r.lastMessage, "second");
  // Both failures are counted, but only the last one's code and message are kept.
  EXPECT_EQ(r.lastCode, 0x80004005u);
  ASSERT_EQ(echoed.size(), 2u);
  EXPECT_TRUE(hosttest::Contains(echoed[1], "0x80004005")) << echoed[1];
  Host::SetDiagnosticEcho(nullptr);

  Host::ResetAssertRecord();
  EXPECT_EQ(Host::GetAssertRecord().failures, 0u);
  EXPECT_FALSE(CStatus(CStatus::Fail).Succeeded());
  // A positive code such as 1 still counts as success.
  EXPECT_TRUE(CStatus(1).Succeeded());
}
