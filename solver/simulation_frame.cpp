#include "solver/simulation_frame.h"

#include <cfloat>
#include <chrono>
#include <cmath>

#include "core_system/logging.h"
#include "core_system/memory_budget.h"
#include "core_system/text.h"
#include "math/avxsf.h"
#include "math/field_kernels.h"
#include "math/field_limits.h"
#include "sdf/attributes.h"
#include "sdf/sdf_stamps.h"
#include "solver/advection.h"
#include "solver/diffusion.h"
#include "solver/divergence.h"
#include "solver/forces.h"
#include "solver/obstacle_border.h"
#include "solver/pressure_solve.h"
#include "solver/projection.h"
#include "solver/vorticity.h"

namespace dravcore {

namespace {

using field_t = CDataField3D<float>;
using clock_t_ = std::chrono::steady_clock;

double secondsSince(clock_t_::time_point t0) { return std::chrono::duration<double>(clock_t_::now() - t0).count(); }

// Adds the time since construction to a phase total on participant 0.
class phaseTimer {
 public:
  phaseTimer(bool owner, double& total) : owner_(owner), total_(total), start_(clock_t_::now()) {}
  ~phaseTimer() {
    if (owner_) total_ += secondsSince(start_);
  }

 private:
  bool owner_;
  double& total_;
  clock_t_::time_point start_;
};

// One scan of a content-box side: the first slab from that side holding a voxel at or above
// the threshold, or the far interior slab when none does.
int64_t scanSide(const gfsBBoxSource_t& src, int side) {
  const field_t& f = *src.field;
  const fieldTopology_t& t = f.topology;
  const int axis = side / 2;
  const bool high = side & 1;
  const int64_t n[3] = {t.nx, t.ny, t.nz};
  const int64_t a = (axis + 1) % 3, b = (axis + 2) % 3;
  const float thr = src.threshold;
  const float* d = f.data.data;
  const int64_t stride[3] = {1, t.nx, t.slice};
  const int64_t last = n[axis] - 2;
  for (int64_t k = 1; k <= last; ++k) {
    const int64_t slab = high ? n[axis] - 1 - k : k;
    for (int64_t j = 1; j + 1 < n[b]; ++j) {
      const float* row = d + slab * stride[axis] + j * stride[b];
      for (int64_t i = 1; i + 1 < n[a]; ++i) {
        const float v = row[i * stride[a]];
        // "threshold > v" false counts as content, so NaN counts.
        if (!(thr > (src.magnitude ? std::fabs(v) : v))) return slab;
      }
    }
  }
  return high ? 1 : n[axis] - 2;
}

// The velocity an obstacle gives the fluid inside it replaces the fluid's.
void replaceVelocity(vec3_t<float>& field, float, const vec3_t<float>& attribute, const vec3_t<float>&) {
  field = attribute;
}

// Frame-local values, the same on every participant.
struct frameRun_t {
  gfsJobContext_t& c;
  CThreadPool& pool;
  const bool owner;
  const sdfPoolList& pools;
  const gfsSettings_t& st;
  const clock_t_::time_point start = clock_t_::now();
  uint8_t faceMask = 0;
  float h = 0.0f;
  float spaceScale = 1.0f;
  float hs = 0.0f;  // voxel size in simulation units

  // One pass of the frame: its step, the frame time still to run and the speed that sizes them.
  float remaining = 0.0f;
  float dt = 1.0f;
  float speed = 2.0f;
  bool first = true;
  bool obstaclesActive = false;
  int64_t passes = 0;
  int64_t substepsTotal = 0;

  explicit frameRun_t(gfsJobContext_t& context)
      : c(context),
        pool(*context.pool),
        owner(context.pool->isOwnerThread()),
        pools(context.obstacles->pools),
        st(*context.settings),
        h(st.voxel),
        spaceScale(st.spaceScale),
        hs(st.voxel * st.spaceScale),
        remaining(st.frameTime) {}

  field_t& f(int k) { return *c.f[k]; }
  void swapOwned(field_t& a, field_t& b) {
    pool.barrier();
    if (owner) field_t::swap(a, b);
    pool.barrier();
  }

