// The frame's advection dispatch: scheme choice, work fields and histories per channel.
#include "solver/advection_dispatch.h"

#include "sdf/sdf_stamps.h"
#include "solver/advection.h"
#include "solver/obstacle_border.h"

namespace dravcore {

namespace {

using field_t = CDataField3D<float>;

// The velocity an obstacle gives the fluid inside it replaces the fluid's.
void replaceVelocity(vec3_t<float>& field, float, const vec3_t<float>& attribute, const vec3_t<float>&) {
  // Stamp callback: the obstacle's attribute overwrites the fluid velocity outright, and the other
  // arguments are ignored.
  field = attribute;
}

// One substep's values, the same on every participant.
struct substepRun_t {
  gfsJobContext_t& context;
  CThreadPool& pool;
  // True only on the pool's owner thread, which alone performs the storage swaps between barriers.
  const bool owner;
  const float spaceScale;
  const float sub;  // substep length in seconds

  // Needs context.pool and context.settings to be set.
  substepRun_t(gfsJobContext_t& jobContext, float substep)
      : context(jobContext),
        pool(*jobContext.pool),
        owner(jobContext.pool->isOwnerThread()),
        spaceScale(jobContext.settings->spaceScale),
        sub(substep) {}

  // Dereferences the frame's work-field slot k, so the slot must be filled.
  field_t& field(int k) { return *context.f[k]; }
  void advectScalar(field_t& x, field_t* const history[3], int64_t scheme);
  void advectTriple(field_t& a, field_t& b, field_t& c, int historyBase, int64_t scheme);
};

// Advects x into kFieldTarget, with kFieldPressure and kFieldWork8 as auxiliaries, then swaps so x
// holds the result. Every participant must pass the same scheme, or the barriers inside would
// mismatch.
void substepRun_t::advectScalar(field_t& x, field_t* const history[3], int64_t scheme) {
  field_t& u = field(kFieldVelocityX);
  field_t& v = field(kFieldVelocityY);
  field_t& w = field(kFieldVelocityZ);
  field_t& target = field(kFieldTarget);
  field_t& a1 = field(kFieldPressure);
  field_t& a2 = field(kFieldWork8);
  // A user field whose history could not be allocated is carried linearly.
  if (scheme == kSchemeSmart && !(history[0] && history[1] && history[2])) scheme = kSchemeLinear;
  switch (scheme) {
    case kSchemeLinear: AdvectLinear(u, v, w, x, target, sub, spaceScale); break;
    case kSchemeMaccormack: AdvectMaccormack(u, v, w, x, target, a1, a2, sub, spaceScale); break;
    // The gradient outputs land in a1, a2 and Work9. After the barrier the owner swaps them into
    // the history fields, so the next substep reads them as gradX/Y/Z. The second barrier keeps
    // every participant from reading before the swaps are done.
    case kSchemeSmart: {
      field_t& g0 = *history[0];
      field_t& g1 = *history[1];
      field_t& g2 = *history[2];
      AdvectSmart(u, v, w, x, g0, g1, g2, target, a1, a2, field(kFieldWork9), sub, spaceScale);
      pool.barrier();
      if (owner) {
        field_t::swap(target, x);
        field_t::swap(a1, g0);
        field_t::swap(a2, g1);
        field_t::swap(field(kFieldWork9), g2);
      }
      pool.barrier();
      return;
    }
    case kSchemeFDA1: AdvectFDA1(u, v, w, x, target, a1, a2, sub, spaceScale); break;
    case kSchemeFDA3: AdvectFDA3(u, v, w, x, target, a1, a2, sub, spaceScale); break;
    case kSchemeSharp: AdvectSharp(u, v, w, x, target, a1, a2, sub, spaceScale); break;
    // An unknown scheme leaves x untouched and reaches no barrier.
    default: return;
  }
  swapOnOwner(pool, target, x);
}

// The velocity u, v, w may be a, b, c themselves when the velocity is moved along itself. Results
// therefore go to the separate targets Divergence, Work10 and Work9, and are swapped into the
// components only after all three are computed; otherwise b would be carried by an already
// advanced a.
void substepRun_t::advectTriple(field_t& a, field_t& b, field_t& c, int historyBase, int64_t scheme) {
  field_t& u = field(kFieldVelocityX);
  field_t& v = field(kFieldVelocityY);
  field_t& w = field(kFieldVelocityZ);
  field_t* comp[3] = {&a, &b, &c};
  field_t* target[3] = {context.f[kFieldDivergence], context.f[kFieldWork10], context.f[kFieldWork9]};
  field_t& a1 = field(kFieldPressure);
  field_t& a2 = field(kFieldWork8);
  switch (scheme) {
    case kSchemeLinear:
      AdvectLinearTriple(u, v, w, a, b, c, *target[0], *target[1], *target[2], sub, spaceScale);
      pool.barrier();
      break;
    // Nine consecutive state fields from historyBase hold the histories, three per component; for
    // k = 1, hist starts at historyBase + 3. kFieldTarget serves as the first gradient output
    // because target[k] is taken.
    case kSchemeSmart:
      for (int k = 0; k < 3; ++k) {
        field_t* hist = context.state->fields + historyBase + 3 * k;
        AdvectSmart(u, v, w, *comp[k], hist[0], hist[1], hist[2], *target[k], field(kFieldTarget), a1, a2, sub,
                    spaceScale);
        pool.barrier();
        if (owner) {
          field_t::swap(field(kFieldTarget), hist[0]);
          field_t::swap(a1, hist[1]);
          field_t::swap(a2, hist[2]);
        }
        pool.barrier();
      }
      break;
    case kSchemeMaccormack:
      AdvectMaccormackTriple(u, v, w, a, b, c, *target[0], *target[1], *target[2], field(kFieldTarget), a1, a2, sub,
                             spaceScale);
      pool.barrier();
      break;
    case kSchemeFDA1:
    case kSchemeFDA3:
    case kSchemeSharp:
      // One component at a time, with a barrier between, because a1 and a2 are shared scratch for
      // every component.
      for (int k = 0; k < 3; ++k) {
        if (scheme == kSchemeFDA1) AdvectFDA1(u, v, w, *comp[k], *target[k], a1, a2, sub, spaceScale);
        else if (scheme == kSchemeFDA3) AdvectFDA3(u, v, w, *comp[k], *target[k], a1, a2, sub, spaceScale);
        else AdvectSharp(u, v, w, *comp[k], *target[k], a1, a2, sub, spaceScale);
        pool.barrier();
      }
      break;
    default: return;
  }
  pool.barrier();
  if (owner)
    for (int k = 0; k < 3; ++k) field_t::swap(*target[k], *comp[k]);
  pool.barrier();
}

}  // namespace

// The first barrier lets every participant finish reading a and b before the swap. The second
// keeps any participant from reading the old storage after it.
void swapOnOwner(CThreadPool& pool, field_t& a, field_t& b) {
  pool.barrier();
  if (pool.isOwnerThread()) field_t::swap(a, b);
  pool.barrier();
}

void stampObstacleVelocity(gfsJobContext_t& context) {
  const sdfPoolList& pools = context.obstacles->pools;
  // Every participant sees the same pools, so all return together without a barrier.
  if (pools.empty()) return;
  SDFVectorAttributeStamp(pools, *context.f[kFieldVelocityX], *context.f[kFieldVelocityY], *context.f[kFieldVelocityZ],
                          "velocity", 0.0f, 1.0f, 1.0f, 1.0f, true, replaceVelocity);
  context.pool->barrier();
}

void maskObstacleVoxels(gfsJobContext_t& context) {
  const sdfPoolList& pools = context.obstacles->pools;
  if (pools.empty()) return;
  const GArray<field_t*>& kept = *context.kept;
  // Starts at index 3, skipping the first three kept fields.
  for (int64_t i = 3; i < kept.size; ++i) {
    SDFMaskStamp(pools, *kept.data[i], 0.0f);
    context.pool->barrier();
  }
}

void advectSubstep(gfsJobContext_t& context, float sub) {
  substepRun_t run(context, sub);
  const sdfPoolList& pools = context.obstacles->pools;
  const GArray<field_t*>& kept = *context.kept;
  // The barrier before each field orders it after the previous field's obstacle advection.
  if (!pools.empty()) {
    for (int64_t i = 3; i < kept.size; ++i) {
      run.pool.barrier();
      SDFTrimeshAdvection(pools, *kept.data[i]);
    }
  }
  stampObstacleVelocity(context);
  const gfsAdvectionSchemes_t& schemes = *context.schemes;
  const gfsChannels_t& channels = context.channels;
  // One buffer shared by every stateHistory call. Each call overwrites it and returns it, so it is
  // read before the next call.
  field_t* history[3];
  auto stateHistory = [&](int base) {
    for (int k = 0; k < 3; ++k) history[k] = context.state->fields + base + k;
    return history;
  };
  if (channels.density) run.advectScalar(run.field(kFieldDensity), stateHistory(kStateDensityHistory), schemes.density);
  if (channels.temperature)
    run.advectScalar(run.field(kFieldTemperature), stateHistory(kStateTemperatureHistory), schemes.temperature);
  if (channels.fuel) run.advectScalar(run.field(kFieldFuel), stateHistory(kStateFuelHistory), schemes.fuel);
  if (channels.rest)
    run.advectTriple(run.field(kFieldRestX), run.field(kFieldRestY), run.field(kFieldRestZ), kStateRestHistory,
                     schemes.rest);
  // findFieldEntry fills userHistory. Null entries make advectScalar fall back from smart to
  // linear.
  for (int64_t k = 0; k < context.userCount; ++k) {
    const gfsUserField_t& user = context.users[k];
    field_t* userHistory[3];
    findFieldEntry(*context.state, userHistory, user.field);
    run.advectScalar(*user.field, userHistory, user.scheme);
  }
  // The velocity goes last, so every other field is carried by the velocity before it is itself
  // advanced.
  run.advectTriple(run.field(kFieldVelocityX), run.field(kFieldVelocityY), run.field(kFieldVelocityZ),
                   kStateVelocityHistory, schemes.velocity);
  // The masks come after all fields have moved, so values carried into obstacles are cleared.
  maskObstacleVoxels(context);
}

}  // namespace dravcore
