// VLX_GetFieldData: reports one field to the graph: validity, name, resolution, voxel size,
// world box of its voxel positions, voxel count, smallest and largest value, and the lists of
// voxel positions and values (thinned by "MinValueFilter" and "ReduceStep"). Only the output
// being evaluated is computed. The lists are capped at 1 GiB each; a cut or dropped list is
// logged. Nothing connected (or a stream without a field) leaves the output unwritten.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "core_system/logging.h"
#include "core_system/text.h"
#include "core_system/thread_pool.h"
#include "math/field_inspect.h"
#include "math/field_stream.h"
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

using namespace vlx::getFieldDataPorts;

// The copy in writeList moves positions as raw bytes from vec3_t<float> into CVector3f slots, so a
// size mismatch between the two types would shift every element after the first.
static_assert(sizeof(CVector3f) == sizeof(vec3_t<float>), "positions are copied as three floats");

// Each list is held to 1 GiB. The limits divide that by the element size: 4 bytes per value, and
// 12 bytes per position, where 1,073,741,824 / 12 truncates to 89,478,485.
constexpr int64_t kListBytes = int64_t(1) << 30;
constexpr int64_t kMaxValues = kListBytes / 4;      // 268,435,456
constexpr int64_t kMaxPositions = kListBytes / 12;  // 89,478,485

using vlx::readSingle;

// Writes only element 0, and only when the output has a slot. An output with no slots is left
// unwritten.
template <class T>
void writeSingle(ICENodeContext& ctx, const T& value) {
  COutputDataArray<T> out(ctx);
  if (out.GetCount() > 0) out[0] = value;
}

CVector3f toHost(const vec3_t<float>& v) { return CVector3f(v.x, v.y, v.z); }

// Sub-array 0 of the evaluated array output, sized to n and filled from `items`.
template <class HostT, class T>
void writeList(ICENodeContext& ctx, const T* items, int64_t n) {
  COutputDataArray2D<HostT> out(ctx);
  COutputDataArrayView<HostT> list = out.Resize(0, static_cast<uint32_t>(n));
  // The copy runs only when the resize produced exactly n slots. This keeps memcpy inside the
  // view, and for n = 0 it avoids taking &list[0] of an empty view.
  if (n > 0 && list.GetCount() == static_cast<uint32_t>(n))
    std::memcpy(static_cast<void*>(&list[0]), items, static_cast<size_t>(n) * sizeof(T));
}

void logTooMany(const char* how) {
  dravcore::text_t line("[Node:GetFieldData]: Too many voxels to display (>1GB), ");
  line.append(how).append(" to avoid XSI crash");
  dravcore::logError(line);
}

// "VoxelData" (values) or "VoxelPos" (positions).
void writeVoxelList(ICENodeContext& ctx, const field_t& field, bool positions) {
  const float filter = readSingle<float>(ctx, kPortFilter);
  vlx::warnNotFinite("[Node:GetFieldData]", "MinValueFilter", filter);
  const int32_t stepInput = readSingle<int32_t>(ctx, kPortStep);
  // ReduceStep values below 1, including the default 0 and any negative number, become 1.
  const int64_t step = stepInput < 1 ? 1 : stepInput;
  const int64_t n = field.topology.count;
  const int64_t cap = positions ? kMaxPositions : kMaxValues;

  // The whole field, unfiltered: one block, or nothing when it would pass the cap.
  const bool raw = dravcore::isRawVoxelList(filter, step);
  // Example: a position list of 100,000,000 voxels exceeds 89,478,485, so an empty list is written
  // and "bypassed" is logged.
  if (raw && n > cap) {
    logTooMany("bypassed");
    // Sub-array 0 is still resized to zero, so the output is written as an empty list rather than
    // left unwritten.
    positions ? writeList<CVector3f, vec3_t<float>>(ctx, nullptr, 0) : writeList<float, float>(ctx, nullptr, 0);
    return;
  }
  // Raw values need no gathering because field.data already holds them in order and is copied
  // straight out. Positions must be computed per voxel, so they always go through the collector.
  if (raw && !positions) {
    writeList<float, float>(ctx, field.data.data, n);
    return;
  }

  // Selected voxels in visiting order; the raw listing of positions takes every voxel.
  const dravcore::voxelListQuery_t query{raw ? -INFINITY : filter, step, cap};
  GArray<float> values;
  GArray<vec3_t<float>> points;
  const dravcore::voxelListResult_t result = positions ? dravcore::collectVoxelPositions(field, query, points)
                                                       : dravcore::collectVoxelValues(field, query, values);
  // Whatever was gathered is still written below, even after a failed allocation or a cut.
  if (!result.ok) dravcore::logError("[Node:GetFieldData]: Unable to allocate memory for the voxel list!");
  if (result.cut) logTooMany("reduced");
  if (positions) writeList<CVector3f>(ctx, points.data, points.size);
  else writeList<float>(ctx, values.data, values.size);
}

// NbCells is an int32 port. A count such as 3,000,000,000 writes 0 and logs the real number rather
// than wrapping.
void writeCellCount(ICENodeContext& ctx, int64_t n) {
  if (n <= INT32_MAX) {
    writeSingle<int32_t>(ctx, static_cast<int32_t>(n));
    return;
  }
  writeSingle<int32_t>(ctx, 0);
  dravcore::text_t line("[Node:GetFieldData]: Too big voxelcount (");
  dravcore::appendInteger(line, n);
  line.append(") to represent it with int32 number!");
  dravcore::logError(line);
}

