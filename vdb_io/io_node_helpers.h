// What the two nodes of the I/O plug-in share beyond the main plug-in's node helpers
// (which this plug-in compiles in as well): the per-instance frame cache, the fatal
// life-cycle line with its fixed location, integer and text port readers, and the path
// names of one field file.
#pragma once

#include <cstdint>

#include "core_system/garray.h"
#include "math/field_stream.h"
#include "node_support/node_helpers.h"

namespace vlx {

// The instance's user data: the frame of the last read or write this instance started.
// `valid` stays false until the first one (and again after a failed write), so no frame
// number, however unusual, is taken for one already written.
struct lastFrameCache_t {
  uint32_t frame = 0x80000000u;
  bool valid = false;
};

// Where a node reports its life-cycle faults: its tag ("[Node:FieldIO]"), the source name
// and the line numbers its fatal lines carry.
struct faultPlaces_t {
  const char* tag;
  const char* source;
  int evalLine, initLine, termLine;
};

// Logs "[FATAL]" + tag + ": " + message + "| file=" + source + "; line=" + line on the fatal
// channel and returns the failure status.
XSI::CStatus ioFatal(const faultPlaces_t& places, const char* message, int line);

// Init of the I/O nodes: initialises OpenVDB and stores a fresh frame cache as the user
// data; a fatal line when user data is present already.
XSI::CStatus initFrameCache(XSI::CRef& ref, const faultPlaces_t& places);
// Term of the I/O nodes: frees the cache, empties the user data and stops the plug-in's
// thread pool; a fatal line when there is no cache.
XSI::CStatus termFrameCache(XSI::CRef& ref, const faultPlaces_t& places);
// The instance's frame cache in Evaluate, or null after the fatal line.
lastFrameCache_t* frameCacheOnEval(const XSI::ICENodeContext& ctx, const faultPlaces_t& places);

// Element 0 of a single-valued 32-bit integer input, or `fallback` without data.
int32_t readInteger(const XSI::ICENodeContext& ctx, uint32_t port, int32_t fallback);

// Replaces the first "$FIELDNAME" in `text` by the field's name.
bool substituteFieldName(dravcore::text_t& text, const dravcore::fieldGrid_t& field);

// Logs a line made of the given pieces on the info, error or warning channel.
void logInfoLine(const char* head, const dravcore::text_t& tail);
void logErrorLine(const char* head, const char* middle, const dravcore::text_t& tail);
void logWarningLine(const char* head, const char* middle, const dravcore::text_t& tail);

}  // namespace vlx
