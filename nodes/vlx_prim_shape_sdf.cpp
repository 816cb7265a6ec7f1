// VLX_PrimShapeSDF: a box, cylinder or sphere placed by "SRT" as a one-pool SDF stream,
// with the "velocity" of its translation and constant named attributes.
#include <cstring>
#include <new>

#include "core_system/logging.h"
#include "node_support/node_helpers.h"
#include "node_support/node_skeleton.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"
#include "sdf/prim_shape_cache.h"

using namespace XSI;
using dravcore::primScalarRecord_t;
using dravcore::primShapeCache_t;
using dravcore::primVectorRecord_t;
using dravcore::vec3_t;

namespace {

using namespace vlx::primShapeSdfPorts;
// The same life record goes to initState, stateOnEval and termState, so the instance state is
// created, found and freed under one tag and set of texts.
const vlx::nodeLife_t kLife{"PrimShapeSDF", vlx::kFatalTextsSilentInit, vlx::kKeepPoolOnTerm};
// Each values port shares a group number with its names port: scalars use kGroupA and vectors use
// kGroupB.
constexpr uint32_t kGroupA = 2000, kGroupB = 2001;

// Returns the port's first float, or 0 when the array is empty, not the port's registered default.
float readFloat(const ICENodeContext& ctx, uint32_t port) {
  CDataArray<float> a(ctx, port);
  return a.GetCount() > 0 ? a[0] : 0.0f;
}

// Appends one record per non-empty name, pairing names and values by position, and does not clear
// `out` first. It adds nothing when either port is not an array or has no sub-array. When the two
// counts differ, it logs `mismatch` and adds nothing. A constant values array gives every name its
// element 0. For example, names {"a","","b"} with values {1,2,3} yield a=1 and b=3. `convert`
// turns the host value into the record's value type.
template <typename Value, typename Record, typename Convert>
void readRecords(const ICENodeContext& ctx, uint32_t valuesPort, uint32_t namesPort, const char* mismatch,
                 std::vector<Record>& out, Convert convert) {
  if (!vlx::isArrayPort(ctx, namesPort) || !vlx::isArrayPort(ctx, valuesPort)) return;
  CDataArray2D<CString> names(ctx, namesPort);
  CDataArray2D<Value> values(ctx, valuesPort);
  if (names.GetCount() == 0 || values.GetCount() == 0) return;
  const CDataArrayView<CString> n = names.GetSubArray(0);
  const CDataArrayView<Value> v = values.GetSubArray(0);
  if (n.GetCount() != v.GetCount()) {
    dravcore::logWarning(mismatch);
    return;
  }
  for (uint32_t i = 0; i < n.GetCount(); ++i) {
    const std::string name = n[i].GetAsciiString();
    if (name.empty()) continue;
    out.push_back(Record{name, convert(v[v.IsConstant() ? 0 : i])});
  }
}

}  // namespace

CStatus VLX_PrimShapeSDF_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_PrimShapeSDF", true);
  const uint32_t N = vlx::kNoGroup;
  vlx::addInputPort(def, kShapeType, DataLong, StructSingle, ContextSingleton, "ShapeType", CValue(int32_t(0)));
  vlx::addInputPort(def, kSrt, DataMatrix44, StructSingle, ContextSingleton, "SRT");
  vlx::addInputPort(def, kVoxelSize, DataFloat, StructSingle, ContextSingleton, "Voxelsize", CValue(0.5f));
  vlx::addInputPort(def, kCollisionOffset, DataFloat, StructSingle, ContextSingleton, "CollisionZoneOffsetInVoxels",
                    CValue(0.0f));
  vlx::addInputPort(def, kVelocityMultiplier, DataFloat, StructSingle, ContextSingleton, "ObjectVelocityMultiplier",
                    CValue(1.0f));
  vlx::addInputPort(def, kScalarValues, DataFloat, StructAny, ContextSingleton, "ScalarAttributesValue", CValue(),
                    CValue(), CValue(), kGroupA, N, N);
  vlx::addInputPort(def, kScalarNames, DataString, StructAny, ContextSingleton, "ScalarAttributesName", CValue(),
                    CValue(), CValue(), kGroupA, N, N);
  vlx::addInputPort(def, kVectorValues, DataVector3, StructAny, ContextSingleton, "VectorAttributesValue", CValue(),
                    CValue(), CValue(), kGroupB, N, N);
  vlx::addInputPort(def, kVectorNames, DataString, StructAny, ContextSingleton, "VectorAttributesName", CValue(),
                    CValue(), CValue(), kGroupB, N, N);
  vlx::addCustomOutputPort(def, kOutSdf, vlx::kSdfStreamType, StructSingle, ContextSingleton, "SDF", "SDF");
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_PrimShapeSDF_Init(CRef& in_ctxt) { return vlx::initState<primShapeCache_t>(in_ctxt, kLife); }

