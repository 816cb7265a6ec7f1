// VLX_FieldMath: arithmetic on fields in place. The number of fields on "Fields" picks the
// family: one field takes a scalar operation with "Value" (or, with "Value" connected as an
// array, a look-up table), two fields combine field 1 into field 0 over the overlap of their
// grids, three, four and six fields are vector fields (X, Y, Z; X, Y, Z, S; a and b). "Op"
// selects the operation within the family. The streams that changed are stamped (not in
// table mode); "Status" is always 0.
//
// The node keeps no state: Init does nothing and Term stops the pool's workers.
#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "math/field_binary_op.h"
#include "math/field_math.h"
#include "math/field_stream_list.h"
#include "node_support/node_helpers.h"
#include "node_support/node_skeleton.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"

using namespace XSI;
using dravcore::CDataField3D;
using dravcore::fieldStream_t;
using dravcore::GArray;

namespace {

using field_t = CDataField3D<float>;

using namespace vlx::fieldMathPorts;

using vlx::readSingle;

// Fields 1 .. n-1 take field 0's grid, keeping their content; every field is attempted.
// Afterwards every field must be on field 0's grid (a refused resample leaves a field where it
// was, and the kernels index all fields alike).
bool matchToFirst(const GArray<fieldStream_t*>& streams, field_t& scratch) {
  field_t& ref = dravcore::fieldOf(streams, 0);
  bool ok = true;
  for (int64_t k = 1; k < streams.size; ++k)
    ok = dravcore::fieldOf(streams, k).resizeFrom(&ref.topology, &scratch, true) && ok;
  if (!ok) return false;
  if (ref.empty()) return true;
  for (int64_t k = 1; k < streams.size; ++k)
    if (!field_t::sameTopology(ref, dravcore::fieldOf(streams, k))) return false;
  return true;
}

const char* matchFailureText(int64_t n) {
  switch (n) {
    case 3: return "[Node:VectorMathUnary]: Unable to match Y and Z fields topology to X!";
    case 4: return "[Node:VectorScalarMath]: Unable to match Y,Z,S fields topology to X!";
    default: return "[Node:VectorMathBinary]: Unable to match destinationXYZ and sourceYZ fields topology to sourceX!";
  }
}

// Look-up table mode: "Value" sub-array 0 holds V0, V1 and the table entries.
void runTableMode(const ICENodeContext& ctx, field_t& field) {
  CDataArray2D<float> values(ctx, kPortValue);
  if (values.GetCount() == 0) return;
  const CDataArrayView<float> entries = values.GetSubArray(0);
  const uint32_t count = entries.GetCount();
  if (count < 3) return;
  dravcore::fieldLookupTable_t lut;
  if (!lut.init(entries[0], entries[1], count - 2)) {
    dravcore::logError("[Node:FieldMath]: Unable to allocate the look-up table!");
    return;
  }
  for (uint32_t i = 2; i < count; ++i) lut.table[i - 2] = entries[i];
  dravcore::globalThreadPool().runOnAllThreads([&] { dravcore::fieldLookupTableOp(field, lut); });
}

// One, two, three, four or six fields with the value v.
void runFamily(const GArray<fieldStream_t*>& streams, int32_t op, float v, field_t& scratch) {
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  const int64_t n = streams.size;
  auto f = [&](int64_t k) -> field_t& { return dravcore::fieldOf(streams, k); };
  if (n == 1) {
    pool.runOnAllThreads([&] { dravcore::fieldScalarOp(op, f(0), v); });
    streams[0]->touch();
    return;
  }
  if (n == 2) {
    pool.runOnAllThreads([&] { dravcore::fieldBinaryOp(op, f(0), f(1), v); });
    streams[0]->touch();
    return;
  }
  if (n != 3 && n != 4 && n != 6) return;
  if (!matchToFirst(streams, scratch)) {
    dravcore::logError(matchFailureText(n));
    return;
  }
  pool.runOnAllThreads([&] {
    if (n == 3) dravcore::fieldVectorUnaryOp(op, v, f(0), f(1), f(2));
    if (n == 4) dravcore::fieldVectorScalarOp(op, v, f(0), f(1), f(2), f(3));
    if (n == 6) dravcore::fieldVectorBinaryOp(op, v, f(0), f(1), f(2), f(3), f(4), f(5));
  });
  dravcore::touchStreams(streams);
}

}  // namespace

CStatus VLX_FieldMath_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_FieldMath", true);
  vlx::addCustomInputPort(def, kPortFields, vlx::kFieldStreamType, StructAny, ContextSingleton, "Fields", "Fields");
  vlx::addInputPort(def, kPortBypass, DataBool, StructSingle, ContextSingleton, "Bypass", CValue(false));
  vlx::addInputPort(def, kPortOp, DataLong, StructSingle, ContextSingleton, "Op", CValue(int32_t(0)));
  vlx::addInputPort(def, kPortValue, DataFloat, StructAny, ContextSingleton, "Value", CValue(1.0f));
  vlx::addStatusOutput(def);
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_FieldMath_Init(CRef&) { return CStatus::OK; }

VLX_EXPORT CStatus VLX_FieldMath_Term(CRef&) { return vlx::termStateless(); }

VLX_EXPORT CStatus VLX_FieldMath_Evaluate(ICENodeContext& in_ctxt) {
  if (!vlx::beginStatusEvaluation(in_ctxt, kPortBypass)) return CStatus::OK;
  const GArray<fieldStream_t*> streams = vlx::getFieldRefInputs(in_ctxt, kPortFields);
  if (streams.size == 0) return CStatus::OK;
  if (!dravcore::allStreamsHoldFields(streams)) {
    dravcore::logWarning("[Node:FieldMath]: A connected field stream holds no field!");
    return CStatus::OK;
  }
  const int32_t op = readSingle<int32_t>(in_ctxt, kPortOp);
  dravcore::globalThreadPool().resize(0);
  field_t scratch;

  if (vlx::isArrayPort(in_ctxt, kPortValue) && streams.size == 1) {
    runTableMode(in_ctxt, dravcore::fieldOf(streams, 0));
  } else {
    // An array-connected "Value" read one-dimensionally delivers no data: v is then 0.
    const float value = readSingle<float>(in_ctxt, kPortValue);
    vlx::warnNotFinite("[Node:FieldMath]", "Value", value);
    runFamily(streams, op, value, scratch);
  }
  scratch.free();
  return CStatus::OK;
}
