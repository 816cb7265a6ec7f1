// VLX_AdvectField: moves one field along a velocity given as three field streams, with the
// linear (0), smart (2), third-order finite-difference (4) or sharp (5) scheme, on the thread
// pool. Obstacles (SDF streams) impose their "velocity" attribute on the velocity fields before
// the step and blank the source inside them after it. For the smart scheme the instance keeps
// three gradient fields (its history) from one evaluation to the next while the time advances.
//
// "Status" is 0 when the step ran and 1 when it could not (a scheme refused its fields, the
// history could not be resized, a stream held no field); a stream is stamped as changed when
// the step ran, and otherwise only when its field was resized here.
#include <cfloat>
#include <cstring>
#include <new>

#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "math/field_stream.h"
#include "node_support/node_helpers.h"
#include "node_support/node_skeleton.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"
#include "sdf/sdf_pool.h"
#include "sdf/sdf_stamps.h"
#include "solver/advection.h"

using namespace XSI;
using dravcore::CDataField3D;
using dravcore::fieldStream_t;
using dravcore::GArray;
using dravcore::sdfStream_t;

namespace {

using field_t = CDataField3D<float>;

using namespace vlx::advectFieldPorts;
const vlx::nodeLife_t kLife{"AdvectField", vlx::kFatalTextsWideTerm, vlx::kStopPoolOnTerm, vlx::kStatusOneWithoutState};
const char* const kFieldPortNames[8] = {"FieldVelocityX", "FieldVelocityY", "FieldVelocityZ", "FieldDataSrc",
                                        "FieldDataDst",   "FieldAux1",      "FieldAux2",      "FieldAux3"};

// Per-instance state: the smart scheme's gradient history and the time of the last evaluation.
struct advectFieldCache_t {
  field_t historyX;
  field_t historyY;
  field_t historyZ;
  double lastTime = -DBL_MAX;

