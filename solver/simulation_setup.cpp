#include "solver/simulation_setup.h"

#include "core_system/logging.h"
#include "solver/advection.h"

namespace dravcore {

namespace {

using field_t = CDataField3D<float>;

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
  const gfsAdvectionSchemes_t& sc = params.schemes;
  field_t* hist = state.fields;
  GArray<field_t*> kept, scratch;
  GArray<gfsBBoxSource_t> sources;
  bool ok = true;
  auto keep = [&](field_t* f) { ok = kept.push_back(f) && ok; };
  auto source = [&](field_t* f, float threshold, bool magnitude) {
    gfsBBoxSource_t s;
    s.field = f;
    s.threshold = threshold;
    s.magnitude = magnitude;
    ok = sources.push_back(s) && ok;
  };
  // History fields join the kept list while their channel runs with the smart scheme and give
  // their storage back otherwise.
  auto history = [&](int first, int count, bool inUse) {
    for (int k = first; k < first + count; ++k) {
      if (inUse) keep(hist + k);
      else hist[k].release();
    }
  };

  for (int k : {kFieldTarget, kFieldPressure, kFieldWork8, kFieldWork9, kFieldWork10})
    ok = scratch.push_back(factory[k]) && ok;
  for (int k : {kFieldVelocityX, kFieldVelocityY, kFieldVelocityZ, kFieldDivergence}) keep(factory[k]);
  if (st.velocityDrives)
    for (int k : {kFieldVelocityX, kFieldVelocityY, kFieldVelocityZ}) source(factory[k], st.velocityThreshold, true);
  history(kStateVelocityHistory, 9, sc.velocity == kSchemeSmart);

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
      history(c.history, 3, false);
      continue;
    }
    keep(factory[c.field]);
    history(c.history, 3, c.scheme == kSchemeSmart);
    if (c.drives) source(factory[c.field], c.threshold, false);
  }
  if (ch.rest) {
    for (int k : {kFieldRestX, kFieldRestY, kFieldRestZ}) keep(factory[k]);
    history(kStateRestHistory, 9, sc.rest == kSchemeSmart);
  } else {
    for (int k : {kFieldRestX, kFieldRestY, kFieldRestZ}) factory[k]->release();
    history(kStateRestHistory, 9, false);
  }

  resetFieldEntryFlags(state);
  for (int64_t k = 0; k < userCount; ++k) {
    const gfsUserField_t& u = users[k];
    keep(u.field);
    if (u.drives) source(u.field, u.threshold, false);
    if (u.scheme != kSchemeSmart) continue;
    if (!getSmartAux(state, u.field)) continue;  // carried linearly without history
    field_t* h[3];
    findFieldEntry(state, h, u.field);
    for (field_t* f : h)
      if (f) keep(f);
  }
  releaseUnusedFields(state);

  if (!ok) {
    logError("[GeneralFluidSimulator]: Unable to allocate the field lists!");
    return kSetupOutOfMemory;
  }
  voxelBounds_t bounds;
  const vec3_t<float> boxMin{st.boxMin[0], st.boxMin[1], st.boxMin[2]};
  const vec3_t<float> boxMax{st.boxMax[0], st.boxMax[1], st.boxMax[2]};
  if (!field_t::boxToVoxelBounds(st.voxel, boxMin, boxMax, bounds)) {
    logError("[GeneralFluidSimulator]: The simulation box cannot be put on the voxel grid!");
    return kSetupInvalidBox;
  }

  CThreadPool& pool = globalThreadPool();
  pool.resize(participants);
  context.settings = &st;
  context.sources = &sources;
  context.pool = &pool;
  context.kept = &kept;
  context.scratch = &scratch;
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
  runSimulationJob(pool, context);
  // The lists live on this frame only.
  context.sources = nullptr;
  context.kept = nullptr;
  context.scratch = nullptr;
  return kSetupRan;
}

}  // namespace dravcore
