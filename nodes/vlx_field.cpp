// VLX_Field: where every voxel field of a graph is born. Each instance owns one field
// stream and publishes its address on "VLX Field". With "Reset" true the field is emptied
// and named on every evaluation; with "Reset" false it is only named, so a simulation's
// fields carry their content and grid from frame to frame.
#include "core_system/logging.h"
#include "math/field_stream.h"
#include "node_support/node_helpers.h"
#include "node_support/node_skeleton.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"

using namespace XSI;
using dravcore::fieldStream_t;

namespace {
using namespace vlx::fieldPorts;
const vlx::nodeLife_t kLife{"Field", vlx::kFatalTextsSilentInit, vlx::kKeepPoolOnTerm};

}  // namespace

CStatus VLX_Field_Register(PluginRegistrar& reg) {
  ICENodeDef def = Application().GetFactory().CreateICENodeDef("VLX_Field", "VLX_Field");
  def.PutColor(96, 96, 96).AssertSucceeded("");
  def.PutThreadingModel(ThreadingSingle).AssertSucceeded("");
  const vlx::customTypeInfo_t& t = vlx::kCustomTypes[0];
  def.DefineCustomType(t.name, t.name, t.description, t.r, t.g, t.b).AssertSucceeded("");
  def.AddPortGroup(vlx::kPortGroup, 1, 1, "").AssertSucceeded("");
  def.AddInputPort(kPortFieldName, vlx::kPortGroup, DataString, StructSingle, ContextSingleton, "Field Name",
                   "fieldName", CValue("scalarfield"), CValue(), CValue(), vlx::kNoGroup, vlx::kNoGroup, vlx::kNoGroup)
      .AssertSucceeded("");
  def.AddInputPort(kPortReset, vlx::kPortGroup, DataBool, StructSingle, ContextSingleton, "Reset", "Reset",
                   CValue(true), CValue(), CValue(), vlx::kNoGroup, vlx::kNoGroup, vlx::kNoGroup)
      .AssertSucceeded("");
  vlx::addCustomOutputPort(def, kPortOut, vlx::kFieldStreamType, StructSingle, ContextSingleton, "VLX Field",
                           "outVLXField");
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_Field_Init(CRef& in_ctxt) { return vlx::initState<fieldStream_t>(in_ctxt, kLife); }

VLX_EXPORT CStatus VLX_Field_Evaluate(ICENodeContext& in_ctxt) {
  if (in_ctxt.GetEvaluatedOutputPortID() != kPortOut) return CStatus::OK;
  in_ctxt.SetAsTimeVarying();
  fieldStream_t* stream = vlx::stateOnEval<fieldStream_t>(in_ctxt, kLife);
  if (!stream) return CStatus::Fail;

  vlx::writeCustomOutput(in_ctxt, stream);
  const bool reset = vlx::readBool(in_ctxt, kPortReset, true);
  const CString name = vlx::readString(in_ctxt, kPortFieldName);
  if (reset) stream->reset(name.GetAsciiString());
  else stream->rename(name.GetAsciiString());
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_Field_Term(CRef& in_ctxt) {
  return vlx::termState<fieldStream_t>(in_ctxt, kLife, [](fieldStream_t* state) {
    delete state;  // the field itself lives on while another holder keeps it
  });
}
