// VLX_DisplayScalarSlice: shows an axis-aligned slice of a scalar field in the preview
// windows as colour-ramped quads, with an optional statistics label, voxel ruler and field
// box. The node publishes its items in the draw-item registry and redraws every window; its
// "Status" output is 1 when the ramp or the slice could not be built, else 0.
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

using namespace vlx::displayScalarSlicePorts;

// Per-node state created by Init and removed by Term. The registry is given the addresses of
// slice, ruler and box, so this struct has to stay where it is for as long as any of them is
// registered.
struct scalarSliceData_t {
  CColorGradient ramp;
  CGLSliseScalar slice;
  CGLSegmentArray ruler;
  CGLBBox box;
};

// Takes all three items and the slice's isolation out of the registry and then redraws every
// window. Evaluate calls it on bypass and when no usable field arrives, and Term calls it before
// freeing the state, so that the registry never keeps an address into freed memory.
void unregisterNode(scalarSliceData_t& data) {
  CGLDrawRegistry& registry = CGLDrawRegistry::instance();
  registry.unregisterItem(&data.slice);
  registry.unregisterItem(&data.ruler);
  registry.unregisterItem(&data.box);
  registry.clearIsolation(&data.slice);
  CWindowsRefArray::instance().redrawAll(true, false);
}

// The same descriptor is passed to initState, stateOnEval and termState. All three therefore
// handle this node's state under the "DispScalarSlice" name.
const vlx::nodeLife_t kLife{"DispScalarSlice", vlx::kFatalTextsWideTerm, vlx::kKeepPoolOnTerm,
                            vlx::kStatusOneWithoutState};

}  // namespace

// The defaults declared here (0, 1, axis 0, position 0.5, ShowBBox true, channel 1) are the same
// as the fallbacks Evaluate gives to readSingle and readBool. An unconnected port and an
// unreadable one therefore behave alike.
CStatus VLX_DisplayScalarSlice_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_DisplayScalarSlice", true);
  vlx::addCustomInputPort(def, kPortField, vlx::kFieldStreamType, StructSingle, ContextSingleton, "FieldIn", "FieldIn");
  vlx::addInputPort(def, kPortBypass, DataBool, StructSingle, ContextSingleton, "Bypass", CValue(false));
  vlx::addInputPort(def, kPortExclusive, DataBool, StructSingle, ContextSingleton, "Exclusive", CValue(false));
  // ColorGrad is StructAny, so it takes an array of colours, and it has no default value.
  vlx::addInputPort(def, kPortColorGrad, DataColor4, StructAny, ContextSingleton, "ColorGrad");
  vlx::addInputPort(def, kPortStart, DataFloat, StructSingle, ContextSingleton, "ExpectedStartVal", CValue(0.0f));
  vlx::addInputPort(def, kPortEnd, DataFloat, StructSingle, ContextSingleton, "ExpectedEndVal", CValue(1.0f));
  vlx::addInputPort(def, kPortAxis, DataLong, StructSingle, ContextSingleton, "AlongAxis", CValue(int32_t(0)));
  vlx::addInputPort(def, kPortPosition, DataFloat, StructSingle, ContextSingleton, "Position", CValue(0.5f));
  vlx::addInputPort(def, kPortWorld, DataBool, StructSingle, ContextSingleton, "UseWorldPositioning", CValue(false));
  vlx::addInputPort(def, kPortShowStat, DataBool, StructSingle, ContextSingleton, "ShowStat", CValue(false));
  vlx::addInputPort(def, kPortShowRuler, DataBool, StructSingle, ContextSingleton, "ShowRuler", CValue(false));
  vlx::addInputPort(def, kPortShowBox, DataBool, StructSingle, ContextSingleton, "ShowBBox", CValue(true));
  vlx::addInputPort(def, kPortChannel, DataLong, StructSingle, ContextSingleton, "DrawChannel", CValue(int32_t(1)));
  vlx::addStatusOutput(def);
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_DisplayScalarSlice_Init(CRef& in_ctxt) {
  return vlx::initState<scalarSliceData_t>(in_ctxt, kLife);
}

