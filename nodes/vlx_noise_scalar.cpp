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
#include "math/noise_octaves.h"
#include "node_support/node_helpers.h"
#include "node_support/node_skeleton.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"

using namespace XSI;
using dravcore::fieldStream_t;
using dravcore::GArray;

namespace {

using namespace vlx::noiseScalarPorts;

const vlx::nodeLife_t kLife{"NoiseScalar", vlx::kPlainTexts, vlx::kStopPoolOnTerm};

// "IntegerParameters" and "ScalarParameters" by position.
enum intParam : uint32_t { kSeed, kOctaves, kType, kOp, kIntCount };
enum floatParam : uint32_t { kFrequency, kLow, kHigh, kW, kLacunarity, kGain, kFloatCount };

}  // namespace

CStatus VLX_NoiseScalar_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_NoiseScalar", true);
  vlx::addCustomInputPort(def, kPortFieldIn, vlx::kFieldStreamType, StructSingle, ContextSingleton, "FieldIn",
                          "FieldIn");
  vlx::addInputPort(def, kPortBypass, DataBool, StructSingle, ContextSingleton, "Bypass", CValue(false));
  vlx::addInputPort(def, kPortIntegers, DataLong, StructAny, ContextSingleton, "IntegerParameters", CValue(int32_t(0)));
  vlx::addInputPort(def, kPortScalars, DataFloat, StructAny, ContextSingleton, "ScalarParameters", CValue(0.0f));
  vlx::addStatusOutput(def);
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_NoiseScalar_Init(CRef& in_ctxt) {
  return vlx::initState<dravcore::noiseScalarCache_t>(in_ctxt, kLife);
}

VLX_EXPORT CStatus VLX_NoiseScalar_Evaluate(ICENodeContext& in_ctxt) {
  if (!vlx::beginStatusEvaluation(in_ctxt, kPortBypass)) return CStatus::OK;

  const GArray<fieldStream_t*> streams = vlx::getFieldRefInputs(in_ctxt, kPortFieldIn);
  if (streams.size == 0) return CStatus::OK;
  auto* cache = vlx::stateOnEval<dravcore::noiseScalarCache_t>(in_ctxt, kLife);
  if (!cache) return CStatus::Fail;
  if (!vlx::arrayPorts(in_ctxt, {kPortIntegers, kPortScalars}, kLife.tag)) return CStatus::OK;

  vlx::parameterPacks_t packs;
  if (!vlx::readParameterPacks(in_ctxt, kPortIntegers, kPortScalars, packs)) return CStatus::OK;
  vlx::warnNotFinite("[Node:NoiseScalar]", "ScalarParameters", packs.floats);
  const CDataArrayView<int32_t>& I = packs.ints;
  const CDataArrayView<float>& S = packs.floats;
  if (S.GetCount() != kFloatCount || I.GetCount() != kIntCount) return CStatus::OK;
  // Noise -1 .. 1 maps to low .. high: a span beyond the float range puts infinities in the field.
  if (std::isfinite(S[kLow]) && std::isfinite(S[kHigh]) && !std::isfinite(S[kHigh] - S[kLow]))
    dravcore::logWarning(
        "[Node:NoiseScalar]: ScalarParameters elements 1 and 2 give values that are not finite numbers!");

  fieldStream_t* stream = streams[0];
  if (!stream->field) return CStatus::OK;
  const dravcore::noiseScalarParams_t params{static_cast<uint32_t>(I[kSeed]),
                                             S[kFrequency],
                                             S[kLow],
                                             S[kHigh],
                                             S[kW],
                                             S[kLacunarity],
                                             S[kGain],
                                             I[kOctaves],
                                             I[kType],
                                             I[kOp]};
  const dravcore::noiseScalarResult_t result = dravcore::noiseScalar(*cache, *stream->field, params);
  // Parameters that are not finite have had their line above.
  if (result.sumNotFinite && std::isfinite(S[kFrequency]) && std::isfinite(S[kW]) && std::isfinite(S[kLacunarity]) &&
      std::isfinite(S[kGain]))
    dravcore::warnOctaveSumNotFinite("Node:NoiseScalar", I[kOctaves], S[kFrequency], S[kLacunarity], S[kGain],
                                     {kFrequency, kLacunarity, kGain});
  if (result.ran) stream->touch();
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_NoiseScalar_Term(CRef& in_ctxt) {
  return vlx::termState<dravcore::noiseScalarCache_t>(in_ctxt, kLife);
}
