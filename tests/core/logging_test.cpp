// The log channels: prefixes, which channel gets a line, the fatal line, the default sink.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core_system/logging.h"
#include "core_system/memory.h"

using namespace dravcore;

namespace {
// The mutex guards the six line lists, one per channel in the order SetUp installs them: fatal,
// error, warning, info, second info, debug.
std::mutex g_mutex;
std::vector<std::string> g_lines[6];

// Each channel index gets its own instantiation, so every sink is a plain function that needs no
// state of its own to know its list.
template <int N>
void capture(const char* line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines[N].emplace_back(line);
}

// Installs capturing sinks and a prefix; restores stdout sinks and the empty prefix after.
class LogCapture : public ::testing::Test {
 protected:
  // The existing sinks are saved before the capturing ones replace them, and the lists are cleared
  // so that no test sees lines left by an earlier one.
  void SetUp() override {
    for (auto& l : g_lines) l.clear();
    saved_[0] = logChannelFatal().sink;
    saved_[1] = logChannelError().sink;
    saved_[2] = logChannelWarning().sink;
    saved_[3] = logChannelInfo().sink;
    saved_[4] = logChannelInfo2().sink;
    saved_[5] = logChannelDebug().sink;
    logChannelFatal().sink = capture<0>;
    logChannelError().sink = capture<1>;
    logChannelWarning().sink = capture<2>;
    logChannelInfo().sink = capture<3>;
    logChannelInfo2().sink = capture<4>;
    logChannelDebug().sink = capture<5>;
    // The prefix is read from the warning channel alone, and TearDown puts it back through
    // setLogPrefix.
    savedPrefix_ = logChannelWarning().prefix.str();
  }
  void TearDown() override {
    logChannelFatal().sink = saved_[0];
    logChannelError().sink = saved_[1];
    logChannelWarning().sink = saved_[2];
    logChannelInfo().sink = saved_[3];
    logChannelInfo2().sink = saved_[4];
    logChannelDebug().sink = saved_[5];
    setLogPrefix(savedPrefix_.c_str());
  }
  logSink_t saved_[6];
  std::string savedPrefix_;
};
}  // namespace

// The prefix is put on when a line is logged: the line logged before the prefix is set stays bare.
TEST_F(LogCapture, PrefixIsPutInFrontOfEachLine) {
  setLogPrefix("");
  logWarning("before");
  setLogPrefix("[VLX]");
  logWarning("[Node:NoiseScalar]: Invalid parameters passed!");
  ASSERT_EQ(g_lines[2].size(), 2u);
  EXPECT_EQ(g_lines[2][0], "before");
  EXPECT_EQ(g_lines[2][1], "[VLX][Node:NoiseScalar]: Invalid parameters passed!");
}

// A logInfo line lands in list 4, the second info channel, while list 3 stays empty.
TEST_F(LogCapture, InfoGoesToTheSecondInfoChannelOnly) {
  setLogPrefix("[VLX]");
  logInfo("hello");
  EXPECT_TRUE(g_lines[3].empty());
  ASSERT_EQ(g_lines[4].size(), 1u);
  EXPECT_EQ(g_lines[4][0], "[VLX]hello");
}

// The fatal line ends with a fixed location text after a bar, whatever the place it is called
// from.
TEST_F(LogCapture, FatalLineCarriesTheFixedLocation) {
  setLogPrefix("[VLX]");
  logFatalWithLocation("[TPool]: Unable to allocate internal memory buffers!");
  ASSERT_EQ(g_lines[0].size(), 1u);
  EXPECT_EQ(g_lines[0][0],
            "[VLX][TPool]: Unable to allocate internal memory buffers!| file=src/core_system/logging.h; line=1236");
}

// This test installs and later restores the stdout sink and an empty prefix by hand, since it does
// not use the capturing fixture; writeToStdout ends each line with a newline.
TEST(LogDefault, WritesToStdoutWithoutPrefix) {
  logChannel_t& c = logChannelDebug();
  const logSink_t saved = c.sink;
  c.sink = writeToStdout;
  const std::string savedPrefix = c.prefix.str();
  c.prefix.makeEmpty();
  ::testing::internal::CaptureStdout();
  logDebug("plain line");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "plain line\n");
  c.sink = saved;
  c.prefix.assign(savedPrefix.c_str());
}

// Allocations fail while the line is logged, so the prefix cannot be joined and the message
// arrives bare; they are turned back on before the assertions, so that a failing ASSERT does not
// leave them failing.
TEST_F(LogCapture, MessageStillArrivesWhenTheLineCannotBeComposed) {
  setLogPrefix("[VLX]");
  dravcore::testing::failAllocationsAfter(0);
  logError("[Field]: Unable to alloc memory on copy resizing!");
  dravcore::testing::resetAllocationFailures();
  ASSERT_EQ(g_lines[1].size(), 1u);
  EXPECT_EQ(g_lines[1][0], "[Field]: Unable to alloc memory on copy resizing!");
}
