// VLX_MatchTopology: gives the field on "FieldResult" the grid of the field on
// "FieldReference". "MatchDataMode": 1 copies the reference (grid and values; Result keeps its
// name), 2 resamples Result's own content onto the new grid, anything else only resizes (all
// voxels 0). Result's stream is stamped whenever both ports hold a field; "Status" is always 0.
#include "math/field_stream.h"
#include "node_support/node_helpers.h"
#include "node_support/node_skeleton.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"

using namespace XSI;
using dravcore::CDataField3D;
using dravcore::fieldStream_t;
using dravcore::GArray;

namespace {

using field_t = CDataField3D<float>;

using namespace vlx::matchTopologyPorts;
enum : int32_t { kModeCopy = 1, kModeResample = 2 };

int32_t readMode(const ICENodeContext& ctx) {
  CDataArray<int32_t> values(ctx, kPortMode);
  return values.GetCount() > 0 ? values[0] : 0;
}

void match(field_t& result, const field_t& reference, int32_t mode) {
  // One field on both ports already has its own grid: nothing to do (a copy onto itself would
  // empty it before reading it).
  if (&result == &reference) return;
  if (mode == kModeCopy) {
    result.copyFrom(reference, result.name);
  } else if (mode == kModeResample) {
    field_t scratch;
    result.resizeFrom(&reference.topology, &scratch, true);
    scratch.free();
  } else {
    result.matchTopology(reference);
  }
}

}  // namespace

CStatus VLX_MatchTopology_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_MatchTopology", true);
  vlx::addCustomInputPort(def, kPortReference, vlx::kFieldStreamType, StructSingle, ContextSingleton, "FieldReference",
                          "FieldReference");
  vlx::addCustomInputPort(def, kPortResult, vlx::kFieldStreamType, StructSingle, ContextSingleton, "FieldResult",
                          "FieldResult");
  vlx::addInputPort(def, kPortMode, DataLong, StructSingle, ContextSingleton, "MatchDataMode");
  vlx::addStatusOutput(def);
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_MatchTopology_Evaluate(ICENodeContext& in_ctxt) {
  if (!vlx::beginStatusEvaluation(in_ctxt, vlx::kNoBypassPort)) return CStatus::OK;
  const GArray<fieldStream_t*> reference = vlx::getFieldRefInputs(in_ctxt, kPortReference);
  const GArray<fieldStream_t*> result = vlx::getFieldRefInputs(in_ctxt, kPortResult);
  const int32_t mode = readMode(in_ctxt);
  if (reference.size != 1 || result.size != 1) return CStatus::OK;
  if (!reference[0]->field || !result[0]->field) return CStatus::OK;
  match(*result[0]->field, *reference[0]->field, mode);
  result[0]->touch();
  return CStatus::OK;
}
