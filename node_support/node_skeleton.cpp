// The nodes' shared skeleton: state life cycle, start of an evaluation, array-port checks.
#include "node_support/node_skeleton.h"

#include <string>

#include "core_system/logging.h"
#include "core_system/text.h"
#include "core_system/thread_pool.h"
#include "node_support/node_helpers.h"

using namespace XSI;

namespace vlx {

// Builds the line as the site's head (empty without a site), then "[Node:<tag>]: <text>". Without
// a site it goes to logFatalWithLocation as is; with one it gains the file and the step's line
// before logFatal. Either way the result is CStatus::Fail, so callers can return it directly.
CStatus lifeFault(const nodeLife_t& life, lifeStep_t step, const char* text) {
  dravcore::text_t line(life.site ? life.site->head : "");
  line.append("[Node:").append(life.tag).append("]: ").append(text);
  if (!life.site) {
    dravcore::logFatalWithLocation(line);
    return CStatus::Fail;
  }
  // Only kOnInit and kOnEval are tested, so every other step, kOnTerm included, takes termLine;
  // for example, kOnEval with evalLine 120 ends the line with "; line=120".
  const int lineNumber =
      step == kOnInit ? life.site->initLine : (step == kOnEval ? life.site->evalLine : life.site->termLine);
  line.append("| file=").append(life.site->source).append("; line=");
  dravcore::appendInteger(line, lineNumber);
  dravcore::logFatal(line);
  return CStatus::Fail;
}

CStatus storeState(Context& ctxt, const nodeLife_t& life, void* state) {
  // A null state still fails Init; the fault line is written only when the texts carry a noMemory
  // wording, so kFatalTextsSilentInit fails without logging.
  if (!state) return life.texts.noMemory ? lifeFault(life, kOnInit, life.texts.noMemory) : CStatus(CStatus::Fail);
  ctxt.PutUserData(CValue(state));
  return CStatus::OK;
}

CStatus clearState(Context& ctxt, const nodeLife_t& life) {
  ctxt.PutUserData(CValue());
  // The user data is emptied first, so the pool stop never runs while the context still points at
  // the freed state.
  if (life.pool == kStopPoolOnTerm) dravcore::stopGlobalThreadPool();
  return CStatus::OK;
}

CStatus termStateless() {
  dravcore::stopGlobalThreadPool();
  return CStatus::OK;
}

void* stateForEvaluation(ICENodeContext& ctx, const nodeLife_t& life) {
  void* state = userDataPointer(ctx);
  if (state) return state;
  // Status is written before the fault line, so with kStatusOneWithoutState the port reads 1 even
  // though Evaluate then returns Fail.
  if (life.missingState == kStatusOneWithoutState) writeStatus(ctx, 1);
  lifeFault(life, kOnEval, life.texts.noDataOnEval);
  return nullptr;
}

bool beginStatusEvaluation(ICENodeContext& ctx, uint32_t bypassPort, uint32_t statusPort) {
  // Any other evaluated output port returns here before Status is touched.
  if (ctx.GetEvaluatedOutputPortID() != statusPort) return false;
  writeStatus(ctx, 0);
  // Status is already 0 when the bypass is read, so a bypassed evaluation reports 0; kNoBypassPort
  // skips the read, and readBool falls back to false.
  return bypassPort == kNoBypassPort || !readBool(ctx, bypassPort, false);
}

bool arrayPorts(const ICENodeContext& ctx, std::initializer_list<uint32_t> ports, const char* tag) {
  for (uint32_t port : ports) {
    // The first port that is not an array stops the check, so at most one warning is written; an
    // empty list gives true.
    if (isArrayPort(ctx, port)) continue;
    if (tag) dravcore::logWarning((std::string("[Node:") + tag + "]: Invalid parameters passed!").c_str());
    return false;
  }
  return true;
}

}  // namespace vlx
