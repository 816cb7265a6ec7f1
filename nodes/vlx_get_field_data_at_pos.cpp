// VLX_GetFieldDataAtPos: samples one field trilinearly at per-point positions: one position per
// point, or an array of positions per point (the output follows the structure of "Position").
// 0 outside the field. Reads only the field and its own slice of the inputs and outputs, so the
// host may evaluate slices concurrently (threading model 2).
#include "math/field_stream.h"
#include "node_support/node_helpers.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"

using namespace XSI;
using dravcore::CDataField3D;
using dravcore::fieldStream_t;
using dravcore::GArray;

namespace {

using field_t = CDataField3D<float>;

using namespace vlx::getFieldDataAtPosPorts;
constexpr uint32_t kStructureConstraint = 1000;
constexpr uint32_t kContextConstraint = 1001;

float sampleAt(const field_t& field, const CVector3f& p) { return field.sampleTrilinear(p.GetX(), p.GetY(), p.GetZ()); }

// One position per element (a port without data counts as the origin).
void sampleSingle(ICENodeContext& ctx, const field_t& field) {
  const CDataArray<CVector3f> positions(ctx, kPortPosition);
  COutputDataArray<float> out(ctx);
  const bool any = positions.GetCount() > 0;
  for (uint32_t i = 0; i < out.GetCount(); ++i) out[i] = sampleAt(field, any ? positions[i] : CVector3f());
}

// One array of positions per element; each output array takes its input's length.
void sampleArrays(ICENodeContext& ctx, const field_t& field) {
  const CDataArray2D<CVector3f> positions(ctx, kPortPosition);
  COutputDataArray2D<float> out(ctx);
  if (positions.GetCount() == 0) return;
  for (uint32_t i = 0; i < out.GetCount(); ++i) {
    const CDataArrayView<CVector3f> in = positions.GetSubArray(i);
    COutputDataArrayView<float> values = out.Resize(i, in.GetCount());
    for (uint32_t j = 0; j < in.GetCount(); ++j) values[j] = sampleAt(field, in[j]);
  }
}

}  // namespace

CStatus VLX_GetFieldDataAtPos_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_GetFieldDataAtPos", false);
  vlx::addCustomInputPort(def, kPortField, vlx::kFieldStreamType, StructSingle, ContextSingleton, "Field", "Field");
  vlx::addInputPort(def, kPortPosition, DataVector3, StructAny, ContextPerPoint, "Position", CValue(), CValue(),
                    CValue(), kStructureConstraint, kContextConstraint);
  def.AddOutputPort(kPortVoxelData, vlx::kPortGroup, DataFloat, StructAny, ContextPerPoint, "VoxelData", "VoxelData")
      .AssertSucceeded("");
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_GetFieldDataAtPos_Evaluate(ICENodeContext& in_ctxt) {
  if (in_ctxt.GetEvaluatedOutputPortID() != kPortVoxelData) return CStatus::OK;
  const bool arrays = vlx::isArrayPort(in_ctxt, kPortPosition);
  const GArray<fieldStream_t*> streams = vlx::getFieldRefInputs(in_ctxt, kPortField);
  if (streams.size == 0 || !streams[0]->field) return CStatus::OK;
  if (arrays) sampleArrays(in_ctxt, *streams[0]->field);
  else sampleSingle(in_ctxt, *streams[0]->field);
  return CStatus::OK;
}
