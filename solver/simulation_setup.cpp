// The simulator's set-up of a frame: the fields taking part, the lists, then the frame job.
#include "solver/simulation_setup.h"

#include "core_system/logging.h"
#include "solver/advection.h"
#include "solver/frame_kernels.h"

namespace dravcore {

namespace {

using field_t = CDataField3D<float>;

// The lists one frame works on: the fields it resizes and keeps, the scratch fields it resizes
// and frees, and the fields that drive the adaptive container. `ok` turns false on the first
// append that fails.
struct frameLists_t {
  GArray<field_t*> kept, scratch;
  GArray<gfsBBoxSource_t> sources;
  bool ok = true;

  void keep(field_t* f) { ok = kept.push_back(f) && ok; }
  void source(field_t* f, float threshold, bool magnitude) {
    gfsBBoxSource_t s;
    s.field = f;
    s.threshold = threshold;
    s.magnitude = magnitude;
    ok = sources.push_back(s) && ok;
  }
  // History fields join the kept list while their channel runs with the smart scheme and give
  // their storage back otherwise.
  void history(field_t* hist, int first, int count, bool inUse) {
    for (int k = first; k < first + count; ++k) {
      if (inUse) keep(hist + k);
      else hist[k].release();
    }
  }
};

// The velocity, the scratch fields, and the density, temperature, fuel and rest channels.
void listFactoryFields(CFluidSolverState& state, const gfsParameters_t& params, field_t* const* factory,
                       const gfsChannels_t& ch, frameLists_t& lists) {
  const gfsSettings_t& st = params.settings;
  const gfsAdvectionSchemes_t& sc = params.schemes;
  field_t* hist = state.fields;
  for (int k : {kFieldTarget, kFieldPressure, kFieldWork8, kFieldWork9, kFieldWork10})
    lists.ok = lists.scratch.push_back(factory[k]) && lists.ok;
  for (int k : {kFieldVelocityX, kFieldVelocityY, kFieldVelocityZ, kFieldDivergence}) lists.keep(factory[k]);
  if (st.velocityDrives)
    for (int k : {kFieldVelocityX, kFieldVelocityY, kFieldVelocityZ})
      lists.source(factory[k], st.velocityThreshold, true);
  lists.history(hist, kStateVelocityHistory, 9, sc.velocity == kSchemeSmart);

  struct channel_t {
    bool runs;
    int field;
    int history;
    int64_t scheme;
    uint8_t drives;
    float threshold;
  };
  const channel_t channels[3] = {
      {ch.density, kFieldDensity, kStateDensityHistory, sc.density, st.densityDrives, st.densityThreshold},
      {ch.temperature, kFieldTemperature, kStateTemperatureHistory, sc.temperature, st.temperatureDrives,
       st.temperatureThreshold},
      {ch.fuel, kFieldFuel, kStateFuelHistory, sc.fuel, st.fuelDrives, st.fuelThreshold},
  };
  for (const channel_t& c : channels) {
    if (!c.runs) {
      factory[c.field]->release();
      lists.history(hist, c.history, 3, false);
      continue;
    }
    lists.keep(factory[c.field]);
    lists.history(hist, c.history, 3, c.scheme == kSchemeSmart);
    if (c.drives) lists.source(factory[c.field], c.threshold, false);
  }
  if (ch.rest) {
    for (int k : {kFieldRestX, kFieldRestY, kFieldRestZ}) lists.keep(factory[k]);
    lists.history(hist, kStateRestHistory, 9, sc.rest == kSchemeSmart);
  } else {
    for (int k : {kFieldRestX, kFieldRestY, kFieldRestZ}) factory[k]->release();
    lists.history(hist, kStateRestHistory, 9, false);
  }
}

// The user fields with the history of those carried by the smart scheme; the state's history
// entries no user field claimed any more give their storage back.
void listUserFields(CFluidSolverState& state, const gfsUserField_t* users, int64_t userCount, frameLists_t& lists) {
  resetFieldEntryFlags(state);
  for (int64_t k = 0; k < userCount; ++k) {
    const gfsUserField_t& u = users[k];
    lists.keep(u.field);
    if (u.drives) lists.source(u.field, u.threshold, false);
    if (u.scheme != kSchemeSmart) continue;
    if (!getSmartAux(state, u.field)) continue;  // carried linearly without history
    field_t* h[3];
    findFieldEntry(state, h, u.field);
    for (field_t* f : h)
      if (f) lists.keep(f);
  }
  releaseUnusedFields(state);
}

// Points the frame's context at the lists, parameters, fields and state.
void fillContext(gfsJobContext_t& context, CFluidSolverState& state, const gfsParameters_t& params,
                 field_t* const* factory, obstacleUnion_t& obstacles, const gfsUserField_t* users, int64_t userCount,
                 const gfsChannels_t& ch, const voxelBounds_t& bounds, CThreadPool& pool, frameLists_t& lists) {
  context.settings = &params.settings;
  context.sources = &lists.sources;
  context.pool = &pool;
  context.kept = &lists.kept;
  context.scratch = &lists.scratch;
  for (int k = 0; k < kFactoryFieldCount; ++k) context.f[k] = factory[k];
  for (int k = 0; k < 3; ++k) {
    context.fixedBounds[k] = bounds.lo[k];
    context.fixedBounds[3 + k] = bounds.hi[k];
  }
  context.obstacles = &obstacles;
  context.channels = ch;
  context.forces = &params.forces;
  context.combustion = &params.combustion;
  context.pressure = &params.pressure;
  context.schemes = &params.schemes;
  context.diffusion = &params.diffusion;
  context.state = &state;
  context.userCount = userCount;
  context.users = users;
}

}  // namespace

gfsSetupResult_t setupSimulation(CFluidSolverState& state, const gfsParameters_t& params, field_t* const* factory,
                                 int64_t factoryCount, obstacleUnion_t& obstacles, const gfsUserField_t* users,
                                 int64_t userCount, gfsJobContext_t& context, int64_t participants) {
  const gfsSettings_t& st = params.settings;
  if (factoryCount != kFactoryFieldCount) {
    logWarning("[GeneralFluidSimulator]: Invalid factory fields passed!");
    return kSetupInvalidFactory;
  }
  if (!obstacles.pools.empty() && st.voxel != obstacles.pools.front().distance.topology.voxel) {
    logWarning("[GeneralFluidSimulator]: SDF and fields voxelsize mismatch!");
    return kSetupVoxelMismatch;
  }

  const gfsChannels_t ch = channelsFromSettings(st);
  frameLists_t lists;
  listFactoryFields(state, params, factory, ch, lists);
  listUserFields(state, users, userCount, lists);
  if (!lists.ok) {
    logError("[GeneralFluidSimulator]: Unable to allocate the field lists!");
    return kSetupOutOfMemory;
  }
  voxelBounds_t bounds;
  const vec3_t<float> boxMin{st.boxMin[0], st.boxMin[1], st.boxMin[2]};
  const vec3_t<float> boxMax{st.boxMax[0], st.boxMax[1], st.boxMax[2]};
  if (!boxToVoxelBounds(st.voxel, boxMin, boxMax, bounds)) {
    logError("[GeneralFluidSimulator]: The simulation box cannot be put on the voxel grid!");
    return kSetupInvalidBox;
  }

  CThreadPool& pool = globalThreadPool();
  pool.resize(participants);
  fillContext(context, state, params, factory, obstacles, users, userCount, ch, bounds, pool, lists);
  runSimulationJob(pool, context);
  // The lists live on this frame only.
  context.sources = nullptr;
  context.kept = nullptr;
  context.scratch = nullptr;
  return kSetupRan;
}

}  // namespace dravcore
