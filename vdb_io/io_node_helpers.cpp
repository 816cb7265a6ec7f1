// What the I/O plug-in's two nodes share: the frame cache, port readers, file names.
#include "vdb_io/io_node_helpers.h"

#include "core_system/logging.h"
#include "core_system/paths.h"
#include "core_system/text.h"
#include "vdb_io/openvdb_headers.h"

using namespace XSI;

namespace vlx {

// OpenVDB is initialised on each instance's Init, before the fresh frame cache becomes the
// instance's state; repeated calls from further instances are allowed by OpenVDB.
CStatus initFrameCache(CRef& ref, const nodeLife_t& life) {
  openvdb::initialize();
  return initState<lastFrameCache_t>(ref, life);
}

int32_t readInteger(const ICENodeContext& ctx, uint32_t port, int32_t fallback) {
  CDataArray<int32_t> values(ctx, port);
  // Only element 0 is read; an array with a count of 0 gives `fallback`.
  const int32_t v = values.GetCount() > 0 ? values[0] : fallback;
  // The array is released once its value is copied out, whichever branch gave it.
  ctx.ReleaseDataArray(values);
  return v;
}

bool substituteFieldName(dravcore::text_t& text, const dravcore::fieldGrid_t& field) {
  const dravcore::text_t token("$FIELDNAME");
  const dravcore::text_t name(field.name);
  // The result of substituteFieldNameToken is passed on unchanged.
  return dravcore::substituteFieldNameToken(token, name, text);
}

void logInfoLine(const char* head, const dravcore::text_t& tail) {
  dravcore::text_t line(head);
  line.append(tail);
  dravcore::logInfo(line);
}

void logErrorLine(const char* head, const char* middle, const dravcore::text_t& tail) {
  dravcore::text_t line(head);
  // The pieces are joined head, middle, tail with no separator added, so callers bring their own
  // spacing.
  line.append(middle).append(tail);
  dravcore::logError(line);
}

void logWarningLine(const char* head, const char* middle, const dravcore::text_t& tail) {
  dravcore::text_t line(head);
  line.append(middle).append(tail);
  dravcore::logWarning(line);
}

}  // namespace vlx
