// VLX_StampSDFVector: writes the distance gradient, the world position, a vector attribute
// or a constant of the pools of an SDF stream into three scalar fields X, Y, Z, inside a
// distance window, with curl noise, set or added; the targets can first be refitted.
#include "core_system/logging.h"
#include "math/field_stream.h"
#include "nodes/sdf_stamp_node.h"
#include "sdf/sdf_stamp_jobs.h"

using namespace XSI;
using dravcore::SimplexNoiseGenerator;

namespace {

const vlx::nodeLife_t kLife{"StampSDFVector", vlx::kFatalTextsSilentInit, vlx::kStopPoolOnTerm};

// "ScalarParameters": the constant (three places) after the window, then the refit values.
enum floatParam : uint32_t { kConstant = vlx::kStampWindowCount, kRefitAt = kConstant + 3 };

}  // namespace

CStatus VLX_StampSDFVector_Register(PluginRegistrar& reg) {
  return vlx::registerSdfStampNode(reg, "VLX_StampSDFVector");
}

VLX_EXPORT CStatus VLX_StampSDFVector_Init(CRef& in_ctxt) {
  return vlx::initState<SimplexNoiseGenerator>(in_ctxt, kLife);
}

VLX_EXPORT CStatus VLX_StampSDFVector_Evaluate(ICENodeContext& in_ctxt) {
  vlx::sdfStampInputs_t in;
  CStatus status;
  if (!vlx::beginSdfStamp(in_ctxt, kLife, 4, in, status)) return status;
  const dravcore::GArray<dravcore::fieldStream_t*>& fields = in.fields;
  const CDataArrayView<int32_t>& i = in.packs.ints;
  const CDataArrayView<float>& f = in.packs.floats;
  if (i.GetCount() != vlx::kStampIntCount || f.GetCount() != kRefitAt + vlx::kRefitCount) return CStatus::OK;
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
  vlx::readSdfStampParams(in_ctxt, in, kRefitAt, p);
  p.constant = dravcore::vec3_t<float>(f[kConstant], f[kConstant + 1], f[kConstant + 2]);
  dravcore::stampSDFVectorSetup(*in.generator, *fields[0], *fields[1], *fields[2], *fields[3], *in.sdfs[0], p);
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_StampSDFVector_Term(CRef& in_ctxt) {
  return vlx::termState<SimplexNoiseGenerator>(in_ctxt, kLife);
}
