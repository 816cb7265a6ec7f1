// VLX_GeneralFluidSimulator: advances a smoke and fire simulation by one frame per evaluation.
//
// The fields come as 15 factory streams (velocity, density, temperature, fuel, work fields,
// divergence, rest position) and any number of user streams; the parameters as two arrays of
// at least 23 integers and 1826 floats, and the user parameters as N, (drives, scheme) pairs
// and N thresholds. The node keeps its own union of the obstacle streams and the solver state
// (smart-scheme history, multigrid hierarchies, the last time) between evaluations.
//
// "Status" is 0 when a frame ran to its end and 1 on every failure path (bad ports or
// parameters, fields the frame could not use, a frame stopped early, a pass that logged an
// error).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core_system/logging.h"
#include "math/field3d.h"
#include "math/field_stream.h"
#include "math/field_stream_list.h"
#include "math/field_voxel_size.h"
#include "node_support/node_helpers.h"
#include "node_support/node_skeleton.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"
#include "sdf/sdf_pool.h"
#include "solver/simulation_setup.h"

using namespace XSI;
using dravcore::CDataField3D;
using dravcore::fieldStream_t;
using dravcore::GArray;
using dravcore::sdfStream_t;

namespace {

using namespace vlx::generalFluidSimulatorPorts;

// The four settings the pass loop divides by must be positive and finite, and the voxel
// size one the fields can hold (a smaller one would empty every field of the frame).
bool settingsUsable(const dravcore::gfsSettings_t& s) {
  struct named_t {
    float value;
    const char* name;
  };
  bool ok = true;
  for (const named_t& v : {named_t{s.cfl, "CFL number"}, named_t{s.spaceScale, "space scale"},
                           named_t{s.voxel, "voxel size"}, named_t{s.frameTime, "frame time"}}) {
    if (std::isfinite(v.value) && v.value > 0.0f) continue;
    dravcore::text_t line("[Node:GeneralFluidSimulator]: The ");
    line.append(v.name).append(" must be positive and finite!");
    dravcore::logError(line);
    ok = false;
  }
  if (ok && !dravcore::fieldHoldsVoxelSize(s.voxel)) {
    dravcore::logError("[Node:GeneralFluidSimulator]: The voxel size must be at least 0.001!");
    ok = false;
  }
  // A reversed container still runs (its grid is the 4 voxels at its minimum on that axis),
  // which is rarely what was meant.
  for (int k = 0; k < 3; ++k) {
    if (!(s.boxMin[k] > s.boxMax[k])) continue;
    static const char* const kLines[3] = {
        "[Node:GeneralFluidSimulator]: The container minimum is greater than its maximum on x!",
        "[Node:GeneralFluidSimulator]: The container minimum is greater than its maximum on y!",
        "[Node:GeneralFluidSimulator]: The container minimum is greater than its maximum on z!"};
    dravcore::logWarning(kLines[k]);
  }
  return ok;
}

// The user fields, when N, the streams and both arrays agree; otherwise none (no message).
std::vector<dravcore::gfsUserField_t> userFields(const ICENodeContext& ctx, const GArray<fieldStream_t*>& streams) {
  std::vector<dravcore::gfsUserField_t> users;
  const CDataArray2D<int32_t> ints(ctx, kPortUserIntegers);
  const CDataArray2D<float> floats(ctx, kPortUserFloats);
  if (ints.GetCount() == 0 || floats.GetCount() == 0) return users;
  const CDataArrayView<int32_t> iv = ints.GetSubArray(0);
  const CDataArrayView<float> fv = floats.GetSubArray(0);
  if (iv.GetCount() == 0) return users;
  const int64_t n = iv[0];
  if (n < 1 || streams.size != n || iv.GetCount() != 2 * n + 1 || fv.GetCount() != n) return users;
  for (int64_t k = 0; k < n; ++k) {
    dravcore::gfsUserField_t u;
    u.field = streams[k]->field.get();
    if (!u.field) return {};
    u.drives = iv[static_cast<uint32_t>(1 + 2 * k)] != 0;
    u.scheme = iv[static_cast<uint32_t>(2 + 2 * k)];
    u.threshold = fv[static_cast<uint32_t>(k)];
    u.diffusion = 0.0f;
    users.push_back(u);
  }
  return users;
}

// True when no field is given twice (factory and user fields together).
bool distinctFields(CDataField3D<float>* const* factory, const std::vector<dravcore::gfsUserField_t>& users) {
  std::vector<const CDataField3D<float>*> all(factory, factory + dravcore::kFactoryFieldCount);
  for (const dravcore::gfsUserField_t& u : users) all.push_back(u.field);
  std::sort(all.begin(), all.end());
  return std::adjacent_find(all.begin(), all.end()) == all.end();
}

// Ends an evaluation that could not simulate: the state is reset and Status is 1.
CStatus refuse(ICENodeContext& ctx, dravcore::gfsCache_t& cache, const char* line, bool warning) {
  if (warning) dravcore::logWarning(line);
  else dravcore::logError(line);
  dravcore::resetSimulation(cache.state);
  vlx::writeStatus(ctx, 1);
  return CStatus::OK;
}

const vlx::nodeLife_t kLife{"GeneralFluidSimulator", vlx::kFatalTexts, vlx::kStopPoolOnTerm,
                            vlx::kStatusOneWithoutState};

}  // namespace

