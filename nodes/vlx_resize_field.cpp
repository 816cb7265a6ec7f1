// VLX_ResizeField: puts the fields of "FieldIn" on the grid of the world box ["Minpos",
// "Maxpos"] at "Voxelsize" (origin and end rounded to multiples of 4 voxels), keeping their
// content. The instance remembers its last inputs and the box the first field ended up with, so
// an unchanged graph leaves its fields alone. Every stream is stamped; "Status" is always 0.
#include <new>

#include "core_system/logging.h"
#include "core_system/memory_budget.h"
#include "core_system/thread_pool.h"
#include "math/field3d.h"
#include "math/field_limits.h"
#include "math/field_resize.h"
#include "math/field_voxel_size.h"
#include "node_support/node_helpers.h"
#include "node_support/node_skeleton.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"

using namespace XSI;
using dravcore::fieldStream_t;
using dravcore::GArray;
using dravcore::resizeFieldCache_t;

namespace {

using namespace vlx::resizeFieldPorts;
// Its evaluation line keeps the plain wording.
const vlx::nodeLife_t kLife{"ResizeField",
                            {vlx::kFatalTexts.unknownData, vlx::kFatalTexts.noMemory, vlx::kPlainTexts.noDataOnEval,
                             vlx::kFatalTexts.noDataOnTerm},
                            vlx::kStopPoolOnTerm};

using vlx::readSingle;
using vlx::readVector;

// The box and voxel size are used as given; those that empty the fields or make a grid other
// than the box asked for are said once per evaluation.
void warnDoubtfulBox(const dravcore::vec3_t<float>& min, const dravcore::vec3_t<float>& max, float voxel) {
  const char* const tag = "[Node:ResizeField]";
  if (!(vlx::warnNotFinite(tag, "Voxelsize", voxel) && vlx::warnNotFinite(tag, "Minpos", min) &&
        vlx::warnNotFinite(tag, "Maxpos", max)))
    return;
  if (!dravcore::fieldHoldsVoxelSize(voxel)) {
    dravcore::logWarning("[Node:ResizeField]: Voxelsize is below 0.001; the fields are emptied!");
    return;
  }
  for (int a = 0; a < 3; ++a) {
    if (!(min[a] > max[a])) continue;
    static const char* const kLines[3] = {
        "[Node:ResizeField]: Minpos is greater than Maxpos on x; that axis gets 4 voxels!",
        "[Node:ResizeField]: Minpos is greater than Maxpos on y; that axis gets 4 voxels!",
        "[Node:ResizeField]: Minpos is greater than Maxpos on z; that axis gets 4 voxels!"};
    dravcore::logWarning(kLines[a]);
  }
}

}  // namespace

CStatus VLX_ResizeField_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_ResizeField", true);
  vlx::addCustomInputPort(def, kPortFields, vlx::kFieldStreamType, StructAny, ContextSingleton, "FieldIn", "FieldIn");
  vlx::addInputPort(def, kPortBypass, DataBool, StructSingle, ContextSingleton, "Bypass", CValue(false));
  vlx::addInputPort(def, kPortVoxelSize, DataFloat, StructSingle, ContextSingleton, "Voxelsize", CValue(1.0f));
  vlx::addInputPort(def, kPortMin, DataVector3, StructSingle, ContextSingleton, "Minpos", CValue(-20.0f));
  vlx::addInputPort(def, kPortMax, DataVector3, StructSingle, ContextSingleton, "Maxpos", CValue(20.0f));
  vlx::addInputPort(def, kPortCopy, DataBool, StructSingle, ContextSingleton, "CopyPrevData", CValue(false));
  vlx::addStatusOutput(def);
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_ResizeField_Init(CRef& in_ctxt) { return vlx::initState<resizeFieldCache_t>(in_ctxt, kLife); }

VLX_EXPORT CStatus VLX_ResizeField_Evaluate(ICENodeContext& in_ctxt) {
  if (!vlx::beginStatusEvaluation(in_ctxt, kPortBypass)) return CStatus::OK;
  const GArray<fieldStream_t*> streams = vlx::getFieldRefInputs(in_ctxt, kPortFields);
  if (streams.size == 0) return CStatus::OK;
  resizeFieldCache_t* cache = vlx::stateOnEval<resizeFieldCache_t>(in_ctxt, kLife);
  if (!cache) return CStatus::Fail;
  const dravcore::vec3_t<float> min = readVector(in_ctxt, kPortMin), max = readVector(in_ctxt, kPortMax);
  const float voxel = readSingle<float>(in_ctxt, kPortVoxelSize);
  warnDoubtfulBox(min, max, voxel);
  // Every field may get a grid of the box at once: refused as a whole above the memory limit.
  dravcore::voxelBounds_t grid;
  if (dravcore::fieldHoldsVoxelSize(voxel) && dravcore::boxToVoxelBounds(voxel, min, max, grid) &&
      !dravcore::memoryEstimate_t()
           .add(static_cast<int64_t>(streams.size), dravcore::gridVoxelCount(grid), sizeof(float))
           .check("[Node:ResizeField]"))
    return CStatus::OK;
  dravcore::resizeFields(*cache, streams, min, max, voxel, readSingle<bool>(in_ctxt, kPortCopy));
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_ResizeField_Term(CRef& in_ctxt) { return vlx::termState<resizeFieldCache_t>(in_ctxt, kLife); }
