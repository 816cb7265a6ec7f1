// Captures what the library writes to its log channels, for tests.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace vlxtest {

enum logChannelId { kLogFatal, kLogError, kLogWarning, kLogInfo, kLogInfo2, kLogDebug, kLogChannelCount };

// While alive, the chosen channels write their lines here instead of to their sinks, in the
// order written (the sinks may be called from any thread), without the channel's prefix
// unless `keepPrefix`. One capture at a time; the lines are read through the static accessors.
class LogCapture {
 public:
  explicit LogCapture(std::initializer_list<logChannelId> channels = {kLogWarning, kLogError}, bool keepPrefix = false);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct entry_t {
    logChannelId channel;
    std::string text;
  };
  static std::vector<entry_t> entries();
  // Every captured line, in order.
  static std::vector<std::string> all();
  static std::vector<std::string> lines(logChannelId channel);
  static std::vector<std::string> warnings() { return lines(kLogWarning); }
  static std::vector<std::string> errors() { return lines(kLogError); }
  static std::vector<std::string> fatals() { return lines(kLogFatal); }
  // Captured lines containing `text`.
  static int count(const std::string& text);
  static void clear();
  // Forgets the lines captured from one channel.
  static void clear(logChannelId channel);

 private:
  bool captured_[kLogChannelCount] = {};
  void (*saved_[kLogChannelCount])(const char*) = {};
};

}  // namespace vlxtest