CStatus VLX_GeneralFluidSimulator_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_GeneralFluidSimulator", true);
  vlx::addInputPort(def, kPortBypass, DataBool, StructSingle, ContextSingleton, "Bypass", CValue(false));
  vlx::addCustomInputPort(def, kPortObstacles, vlx::kSdfStreamType, StructAny, ContextSingleton, "Obstacles",
                          "Obstacles");
  vlx::addCustomInputPort(def, kPortFactoryFields, vlx::kFieldStreamType, StructAny, ContextSingleton, "FactoryFields",
                          "FactoryFields");
  vlx::addInputPort(def, kPortIntegers, DataLong, StructAny, ContextSingleton, "iFactoryParameters",
                    CValue(int32_t(0)));
  vlx::addInputPort(def, kPortFloats, DataFloat, StructAny, ContextSingleton, "sFactoryParameters", CValue(0.0f));
  vlx::addCustomInputPort(def, kPortUserFields, vlx::kFieldStreamType, StructAny, ContextSingleton, "UserFields",
                          "UserFields");
  vlx::addInputPort(def, kPortUserIntegers, DataLong, StructAny, ContextSingleton, "iUserParameters",
                    CValue(int32_t(0)));
  vlx::addInputPort(def, kPortUserFloats, DataFloat, StructAny, ContextSingleton, "sUserParameters", CValue(0.0f));
  vlx::addStatusOutput(def);
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_GeneralFluidSimulator_Init(CRef& in_ctxt) {
  return vlx::initState(in_ctxt, kLife, dravcore::createSimulatorCache);
}