VLX_EXPORT CStatus VLX_PrimShapeSDF_Evaluate(ICENodeContext& in_ctxt) {
  // Work is done only when the SDF output is the one being evaluated.
  if (in_ctxt.GetEvaluatedOutputPortID() != kOutSdf) return CStatus::OK;
  primShapeCache_t* cache = vlx::stateOnEval<primShapeCache_t>(in_ctxt, kLife);
  if (!cache) return CStatus::Fail;
  // The output refers to the instance's persistent stream, which buildPrimShapeSDF refills below.
  // When the records cannot be allocated, the stream keeps whatever an earlier evaluation built.
  vlx::writeCustomOutput(in_ctxt, &cache->stream);

  // Without a connected matrix, an all-zero SRT is passed on.
  float srt[16] = {};
  {
    CDataArray<CMatrix4f> m(in_ctxt, kSrt);
    if (m.GetCount() > 0) std::memcpy(srt, m[0].GetData(), sizeof srt);
  }
  int32_t shape = 0;
  {
    CDataArray<int32_t> s(in_ctxt, kShapeType);
    if (s.GetCount() > 0) shape = s[0];
  }
  // Out-of-range shape types are clamped to 0..2, so -1 becomes 0 and 5 becomes 2.
  shape = shape < 0 ? 0 : (shape > 2 ? 2 : shape);
  const float voxel = readFloat(in_ctxt, kVoxelSize);
  const float offset = readFloat(in_ctxt, kCollisionOffset);
  const float multiplier = readFloat(in_ctxt, kVelocityMultiplier);
  // Non-finite values are only reported. They are still passed to the builder unchanged.
  vlx::warnNotFinite(
      "[Node:PrimShapeSDF]",
      {{"Voxelsize", voxel}, {"CollisionZoneOffsetInVoxels", offset}, {"ObjectVelocityMultiplier", multiplier}});

  std::vector<primScalarRecord_t> scalars;
  std::vector<primVectorRecord_t> vectors;
  // Growing the vectors or copying the name strings may throw. In that case the evaluation stops
  // before building.
  try {
    readRecords<float>(in_ctxt, kScalarValues, kScalarNames,
                       "[Node:PrimShapeSDF]: Scalar attribute values array size is not equal to names array size!",
                       scalars, [](float x) { return x; });
    readRecords<CVector3f>(in_ctxt, kVectorValues, kVectorNames,
                           "[Node:PrimShapeSDF]: Vector attribute values array size is not equal to names array size!",
                           vectors, [](const CVector3f& x) { return vec3_t<float>(x.GetX(), x.GetY(), x.GetZ()); });
  } catch (const std::bad_alloc&) {
    dravcore::logError("[Node:PrimShapeSDF]: Unable to allocate attribute records!");
    return CStatus::OK;
  }
  // The evaluation time is passed to the builder in seconds, together with the velocity
  // multiplier.
  const double time = in_ctxt.GetTime().GetTime(CTime::Seconds);
  dravcore::buildPrimShapeSDF(*cache, srt, shape, offset, voxel, multiplier, scalars, vectors, time);
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_PrimShapeSDF_Term(CRef& in_ctxt) { return vlx::termState<primShapeCache_t>(in_ctxt, kLife); }
