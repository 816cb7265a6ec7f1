// Capturing sinks for the library's log channels, for tests.
#include "tests/common/log_capture.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core_system/logging.h"

namespace vlxtest {

namespace {

std::mutex& storeMutex() {
  static std::mutex m;
  return m;
}

std::atomic<bool> g_keepPrefix{false};

std::vector<LogCapture::entry_t>& store() {
  static std::vector<LogCapture::entry_t> s;
  return s;
}

dravcore::logChannel_t& channelOf(int c) {
  switch (c) {
    case kLogFatal: return dravcore::logChannelFatal();
    case kLogError: return dravcore::logChannelError();
    case kLogWarning: return dravcore::logChannelWarning();
    case kLogInfo: return dravcore::logChannelInfo();
    case kLogInfo2: return dravcore::logChannelInfo2();
    default: return dravcore::logChannelDebug();
  }
}

// The line as the code wrote it, without the library's channel prefix.
template <int C>
void capture(const char* line) {
  const std::string l(line), p = g_keepPrefix.load() ? std::string() : channelOf(C).prefix.str();
  std::lock_guard<std::mutex> lock(storeMutex());
  store().push_back({static_cast<logChannelId>(C), l.compare(0, p.size(), p) == 0 ? l.substr(p.size()) : l});
}

constexpr dravcore::logSink_t kCaptureSinks[kLogChannelCount] = {capture<0>, capture<1>, capture<2>,
                                                                 capture<3>, capture<4>, capture<5>};

}  // namespace

LogCapture::LogCapture(std::initializer_list<logChannelId> channels, bool keepPrefix) {
  clear();
  g_keepPrefix = keepPrefix;
  for (logChannelId c : channels) {
    captured_[c] = true;
    saved_[c] = channelOf(c).sink;
    channelOf(c).sink = kCaptureSinks[c];
  }
}

LogCapture::~LogCapture() {
  for (int c = 0; c < kLogChannelCount; ++c)
    if (captured_[c]) channelOf(c).sink = saved_[c];
}

std::vector<LogCapture::entry_t> LogCapture::entries() {
  std::lock_guard<std::mutex> lock(storeMutex());
  return store();
}

std::vector<std::string> LogCapture::all() {
  std::vector<std::string> out;
  for (const entry_t& e : entries()) out.push_back(e.text);
  return out;
}

std::vector<std::string> LogCapture::lines(logChannelId channel) {
  std::vector<std::string> out;
  for (const entry_t& e : entries())
    if (e.channel == channel) out.push_back(e.text);
  return out;
}

int LogCapture::count(const std::string& text) {
  int n = 0;
  for (const entry_t& e : entries()) n += e.text.find(text) != std::string::npos;
  return n;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(storeMutex());
  store().clear();
}

void LogCapture::clear(logChannelId channel) {
  std::lock_guard<std::mutex> lock(storeMutex());
  std::vector<entry_t>& s = store();
  s.erase(std::remove_if(s.begin(), s.end(), [channel](const entry_t& e) { return e.channel == channel; }), s.end());
}

}  // namespace vlxtest
