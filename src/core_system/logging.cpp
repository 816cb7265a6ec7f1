// The log channels: a prefix and a sink each, composing and handing on finished lines.
#include "core_system/logging.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "core_system/text.h"

namespace dravcore {
namespace {

// The location every fatal line of the main plug-in names: the logging header.
constexpr const char* kFatalLocationFile = "src/core_system/logging.h";
// Gives each of the six channels a prefix and a sink, and turns a message into one finished line
// for a sink. A line is the channel's prefix followed by the text. When memory is short, the
// message still reaches the sink, unprefixed. Error and fatal lines are also counted in this
// library's copy of the core. The fatal location is a fixed name and number, so the same text is
// appended to every such line.
constexpr int64_t kFatalLocationLine = 1236;

// The prefix starts as the empty text (one NUL), not as size 0, so copying and joining it behave
// like any other text.
logChannel_t makeChannel() {
  logChannel_t c{writeToStdout, text_t()};
  c.prefix.makeEmpty();
  return c;
}

// The prefix is copied first so the channel's own prefix is never touched while the line is built;
// a failed copy leaves it empty.
void writeLine(logChannel_t& channel, const text_t& text) {
  text_t prefix;
  if (!prefix.assign(channel.prefix)) prefix.makeEmpty();
  text_t line = concat(prefix, text);
  // When memory is too short to compose the line, the message still goes out, unprefixed.
  channel.sink(line.length() >= text.length() ? line.c_str() : text.c_str());
}

// When the text is non-empty but its copy came out empty, the allocation failed, so the original
// goes to the sink as it stands.
void writeLine(logChannel_t& channel, const char* text) {
  text_t t(text);
  if (text && *text && t.length() == 0) {
    channel.sink(text);
    return;
  }
  writeLine(channel, t);
}

}  // namespace

// Function-local statics: created on first use (thread-safe), destroyed at unload.
logChannel_t& logChannelFatal() {
  // Each channel is built on its first use, so a sink can be bound while a library loads, before
  // any line is written.
  static logChannel_t c = makeChannel();
  return c;
}
logChannel_t& logChannelError() {
  static logChannel_t c = makeChannel();
  return c;
}
logChannel_t& logChannelWarning() {
  static logChannel_t c = makeChannel();
  return c;
}
logChannel_t& logChannelInfo() {
  static logChannel_t c = makeChannel();
  return c;
}
logChannel_t& logChannelInfo2() {
  static logChannel_t c = makeChannel();
  return c;
}
logChannel_t& logChannelDebug() {
  static logChannel_t c = makeChannel();
  return c;
}

namespace {
// Relaxed order is enough because readers only compare two readings of the count and never use it
// to order other memory.
std::atomic<uint64_t> errorLines{0};
void countErrorLine() { errorLines.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

uint64_t errorLineCount() { return errorLines.load(std::memory_order_relaxed); }

// Each channel gets its own copy of the prefix; when a copy cannot be allocated, that channel's
// prefix becomes the empty text.
void setLogPrefix(const char* prefix) {
  logChannel_t* channels[] = {&logChannelInfo2(), &logChannelWarning(), &logChannelError(),
                              &logChannelFatal(), &logChannelInfo(),    &logChannelDebug()};
  for (logChannel_t* c : channels) {
    text_t fresh(prefix);
    c->prefix = std::move(fresh);
  }
}

// Each error or fatal line is counted before it is written, whatever the sink does with it.
void logFatal(const text_t& text) {
  countErrorLine();
  writeLine(logChannelFatal(), text);
}
void logError(const text_t& text) {
  countErrorLine();
  writeLine(logChannelError(), text);
}
void logWarning(const text_t& text) { writeLine(logChannelWarning(), text); }
void logInfo(const text_t& text) { writeLine(logChannelInfo2(), text); }
void logDebug(const text_t& text) { writeLine(logChannelDebug(), text); }
void logFatal(const char* text) {
  countErrorLine();
  writeLine(logChannelFatal(), text);
}
void logError(const char* text) {
  countErrorLine();
  writeLine(logChannelError(), text);
}
void logWarning(const char* text) { writeLine(logChannelWarning(), text); }
void logInfo(const char* text) { writeLine(logChannelInfo2(), text); }
void logDebug(const char* text) { writeLine(logChannelDebug(), text); }

// Appending "| file=src/core_system/logging.h; line=1236" can still fail; then the line goes out
// with whatever part of it could be built.
void logFatalWithLocation(text_t& text) {
  text.append("| file=").append(kFatalLocationFile).append("; line=");
  appendInteger(text, kFatalLocationLine);
  logFatal(text);
  // Releasing the text frees its storage and leaves it at size 0 for the caller.
  text.release();
}

void logFatalWithLocation(const char* text) {
  text_t t(text);
  logFatalWithLocation(t);
}

// Each line is flushed at once, so it reaches the output even if the process aborts right after.
void writeToStdout(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace dravcore
