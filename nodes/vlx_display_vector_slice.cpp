// VLX_DisplayVectorSlice: shows a vector field given as three component fields on an
// axis-aligned plane: from every voxel of the plane a segment along the interpolated vector,
// coloured by its length through a ramp, with an optional statistics label and the field
// box. "Status" is 1 when the ramp or the slice could not be built (also for component
// fields of different grids), else 0.
#include <new>
#include <utility>

#include "core_system/logging.h"
#include "display/draw_registry.h"
#include "display/slices.h"
#include "display/window_list.h"
#include "math/field_stream.h"
#include "node_support/node_helpers.h"
#include "node_support/node_skeleton.h"
#include "nodes/display_ramp.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"

using namespace XSI;
using namespace dravcore;

namespace {

using namespace vlx::displayVectorSlicePorts;

// Per-node state with the same layout and lifetime rules as the scalar slice, except that there is
// no ruler. Both slice and box are registered by address, so the struct must stay in place while
// either is registered.
struct vectorSliceData_t {
  CColorGradient ramp;
  CGLSliseVec3 slice;
  CGLBBox box;
};

// Withdraws slice, box and the slice's isolation, then redraws. Evaluate uses it on bypass and on
// bad input, and Term uses it before deleting the state.
void unregisterNode(vectorSliceData_t& data) {
  CGLDrawRegistry& registry = CGLDrawRegistry::instance();
  registry.unregisterItem(&data.slice);
  registry.unregisterItem(&data.box);
  registry.clearIsolation(&data.slice);
  CWindowsRefArray::instance().redrawAll(true, false);
}

// Gives this node's state its "DispVectorSlice" name across Init, Evaluate and Term.
const vlx::nodeLife_t kLife{"DispVectorSlice", vlx::kFatalTextsWideTerm, vlx::kKeepPoolOnTerm,
                            vlx::kStatusOneWithoutState};

}  // namespace

CStatus VLX_DisplayVectorSlice_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_DisplayVectorSlice", true);
  const char* fieldPorts[3] = {"FieldInX", "FieldInY", "FieldInZ"};
  // The three field ports take the consecutive ids kPortFieldX + 0, 1 and 2. Evaluate relies on
  // this when it loops from kPortFieldX to kPortFieldZ.
  for (uint32_t k = 0; k < 3; ++k)
    vlx::addCustomInputPort(def, kPortFieldX + k, vlx::kFieldStreamType, StructSingle, ContextSingleton, fieldPorts[k],
                            fieldPorts[k]);
  vlx::addInputPort(def, kPortBypass, DataBool, StructSingle, ContextSingleton, "Bypass", CValue(false));
  vlx::addInputPort(def, kPortExclusive, DataBool, StructSingle, ContextSingleton, "Exclusive", CValue(false));
  vlx::addInputPort(def, kPortColorGrad, DataColor4, StructAny, ContextSingleton, "ColorGrad");
  vlx::addInputPort(def, kPortStart, DataFloat, StructSingle, ContextSingleton, "ExpectedStartVal", CValue(0.0f));
  vlx::addInputPort(def, kPortEnd, DataFloat, StructSingle, ContextSingleton, "ExpectedEndVal", CValue(1.0f));
  // The 0.1 default here matches the fallback Evaluate gives to readSingle for LengthScale.
  vlx::addInputPort(def, kPortLengthScale, DataFloat, StructSingle, ContextSingleton, "LengthScale", CValue(0.1f));
  vlx::addInputPort(def, kPortAxis, DataLong, StructSingle, ContextSingleton, "AlongAxis", CValue(int32_t(0)));
  vlx::addInputPort(def, kPortPosition, DataFloat, StructSingle, ContextSingleton, "Position", CValue(0.5f));
  vlx::addInputPort(def, kPortWorld, DataBool, StructSingle, ContextSingleton, "UseWorldPositioning", CValue(false));
  vlx::addInputPort(def, kPortShowStat, DataBool, StructSingle, ContextSingleton, "ShowStat", CValue(false));
  vlx::addInputPort(def, kPortShowBox, DataBool, StructSingle, ContextSingleton, "ShowBBox", CValue(true));
  vlx::addInputPort(def, kPortChannel, DataLong, StructSingle, ContextSingleton, "DrawChannel", CValue(int32_t(1)));
  vlx::addStatusOutput(def);
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_DisplayVectorSlice_Init(CRef& in_ctxt) {
  return vlx::initState<vectorSliceData_t>(in_ctxt, kLife);
}

