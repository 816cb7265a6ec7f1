// The skeleton every node of the plug-ins shares, so that a node file holds only its ports
// and its evaluation: the Init/Term life cycle of the per-instance state kept in the host's
// user data, the start of an evaluation of the "Status" port, and the check that parameter
// ports are connected as arrays. Every fault keeps the node's own log line.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <new>

#include "node_support/node_helpers.h"
#include "xsi/sdk.h"

namespace vlx {

// The texts of a node's four life-cycle fault lines, each written after "[Node:<tag>]: ".
// A null `noMemory` makes Init fail without a line.
struct lifeTexts_t {
  const char* unknownData;  // Init found user data already present
  const char* noMemory;     // Init could not allocate the state
  const char* noDataOnEval;
  const char* noDataOnTerm;
};

// The wordings the nodes use.
constexpr lifeTexts_t kFatalTexts{"Fatal, unknow data is present on initialization",
                                  "Fatal, unable to allocate cache data on initialization",
                                  "Fatal, unable to find cache data on eval", "Fatal, no data on termination"};
// As kFatalTexts, but Init fails silently when the state cannot be allocated.
constexpr lifeTexts_t kFatalTextsSilentInit{kFatalTexts.unknownData, nullptr, kFatalTexts.noDataOnEval,
                                            kFatalTexts.noDataOnTerm};
// As kFatalTexts, with the termination line that opens with two spaces.
constexpr lifeTexts_t kFatalTextsWideTerm{kFatalTexts.unknownData, kFatalTexts.noMemory, kFatalTexts.noDataOnEval,
                                          " Fatal, no data on termination"};
constexpr lifeTexts_t kPlainTexts{"Unknow data is present on initialization",
                                  "Unable to allocate cache data on initialization",
                                  "Unable to find cache data on eval", "No data on termination"};

// Whether Term stops the library's thread pool after freeing the state.
enum termPool_t : uint8_t { kKeepPoolOnTerm, kStopPoolOnTerm };
// What an evaluation writes to "Status" before its fault line when the state is missing.
enum missingState_t : uint8_t { kStatusUntouched, kStatusOneWithoutState };

// Where a node's fault lines say they come from: a line opens with `head`, then
// "[Node:<tag>]: <text>", and ends with "| file=<source>; line=<n>", n for the step that
// failed. Nodes without a site use the framework's fixed fatal location.
struct faultSite_t {
  const char* head;
  const char* source;
  int initLine, evalLine, termLine;
};

// One node's life cycle: its tag in the fault lines, their texts, what Term does with the pool,
// what a missing state does to "Status", and optionally where the lines say they come from.
struct nodeLife_t {
  const char* tag;
  lifeTexts_t texts;
  termPool_t pool;
  missingState_t missingState = kStatusUntouched;
  const faultSite_t* site = nullptr;
};

// The life-cycle steps, for the fault lines.
enum lifeStep_t : uint8_t { kOnInit, kOnEval, kOnTerm };

// Logs the fault line of `step` with `text` and returns the failure status.
XSI::CStatus lifeFault(const nodeLife_t& life, lifeStep_t step, const char* text);

// Stores a freshly created state as the user data (OK), or reports that none could be made.
XSI::CStatus storeState(XSI::Context& ctxt, const nodeLife_t& life, void* state);

// Empties the user data after the state was destroyed and stops the pool when the node asks.
XSI::CStatus clearState(XSI::Context& ctxt, const nodeLife_t& life);

// Init: refuses user data already present (unknown to this instance), then stores what
// `create()` returns (a pointer, null when it could not allocate).
template <class Create>
XSI::CStatus initState(XSI::CRef& ref, const nodeLife_t& life, Create create) {
  XSI::Context ctxt(ref);
  if (!ctxt.GetUserData().IsEmpty()) return lifeFault(life, kOnInit, life.texts.unknownData);
  return storeState(ctxt, life, create());
}
// Init with a value-initialised State from the nothrow new.
template <class State>
XSI::CStatus initState(XSI::CRef& ref, const nodeLife_t& life) {
  return initState(ref, life, [] { return new (std::nothrow) State(); });
}

// The instance's state, or null when the user data holds no address.
template <class State>
State* stateOf(const XSI::Context& ctxt) {
  return static_cast<State*>(userDataPointer(ctxt));
}

// Term: fetches the state (a fault line without one), hands it to `destroy`, empties the
// user data and stops the pool when the node asks.
template <class State, class Destroy>
XSI::CStatus termState(XSI::CRef& ref, const nodeLife_t& life, Destroy destroy) {
  XSI::Context ctxt(ref);
  State* state = stateOf<State>(ctxt);
  if (!state) return lifeFault(life, kOnTerm, life.texts.noDataOnTerm);
  destroy(state);
  return clearState(ctxt, life);
}
// Term that deletes the state.
template <class State>
XSI::CStatus termState(XSI::CRef& ref, const nodeLife_t& life) {
  return termState<State>(ref, life, [](State* state) { delete state; });
}

// Term of a node without state: stops the pool's workers.
XSI::CStatus termStateless();

// The state in Evaluate; without one, writes "Status" 1 when the node asks, logs the fault
// line and returns null (Evaluate then returns CStatus::Fail).
void* stateForEvaluation(XSI::ICENodeContext& ctx, const nodeLife_t& life);
template <class State>
State* stateOnEval(XSI::ICENodeContext& ctx, const nodeLife_t& life) {
  return static_cast<State*>(stateForEvaluation(ctx, life));
}

// The start of an evaluation of the "Status" port (id `statusPort`): false (nothing to do)
// unless it is the evaluated port; writes Status 0; false when the boolean `bypassPort` is true.
constexpr uint32_t kNoBypassPort = 0xFFFFFFFFu;
bool beginStatusEvaluation(XSI::ICENodeContext& ctx, uint32_t bypassPort, uint32_t statusPort = kStatusPort);

// The usual prologue in one step: beginStatusEvaluation, then the state. `state` is null when
// Evaluate is to return `status` at once (OK: other port or bypassed; Fail: no state).
template <class State>
struct evaluation_t {
  State* state = nullptr;
  XSI::CStatus status = XSI::CStatus::OK;
};
template <class State>
evaluation_t<State> beginEvaluation(XSI::ICENodeContext& ctx, const nodeLife_t& life, uint32_t bypassPort,
                                    uint32_t statusPort = kStatusPort) {
  evaluation_t<State> ev;
  if (!beginStatusEvaluation(ctx, bypassPort, statusPort)) return ev;
  ev.state = stateOnEval<State>(ctx, life);
  if (!ev.state) ev.status = XSI::CStatus::Fail;
  return ev;
}

// True when every port in `ports` is connected as an array. Otherwise false, after the
// warning "[Node:<tag>]: Invalid parameters passed!" when a tag is given.
bool arrayPorts(const XSI::ICENodeContext& ctx, std::initializer_list<uint32_t> ports, const char* tag = nullptr);

}  // namespace vlx