  void clearHistory() {
    for (field_t* h : {&historyX, &historyY, &historyZ})
      if (h->topology.count > 0) std::memset(h->data.data, 0, sizeof(float) * size_t(h->topology.count));
    lastTime = -DBL_MAX;
  }
};

// The field ports each Type reads after the velocity, and the list length it needs.
struct typeRule_t {
  int32_t type;
  uint32_t lastPort;
  int64_t length;
};
const typeRule_t kTypeRules[] = {
    {dravcore::kSchemeLinear, kPortDestination, 5},
    {dravcore::kSchemeSmart, kPortAux3, 8},
    {dravcore::kSchemeFDA3, kPortAux2, 7},
    {dravcore::kSchemeSharp, kPortAux2, 7},
};
const typeRule_t* ruleOf(int32_t type) {
  for (const typeRule_t& r : kTypeRules)
    if (r.type == type) return &r;
  return nullptr;
}

using vlx::readSingle;

void appendStreams(GArray<fieldStream_t*>& list, const GArray<fieldStream_t*>& more) {
  for (fieldStream_t* s : more) list.push_back(s);
}

// What one evaluation hands to the pool job.
struct advectJob_t {
  int32_t type;
  float dt, spaceScale;
  field_t* f[8];  // velocity x, y, z, source, destination, aux 1-3 (as many as the Type reads)
  advectFieldCache_t* cache;
  const GArray<sdfStream_t*>* obstacles;
  bool advected = false;  // written by the owner
};

// The history takes the velocity's grid, keeping what it holds where the grids overlap; one
// field per task. True on every participant when all three succeeded.
bool fitHistory(advectJob_t& job) {
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  field_t* history[3] = {&job.cache->historyX, &job.cache->historyY, &job.cache->historyZ};
  const dravcore::fieldTopology_t grid = job.f[0]->topology;
  bool failed = false;
  pool.parallelFor(0, 3, 1, [&](int64_t& first, int64_t& last) {
    for (int64_t k = first; k < last; ++k) failed = !history[k]->resizeFrom(&grid, nullptr, true) || failed;
  });
  return !dravcore::reduceAny(pool, failed);
}

// The gradients of the smart step become the history of the next one.
void keepGradients(advectJob_t& job) {
  field_t* history[3] = {&job.cache->historyX, &job.cache->historyY, &job.cache->historyZ};
  const int64_t count = job.f[0]->topology.count;
  dravcore::globalThreadPool().parallelFor(0, count, 4096, [&](int64_t& first, int64_t& last) {
    for (int k = 0; k < 3; ++k)
      std::memcpy(history[k]->data.data + first, job.f[5 + k]->data.data + first, sizeof(float) * size_t(last - first));
  });
}

bool runScheme(advectJob_t& job) {
  field_t** f = job.f;
  advectFieldCache_t& c = *job.cache;
  switch (job.type) {
    case dravcore::kSchemeLinear: return dravcore::AdvectLinear(*f[0], *f[1], *f[2], *f[3], *f[4], job.dt, 1.0f);
    case dravcore::kSchemeSmart:
      return dravcore::AdvectSmart(*f[0], *f[1], *f[2], *f[3], c.historyX, c.historyY, c.historyZ, *f[4], *f[5], *f[6],
                                   *f[7], job.dt, job.spaceScale);
    case dravcore::kSchemeFDA3:
      return dravcore::AdvectFDA3(*f[0], *f[1], *f[2], *f[3], *f[4], *f[5], *f[6], job.dt, 1.0f);
    case dravcore::kSchemeSharp:
      return dravcore::AdvectSharp(*f[0], *f[1], *f[2], *f[3], *f[4], *f[5], *f[6], job.dt, 1.0f);
    default: return false;
  }
}

// The job every pool participant runs.
void advectJob(advectJob_t& job) {
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  const bool smart = job.type == dravcore::kSchemeSmart;
  advectFieldCache_t& cache = *job.cache;

  if (smart && !fitHistory(job)) {
    if (pool.isOwnerThread()) {
      dravcore::logError(
          "[Node:AdvectFieldSmart]: Unable to resize auxilary data buffers, try to decrease voxel size or use "
          "different advection scheme!");
      cache.clearHistory();
    }
    return;
  }

  // Obstacles move the fluid inside them with their own velocity.
  const auto replace = [](dravcore::vec3_t<float>& field, float, const dravcore::vec3_t<float>& attribute,
                          const dravcore::vec3_t<float>&) { field = attribute; };
  for (sdfStream_t* obstacle : *job.obstacles) {
    dravcore::SDFVectorAttributeStamp(obstacle->pools, *job.f[0], *job.f[1], *job.f[2], "velocity", 0.0f, 1.0f, 1.0f,
                                      1.0f, true, replace);
    pool.barrier();
  }

  const bool advected = runScheme(job);
  pool.barrier();
  if (pool.isOwnerThread()) job.advected = advected;
  if (!advected) return;
  if (smart) {
    keepGradients(job);
    pool.barrier();
  }

  // The source (and the history) is empty inside the obstacles.
  for (sdfStream_t* obstacle : *job.obstacles) {
    dravcore::SDFMaskStamp(obstacle->pools, *job.f[3], 0.0f);
    pool.barrier();
    if (!smart) continue;
    for (field_t* h : {&cache.historyX, &cache.historyY, &cache.historyZ}) {
      dravcore::SDFMaskStamp(obstacle->pools, *h, 0.0f);
      pool.barrier();
    }
  }
}

}  // namespace

CStatus VLX_AdvectField_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_AdvectField", true);
  for (uint32_t port = kPortVelocityX; port <= kPortAux3; ++port)
    vlx::addCustomInputPort(def, port, vlx::kFieldStreamType, StructSingle, ContextSingleton, kFieldPortNames[port],
                            kFieldPortNames[port]);
  vlx::addInputPort(def, kPortBypass, DataBool, StructSingle, ContextSingleton, "Bypass", CValue(false));
  vlx::addInputPort(def, kPortType, DataLong, StructSingle, ContextSingleton, "Type", CValue(int32_t(0)));
  vlx::addInputPort(def, kPortDt, DataFloat, StructSingle, ContextSingleton, "dT", CValue(0.04f));
  vlx::addInputPort(def, kPortSpaceScale, DataFloat, StructSingle, ContextSingleton, "SpaceScale", CValue(1.0f));
  vlx::addCustomInputPort(def, kPortObstacles, vlx::kSdfStreamType, StructAny, ContextSingleton, "Obstacles",
                          "Obstacles");
  vlx::addStatusOutput(def);
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_AdvectField_Init(CRef& in_ctxt) { return vlx::initState<advectFieldCache_t>(in_ctxt, kLife); }

