// VLX_NoiseVector: writes curl noise or the gradient of fractal simplex noise, in place, into
// three fields X, Y, Z, optionally masked by a fourth field and scaled by a fifth; the five
// come in this order on "Fields". The instance keeps its noise generator between evaluations.
//
// "IntegerParameters": seed, octaves, op (0 Set .. 6 Max), kind (0 gradient, else curl),
// use mask, use multiplier. "ScalarParameters": frequency, amplitude, w, lacunarity, gain,
// mask threshold.
//
// X, Y and Z are stamped whenever their grids matched; the mask and multiplier fields are
// stamped when they were resized to X's grid, since their content changed then too.
#include <cmath>
#include <new>

#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "math/field_stream.h"
#include "math/noise_fill.h"
#include "math/noise_octaves.h"
#include "math/particle_stamp.h"
#include "node_support/node_helpers.h"
#include "node_support/node_skeleton.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"

using namespace XSI;
using dravcore::fieldStream_t;
using dravcore::GArray;

namespace {

using namespace vlx::noiseVectorPorts;

const vlx::nodeLife_t kLife{"NoiseVector", vlx::kPlainTexts, vlx::kStopPoolOnTerm};

// "IntegerParameters" and "ScalarParameters" by position.
enum intParam : uint32_t { kSeed, kOctaves, kOp, kKind, kUseMask, kUseMultiplier, kIntCount };
enum floatParam : uint32_t { kFrequency, kAmplitude, kW, kLacunarity, kGain, kMaskThreshold, kFloatCount };

}  // namespace

CStatus VLX_NoiseVector_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_NoiseVector", true);
  vlx::addCustomInputPort(def, kPortFields, vlx::kFieldStreamType, StructAny, ContextSingleton, "Fields", "Fields");
  vlx::addInputPort(def, kPortBypass, DataBool, StructSingle, ContextSingleton, "Bypass", CValue(false));
  vlx::addInputPort(def, kPortIntegers, DataLong, StructAny, ContextSingleton, "IntegerParameters", CValue(int32_t(0)));
  vlx::addInputPort(def, kPortScalars, DataFloat, StructAny, ContextSingleton, "ScalarParameters", CValue(0.0f));
  vlx::addStatusOutput(def);
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_NoiseVector_Init(CRef& in_ctxt) {
  return vlx::initState<dravcore::noiseNodeCache_t>(in_ctxt, kLife);
}

VLX_EXPORT CStatus VLX_NoiseVector_Evaluate(ICENodeContext& in_ctxt) {
  if (!vlx::beginStatusEvaluation(in_ctxt, kPortBypass)) return CStatus::OK;

  const GArray<fieldStream_t*> streams = vlx::getFieldRefInputs(in_ctxt, kPortFields);
  if (streams.size != 5) return CStatus::OK;
  auto* cache = vlx::stateOnEval<dravcore::noiseNodeCache_t>(in_ctxt, kLife);
  if (!cache) return CStatus::Fail;
  if (!vlx::arrayPorts(in_ctxt, {kPortIntegers, kPortScalars}, kLife.tag)) return CStatus::OK;
  vlx::parameterPacks_t packs;
  if (!vlx::readParameterPacks(in_ctxt, kPortIntegers, kPortScalars, packs)) return CStatus::OK;
  vlx::warnNotFinite("[Node:NoiseVector]", "ScalarParameters", packs.floats);
  const CDataArrayView<int32_t>& I = packs.ints;
  const CDataArrayView<float>& S = packs.floats;
  if (S.GetCount() != kFloatCount || I.GetCount() != kIntCount) return CStatus::OK;

  dravcore::CDataField3D<float>* fields[5];
  for (int k = 0; k < 5; ++k) {
    fields[k] = streams[k]->field.get();
    if (!fields[k]) return CStatus::OK;  // a stream without a field: nothing to work on
  }
  const dravcore::noiseVectorParams_t params{static_cast<uint32_t>(I[kSeed]),
                                             S[kFrequency],
                                             S[kAmplitude],
                                             S[kW],
                                             S[kLacunarity],
                                             S[kGain],
                                             S[kMaskThreshold],
                                             I[kOctaves],
                                             I[kOp],
                                             I[kKind],
                                             I[kUseMask] != 0,
                                             I[kUseMultiplier] != 0};
  const dravcore::noiseVectorResult_t result = dravcore::noiseVector(cache->generator, fields, params);
  // A non-finite amplitude has had its line above.
  if (result.amplitudeOverflow && std::isfinite(S[kAmplitude]))
    dravcore::logWarning("[Node:NoiseVector]: ScalarParameters element 1 gives values that are not finite numbers!");
  if (result.sumNotFinite && std::isfinite(S[kFrequency]) && std::isfinite(S[kW]) && std::isfinite(S[kLacunarity]) &&
      std::isfinite(S[kGain]))
    dravcore::warnOctaveSumNotFinite("Node:NoiseVector", I[kOctaves], S[kFrequency], S[kLacunarity], S[kGain],
                                     {kFrequency, kLacunarity, kGain});
  for (int k = 0; k < 5; ++k)
    if ((result.ran && k < 3) || result.resized[k]) streams[k]->touch();
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_NoiseVector_Term(CRef& in_ctxt) {
  return vlx::termState<dravcore::noiseNodeCache_t>(in_ctxt, kLife);
}
