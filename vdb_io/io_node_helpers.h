// What the two nodes of the I/O plug-in share beyond the node skeleton and helpers (which
// this plug-in links as well): the per-instance frame cache with its life-cycle wording,
// integer and text port readers, and the path names of one field file.
#pragma once

#include <cstdint>

#include "core_system/garray.h"
#include "math/field_stream.h"
#include "node_support/node_helpers.h"
#include "node_support/node_skeleton.h"

namespace vlx {

// The instance's user data: the frame of the last read or write this instance started.
// `valid` stays false until the first one (and again after a failed write), so no frame
// number, however unusual, is taken for one already written.
struct lastFrameCache_t {
  uint32_t frame = 0x80000000u;
  bool valid = false;
};

// The wording of the I/O nodes' life-cycle lines; Init fails silently without memory. Their
// lines open with "[FATAL]" and name the node's own source and line (its faultSite_t).
constexpr lifeTexts_t kIoLifeTexts{kFatalTexts.unknownData, nullptr, kPlainTexts.noDataOnEval,
                                   kFatalTexts.noDataOnTerm};

// Init of the I/O nodes: initialises OpenVDB, then stores a fresh frame cache as the state.
// Term and Evaluate use the skeleton's termState / stateOnEval with lastFrameCache_t.
XSI::CStatus initFrameCache(XSI::CRef& ref, const nodeLife_t& life);

// Element 0 of a single-valued 32-bit integer input, or `fallback` without data.
int32_t readInteger(const XSI::ICENodeContext& ctx, uint32_t port, int32_t fallback);

// Replaces the first "$FIELDNAME" in `text` by the field's name.
bool substituteFieldName(dravcore::text_t& text, const dravcore::fieldGrid_t& field);

// What the warning of a .vdb write whose grid a read would refuse as too far out adds after the
// refusal's text.
constexpr const char* kNotReadBack = "; the file is written for other tools, FieldIO will not read it back";

// Logs a line made of the given pieces on the info, error or warning channel.
void logInfoLine(const char* head, const dravcore::text_t& tail);
void logErrorLine(const char* head, const char* middle, const dravcore::text_t& tail);
void logWarningLine(const char* head, const char* middle, const dravcore::text_t& tail);

}  // namespace vlx
