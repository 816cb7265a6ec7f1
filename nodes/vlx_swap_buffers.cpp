// VLX_SwapBuffers: exchanges the grids and voxel arrays of the fields on "FieldA" and "FieldB"
// (no voxel is copied; each keeps its name). Every connected stream is stamped, also a single
// one; "Status" is always 0.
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
using namespace vlx::swapBuffersPorts;
}  // namespace

CStatus VLX_SwapBuffers_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_SwapBuffers", true);
  vlx::addCustomInputPort(def, kPortA, vlx::kFieldStreamType, StructSingle, ContextSingleton, "FieldA", "FieldA");
  vlx::addCustomInputPort(def, kPortB, vlx::kFieldStreamType, StructSingle, ContextSingleton, "FieldB", "FieldB");
  vlx::addStatusOutput(def);
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_SwapBuffers_Evaluate(ICENodeContext& in_ctxt) {
  if (!vlx::beginStatusEvaluation(in_ctxt, vlx::kNoBypassPort)) return CStatus::OK;
  GArray<fieldStream_t*> streams = vlx::getFieldRefInputs(in_ctxt, kPortA);
  for (fieldStream_t* s : vlx::getFieldRefInputs(in_ctxt, kPortB)) streams.push_back(s);
  if (streams.size == 2 && streams[0]->field && streams[1]->field)
    CDataField3D<float>::swap(*streams[0]->field, *streams[1]->field);
  for (fieldStream_t* s : streams) s->touch();
  return CStatus::OK;
}