VLX_EXPORT CStatus VLX_GeneralFluidSimulator_Evaluate(ICENodeContext& in_ctxt) {
  if (!vlx::beginStatusEvaluation(in_ctxt, vlx::kNoBypassPort)) return CStatus::OK;
  auto* cache = vlx::stateOnEval<dravcore::gfsCache_t>(in_ctxt, kLife);
  if (!cache) return CStatus::Fail;
  if (vlx::readBool(in_ctxt, kPortBypass, false)) return CStatus::OK;

  if (!vlx::arrayPorts(in_ctxt, {kPortIntegers, kPortFloats}))
    return refuse(in_ctxt, *cache, "[Node:GeneralFluidSimulator]: Some of base attribute packs are not defined", false);
  if (!vlx::arrayPorts(in_ctxt, {kPortUserIntegers, kPortUserFloats}))
    return refuse(in_ctxt, *cache, "[Node:GeneralFluidSimulator]: Some of user attribute packs are not defined", false);
  const GArray<fieldStream_t*> factoryStreams = vlx::getFieldRefInputs(in_ctxt, kPortFactoryFields);
  if (factoryStreams.size < dravcore::kFactoryFieldCount)
    return refuse(in_ctxt, *cache, "[Node:GeneralFluidSimulator]: Some of base channels are not defined", true);
  vlx::parameterPacks_t packs;
  if (!vlx::readParameterPacks(in_ctxt, kPortIntegers, kPortFloats, packs) ||
      packs.ints.GetCount() < dravcore::kSimIntegerParameters ||
      packs.floats.GetCount() < dravcore::kSimFloatParameters)
    return refuse(in_ctxt, *cache, "[Node:GeneralFluidSimulator]: Some of base attribute packs are invalid", false);
  vlx::warnNotFinite("[Node:GeneralFluidSimulator]", "sFactoryParameters", packs.floats);

  // Copy the values through the views, so a constant array reads its first value everywhere.
  int32_t ints[dravcore::kSimIntegerParameters];
  std::vector<float> floats(dravcore::kSimFloatParameters);
  for (uint32_t k = 0; k < dravcore::kSimIntegerParameters; ++k) ints[k] = packs.ints[k];
  for (uint32_t k = 0; k < dravcore::kSimFloatParameters; ++k) floats[k] = packs.floats[k];
  dravcore::gfsParameters_t params;
  const bool curves = dravcore::decodeSimulatorParameters(ints, floats.data(), params);
  struct freeParams_t {
    dravcore::gfsParameters_t& p;
    ~freeParams_t() { p.free(); }
  } freeParams{params};
  if (!curves)
    return refuse(in_ctxt, *cache, "[Node:GeneralFluidSimulator]: Unable to allocate the parameter curves!", false);
  if (!settingsUsable(params.settings))
    return refuse(in_ctxt, *cache, "[Node:GeneralFluidSimulator]: Some of base attribute packs are invalid", false);

  CDataField3D<float>* factory[dravcore::kFactoryFieldCount];
  for (int k = 0; k < dravcore::kFactoryFieldCount; ++k) {
    factory[k] = factoryStreams[k]->field.get();
    if (!factory[k])
      return refuse(in_ctxt, *cache, "[Node:GeneralFluidSimulator]: A connected field stream holds no field!", false);
  }
  const GArray<fieldStream_t*> userStreams = vlx::getFieldRefInputs(in_ctxt, kPortUserFields);
  const std::vector<dravcore::gfsUserField_t> users = userFields(in_ctxt, userStreams);
  if (!distinctFields(factory, users))
    return refuse(in_ctxt, *cache, "[Node:GeneralFluidSimulator]: The same field is connected to two inputs!", false);

  // A time that does not advance starts the simulation over.
  const double time = in_ctxt.GetTime().GetTime(CTime::Frames);
  if (!(time > cache->state.lastTime)) dravcore::resetSimulation(cache->state);
  cache->state.lastTime = time;

  const GArray<sdfStream_t*> obstacles = vlx::getSDFRefInputs(in_ctxt, kPortObstacles);
  dravcore::SDFUnion(cache->obstacles, obstacles);

  // A pass that fails logs an error and goes on with the next; any such line fails the frame.
  const uint64_t errorsBefore = dravcore::errorLineCount();
  dravcore::gfsJobContext_t frame;
  const dravcore::gfsSetupResult_t setup =
      dravcore::setupSimulation(cache->state, params, factory, dravcore::kFactoryFieldCount, cache->obstacles,
                                users.data(), static_cast<int64_t>(users.size()), frame);

  dravcore::touchStreams(factoryStreams);
  dravcore::touchStreams(userStreams);
  if (setup != dravcore::kSetupRan || frame.result != dravcore::kFrameDone ||
      dravcore::errorLineCount() != errorsBefore)
    vlx::writeStatus(in_ctxt, 1);
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_GeneralFluidSimulator_Term(CRef& in_ctxt) {
  return vlx::termState<dravcore::gfsCache_t>(in_ctxt, kLife, dravcore::destroySimulatorCache);
}
