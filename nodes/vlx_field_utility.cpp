// VLX_FieldUtility: six fills selected by the one value of "IntegerParameters"; the numbers
// come from "ScalarParameters" (s0, s1, ...):
//   0 sphere            F0           11 s: s0-s2 centre, s6 radius, s8 value
//   1 jittered spheres  F0           11 s: s3-s5 jitter, s6/s7 radius range, s8/s9 value range,
//                                          s10 cell size
//   2 world position    X, Y, Z      6 s: s0-s2 offset, s3-s5 scale
//   3 radial vector     X, Y, Z      5 s: s0-s2 centre, s3 radius (not 0), s4 strength (not 0)
//   4 blend to vector   X, Y, Z      4 s: s0-s2 target, s3 factor
//   5 copy values       F0           one s per voxel, in memory order
// X, Y, Z must be on one grid. When the inputs do not fit, nothing happens; after an operation
// (or an unknown one) every connected stream is stamped. "Status" is always 0.
#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "math/field_stream_list.h"
#include "math/field_utility.h"
#include "node_support/node_helpers.h"
#include "node_support/node_skeleton.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"

using namespace XSI;
using dravcore::CDataField3D;
using dravcore::fieldStream_t;
using dravcore::GArray;
using dravcore::vec3_t;

namespace {

using field_t = CDataField3D<float>;

using namespace vlx::fieldUtilityPorts;

// "IntegerParameters": the operation.
enum intParam : uint32_t { kOperation, kIntCount };
enum operation_t : int32_t {
  kSphere,
  kJitteredSpheres,
  kWorldPosition,
  kRadialVector,
  kBlendToVector,
  kCopyValues,
  kOperationCount
};
// "ScalarParameters" of the two sphere fills (both take eleven; the sphere reads the centre,
// radius and value, the jittered spheres the rest).
enum sphereParam : uint32_t {
  kCentre = 0,
  kJitter = 3,
  kRadius = 6,
  kRadiusHigh,
  kValue,
  kValueHigh,
  kCellSize,
  kSphereCount
};
// Of the vector operations: a point (centre, offset or target; three places), then the world
// position's scale (three), the radial vector's radius and strength, or the blend factor.
enum vectorParam : uint32_t {
  kPoint = 0,
  kScale = 3,
  kPositionCount = 6,
  kRadialRadius = 3,
  kRadialStrength,
  kRadialCount,
  kBlendFactor = 3,
  kBlendCount
};

// What each operation needs: scalar count (-1: one per voxel) and field count (-1: at least one).
struct utilityOp_t {
  int64_t scalars;
  int64_t fields;
};
const utilityOp_t kOps[kOperationCount] = {{kSphereCount, -1}, {kSphereCount, -1}, {kPositionCount, 3},
                                           {kRadialCount, 3},  {kBlendCount, 3},   {-1, 1}};

bool fieldsFit(const GArray<fieldStream_t*>& streams, const utilityOp_t& need) {
  if (need.fields < 0) return streams.size >= 1;
  if (streams.size != need.fields) return false;
  if (need.fields != 3) return true;
  const field_t& x = dravcore::fieldOf(streams, 0);
  return field_t::sameTopology(x, dravcore::fieldOf(streams, 1)) &&
         field_t::sameTopology(x, dravcore::fieldOf(streams, 2));
}

vec3_t<float> vec3At(const CDataArrayView<float>& s, uint32_t first) { return {s[first], s[first + 1], s[first + 2]}; }

bool nonZero(float x) { return x < 0.0f || x > 0.0f; }

// Runs the operation (0..5) as one pool job; false when the jittered lattice was refused.
bool runOperation(int32_t op, const GArray<fieldStream_t*>& streams, const CDataArrayView<float>& s) {
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  auto f = [&](int64_t k) -> field_t& { return dravcore::fieldOf(streams, k); };
  bool drawn = true;
  switch (op) {
    case kSphere:
      pool.runOnAllThreads([&] { dravcore::fillSphere(f(0), vec3At(s, kCentre), s[kRadius], s[kValue]); });
      break;
    case kJitteredSpheres:
      pool.runOnAllThreads([&] {
        const bool accepted = dravcore::scatterJitteredSpheres(f(0), s[kValue], s[kValueHigh], s[kRadius],
                                                               s[kRadiusHigh], s[kCellSize], vec3At(s, kJitter));
        if (pool.isOwnerThread()) drawn = accepted;
      });
      break;
    case kWorldPosition:
      pool.runOnAllThreads(
          [&] { dravcore::fillWorldPosition(f(0), f(1), f(2), vec3At(s, kPoint), vec3At(s, kScale)); });
      break;
    case kRadialVector:
      pool.runOnAllThreads([&] {
        dravcore::addRadialVector(f(0), f(1), f(2), vec3At(s, kPoint), s[kRadialRadius], s[kRadialStrength]);
      });
      break;
    case kBlendToVector:
      pool.runOnAllThreads([&] { dravcore::blendToVector(f(0), f(1), f(2), vec3At(s, kPoint), s[kBlendFactor]); });
      break;
    case kCopyValues:
      if (s.GetCount() > 0) {
        const float* values = &s[0];
        const bool broadcast = s.IsConstant();
        pool.runOnAllThreads([&] { dravcore::copyScalarParameters(f(0), values, broadcast); });
      }
      break;
    default: break;
  }
  return drawn;
}

}  // namespace