// The lambda runs fieldMinMax on each pool thread, but only the owner thread's pair is kept. If
// the owner never runs it, the inverted start {FLT_MAX, -FLT_MAX} is returned.
dravcore::vec2_t<float> minMaxOnPool(const field_t& field) {
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  pool.resize(0);
  dravcore::vec2_t<float> result{FLT_MAX, -FLT_MAX};
  pool.runOnAllThreads([&] {
    const dravcore::vec2_t<float> mm = dravcore::fieldMinMax(field);
    if (pool.isOwnerThread()) result = mm;
  });
  return result;
}

}  // namespace

CStatus VLX_GetFieldData_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_GetFieldData", true);
  vlx::addCustomInputPort(def, kPortField, vlx::kFieldStreamType, StructSingle, ContextSingleton, "Field", "Field");
  vlx::addInputPort(def, kPortFilter, DataFloat, StructSingle, ContextSingleton, "MinValueFilter", CValue(0.0f));
  vlx::addInputPort(def, kPortStep, DataLong, StructSingle, ContextSingleton, "ReduceStep", CValue(int32_t(0)));
  struct outputPort_t {
    uint32_t id, dataType, structure;
    const char* name;
  };
  const outputPort_t outputs[] = {
      {kPortIsValid, DataBool, StructSingle, "IsFieldValid"},
      {kPortName, DataString, StructSingle, "Name"},
      {kPortVoxelSize, DataFloat, StructSingle, "VoxelSize"},
      {kPortResolution, DataVector3, StructSingle, "Resolution"},
      {kPortMinBox, DataVector3, StructSingle, "MinBBoxPos"},
      {kPortMaxBox, DataVector3, StructSingle, "MaxBBoxPos"},
      {kPortVoxelPos, DataVector3, StructArray, "VoxelPos"},
      {kPortVoxelData, DataFloat, StructArray, "VoxelData"},
      {kPortCellCount, DataLong, StructSingle, "NbCells"},
      {kPortMinValue, DataFloat, StructSingle, "Minval"},
      {kPortMaxValue, DataFloat, StructSingle, "Maxval"},
  };
  // Every output is a singleton. Only VoxelPos and VoxelData are arrays, and writeList fills
  // sub-array 0 of each.
  for (const outputPort_t& o : outputs)
    def.AddOutputPort(o.id, vlx::kPortGroup, o.dataType, o.structure, ContextSingleton, o.name, o.name)
        .AssertSucceeded("");
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_GetFieldData_Term(CRef&) { return vlx::termStateless(); }

VLX_EXPORT CStatus VLX_GetFieldData_Evaluate(ICENodeContext& in_ctxt) {
  const uint32_t port = in_ctxt.GetEvaluatedOutputPortID();
  // An evaluated id outside kPortIsValid..kPortMaxValue returns at once without writing anything.
  if (port < kPortIsValid || port > kPortMaxValue) return CStatus::OK;
  const GArray<fieldStream_t*> streams = vlx::getFieldRefInputs(in_ctxt, kPortField);
  // Only the first connected stream is read. A stream whose field is null is treated like no input
  // at all.
  if (streams.size == 0 || !streams[0]->field) return CStatus::OK;
  const field_t& field = *streams[0]->field;
  const dravcore::fieldTopology_t& t = field.topology;
  const int64_t n = t.count;
  // An empty field skips worldBounds, and both box outputs report the origin.
  const dravcore::bbox_t<float> box = n != 0 ? field.worldBounds() : dravcore::bbox_t<float>{{0, 0, 0}, {0, 0, 0}};

  switch (port) {
    // IsFieldValid reports a non-empty field, so a present field with zero voxels reads false.
    case kPortIsValid: writeSingle<bool>(in_ctxt, n != 0); break;
    case kPortName: {
      COutputDataArray<CString> out(in_ctxt);
      if (out.GetCount() > 0) out.SetString(0, CString(field.name));
      break;
    }
    case kPortResolution:
      writeSingle(in_ctxt, CVector3f(static_cast<float>(t.nx), static_cast<float>(t.ny), static_cast<float>(t.nz)));
      break;
    case kPortVoxelSize: writeSingle<float>(in_ctxt, t.voxel); break;
    case kPortMinBox: writeSingle(in_ctxt, toHost(box.min)); break;
    case kPortMaxBox: writeSingle(in_ctxt, toHost(box.max)); break;
    case kPortVoxelPos:
    case kPortVoxelData:
      // An empty field leaves both list outputs unwritten rather than empty.
      if (n != 0) writeVoxelList(in_ctxt, field, port == kPortVoxelPos);
      break;
    case kPortCellCount: writeCellCount(in_ctxt, n); break;
    // Minval and Maxval are separate evaluations, so each one scans the whole field.
    case kPortMinValue: writeSingle<float>(in_ctxt, minMaxOnPool(field).x); break;
    case kPortMaxValue: writeSingle<float>(in_ctxt, minMaxOnPool(field).y); break;
    default: break;
  }
  return CStatus::OK;
}
