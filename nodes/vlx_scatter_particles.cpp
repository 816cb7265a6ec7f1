// VLX_ScatterParticles: scatters points in the voxels of the field of "Field", with a
// probability that follows the field's value, and outputs their positions on "Positions".
// The node keeps no state and changes no field.
//
// "IntegerParameters" must be an empty array. "ScalarParameters": lo, hi, density, jitter
// (in voxels). At most 89,478,485 points are output (they stay within 1 GB); the cap holds
// while the points are collected, so memory stays bounded however dense the field.
#include <cstring>

#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "math/field_stream.h"
#include "math/particle_scatter.h"
#include "node_support/node_helpers.h"
#include "node_support/node_skeleton.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"

using namespace XSI;
using dravcore::fieldStream_t;
using dravcore::GArray;

namespace {
using namespace vlx::scatterParticlesPorts;
static_assert(sizeof(CVector3f) == sizeof(dravcore::vec3_t<float>), "positions are three packed floats");

// "ScalarParameters" by position; "IntegerParameters" is empty.
enum floatParam : uint32_t { kLow, kHigh, kDensity, kJitter, kFloatCount };

}  // namespace

CStatus VLX_ScatterParticles_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_ScatterParticles", true);
  vlx::addCustomInputPort(def, kPortField, vlx::kFieldStreamType, StructSingle, ContextSingleton, "Field", "Field");
  vlx::addInputPort(def, kPortBypass, DataBool, StructSingle, ContextSingleton, "Bypass", CValue(false));
  vlx::addInputPort(def, kPortIntegers, DataLong, StructAny, ContextSingleton, "IntegerParameters", CValue(int32_t(0)));
  vlx::addInputPort(def, kPortScalars, DataFloat, StructAny, ContextSingleton, "ScalarParameters", CValue(0.0f));
  def.AddOutputPort(kPortPositions, vlx::kPortGroup, DataVector3, StructArray, ContextSingleton, "Positions",
                    "Positions")
      .AssertSucceeded("");
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_ScatterParticles_Evaluate(ICENodeContext& in_ctxt) {
  if (in_ctxt.GetEvaluatedOutputPortID() != kPortPositions) return CStatus::OK;
  COutputDataArray2D<CVector3f> positions(in_ctxt);
  if (vlx::readBool(in_ctxt, kPortBypass, false)) return CStatus::OK;

  const GArray<fieldStream_t*> streams = vlx::getFieldRefInputs(in_ctxt, kPortField);
  if (streams.size == 0 || !streams[0]->field || streams[0]->field->empty()) return CStatus::OK;
  if (!vlx::arrayPorts(in_ctxt, {kPortIntegers, kPortScalars}, "ScatterParticles")) return CStatus::OK;
  vlx::parameterPacks_t packs;
  if (!vlx::readParameterPacks(in_ctxt, kPortIntegers, kPortScalars, packs)) return CStatus::OK;
  vlx::warnNotFinite("[Node:ScatterParticles]", "ScalarParameters", packs.floats);
  const CDataArrayView<float>& S = packs.floats;
  if (S.GetCount() != kFloatCount || packs.ints.GetCount() != 0) return CStatus::OK;

  GArray<dravcore::vec3_t<float>> points;
  const dravcore::scatterResult_t result = dravcore::scatterParticles(
      *streams[0]->field, dravcore::scatterParams_t{S[kLow], S[kHigh], S[kDensity], S[kJitter]}, points);
  if (result.noMemory) dravcore::logError("[Node:ScatterParticles]: Unable to allocate memory for the points!");
  if (!result.ran) return CStatus::OK;
  if (result.capped)
    dravcore::logError("[Node:ScatterParticles]: Too many voxels to display (>1GB), reduced to avoid XSI crash");

  COutputDataArrayView<CVector3f> out = positions.Resize(0, static_cast<uint32_t>(points.size));
  if (points.size > 0 && out.GetCount() == points.size)
    std::memcpy(static_cast<void*>(&out[0]), points.data, static_cast<size_t>(points.size) * sizeof(CVector3f));
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_ScatterParticles_Term(CRef&) { return vlx::termStateless(); }
