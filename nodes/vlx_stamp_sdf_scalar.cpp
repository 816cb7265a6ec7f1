// VLX_StampSDFScalar: writes the distance, a scalar attribute or a mapped value of the
// pools of an SDF stream into a scalar field, inside a distance window, with noise and one of
// seven combine operations; the target can first be refitted to cover the pools.
#include <new>

#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "math/field_stream.h"
#include "node_support/node_helpers.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"
#include "sdf/sdf_stamp_jobs.h"

using namespace XSI;
using dravcore::SimplexNoiseGenerator;

namespace {

using namespace vlx::stampSdfPorts;
const char* const kTag = "StampSDFScalar";

}  // namespace

CStatus VLX_StampSDFScalar_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_StampSDFScalar", true);
  vlx::addInputPort(def, kBypass, DataBool, StructSingle, ContextSingleton, "Bypass", CValue(false));
  vlx::addCustomInputPort(def, kFields, vlx::kFieldStreamType, StructAny, ContextSingleton, "Fields", "Fields");
  vlx::addCustomInputPort(def, kSdf, vlx::kSdfStreamType, StructSingle, ContextSingleton, "SDF", "SDF");
  vlx::addInputPort(def, kInts, DataLong, StructAny, ContextSingleton, "IntegerParameters", CValue(int32_t(0)));
  vlx::addInputPort(def, kFloats, DataFloat, StructAny, ContextSingleton, "ScalarParameters", CValue(0.0f));
  vlx::addInputPort(def, kString, DataString, StructSingle, ContextSingleton, "StringParameters");
  def.AddOutputPort(kStatus, vlx::kPortGroup, DataLong, StructSingle, ContextSingleton, "Status", "Status")
      .AssertSucceeded("");
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_StampSDFScalar_Init(CRef& in_ctxt) {
  Context ctxt(in_ctxt);
  if (!ctxt.GetUserData().IsEmpty()) return vlx::fatalUnknownDataOnInit(kTag);
  SimplexNoiseGenerator* g = new (std::nothrow) SimplexNoiseGenerator();
  if (!g) return CStatus::Fail;
  ctxt.PutUserData(CValue(static_cast<void*>(g)));
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_StampSDFScalar_Evaluate(ICENodeContext& in_ctxt) {
  if (in_ctxt.GetEvaluatedOutputPortID() != kStatus) return CStatus::OK;
  vlx::writeStatus(in_ctxt, 0);
  if (vlx::readBool(in_ctxt, kBypass, false)) return CStatus::OK;
  SimplexNoiseGenerator* generator = static_cast<SimplexNoiseGenerator*>(vlx::userDataPointer(in_ctxt));
  if (!generator) return vlx::fatalNoDataOnEval(kTag);

  const dravcore::GArray<dravcore::fieldStream_t*> fields = vlx::getFieldRefInputs(in_ctxt, kFields);
  if (fields.size != 2) return CStatus::OK;
  const dravcore::GArray<dravcore::sdfStream_t*> sdfs = vlx::getSDFRefInputs(in_ctxt, kSdf);
  if (sdfs.size == 0) return CStatus::OK;
  if (!vlx::isArrayPort(in_ctxt, kInts) || !vlx::isArrayPort(in_ctxt, kFloats)) {
    dravcore::logWarning("[Node:StampSDFScalar]: Invalid parameters passed!");
    return CStatus::OK;
  }
  vlx::parameterPacks_t packs;
  if (!vlx::readParameterPacks(in_ctxt, kInts, kFloats, packs)) return CStatus::OK;
  vlx::warnNotFinite("[Node:StampSDFScalar]", "ScalarParameters", packs.floats);
  const CDataArrayView<int32_t>& i = packs.ints;
  const CDataArrayView<float>& f = packs.floats;
  if (i.GetCount() != 3 || f.GetCount() != 14) return CStatus::OK;
  if (!fields[0]->field || !fields[1]->field) {
    dravcore::logWarning("[Node:StampSDFScalar]: A field stream holds no field; nothing stamped!");
    return CStatus::OK;
  }
  if (fields[0]->field == fields[1]->field) {
    dravcore::logWarning("[Node:StampSDFScalar]: Target and scratch must be different fields; nothing stamped!");
    return CStatus::OK;
  }

  dravcore::scalarStampParams_t p;
  p.op = i[0];
  p.expand = i[1] != 0;
  p.octaves = i[2];
  p.f0 = f[0];
  p.f1 = f[1];
  p.f2 = f[2];
  p.f3 = f[3];
  p.voxel = f[4];
  p.boxMin = dravcore::vec3_t<float>(f[5], f[6], f[7]);
  p.boxMax = dravcore::vec3_t<float>(f[8], f[9], f[10]);
  p.amount = f[11];
  p.frequency = f[12];
  p.time = f[13];
  p.name = vlx::readString(in_ctxt, kString).GetAsciiString();
  dravcore::stampSDFScalar(*generator, *fields[0], *fields[1], *sdfs[0], p);
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_StampSDFScalar_Term(CRef& in_ctxt) {
  Context ctxt(in_ctxt);
  SimplexNoiseGenerator* g = static_cast<SimplexNoiseGenerator*>(vlx::userDataPointer(ctxt));
  if (!g) return vlx::fatalNoDataOnTerm(kTag);
  delete g;
  ctxt.PutUserData(CValue());
  dravcore::globalThreadPool().stop();
  return CStatus::OK;
}
