// VLX_NoiseScalar: fills the field of "FieldIn" in place with fractal simplex or cellular
// noise mapped into a value range, combined with the voxels by one of seven ops, and stamps
// the stream. The instance keeps both noise generators between evaluations.
//
// "IntegerParameters": seed, octaves, noise type (0 simplex, 1 cellular), op (0 Set .. 6 Max).
// "ScalarParameters": frequency, lo, hi, w (simplex) or time (cellular), lacunarity, gain.
#include <cmath>
#include <new>

#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "math/field_stream.h"
#include "math/noise_fill.h"
#include "node_support/node_helpers.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"

using namespace XSI;
using dravcore::fieldStream_t;
using dravcore::GArray;

namespace {

using namespace vlx::noiseScalarPorts;

using vlx::fatal;

}  // namespace

CStatus VLX_NoiseScalar_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_NoiseScalar", true);
  vlx::addCustomInputPort(def, kPortFieldIn, vlx::kFieldStreamType, StructSingle, ContextSingleton, "FieldIn",
                          "FieldIn");
  vlx::addInputPort(def, kPortBypass, DataBool, StructSingle, ContextSingleton, "Bypass", CValue(false));
  vlx::addInputPort(def, kPortIntegers, DataLong, StructAny, ContextSingleton, "IntegerParameters",
                    CValue(int32_t(0)));
  vlx::addInputPort(def, kPortScalars, DataFloat, StructAny, ContextSingleton, "ScalarParameters", CValue(0.0f));
  vlx::addStatusOutput(def);
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_NoiseScalar_Init(CRef& in_ctxt) {
  Context ctxt(in_ctxt);
  if (!ctxt.GetUserData().IsEmpty()) return fatal("[Node:NoiseScalar]: Unknow data is present on initialization");
  auto* cache = new (std::nothrow) dravcore::noiseScalarCache_t();
  if (!cache) return fatal("[Node:NoiseScalar]: Unable to allocate cache data on initialization");
  ctxt.PutUserData(CValue(static_cast<void*>(cache)));
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_NoiseScalar_Evaluate(ICENodeContext& in_ctxt) {
  if (in_ctxt.GetEvaluatedOutputPortID() != vlx::kStatusPort) return CStatus::OK;
  vlx::writeStatus(in_ctxt, 0);
  if (vlx::readBool(in_ctxt, kPortBypass, false)) return CStatus::OK;

  const GArray<fieldStream_t*> streams = vlx::getFieldRefInputs(in_ctxt, kPortFieldIn);
  if (streams.size == 0) return CStatus::OK;
  auto* cache = static_cast<dravcore::noiseScalarCache_t*>(vlx::userDataPointer(in_ctxt));
  if (!cache) return fatal("[Node:NoiseScalar]: Unable to find cache data on eval");
  if (!vlx::isArrayPort(in_ctxt, kPortIntegers) || !vlx::isArrayPort(in_ctxt, kPortScalars)) {
    dravcore::logWarning("[Node:NoiseScalar]: Invalid parameters passed!");
    return CStatus::OK;
  }

  vlx::parameterPacks_t packs;
  if (!vlx::readParameterPacks(in_ctxt, kPortIntegers, kPortScalars, packs)) return CStatus::OK;
  vlx::warnNotFinite("[Node:NoiseScalar]", "ScalarParameters", packs.floats);
  const CDataArrayView<int32_t>& I = packs.ints;
  const CDataArrayView<float>& S = packs.floats;
  if (S.GetCount() != 6 || I.GetCount() != 4) return CStatus::OK;
  // Noise -1 .. 1 maps to low .. high: a span beyond the float range puts infinities in the field.
  if (std::isfinite(S[1]) && std::isfinite(S[2]) && !std::isfinite(S[2] - S[1]))
    dravcore::logWarning("[Node:NoiseScalar]: ScalarParameters elements 1 and 2 give values that are not finite numbers!");

  fieldStream_t* stream = streams[0];
  if (!stream->field) return CStatus::OK;
  const dravcore::noiseScalarParams_t params{static_cast<uint32_t>(I[0]), S[0], S[1], S[2], S[3], S[4], S[5],
                                             I[1], I[2], I[3]};
  if (dravcore::noiseScalar(*cache, *stream->field, params)) stream->touch();
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_NoiseScalar_Term(CRef& in_ctxt) {
  Context ctxt(in_ctxt);
  auto* cache = static_cast<dravcore::noiseScalarCache_t*>(vlx::userDataPointer(ctxt));
  if (!cache) return fatal("[Node:NoiseScalar]: No data on termination");
  delete cache;
  ctxt.PutUserData(CValue());
  dravcore::globalThreadPool().stop();
  return CStatus::OK;
}
