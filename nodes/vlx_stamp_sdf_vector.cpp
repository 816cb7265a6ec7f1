// VLX_StampSDFVector: writes the distance gradient, the world position, a vector attribute
// or a constant of the pools of an SDF stream into three scalar fields X, Y, Z, inside a
// distance window, with curl noise, set or added; the targets can first be refitted.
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
const char* const kTag = "StampSDFVector";

}  // namespace

CStatus VLX_StampSDFVector_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_StampSDFVector", true);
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

VLX_EXPORT CStatus VLX_StampSDFVector_Init(CRef& in_ctxt) {
  Context ctxt(in_ctxt);
  if (!ctxt.GetUserData().IsEmpty()) return vlx::fatalUnknownDataOnInit(kTag);
  SimplexNoiseGenerator* g = new (std::nothrow) SimplexNoiseGenerator();
  if (!g) return CStatus::Fail;
  ctxt.PutUserData(CValue(static_cast<void*>(g)));
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_StampSDFVector_Evaluate(ICENodeContext& in_ctxt) {
  if (in_ctxt.GetEvaluatedOutputPortID() != kStatus) return CStatus::OK;
  vlx::writeStatus(in_ctxt, 0);
  if (vlx::readBool(in_ctxt, kBypass, false)) return CStatus::OK;
  SimplexNoiseGenerator* generator = static_cast<SimplexNoiseGenerator*>(vlx::userDataPointer(in_ctxt));
  if (!generator) return vlx::fatalNoDataOnEval(kTag);

  const dravcore::GArray<dravcore::fieldStream_t*> fields = vlx::getFieldRefInputs(in_ctxt, kFields);
  if (fields.size != 4) return CStatus::OK;
  const dravcore::GArray<dravcore::sdfStream_t*> sdfs = vlx::getSDFRefInputs(in_ctxt, kSdf);
  if (sdfs.size == 0) return CStatus::OK;
  if (!vlx::isArrayPort(in_ctxt, kInts) || !vlx::isArrayPort(in_ctxt, kFloats)) {
    dravcore::logWarning("[Node:StampSDFVector]: Invalid parameters passed!");
    return CStatus::OK;
  }
  vlx::parameterPacks_t packs;
  if (!vlx::readParameterPacks(in_ctxt, kInts, kFloats, packs)) return CStatus::OK;
  vlx::warnNotFinite("[Node:StampSDFVector]", "ScalarParameters", packs.floats);
  const CDataArrayView<int32_t>& i = packs.ints;
  const CDataArrayView<float>& f = packs.floats;
  if (i.GetCount() != 3 || f.GetCount() != 17) return CStatus::OK;
  for (int64_t a = 0; a < 4; ++a) {
    if (!fields[a]->field) {
      dravcore::logWarning("[Node:StampSDFVector]: A field stream holds no field; nothing stamped!");
      return CStatus::OK;
    }
    for (int64_t b = 0; b < a; ++b)
      if (fields[a]->field == fields[b]->field) {
        dravcore::logWarning("[Node:StampSDFVector]: X, Y, Z and scratch must be different fields; nothing stamped!");
        return CStatus::OK;
      }
  }

  // Y, Z and the scratch field on X's grid.
  dravcore::CDataField3D<float>& X = *fields[0]->field;
  dravcore::CDataField3D<float>& S = *fields[3]->field;
  dravcore::CDataField3D<float> temporary;
  const dravcore::fieldTopology_t ref = X.topology;
  const bool y = fields[1]->field->resizeFrom(&ref, &S, true);
  const bool z = fields[2]->field->resizeFrom(&ref, &S, true);
  const bool s = S.resizeFrom(&ref, &temporary, false);
  temporary.free();
  if (!y || !z || !s) {
    dravcore::logError("[Node:StampSDFVector]: Unable to match fields topology!");
    return CStatus::OK;
  }

  dravcore::vectorStampParams_t p;
  p.op = i[0];
  p.expand = i[1] != 0;
  p.octaves = i[2];
  p.f0 = f[0];
  p.f1 = f[1];
  p.f2 = f[2];
  p.f3 = f[3];
  p.constant = dravcore::vec3_t<float>(f[4], f[5], f[6]);
  p.voxel = f[7];
  p.boxMin = dravcore::vec3_t<float>(f[8], f[9], f[10]);
  p.boxMax = dravcore::vec3_t<float>(f[11], f[12], f[13]);
  p.amount = f[14];
  p.frequency = f[15];
  p.time = f[16];
  p.name = vlx::readString(in_ctxt, kString).GetAsciiString();
  dravcore::stampSDFVectorSetup(*generator, *fields[0], *fields[1], *fields[2], *fields[3], *sdfs[0], p);
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_StampSDFVector_Term(CRef& in_ctxt) {
  Context ctxt(in_ctxt);
  SimplexNoiseGenerator* g = static_cast<SimplexNoiseGenerator*>(vlx::userDataPointer(ctxt));
  if (!g) return vlx::fatalNoDataOnTerm(kTag);
  delete g;
  ctxt.PutUserData(CValue());
  dravcore::globalThreadPool().stop();
  return CStatus::OK;
}