  void stampObstacleVelocity() {
    if (pools.empty()) return;
    SDFVectorAttributeStamp(pools, f(kFieldVelocityX), f(kFieldVelocityY), f(kFieldVelocityZ), "velocity", 0.0f, 1.0f,
                            1.0f, 1.0f, true, replaceVelocity);
    pool.barrier();
  }

  // The phases of one pass, in their order; those returning false have stopped the frame.
  bool container();
  bool firstStep();
  void walls();
  void obstacles();
  void forces();
  void vorticity();
  void divergence();
  void pressure();
  bool projection();
  bool nextStep();
  void advection();
  void diffusion();
  void endPass();
  // The frame's totals and its closing line, after the last pass.
  void finish();

  void fail(gfsFrameResult_t result, const char* message);
  bool resize(const bbox_t<float>& box);
  void applyForces(float dt);
  void coarseVorticity(float dt);
  void advectScalar(field_t& x, field_t* const history[3], int64_t scheme, float sub);
  void advectTriple(field_t& a, field_t& b, field_t& cc, int historyBase, int64_t scheme, float sub);
  void advectSubstep(float sub);
  void diffuse(field_t& x, float coefficient, float dt);
  void diffuseChannels(float dt);
  void finalLog();
};

bool frameRun_t::resize(const bbox_t<float>& box) {
  // A container above the voxel limit is refused before any field is touched.
  voxelBounds_t bounds;
  if (field_t::boxToVoxelBounds(h, box.min, box.max, bounds)) {
    const int64_t count = gridVoxelCount(bounds);
    if (count < 0 || count > fieldVoxelLimit()) {
      fail(kFrameContainerTooLarge, voxelLimitMessage("[GeneralFluidSimulator]", count).c_str());
      return false;
    }
    // Every kept and scratch field takes the container's grid.
    memoryEstimate_t estimate;
    estimate.add(c.kept->size + c.scratch->size, count, sizeof(float));
    if (!estimate.withinLimit()) {
      fail(kFrameContainerTooLarge, estimate.limitMessage("[GeneralFluidSimulator]").c_str());
      return false;
    }
  }
  const bool ok = resizeFieldsParallel(box, h, *c.kept, *c.scratch);
  if (ok) return true;
  pool.barrier();
  if (owner) {
    for (field_t* fl : *c.kept) fl->free();
    for (field_t* fl : *c.scratch) fl->free();
    logError(
        "[GeneralFluidSimulator]: Unable to resize one or more fields! Try to: increase voxel size; shring container "
        "size; disable smart advection (if enabled)");
    c.result = kFrameResizeFailed;
  }
  pool.barrier();
  return false;
}

void frameRun_t::applyForces(float dt) {
  field_t& u = f(kFieldVelocityX);
  field_t& v = f(kFieldVelocityY);
  field_t& w = f(kFieldVelocityZ);
  field_t& wx = f(kFieldWork10);
  field_t& wy = f(kFieldPressure);
  field_t& wz = f(kFieldWork8);
  field_t& wm = f(kFieldWork9);
  const gfsForceParams_t& fo = *c.forces;
  const gfsChannels_t& ch = c.channels;
  if (ch.density && ch.temperature && ch.fuel)
    applyForcesAll(u, v, w, wx, wy, wz, wm, f(kFieldDensity), f(kFieldTemperature), f(kFieldFuel), f(kFieldDivergence),
                   fo, *c.combustion, dt, spaceScale);
  else if (ch.temperature && ch.fuel)
    applyForcesTemperatureFuel(u, v, w, wx, wy, wz, wm, f(kFieldTemperature), f(kFieldFuel), f(kFieldDivergence), fo,
                               *c.combustion, dt, spaceScale);
  else if (ch.density && ch.temperature)
    applyForcesDensityTemperature(u, v, w, wx, wy, wz, wm, f(kFieldDensity), f(kFieldTemperature), fo, dt, spaceScale);
  else if (ch.density) applyForcesDensity(u, v, w, wx, wy, wz, wm, f(kFieldDensity), fo, dt, spaceScale);
  else applyForcesBase(u, v, w, wx, wy, wz, wm, fo, dt, spaceScale);
  pool.barrier();
}

void frameRun_t::coarseVorticity(float dt) {
  const gfsForceParams_t& fo = *c.forces;
  if (!(fo.vorticityScale >= 4.0f * h) || fo.vorticityStrength == 0.0f) return;
  const int64_t k = static_cast<int64_t>(fo.vorticityScale / h);
  field_t* coarse = c.state->fields + kStateCoarseVelocity;
  field_t* fine[3] = {c.f[kFieldVelocityX], c.f[kFieldVelocityY], c.f[kFieldVelocityZ]};
  // Every coarse field gets its grid before the fine velocity gives up its block means, so a
  // failed allocation leaves the velocity whole.
  if (owner) {
    bool fitted = true;
    for (int a = 0; a < 3; ++a) fitted = fitCoarseField(k, *fine[a], coarse[a]) && fitted;
    if (!fitted) logError("[FieldHWL]: Unable to resize output field!");
    c.shared = fitted;
  }
  pool.barrier();
  if (!c.shared) return;
  for (int a = 0; a < 3; ++a) {
    if (!FieldHWL(k, *fine[a], coarse[a])) return;  // the same answer on every participant
    pool.barrier();
  }
  field_t* work = c.state->coarseWork;
  if (owner) {
    bool fitted = true;
    for (int m = 0; m < 4; ++m) fitted = work[m].matchTopology(coarse[0]) && fitted;
    c.shared = fitted;
  }
  pool.barrier();
  // Without room for the curl the coarse copies go back unchanged.
  if (c.shared) {
    field_t none;
    Vorticity(coarse[0], coarse[1], coarse[2], work[0], work[1], work[2], work[3], fo.vorticityStrength, 0, dt,
              spaceScale, none);
  }
  pool.barrier();
  for (int a = 0; a < 3; ++a) {
    addCoarseField(*fine[a], coarse[a]);
    pool.barrier();
  }
}

void frameRun_t::advectScalar(field_t& x, field_t* const history[3], int64_t scheme, float sub) {
  field_t& u = f(kFieldVelocityX);
  field_t& v = f(kFieldVelocityY);
  field_t& w = f(kFieldVelocityZ);
  field_t& target = f(kFieldTarget);
  field_t& a1 = f(kFieldPressure);
  field_t& a2 = f(kFieldWork8);
  // A user field whose history could not be allocated is carried linearly.
  if (scheme == kSchemeSmart && !(history[0] && history[1] && history[2])) scheme = kSchemeLinear;
  switch (scheme) {
    case kSchemeLinear: AdvectLinear(u, v, w, x, target, sub, spaceScale); break;
    case kSchemeMaccormack: AdvectMaccormack(u, v, w, x, target, a1, a2, sub, spaceScale); break;
    case kSchemeSmart: {
      field_t& g0 = *history[0];
      field_t& g1 = *history[1];
      field_t& g2 = *history[2];
      AdvectSmart(u, v, w, x, g0, g1, g2, target, a1, a2, f(kFieldWork9), sub, spaceScale);
      pool.barrier();
      if (owner) {
        field_t::swap(target, x);
        field_t::swap(a1, g0);
        field_t::swap(a2, g1);
        field_t::swap(f(kFieldWork9), g2);
      }
      pool.barrier();
      return;
    }
    case kSchemeFDA1: AdvectFDA1(u, v, w, x, target, a1, a2, sub, spaceScale); break;
    case kSchemeFDA3: AdvectFDA3(u, v, w, x, target, a1, a2, sub, spaceScale); break;
    case kSchemeSharp: AdvectSharp(u, v, w, x, target, a1, a2, sub, spaceScale); break;
    default: return;
  }
  swapOwned(target, x);
}

void frameRun_t::advectTriple(field_t& a, field_t& b, field_t& cc, int historyBase, int64_t scheme, float sub) {
  field_t& u = f(kFieldVelocityX);
  field_t& v = f(kFieldVelocityY);
  field_t& w = f(kFieldVelocityZ);
  field_t* comp[3] = {&a, &b, &cc};
  field_t* target[3] = {c.f[kFieldDivergence], c.f[kFieldWork10], c.f[kFieldWork9]};
  field_t& a1 = f(kFieldPressure);
  field_t& a2 = f(kFieldWork8);
  switch (scheme) {
    case kSchemeLinear:
      AdvectLinearTriple(u, v, w, a, b, cc, *target[0], *target[1], *target[2], sub, spaceScale);
      pool.barrier();
      break;
    case kSchemeSmart:
      for (int k = 0; k < 3; ++k) {
        field_t* hist = c.state->fields + historyBase + 3 * k;
        AdvectSmart(u, v, w, *comp[k], hist[0], hist[1], hist[2], *target[k], f(kFieldTarget), a1, a2, sub, spaceScale);
        pool.barrier();
        if (owner) {
          field_t::swap(f(kFieldTarget), hist[0]);
          field_t::swap(a1, hist[1]);
          field_t::swap(a2, hist[2]);
        }
        pool.barrier();
      }
      break;
    case kSchemeMaccormack:
      AdvectMaccormackTriple(u, v, w, a, b, cc, *target[0], *target[1], *target[2], f(kFieldTarget), a1, a2, sub,
                             spaceScale);
      pool.barrier();
      break;
    case kSchemeFDA1:
    case kSchemeFDA3:
    case kSchemeSharp:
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

void frameRun_t::advectSubstep(float sub) {
  const GArray<field_t*>& kept = *c.kept;
  if (!pools.empty()) {
    for (int64_t i = 3; i < kept.size; ++i) {
      pool.barrier();
      SDFTrimeshAdvection(pools, *kept.data[i]);
    }
  }
  stampObstacleVelocity();
  const gfsAdvectionSchemes_t& s = *c.schemes;
  field_t* const* st = nullptr;
  field_t* hist[3];
  auto stateTriple = [&](int base) {
    for (int k = 0; k < 3; ++k) hist[k] = c.state->fields + base + k;
    st = hist;
    return st;
  };
  if (c.channels.density) advectScalar(f(kFieldDensity), stateTriple(kStateDensityHistory), s.density, sub);
  if (c.channels.temperature)
    advectScalar(f(kFieldTemperature), stateTriple(kStateTemperatureHistory), s.temperature, sub);
  if (c.channels.fuel) advectScalar(f(kFieldFuel), stateTriple(kStateFuelHistory), s.fuel, sub);
  if (c.channels.rest) advectTriple(f(kFieldRestX), f(kFieldRestY), f(kFieldRestZ), kStateRestHistory, s.rest, sub);
  for (int64_t k = 0; k < c.userCount; ++k) {
    const gfsUserField_t& user = c.users[k];
    field_t* uh[3];
    findFieldEntry(*c.state, uh, user.field);
    advectScalar(*user.field, uh, user.scheme, sub);
  }
  advectTriple(f(kFieldVelocityX), f(kFieldVelocityY), f(kFieldVelocityZ), kStateVelocityHistory, s.velocity, sub);
  if (!pools.empty()) {
    for (int64_t i = 3; i < kept.size; ++i) {
      SDFMaskStamp(pools, *kept.data[i], 0.0f);
      pool.barrier();
    }
  }
}

void frameRun_t::diffuse(field_t& x, float coefficient, float dt) {
  // A coefficient of 0 (or NaN) leaves the field as it was.
  if (!(coefficient != 0.0f) || std::isnan(coefficient)) return;
  const gfsDiffusionParams_t& d = *c.diffusion;
  solveDiffusion(x, f(kFieldWork10), f(kFieldTarget), f(kFieldPressure), f(kFieldWork8), faceMask, pools, coefficient,
                 dt, spaceScale, d.tolerance, d.iterations);
  swapOwned(x, f(kFieldWork10));
}

void frameRun_t::diffuseChannels(float dt) {
  const gfsDiffusionParams_t& d = *c.diffusion;
  if (c.channels.density) diffuse(f(kFieldDensity), d.density, dt);
  if (c.channels.temperature) diffuse(f(kFieldTemperature), d.temperature, dt);
  if (c.channels.fuel) diffuse(f(kFieldFuel), d.fuel, dt);
  for (int k : {kFieldVelocityX, kFieldVelocityY, kFieldVelocityZ}) diffuse(f(k), d.velocity, dt);
  for (int64_t k = 0; k < c.userCount; ++k) diffuse(*c.users[k].field, c.users[k].diffusion, dt);
}

uint64_t fieldBytes(const field_t& f) { return static_cast<uint64_t>(f.data.capacity) * 4u + sizeof(field_t); }

void frameRun_t::finalLog() {
  uint64_t bytes = 0;
  for (field_t* fl : *c.kept) bytes += fieldBytes(*fl);
  for (field_t* fl : *c.scratch) bytes += fieldBytes(*fl);
  bytes += sdfPoolsBytes(pools);
  if (const CMGDispatcherSDF* m = c.state->dispatcherSDF) bytes += static_cast<uint64_t>(m->bytes());
  if (const CMGDispatcher* m = c.state->dispatcher) bytes += static_cast<uint64_t>(m->bytes());
  const double gigabytes = static_cast<double>(bytes) * (1.0 / 1073741824.0);
  const double seconds = static_cast<double>(static_cast<int64_t>(secondsSince(start) * 1000.0)) * 0.001;
  text_t line("[GeneralFluidSimulator]: Total substeps done =");
  appendInteger(line, c.passes);
  line.append(" in = ");
  appendDouble(line, seconds);
  line.append("; GBytes used = ");
  appendDouble(line, gigabytes);
  logInfo(line);
}

void frameRun_t::fail(gfsFrameResult_t result, const char* message) {
  if (owner) {
    logError(message);
    c.result = result;
    c.passes = passes;
  }
  pool.barrier();
}

// Container: the fixed box, or the content grown by the distance the flow can travel and the
// margin, in whole blocks of 8 voxels, cut at the fixed box.
bool frameRun_t::container() {
  phaseTimer timer(owner, c.times.container);
  bbox_t<float> box{{st.boxMin[0], st.boxMin[1], st.boxMin[2]}, {st.boxMax[0], st.boxMax[1], st.boxMax[2]}};
  if (st.adaptive && c.sources->size > 0) {
    const bbox_t<float> b = contentBBox(*c.sources);
    const float m = (dt * speed * 1.1f + st.margin) / hs;
    const float inv = 1.0f / h;
    const float bl[3] = {b.min.x, b.min.y, b.min.z}, bh[3] = {b.max.x, b.max.y, b.max.z};
    float lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::floor((bl[k] * inv - m) / 8.0f) * 8.0f * h;
      hi[k] = std::ceil((bh[k] * inv + m) / 8.0f) * 8.0f * h;
      lo[k] = lo[k] > st.boxMin[k] ? lo[k] : st.boxMin[k];
      hi[k] = hi[k] < st.boxMax[k] ? hi[k] : st.boxMax[k];
    }
    box = {{lo[0], lo[1], lo[2]}, {hi[0], hi[1], hi[2]}};
    pool.barrier();
  }
  return resize(box);
}

// The first pass takes its step from the speed the frame starts with.
bool frameRun_t::firstStep() {
  const float s0 =
      maxVelocityMagnitude(f(kFieldVelocityX), f(kFieldVelocityY), f(kFieldVelocityZ), f(kFieldDivergence));
  if (!std::isfinite(s0)) {
    fail(kFrameSpeedInvalid, "[GeneralFluidSimulator]: The velocity is not finite; the frame is stopped!");
    return false;
  }
  cflStep(s0, hs, st.cfl, remaining, dt);
  return true;
}

// Walls: where the user asked for one and the grid reaches that face of the fixed box.
void frameRun_t::walls() {
  const fieldTopology_t& t = f(kFieldVelocityX).topology;
  const int64_t* fb = c.fixedBounds;
  uint8_t reach = 0;
  if (t.ox <= fb[0]) reach |= 1;
  if (t.nx + t.ox >= fb[3]) reach |= 2;
  if (t.oy <= fb[1]) reach |= 4;
  if (t.ny + t.oy >= fb[4]) reach |= 8;
  if (t.oz <= fb[2]) reach |= 16;
  if (t.nz + t.oz >= fb[5]) reach |= 32;
  faceMask = static_cast<uint8_t>(reach & st.faceMask);
}

// Obstacles take part when a wall does or an obstacle's distance reaches the grid.
void frameRun_t::obstacles() {
  obstaclesActive = faceMask != 0;
  if (obstaclesActive) return;
  bool anyDistance = false;
  for (const sdfPool_t& p : pools) anyDistance = anyDistance || !p.distance.empty();
  if (!anyDistance) return;
  const fieldTopology_t& t = f(kFieldVelocityX).topology;
  int64_t lo[3], hi[3];
  obstacleIndexBounds(pools, lo, hi);
  const int64_t go[3] = {t.ox, t.oy, t.oz}, gn[3] = {t.nx, t.ny, t.nz};
  obstaclesActive = true;
  for (int k = 0; k < 3; ++k) obstaclesActive = obstaclesActive && lo[k] <= go[k] + gn[k] && hi[k] >= go[k];
}

void frameRun_t::forces() {
  phaseTimer timer(owner, c.times.forces);
  applyForces(dt);
}

void frameRun_t::vorticity() {
  phaseTimer timer(owner, c.times.vorticity);
  coarseVorticity(dt);
  pool.barrier();
}

void frameRun_t::divergence() {
  phaseTimer timer(owner, c.times.divergence);
  stampObstacleVelocity();
  Divergence(f(kFieldVelocityX), f(kFieldVelocityY), f(kFieldVelocityZ), f(kFieldDivergence), faceMask, pools);
  pool.barrier();
}

void frameRun_t::pressure() {
  phaseTimer timer(owner, c.times.pressure);
  pressureSolveStats_t stats;
  const gfsPressureParams_t& pp = *c.pressure;
  if (obstaclesActive && c.state->dispatcherSDF)
    SolverMGSDF(f(kFieldDivergence), f(kFieldPressure), f(kFieldWork8), f(kFieldWork9), f(kFieldWork10),
                *c.state->dispatcherSDF, faceMask, pools, c.obstacles->stamp, pp.tolerance, pp.maxIterations, &stats);
  else if (!obstaclesActive && c.state->dispatcher)
    SolverMG(f(kFieldDivergence), f(kFieldPressure), f(kFieldWork8), f(kFieldWork9), f(kFieldWork10),
             *c.state->dispatcher, pp.tolerance, pp.maxIterations, &stats);
  pool.barrier();
  if (owner) c.pressureIterations += stats.iterations;
}

// Projection: the pressure gradient leaves the velocity free of divergence; its largest speed
// sizes the next step.
bool frameRun_t::projection() {
  {
    phaseTimer timer(owner, c.times.projection);
    speed = Pressure(f(kFieldVelocityX), f(kFieldVelocityY), f(kFieldVelocityZ), f(kFieldPressure), faceMask, pools);
  }
  if (std::isfinite(speed)) return true;
  fail(kFrameSpeedInvalid, "[GeneralFluidSimulator]: The velocity is not finite; the frame is stopped!");
  return false;
}

bool frameRun_t::nextStep() {
  if (first) remaining = remaining + dt;
  cflStep(speed, hs, st.cfl, remaining, dt);
  // Passes still needed at this speed, counting this one.
  if (remaining > 0.0f && remaining / dt > static_cast<float>(kMaxPassesPerFrame - passes - 1)) {
    fail(kFrameTooManyPasses,
         "[GeneralFluidSimulator]: The speed needs too many passes in one frame; the frame is stopped! Try "
         "to: raise the CFL number; check the forces and sources.");
    return false;
  }
  return true;
}

void frameRun_t::advection() {
  const int64_t n = advectionSubsteps(dt, speed, h);
  {
    phaseTimer timer(owner, c.times.advection);
    const float sub = n > 0 ? dt / static_cast<float>(n) : 0.0f;
    for (int64_t k = 0; k < n; ++k) advectSubstep(sub);
    if (!pools.empty()) {
      for (int64_t i = 3; i < c.kept->size; ++i) {
        SDFMaskStamp(pools, *c.kept->data[i], 0.0f);
        pool.barrier();
      }
    }
  }
  substepsTotal += n;
  if (owner) {
    text_t line("[GeneralFluidSimulator]: Advection substeps done =");
    appendInteger(line, n);
    logInfo(line);
  }
  pool.barrier();
}

void frameRun_t::diffusion() {
  {
    phaseTimer timer(owner, c.times.diffusion);
    diffuseChannels(dt);
  }
  if (c.channels.rest) {
    relaxRestPosition(f(kFieldRestX), f(kFieldRestY), f(kFieldRestZ), dt / st.frameTime / st.restRelaxation);
    pool.barrier();
  }
}

void frameRun_t::endPass() {
  fieldOpParallel(f(kFieldDivergence));
  pool.barrier();
  passes += 1;
  first = false;
}

void frameRun_t::finish() {
  if (!owner) return;
  c.passes = passes;
  c.substeps = substepsTotal;
  c.times.total = secondsSince(start);
  finalLog();
}

}  // namespace

void cflStep(float speed, float hs, float cfl, float& remaining, float& dt) {
  if (speed * remaining / hs / cfl > 1.0f) {
    dt = cfl * hs / speed;
    remaining = remaining - dt;
  } else {
    dt = remaining;
    remaining = 0.0f;
  }
}

int64_t advectionSubsteps(float dt, float speed, float h) {
  const float factor = 0.18181819f;  // just above 2/11: at most 5.5 voxels per substep
  const float n = std::ceil(dt * speed / h * factor);
  if (!(n > 0.0f)) return 0;
  return static_cast<int64_t>(n);
}

bbox_t<float> contentBBox(const GArray<gfsBBoxSource_t>& sources) {
  if (sources.size == 0) return emptyBox();
  CThreadPool& pool = globalThreadPool();
  bbox_t<float> part = emptyBox();
  pool.parallelFor(0, 6 * sources.size, 1, [&](int64_t& first, int64_t& last) {
    for (int64_t t = first; t < last; ++t) {
      const gfsBBoxSource_t& src = sources.data[t / 6];
      const int side = static_cast<int>(t % 6);
      const fieldTopology_t& tp = src.field->topology;
      if (src.field->empty()) continue;
      const int axis = side / 2;
      const int64_t origin[3] = {tp.ox, tp.oy, tp.oz};
      const float world = static_cast<float>(scanSide(src, side) + origin[axis]) * tp.voxel;
      if (side & 1) part.max[axis] = world > part.max[axis] ? world : part.max[axis];
      else part.min[axis] = world < part.min[axis] ? world : part.min[axis];
    }
  });
  return reduceParticipants(pool, part, [](bbox_t<float> a, const bbox_t<float>& b) {
    bboxUnion(a, b);
    return a;
  });
}

float maxVelocityMagnitude(const field_t& u, const field_t& v, const field_t& w, const field_t& s) {
  if (u.empty() || !field_t::sameTopology(u, v) || !field_t::sameTopology(u, w) || !field_t::sameTopology(u, s))
    return 0.0f;
  CThreadPool& pool = globalThreadPool();
  const float* pu = u.data.data;
  const float* pv = v.data.data;
  const float* pw = w.data.data;
  const float* ps = s.data.data;
  const int64_t slice = u.topology.slice;
  float largest = 0.0f;
  pool.parallelFor(slice, u.topology.count - slice, 4096, [&](int64_t& first, int64_t& last) {
    const avxsf quarter(0.25f);
    avxsf m = avxsf::zero();
    avxsf bad = avxsf::zero();
    int64_t i = first;
    for (; i + 8 <= last; i += 8) {
      const avxsf a = avxsf::load(pu + i), b = avxsf::load(pv + i), cc = avxsf::load(pw + i), d = avxsf::load(ps + i);
      const avxsf speed2 = a * a + b * b + cc * cc;
      const avxsf source2 = quarter * d * d;
      m = vmax(m, vmax(speed2, source2));
      bad = bad | cmpNeq(speed2, speed2) | cmpNeq(source2, source2);
    }
    float mm = anyLane(bad) ? NAN : hmax(m);
    for (; i < last; ++i) {
      float sq = pu[i] * pu[i] + pv[i] * pv[i] + pw[i] * pw[i];
      const float e = 0.25f * ps[i] * ps[i];
      sq = e > sq || e != e ? e : sq;
      if (sq > mm || sq != sq) mm = mm != mm ? mm : sq;
    }
    if (mm > largest || mm != mm) largest = largest != largest ? largest : mm;
  });
  const float top =
      reduceParticipants(pool, largest, [](float a, float b) { return (b > a || b != b) && a == a ? b : a; });
  if (top != top) return top;
  return top > 0.0f ? std::sqrt(top) : 0.0f;
}

void obstacleIndexBounds(const sdfPoolList& pools, int64_t low[3], int64_t high[3]) {
  for (int k = 0; k < 3; ++k) {
    low[k] = INT64_MAX;
    high[k] = INT64_MIN;
  }
  for (const sdfPool_t& p : pools) {
    const fieldTopology_t& t = p.distance.topology;
    const int64_t o[3] = {t.ox, t.oy, t.oz}, n[3] = {t.nx, t.ny, t.nz};
    for (int k = 0; k < 3; ++k) {
      if (o[k] < low[k]) low[k] = o[k];
      if (o[k] + n[k] > high[k]) high[k] = o[k] + n[k];
    }
  }
}

void relaxRestPosition(field_t& x, field_t& y, field_t& z, float factor) {
  if (x.empty() || !field_t::sameTopology(x, y) || !field_t::sameTopology(x, z)) return;
  if (!(factor >= 0.0f)) factor = 0.0f;
  if (factor > 1.0f) factor = 1.0f;
  const fieldTopology_t& t = x.topology;
  globalThreadPool().parallelFor(0, t.nz, 2, [&](int64_t& first, int64_t& last) {
    for (int64_t k = first; k < last; ++k)
      for (int64_t j = 0; j < t.ny; ++j) {
        const int64_t row = k * t.slice + j * t.nx;
        const float py = static_cast<float>(j + t.oy) * t.voxel;
        const float pz = static_cast<float>(k + t.oz) * t.voxel;
        for (int64_t i = 0; i < t.nx; ++i) {
          const float px = static_cast<float>(i + t.ox) * t.voxel;
          float& a = x.data.data[row + i];
          float& b = y.data.data[row + i];
          float& c = z.data.data[row + i];
          // NaN counts as 0 here.
          if (!(a != 0.0f && a == a) && !(b != 0.0f && b == b) && !(c != 0.0f && c == c)) {
            a = px;
            b = py;
            c = pz;
          } else {
            a = a + (px - a) * factor;
            b = b + (py - b) * factor;
            c = c + (pz - c) * factor;
          }
        }
      }
  });
}

uint64_t sdfPoolsBytes(const sdfPoolList& pools) {
  uint64_t b = 0;
  for (const sdfPool_t& p : pools) {
    b += fieldBytes(p.distance);
    for (const auto& a : p.attributes) b += static_cast<uint64_t>(a.second->size()) * attributeElementSize(*a.second);
    b += static_cast<uint64_t>(p.records.capacity) * 8u;
  }
  return b;
}

void runSimulationJob(CThreadPool& pool, gfsJobContext_t& context) {
  pool.runOnAllThreads([&context] { runSimulationFrame(context); });
}

void runSimulationFrame(gfsJobContext_t& c) {
  frameRun_t run(c);
  do {
    if (!run.container()) return;
    if (run.first && !run.firstStep()) return;
    run.walls();
    run.obstacles();
    run.forces();
    run.vorticity();
    run.divergence();
    run.pressure();
    if (!run.projection()) return;
    if (!run.nextStep()) return;
    run.advection();
    run.diffusion();
    run.endPass();
  } while (run.remaining > 0.0f);
  run.finish();
}

}  // namespace dravcore
