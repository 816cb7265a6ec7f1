// VLX_StampSDFScalar: writes the distance, a scalar attribute or a mapped value of the
// pools of an SDF stream into a scalar field, inside a distance window, with noise and one of
// seven combine operations; the target can first be refitted to cover the pools.
#include "core_system/logging.h"
#include "math/field_stream.h"
#include "nodes/sdf_stamp_node.h"
#include "sdf/sdf_stamp_jobs.h"

using namespace XSI;
using dravcore::SimplexNoiseGenerator;

namespace {

const vlx::nodeLife_t kLife{"StampSDFScalar", vlx::kFatalTextsSilentInit, vlx::kStopPoolOnTerm};

// The refit values follow the window.
constexpr uint32_t kRefitAt = vlx::kStampWindowCount;

}  // namespace

CStatus VLX_StampSDFScalar_Register(PluginRegistrar& reg) {
  return vlx::registerSdfStampNode(reg, "VLX_StampSDFScalar");
}

VLX_EXPORT CStatus VLX_StampSDFScalar_Init(CRef& in_ctxt) {
  return vlx::initState<SimplexNoiseGenerator>(in_ctxt, kLife);
}

VLX_EXPORT CStatus VLX_StampSDFScalar_Evaluate(ICENodeContext& in_ctxt) {
  vlx::sdfStampInputs_t in;
  CStatus status;
  if (!vlx::beginSdfStamp(in_ctxt, kLife, 2, in, status)) return status;
  const dravcore::GArray<dravcore::fieldStream_t*>& fields = in.fields;
  const CDataArrayView<int32_t>& i = in.packs.ints;
  const CDataArrayView<float>& f = in.packs.floats;
  if (i.GetCount() != vlx::kStampIntCount || f.GetCount() != kRefitAt + vlx::kRefitCount) return CStatus::OK;
  if (!fields[0]->field || !fields[1]->field) {
    dravcore::logWarning("[Node:StampSDFScalar]: A field stream holds no field; nothing stamped!");
    return CStatus::OK;
  }
  if (fields[0]->field == fields[1]->field) {
    dravcore::logWarning("[Node:StampSDFScalar]: Target and scratch must be different fields; nothing stamped!");
    return CStatus::OK;
  }

  dravcore::scalarStampParams_t p;
  vlx::readSdfStampParams(in_ctxt, in, kRefitAt, p);
  dravcore::stampSDFScalar(*in.generator, *fields[0], *fields[1], *in.sdfs[0], p);
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_StampSDFScalar_Term(CRef& in_ctxt) {
  return vlx::termState<SimplexNoiseGenerator>(in_ctxt, kLife);
}
