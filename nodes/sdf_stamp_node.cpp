// What the two SDF stamp nodes share: their ports and the start of their evaluation.
#include "nodes/sdf_stamp_node.h"

#include <string>

#include "math/field_stream.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"
#include "sdf/sdf_stamp_jobs.h"

using namespace XSI;

namespace vlx {

using namespace stampSdfPorts;

// Status is added with def.AddOutputPort at id kStatus (5), not at the default kStatusPort, which
// is why beginSdfStamp passes kStatus explicitly.
CStatus registerSdfStampNode(PluginRegistrar& reg, const char* name) {
  ICENodeDef def;
  createIceNodeDef(def, name, true);
  addInputPort(def, kBypass, DataBool, StructSingle, ContextSingleton, "Bypass", CValue(false));
  addCustomInputPort(def, kFields, kFieldStreamType, StructAny, ContextSingleton, "Fields", "Fields");
  addCustomInputPort(def, kSdf, kSdfStreamType, StructSingle, ContextSingleton, "SDF", "SDF");
  addInputPort(def, kInts, DataLong, StructAny, ContextSingleton, "IntegerParameters", CValue(int32_t(0)));
  addInputPort(def, kFloats, DataFloat, StructAny, ContextSingleton, "ScalarParameters", CValue(0.0f));
  addInputPort(def, kString, DataString, StructSingle, ContextSingleton, "StringParameters");
  def.AddOutputPort(kStatus, kPortGroup, DataLong, StructSingle, ContextSingleton, "Status", "Status")
      .AssertSucceeded("");
  return registerNode(reg, def);
}

std::string sdfStampSourceName(const ICENodeContext& ctx) { return readString(ctx, kString).GetAsciiString(); }

// status takes the prologue's result first. Returns false with status still OK mean the node
// evaluates nothing: a field count other than fieldCount, no SDF stream, or packs that cannot be
// read. Only the non-array parameter case logs a warning.
bool beginSdfStamp(ICENodeContext& ctx, const nodeLife_t& life, int64_t fieldCount, sdfStampInputs_t& in,
                   CStatus& status) {
  const evaluation_t<dravcore::SimplexNoiseGenerator> ev =
      beginEvaluation<dravcore::SimplexNoiseGenerator>(ctx, life, kBypass, kStatus);
  status = ev.status;
  // A null state covers two cases: another port or a bypassed evaluation (status OK), and a
  // missing instance state (status Fail).
  if (!ev.state) return false;
  in.generator = ev.state;
  in.fields = getFieldRefInputs(ctx, kFields);
  if (in.fields.size != fieldCount) return false;
  in.sdfs = getSDFRefInputs(ctx, kSdf);
  if (in.sdfs.size == 0) return false;
  if (!arrayPorts(ctx, {kInts, kFloats}, life.tag)) return false;
  if (!readParameterPacks(ctx, kInts, kFloats, in.packs)) return false;
  // The warning prefix is built as "[Node:<tag>]" from the life's tag, matching the node's other
  // lines.
  warnNotFinite((std::string("[Node:") + life.tag + "]").c_str(), "ScalarParameters", in.packs.floats);
  return true;
}

}  // namespace vlx