VLX_EXPORT CStatus VLX_AdvectField_Evaluate(ICENodeContext& in_ctxt) {
  if (!vlx::beginStatusEvaluation(in_ctxt, kPortBypass)) return CStatus::OK;
  const int32_t type = readSingle<int32_t>(in_ctxt, kPortType, 0);
  const float dt = readSingle<float>(in_ctxt, kPortDt, 0.04f);
  const float spaceScale = readSingle<float>(in_ctxt, kPortSpaceScale, 1.0f);
  vlx::warnNotFinite("[Node:AdvectField]", {{"dT", dt}, {"SpaceScale", spaceScale}});

  advectFieldCache_t* cache = vlx::stateOnEval<advectFieldCache_t>(in_ctxt, kLife);
  if (!cache) return CStatus::Fail;

  // The history lives on only while the time advances under the smart scheme.
  const double time = in_ctxt.GetTime().GetTime(CTime::Frames);
  if (!(time > cache->lastTime && type == dravcore::kSchemeSmart)) cache->clearHistory();
  cache->lastTime = time;

  // Gather the streams: velocity first, then the ports the Type reads.
  const GArray<sdfStream_t*> obstacles = vlx::getSDFRefInputs(in_ctxt, kPortObstacles);
  GArray<fieldStream_t*> streams;
  for (uint32_t port = kPortVelocityX; port <= kPortVelocityZ; ++port)
    appendStreams(streams, vlx::getFieldRefInputs(in_ctxt, port));
  if (streams.size != 3) {
    dravcore::logWarning("[Node:AdvectField]: Some of velocity channel is not defined");
    return CStatus::OK;
  }
  const typeRule_t* rule = ruleOf(type);
  if (!rule) return CStatus::OK;
  for (uint32_t port = kPortSource; port <= rule->lastPort; ++port)
    appendStreams(streams, vlx::getFieldRefInputs(in_ctxt, port));
  if (streams.size != rule->length) return CStatus::OK;

  advectJob_t job{type, dt, spaceScale, {}, cache, &obstacles};
  for (int64_t k = 0; k < streams.size; ++k) {
    job.f[k] = streams[k]->field.get();
    if (!job.f[k]) {
      dravcore::logWarning("[Node:AdvectField]: A connected field stream holds no field!");
      vlx::writeStatus(in_ctxt, 1);
      return CStatus::OK;
    }
  }

  // Destination and auxiliary fields take the velocity's grid.
  bool resized[8] = {};
  for (int64_t k = kPortDestination; k < streams.size; ++k) {
    const dravcore::fieldTopology_t before = job.f[k]->topology;
    job.f[k]->matchTopology(*job.f[0]);
    resized[k] = !dravcore::topologyEqual(before, job.f[k]->topology);
  }

  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  pool.resize(0);
  pool.runOnAllThreads([&job] { advectJob(job); });

  // Stamp what changed: every stream from the source on after a step, else only resized fields.
  for (int64_t k = kPortSource; k < streams.size; ++k)
    if (job.advected || resized[k]) streams[k]->touch();
  if (!job.advected) vlx::writeStatus(in_ctxt, 1);
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_AdvectField_Term(CRef& in_ctxt) {
  return vlx::termState<advectFieldCache_t>(in_ctxt, kLife, [](advectFieldCache_t* state) {
    state->historyZ.free();
    state->historyY.free();
    state->historyX.free();
    delete state;
  });
}