CStatus VLX_FieldUtility_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_FieldUtility", true);
  vlx::addCustomInputPort(def, kPortFields, vlx::kFieldStreamType, StructAny, ContextSingleton, "Fields", "Fields");
  vlx::addInputPort(def, kPortBypass, DataBool, StructSingle, ContextSingleton, "Bypass", CValue(false));
  vlx::addInputPort(def, kPortIntegers, DataLong, StructAny, ContextSingleton, "IntegerParameters", CValue(int32_t(0)));
  vlx::addInputPort(def, kPortScalars, DataFloat, StructAny, ContextSingleton, "ScalarParameters", CValue(0.0f));
  vlx::addStatusOutput(def);
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_FieldUtility_Init(CRef&) { return CStatus::OK; }

VLX_EXPORT CStatus VLX_FieldUtility_Term(CRef&) { return vlx::termStateless(); }

VLX_EXPORT CStatus VLX_FieldUtility_Evaluate(ICENodeContext& in_ctxt) {
  if (!vlx::beginStatusEvaluation(in_ctxt, kPortBypass)) return CStatus::OK;
  const GArray<fieldStream_t*> streams = vlx::getFieldRefInputs(in_ctxt, kPortFields);
  if (streams.size == 0) return CStatus::OK;
  if (!vlx::arrayPorts(in_ctxt, {kPortIntegers, kPortScalars}, "FieldUtility")) return CStatus::OK;
  vlx::parameterPacks_t packs;
  if (!vlx::readParameterPacks(in_ctxt, kPortIntegers, kPortScalars, packs)) return CStatus::OK;
  vlx::warnNotFinite("[Node:FieldUtility]", "ScalarParameters", packs.floats);
  const CDataArrayView<int32_t>& ints = packs.ints;
  const CDataArrayView<float>& s = packs.floats;
  if (ints.GetCount() != kIntCount) return CStatus::OK;
  dravcore::globalThreadPool().resize(0);
  if (!dravcore::allStreamsHoldFields(streams)) {
    dravcore::logWarning("[Node:FieldUtility]: A connected field stream holds no field!");
    return CStatus::OK;
  }

  // The operation's conditions; an operation number without an operation only stamps.
  const int32_t op = ints[kOperation];
  if (op >= 0 && op < kOperationCount) {
    const utilityOp_t& need = kOps[op];
    const int64_t scalars = need.scalars >= 0 ? need.scalars : dravcore::fieldOf(streams, 0).topology.count;
    if (static_cast<int64_t>(s.GetCount()) != scalars || !fieldsFit(streams, need)) return CStatus::OK;
    if (op == kRadialVector && !(nonZero(s[kRadialRadius]) && nonZero(s[kRadialStrength]))) return CStatus::OK;
    if (!runOperation(op, streams, s))
      dravcore::logWarning("[Node:FieldUtility]: Cell size too small for the field, no spheres drawn!");
  }
  dravcore::touchStreams(streams);
  return CStatus::OK;
}