VLX_EXPORT CStatus VLX_DisplayVectorSlice_Evaluate(ICENodeContext& in_ctxt) {
  if (!vlx::beginStatusEvaluation(in_ctxt, vlx::kNoBypassPort)) return CStatus::OK;
  auto* data = vlx::stateOnEval<vectorSliceData_t>(in_ctxt, kLife);
  if (!data) return CStatus::Fail;
  if (vlx::readBool(in_ctxt, kPortBypass, false)) {
    unregisterNode(*data);
    return CStatus::OK;
  }
  // The x, y and z component fields, in port order; a stream without a field counts as none.
  const fieldGrid_t* fields[3] = {nullptr, nullptr, nullptr};
  // found counts every stream that holds a field, across all three ports. The slots fill in stream
  // order, so two streams on FieldInX plus one on FieldInY also give found == 3, with FieldInX's
  // second field in the y slot.
  int found = 0;
  for (uint32_t port = kPortFieldX; port <= kPortFieldZ; ++port) {
    const GArray<fieldStream_t*> streams = vlx::getFieldRefInputs(in_ctxt, port);
    for (const fieldStream_t* s : streams) {
      if (!s->field) continue;
      // The guard keeps writes inside the three-slot array while counting still continues. For
      // example, four streams with fields give found == 4, and that case is rejected below.
      if (found < 3) fields[found] = s->field.get();
      ++found;
    }
  }
  // Any count other than exactly three withdraws the drawn items, and the evaluation ends with OK.
  if (found != 3) {
    unregisterNode(*data);
    return CStatus::OK;
  }

  const float start = vlx::readSingle<float>(in_ctxt, kPortStart, 0.0f);
  const float end = vlx::readSingle<float>(in_ctxt, kPortEnd, 1.0f);
  const float lengthScale = vlx::readSingle<float>(in_ctxt, kPortLengthScale, 0.1f);
  const int32_t axis = vlx::readSingle<int32_t>(in_ctxt, kPortAxis, 0);
  const float position = vlx::readSingle<float>(in_ctxt, kPortPosition, 0.5f);
  const bool world = vlx::readBool(in_ctxt, kPortWorld, false);
  const bool showStat = vlx::readBool(in_ctxt, kPortShowStat, false);
  const bool showBox = vlx::readBool(in_ctxt, kPortShowBox, true);
  const int32_t channel = vlx::readSingle<int32_t>(in_ctxt, kPortChannel, 1);
  const bool exclusive = vlx::readBool(in_ctxt, kPortExclusive, false);

  CColorGradient ramp;
  // If the ramp fails, status becomes 1 and the call returns Fail. Nothing is unregistered, so the
  // previous items stay shown.
  if (!vlx::readColourRamp(in_ctxt, kPortColorGrad, start, end, ramp)) {
    logError("[Node:DispVectorSlice]: Unable to fill in color gradient!");
    vlx::writeStatus(in_ctxt, 1);
    return CStatus::Fail;
  }

  data->slice.setDrawChannel(channel);
  data->box.setDrawChannel(channel);
  // The component fields are passed in slot order as x, y and z. On failure status becomes 1 and
  // the call returns OK, and both the stored ramp and the earlier registrations are left
  // unchanged.
  if (!VectorSlice(data->slice, *fields[0], *fields[1], *fields[2], ramp, axis, showStat, lengthScale, 1.0f, position,
                   world)) {
    vlx::writeStatus(in_ctxt, 1);
    return CStatus::OK;
  }
  // The ramp is moved into the state only after VectorSlice has succeeded.
  data->ramp = std::move(ramp);

  CGLDrawRegistry& registry = CGLDrawRegistry::instance();
  registry.registerItem(&data->slice);
  // The box is built from the grid of the first component field only.
  const bool boxBuilt = showBox && buildFieldBox(data->box, *fields[0]);
  if (boxBuilt) registry.registerItem(&data->box);
  else registry.unregisterItem(&data->box);
  // Status 1 is written only when a box was requested and could not be built. A hidden box never
  // affects the status.
  if (showBox && !boxBuilt) vlx::writeStatus(in_ctxt, 1);
  if (exclusive) registry.setIsolation(&data->slice);
  else registry.clearIsolation(&data->slice);
  // The redraw comes after the registration and isolation changes, so the windows show the final
  // state.
  CWindowsRefArray::instance().redrawAll(true, false);
  return CStatus::OK;
}

// The items are unregistered before the delete so that the registry keeps no pointers into the
// freed state.
VLX_EXPORT CStatus VLX_DisplayVectorSlice_Term(CRef& in_ctxt) {
  return vlx::termState<vectorSliceData_t>(in_ctxt, kLife, [](vectorSliceData_t* state) {
    unregisterNode(*state);
    delete state;
  });
}
