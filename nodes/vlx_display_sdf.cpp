// VLX_DisplaySDF: meshes the iso-surface of every SDF pool of its input (marching cubes, on
// the evaluating thread) and shows the shaded mesh in the preview windows. An evaluation
// without SDF input keeps the mesh shown. "Status" is 1 when meshing or shading ran out of
// memory, else 0.
#include <new>

#include "display/sdf_display.h"
#include "node_support/node_helpers.h"
#include "node_support/node_skeleton.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"
#include "sdf/sdf_pool.h"

using namespace XSI;
using namespace dravcore;

namespace {

using namespace vlx::displaySdfPorts;

// Gives the triangle-array state its "DispSDF" name for init, evaluation and termination.
const vlx::nodeLife_t kLife{"DispSDF", vlx::kFatalTextsWideTerm, vlx::kKeepPoolOnTerm, vlx::kStatusOneWithoutState};

}  // namespace

CStatus VLX_DisplaySDF_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_DisplaySDF", true);
  vlx::addCustomInputPort(def, kPortSdf, vlx::kSdfStreamType, StructSingle, ContextSingleton, "SDF", "SDF");
  vlx::addInputPort(def, kPortBypass, DataBool, StructSingle, ContextSingleton, "Bypass", CValue(false));
  vlx::addInputPort(def, kPortExclusive, DataBool, StructSingle, ContextSingleton, "Exclusive", CValue(false));
  // An Iso default of 0.01 matches the fallback that Evaluate passes to readSingle.
  vlx::addInputPort(def, kPortIso, DataFloat, StructSingle, ContextSingleton, "Iso", CValue(0.01f));
  vlx::addInputPort(def, kPortChannel, DataLong, StructSingle, ContextSingleton, "DrawChannel", CValue(int32_t(1)));
  vlx::addStatusOutput(def);
  return vlx::registerNode(reg, def);
}

// The state is the mesh itself. No wrapper struct is used, since the mesh is the only thing this
// node keeps between evaluations.
VLX_EXPORT CStatus VLX_DisplaySDF_Init(CRef& in_ctxt) { return vlx::initState<CGLTriangleArray>(in_ctxt, kLife); }

VLX_EXPORT CStatus VLX_DisplaySDF_Evaluate(ICENodeContext& in_ctxt) {
  if (!vlx::beginStatusEvaluation(in_ctxt, vlx::kNoBypassPort)) return CStatus::OK;
  auto* prim = vlx::stateOnEval<CGLTriangleArray>(in_ctxt, kLife);
  if (!prim) return CStatus::Fail;
  // On bypass the mesh is released instead of only skipping the evaluation, so a bypassed node
  // stops showing its surface.
  if (vlx::readBool(in_ctxt, kPortBypass, false)) {
    releaseSdfMesh(*prim);
    return CStatus::OK;
  }
  GArray<sdfStream_t*> streams = vlx::getSDFRefInputs(in_ctxt, kPortSdf);
  // This return happens before any other port is read and before prim is touched.
  if (streams.size == 0) return CStatus::OK;
  GArray<sdfPool_t*> pools;
  // The pools of every connected stream go into one list, so a single mesh covers all of them.
  for (sdfStream_t* stream : streams) collectSdfPools(stream->pools, pools);
  const bool exclusive = vlx::readBool(in_ctxt, kPortExclusive, false);
  const int32_t channel = vlx::readSingle<int32_t>(in_ctxt, kPortChannel, 1);
  const float iso = vlx::readSingle<float>(in_ctxt, kPortIso, 0.01f);
  // A failed update sets status 1 but the call still returns OK.
  if (!updateSdfMesh(*prim, pools, iso, exclusive, channel)) vlx::writeStatus(in_ctxt, 1);
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_DisplaySDF_Term(CRef& in_ctxt) {
  // The mesh is released before the state that holds it is deleted.
  return vlx::termState<CGLTriangleArray>(in_ctxt, kLife, [](CGLTriangleArray* state) {
    releaseSdfMesh(*state);
    delete state;
  });
}
