#include "vdb_io/io_node_helpers.h"

#include <new>

#include "core_system/logging.h"
#include "core_system/paths.h"
#include "core_system/text.h"
#include "core_system/thread_pool.h"
#include "vdb_io/openvdb_headers.h"

using namespace XSI;

namespace vlx {

CStatus ioFatal(const faultPlaces_t& places, const char* message, int line) {
  dravcore::text_t text("[FATAL]");
  text.append(places.tag).append(": ").append(message).append("| file=").append(places.source).append("; line=");
  dravcore::appendInteger(text, line);
  dravcore::logFatal(text);
  return CStatus::Fail;
}

CStatus initFrameCache(CRef& ref, const faultPlaces_t& places) {
  openvdb::initialize();
  Context ctxt(ref);
  if (!ctxt.GetUserData().IsEmpty())
    return ioFatal(places, "Fatal, unknow data is present on initialization", places.initLine);
  lastFrameCache_t* cache = new (std::nothrow) lastFrameCache_t();
  if (!cache) return CStatus::Fail;
  ctxt.PutUserData(CValue(static_cast<void*>(cache)));
  return CStatus::OK;
}

CStatus termFrameCache(CRef& ref, const faultPlaces_t& places) {
  Context ctxt(ref);
  lastFrameCache_t* cache = static_cast<lastFrameCache_t*>(userDataPointer(ctxt));
  if (!cache) return ioFatal(places, "Fatal, no data on termination", places.termLine);
  delete cache;
  ctxt.PutUserData(CValue());
  dravcore::globalThreadPool().stop();
  return CStatus::OK;
}

lastFrameCache_t* frameCacheOnEval(const ICENodeContext& ctx, const faultPlaces_t& places) {
  lastFrameCache_t* cache = static_cast<lastFrameCache_t*>(userDataPointer(ctx));
  if (!cache) ioFatal(places, "Unable to find cache data on eval", places.evalLine);
  return cache;
}

int32_t readInteger(const ICENodeContext& ctx, uint32_t port, int32_t fallback) {
  CDataArray<int32_t> values(ctx, port);
  const int32_t v = values.GetCount() > 0 ? values[0] : fallback;
  ctx.ReleaseDataArray(values);
  return v;
}

bool substituteFieldName(dravcore::text_t& text, const dravcore::fieldGrid_t& field) {
  const dravcore::text_t token("$FIELDNAME");
  const dravcore::text_t name(field.name);
  return dravcore::substituteFieldNameToken(token, name, text);
}

void logInfoLine(const char* head, const dravcore::text_t& tail) {
  dravcore::text_t line(head);
  line.append(tail);
  dravcore::logInfo(line);
}

void logErrorLine(const char* head, const char* middle, const dravcore::text_t& tail) {
  dravcore::text_t line(head);
  line.append(middle).append(tail);
  dravcore::logError(line);
}

void logWarningLine(const char* head, const char* middle, const dravcore::text_t& tail) {
  dravcore::text_t line(head);
  line.append(middle).append(tail);
  dravcore::logWarning(line);
}

}  // namespace vlx
