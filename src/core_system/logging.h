// Log channels: each channel is a prefix and a sink (a function that takes the finished
// line). By default a channel writes to standard output with an empty prefix; each
// library binds the sinks to its host's log while it loads. The main plug-in uses the
// first five channels; the I/O plug-in and the shader library also bind the sixth.
//
// Logging never fails and never throws; it takes no lock (sinks must be thread-safe).
#pragma once

#include <cstdint>

#include "core_system/garray.h"

namespace dravcore {

using logSink_t = void (*)(const char* line);

struct logChannel_t {
  logSink_t sink;
  text_t prefix;
};

logChannel_t& logChannelFatal();
logChannel_t& logChannelError();
logChannel_t& logChannelWarning();
logChannel_t& logChannelInfo();   // bound by the hosts, written by nothing in the framework
logChannel_t& logChannelInfo2();  // written by logInfo
logChannel_t& logChannelDebug();  // sixth channel of the I/O plug-in and the shader library

// Sets the prefix of every channel (info 2, warning, error, fatal, info, debug).
void setLogPrefix(const char* prefix);

void logFatal(const text_t& text);
void logError(const text_t& text);
void logWarning(const text_t& text);
void logInfo(const text_t& text);
void logDebug(const text_t& text);
void logFatal(const char* text);
void logError(const char* text);
void logWarning(const char* text);
void logInfo(const char* text);
void logDebug(const char* text);

// Appends "| file=<this header>; line=1236" and writes the line on the fatal channel.
// Takes the text over (it is emptied).
void logFatalWithLocation(text_t& text);
void logFatalWithLocation(const char* text);

// Lines written so far on the error and fatal channels of this library, whatever their
// sinks: a caller compares two readings to learn whether a step logged an error.
uint64_t errorLineCount();

// The default sink: the line and a line end to standard output, flushed.
void writeToStdout(const char* line);

}  // namespace dravcore