VLX_EXPORT CStatus VLX_DisplayScalarSlice_Evaluate(ICENodeContext& in_ctxt) {
  // No bypass port is given here. Bypass is read further down instead, where it also withdraws the
  // drawn items rather than only skipping the evaluation.
  if (!vlx::beginStatusEvaluation(in_ctxt, vlx::kNoBypassPort)) return CStatus::OK;
  auto* data = vlx::stateOnEval<scalarSliceData_t>(in_ctxt, kLife);
  // If there is no state, nothing can be drawn or withdrawn, so the evaluation reports failure.
  if (!data) return CStatus::Fail;
  if (vlx::readBool(in_ctxt, kPortBypass, false)) {
    unregisterNode(*data);
    return CStatus::OK;
  }
  // A stream whose field could not be allocated counts as no stream.
  const GArray<fieldStream_t*> streams = vlx::getFieldRefInputs(in_ctxt, kPortField);
  // Only the first connected stream is used and any others are ignored. A stream whose field
  // pointer is empty is handled as if nothing were connected.
  if (streams.size == 0 || !streams[0]->field) {
    unregisterNode(*data);
    return CStatus::OK;
  }
  const fieldGrid_t& field = *streams[0]->field;

  const float start = vlx::readSingle<float>(in_ctxt, kPortStart, 0.0f);
  const float end = vlx::readSingle<float>(in_ctxt, kPortEnd, 1.0f);
  const int32_t axis = vlx::readSingle<int32_t>(in_ctxt, kPortAxis, 0);
  const float position = vlx::readSingle<float>(in_ctxt, kPortPosition, 0.5f);
  const bool world = vlx::readBool(in_ctxt, kPortWorld, false);
  const bool showStat = vlx::readBool(in_ctxt, kPortShowStat, false);
  const bool showRuler = vlx::readBool(in_ctxt, kPortShowRuler, false);
  const bool showBox = vlx::readBool(in_ctxt, kPortShowBox, true);
  const int32_t channel = vlx::readSingle<int32_t>(in_ctxt, kPortChannel, 1);
  const bool exclusive = vlx::readBool(in_ctxt, kPortExclusive, false);

  // The ramp is built into a local object first. If this step fails, the node writes status 1 and
  // returns Fail without unregistering anything, so the items from the previous evaluation stay as
  // they were.
  CColorGradient ramp;
  if (!vlx::readColourRamp(in_ctxt, kPortColorGrad, start, end, ramp)) {
    logError("[Node:DispScalarSlice]: Unable to fill in color gradient!");
    vlx::writeStatus(in_ctxt, 1);
    return CStatus::Fail;
  }

  // The draw channel is set on all three items, even on ruler and box when they will not be shown.
  data->slice.setDrawChannel(channel);
  data->ruler.setDrawChannel(channel);
  data->box.setDrawChannel(channel);
  // If the slice cannot be built, status becomes 1 but the call still returns OK. The stored ramp
  // is left unchanged, and the registrations from earlier evaluations stay in place.
  if (!ScalarSlice(data->slice, field, ramp, axis, position, world, showStat)) {
    vlx::writeStatus(in_ctxt, 1);
    return CStatus::OK;
  }
  // The ramp is moved into the state only after the slice has been built successfully.
  data->ramp = std::move(ramp);

  CGLDrawRegistry& registry = CGLDrawRegistry::instance();
  registry.registerItem(&data->slice);
  // Because of the short-circuit, buildFieldRuler runs only when the ruler is requested. That
  // means rulerBuilt is false both when the ruler is hidden and when building it fails.
  const bool rulerBuilt = showRuler && buildFieldRuler(data->ruler, field);
  const bool boxBuilt = showBox && buildFieldBox(data->box, field);
  if (rulerBuilt) registry.registerItem(&data->ruler);
  else registry.unregisterItem(&data->ruler);
  if (boxBuilt) registry.registerItem(&data->box);
  else registry.unregisterItem(&data->box);
  // Example: with ShowRuler true and the ruler build failing, false != true, so status becomes 1.
  // With ShowRuler false, false == false, so the ruler plays no part in the status.
  const bool complete = rulerBuilt == showRuler && boxBuilt == showBox;
  if (!complete) vlx::writeStatus(in_ctxt, 1);
  if (exclusive) registry.setIsolation(&data->slice);
  else registry.clearIsolation(&data->slice);
  // The redraw comes after every registration and isolation change, so each window shows the final
  // set of items.
  CWindowsRefArray::instance().redrawAll(true, false);
  return CStatus::OK;
}

// The items are unregistered before the delete because the registry holds pointers into this
// state.
VLX_EXPORT CStatus VLX_DisplayScalarSlice_Term(CRef& in_ctxt) {
  return vlx::termState<scalarSliceData_t>(in_ctxt, kLife, [](scalarSliceData_t* state) {
    unregisterNode(*state);
    delete state;
  });
}
