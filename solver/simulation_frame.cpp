// The frame loop of the fluid simulator. Each pass runs its phases in this order:
//   container   the fixed box, or the content box grown by the distance the flow can travel
//               (the fields are resized to it);
//   firstStep   the first pass only: its step from the speed the frame starts with;
//   walls       the faces of the fixed box the grid reaches and the user closed;
//   obstacles   whether the obstacle-aware pressure solve is needed;
//   forces, vorticity, divergence, pressure, projection
//               the velocity made divergence-free, the projection giving the largest speed;
//   nextStep    the CFL step of the next pass from that speed;
//   advection   the carried fields moved in substeps (solver/advection_dispatch.cpp);
//   diffusion   the channels diffused and the rest position relaxed;
//   endPass     the divergence field cleared.
// Passes run until no frame time remains; finish then writes the totals and the closing line.
// The field kernels the phases call (CFL step, content box, largest speed, obstacle bounds,
// memory report) are in solver/frame_kernels.cpp.
#include "solver/simulation_frame.h"

#include <chrono>
#include <cmath>

#include "core_system/logging.h"
#include "core_system/memory_budget.h"
#include "core_system/text.h"
#include "math/field_kernels.h"
#include "math/field_limits.h"
#include "solver/advection_dispatch.h"
#include "solver/diffusion.h"
#include "solver/divergence.h"
#include "solver/forces.h"
#include "solver/frame_kernels.h"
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
  phaseTimer(bool owner, double& total) : m_owner(owner), m_total(total), m_start(clock_t_::now()) {}
  ~phaseTimer() {
    if (m_owner) m_total += secondsSince(m_start);
  }

 private:
  bool m_owner;
  double& m_total;
  clock_t_::time_point m_start;
};

// Frame-local values, the same on every participant.
struct frameRun_t {
  gfsJobContext_t& context;
  CThreadPool& pool;
  const bool owner;
  const sdfPoolList& pools;
  const gfsSettings_t& settings;
  const clock_t_::time_point start = clock_t_::now();
  uint8_t faceMask = 0;
  float voxelSize = 0.0f;  // world units
  float spaceScale = 1.0f;
  float simVoxelSize = 0.0f;  // voxel size in simulation units

  // One pass of the frame: its step, the frame time still to run and the speed that sizes them.
  float remaining = 0.0f;
  float dt = 1.0f;
  float speed = 2.0f;
  bool first = true;
  bool obstaclesActive = false;
  int64_t passes = 0;
  int64_t substepsTotal = 0;

  explicit frameRun_t(gfsJobContext_t& jobContext)
      : context(jobContext),
        pool(*jobContext.pool),
        owner(jobContext.pool->isOwnerThread()),
        pools(jobContext.obstacles->pools),
        settings(*jobContext.settings),
        voxelSize(settings.voxel),
        spaceScale(settings.spaceScale),
        simVoxelSize(settings.voxel * settings.spaceScale),
        remaining(settings.frameTime) {}

  // Factory field k (kField...).
  field_t& field(int k) { return *context.f[k]; }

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
  void diffuse(field_t& x, float coefficient, float dt);
  void diffuseChannels(float dt);
  void finalLog();
};

bool frameRun_t::resize(const bbox_t<float>& box) {
  // A container above the voxel limit is refused before any field is touched.
  voxelBounds_t bounds;
  if (boxToVoxelBounds(voxelSize, box.min, box.max, bounds)) {
    const int64_t count = gridVoxelCount(bounds);
    if (count < 0 || count > fieldVoxelLimit()) {
      fail(kFrameContainerTooLarge, voxelLimitMessage("[GeneralFluidSimulator]", count).c_str());
      return false;
    }
    // Every kept and scratch field takes the container's grid.
    memoryEstimate_t estimate;
    estimate.add(context.kept->size + context.scratch->size, count, sizeof(float));
    if (!estimate.withinLimit()) {
      fail(kFrameContainerTooLarge, estimate.limitMessage("[GeneralFluidSimulator]").c_str());
      return false;
    }
  }
  const bool ok = resizeFieldsParallel(box, voxelSize, *context.kept, *context.scratch);
  if (ok) return true;
  pool.barrier();
  if (owner) {
    for (field_t* fl : *context.kept) fl->free();
    for (field_t* fl : *context.scratch) fl->free();
    logError(
        "[GeneralFluidSimulator]: Unable to resize one or more fields! Try to: increase voxel size; shring container "
        "size; disable smart advection (if enabled)");
    context.result = kFrameResizeFailed;
  }
  pool.barrier();
  return false;
}

void frameRun_t::applyForces(float dt) {
  field_t& u = field(kFieldVelocityX);
  field_t& v = field(kFieldVelocityY);
  field_t& w = field(kFieldVelocityZ);
  field_t& wx = field(kFieldWork10);
  field_t& wy = field(kFieldPressure);
  field_t& wz = field(kFieldWork8);
  field_t& wm = field(kFieldWork9);
  const gfsForceParams_t& fo = *context.forces;
  const gfsChannels_t& ch = context.channels;
  if (ch.density && ch.temperature && ch.fuel)
    applyForcesAll(u, v, w, wx, wy, wz, wm, field(kFieldDensity), field(kFieldTemperature), field(kFieldFuel),
                   field(kFieldDivergence), fo, *context.combustion, dt, spaceScale);
  else if (ch.temperature && ch.fuel)
    applyForcesTemperatureFuel(u, v, w, wx, wy, wz, wm, field(kFieldTemperature), field(kFieldFuel),
                               field(kFieldDivergence), fo, *context.combustion, dt, spaceScale);
  else if (ch.density && ch.temperature)
    applyForcesDensityTemperature(u, v, w, wx, wy, wz, wm, field(kFieldDensity), field(kFieldTemperature), fo, dt,
                                  spaceScale);
  else if (ch.density) applyForcesDensity(u, v, w, wx, wy, wz, wm, field(kFieldDensity), fo, dt, spaceScale);
  else applyForcesBase(u, v, w, wx, wy, wz, wm, fo, dt, spaceScale);
  pool.barrier();
}

void frameRun_t::coarseVorticity(float dt) {
  const gfsForceParams_t& fo = *context.forces;
  if (!(fo.vorticityScale >= 4.0f * voxelSize) || fo.vorticityStrength == 0.0f) return;
  const int64_t k = static_cast<int64_t>(fo.vorticityScale / voxelSize);
  field_t* coarse = context.state->fields + kStateCoarseVelocity;
  field_t* fine[3] = {context.f[kFieldVelocityX], context.f[kFieldVelocityY], context.f[kFieldVelocityZ]};
  // Every coarse field gets its grid before the fine velocity gives up its block means, so a
  // failed allocation leaves the velocity whole.
  if (owner) {
    bool fitted = true;
    for (int a = 0; a < 3; ++a) fitted = fitCoarseField(k, *fine[a], coarse[a]) && fitted;
    if (!fitted) logError("[FieldHWL]: Unable to resize output field!");
    context.shared = fitted;
  }
  pool.barrier();
  if (!context.shared) return;
  for (int a = 0; a < 3; ++a) {
    if (!FieldHWL(k, *fine[a], coarse[a])) return;  // the same answer on every participant
    pool.barrier();
  }
  field_t* work = context.state->coarseWork;
  if (owner) {
    bool fitted = true;
    for (int m = 0; m < 4; ++m) fitted = work[m].matchTopology(coarse[0]) && fitted;
    context.shared = fitted;
  }
  pool.barrier();
  // Without room for the curl the coarse copies go back unchanged.
  if (context.shared) {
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

void frameRun_t::diffuse(field_t& x, float coefficient, float dt) {
  // A coefficient of 0 (or NaN) leaves the field as it was.
  if (!(coefficient != 0.0f) || std::isnan(coefficient)) return;
  const gfsDiffusionParams_t& d = *context.diffusion;
  solveDiffusion(x, field(kFieldWork10), field(kFieldTarget), field(kFieldPressure), field(kFieldWork8), faceMask,
                 pools, coefficient, dt, spaceScale, d.tolerance, d.iterations);
  swapOnOwner(pool, x, field(kFieldWork10));
}

void frameRun_t::diffuseChannels(float dt) {
  const gfsDiffusionParams_t& d = *context.diffusion;
  if (context.channels.density) diffuse(field(kFieldDensity), d.density, dt);
  if (context.channels.temperature) diffuse(field(kFieldTemperature), d.temperature, dt);
  if (context.channels.fuel) diffuse(field(kFieldFuel), d.fuel, dt);
  for (int k : {kFieldVelocityX, kFieldVelocityY, kFieldVelocityZ}) diffuse(field(k), d.velocity, dt);
  for (int64_t k = 0; k < context.userCount; ++k) diffuse(*context.users[k].field, context.users[k].diffusion, dt);
}

void frameRun_t::finalLog() {
  uint64_t bytes = 0;
  for (field_t* fl : *context.kept) bytes += fieldBytes(*fl);
  for (field_t* fl : *context.scratch) bytes += fieldBytes(*fl);
  bytes += sdfPoolsBytes(pools);
  if (const CMGDispatcherSDF* m = context.state->dispatcherSDF) bytes += static_cast<uint64_t>(m->bytes());
  if (const CMGDispatcher* m = context.state->dispatcher) bytes += static_cast<uint64_t>(m->bytes());
  const double gigabytes = static_cast<double>(bytes) * (1.0 / 1073741824.0);
  const double seconds = static_cast<double>(static_cast<int64_t>(secondsSince(start) * 1000.0)) * 0.001;
  text_t line("[GeneralFluidSimulator]: Total substeps done =");
  appendInteger(line, context.passes);
  line.append(" in = ");
  appendDouble(line, seconds);
  line.append("; GBytes used = ");
  appendDouble(line, gigabytes);
  logInfo(line);
}

void frameRun_t::fail(gfsFrameResult_t result, const char* message) {
  if (owner) {
    logError(message);
    context.result = result;
    context.passes = passes;
  }
  pool.barrier();
}

// Container: the fixed box, or the content grown by the distance the flow can travel and the
// margin, in whole blocks of 8 voxels, cut at the fixed box.
bool frameRun_t::container() {
  phaseTimer timer(owner, context.times.container);
  bbox_t<float> box{{settings.boxMin[0], settings.boxMin[1], settings.boxMin[2]},
                    {settings.boxMax[0], settings.boxMax[1], settings.boxMax[2]}};
  if (settings.adaptive && context.sources->size > 0) {
    const bbox_t<float> b = contentBBox(*context.sources);
    const float m = (dt * speed * 1.1f + settings.margin) / simVoxelSize;
    const float inv = 1.0f / voxelSize;
    const float bl[3] = {b.min.x, b.min.y, b.min.z}, bh[3] = {b.max.x, b.max.y, b.max.z};
    float lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::floor((bl[k] * inv - m) / 8.0f) * 8.0f * voxelSize;
      hi[k] = std::ceil((bh[k] * inv + m) / 8.0f) * 8.0f * voxelSize;
      lo[k] = lo[k] > settings.boxMin[k] ? lo[k] : settings.boxMin[k];
      hi[k] = hi[k] < settings.boxMax[k] ? hi[k] : settings.boxMax[k];
    }
    box = {{lo[0], lo[1], lo[2]}, {hi[0], hi[1], hi[2]}};
    pool.barrier();
  }
  return resize(box);
}

// The first pass takes its step from the speed the frame starts with.
bool frameRun_t::firstStep() {
  const float s0 = maxVelocityMagnitude(field(kFieldVelocityX), field(kFieldVelocityY), field(kFieldVelocityZ),
                                        field(kFieldDivergence));
  if (!std::isfinite(s0)) {
    fail(kFrameSpeedInvalid, "[GeneralFluidSimulator]: The velocity is not finite; the frame is stopped!");
    return false;
  }
  cflStep(s0, simVoxelSize, settings.cfl, remaining, dt);
  return true;
}

// Walls: where the user asked for one and the grid reaches that face of the fixed box.
void frameRun_t::walls() {
  const fieldTopology_t& t = field(kFieldVelocityX).topology;
  const int64_t* fb = context.fixedBounds;
  uint8_t reach = 0;
  if (t.ox <= fb[0]) reach |= 1;
  if (t.nx + t.ox >= fb[3]) reach |= 2;
  if (t.oy <= fb[1]) reach |= 4;
  if (t.ny + t.oy >= fb[4]) reach |= 8;
  if (t.oz <= fb[2]) reach |= 16;
  if (t.nz + t.oz >= fb[5]) reach |= 32;
  faceMask = static_cast<uint8_t>(reach & settings.faceMask);
}

// Obstacles take part when a wall does or an obstacle's distance reaches the grid.
void frameRun_t::obstacles() {
  obstaclesActive = faceMask != 0;
  if (obstaclesActive) return;
  bool anyDistance = false;
  for (const sdfPool_t& p : pools) anyDistance = anyDistance || !p.distance.empty();
  if (!anyDistance) return;
  const fieldTopology_t& t = field(kFieldVelocityX).topology;
  int64_t lo[3], hi[3];
  obstacleIndexBounds(pools, lo, hi);
  const int64_t go[3] = {t.ox, t.oy, t.oz}, gn[3] = {t.nx, t.ny, t.nz};
  obstaclesActive = true;
  for (int k = 0; k < 3; ++k) obstaclesActive = obstaclesActive && lo[k] <= go[k] + gn[k] && hi[k] >= go[k];
}

void frameRun_t::forces() {
  phaseTimer timer(owner, context.times.forces);
  applyForces(dt);
}

void frameRun_t::vorticity() {
  phaseTimer timer(owner, context.times.vorticity);
  coarseVorticity(dt);
  pool.barrier();
}

void frameRun_t::divergence() {
  phaseTimer timer(owner, context.times.divergence);
  stampObstacleVelocity(context);
  Divergence(field(kFieldVelocityX), field(kFieldVelocityY), field(kFieldVelocityZ), field(kFieldDivergence), faceMask,
             pools);
  pool.barrier();
}

void frameRun_t::pressure() {
  phaseTimer timer(owner, context.times.pressure);
  pressureSolveStats_t stats;
  const gfsPressureParams_t& pp = *context.pressure;
  if (obstaclesActive && context.state->dispatcherSDF)
    SolverMGSDF(field(kFieldDivergence), field(kFieldPressure), field(kFieldWork8), field(kFieldWork9),
                field(kFieldWork10), *context.state->dispatcherSDF, faceMask, pools, context.obstacles->stamp,
                pp.tolerance, pp.maxIterations, &stats);
  else if (!obstaclesActive && context.state->dispatcher)
    SolverMG(field(kFieldDivergence), field(kFieldPressure), field(kFieldWork8), field(kFieldWork9),
             field(kFieldWork10), *context.state->dispatcher, pp.tolerance, pp.maxIterations, &stats);
  pool.barrier();
  if (owner) context.pressureIterations += stats.iterations;
}

// Projection: the pressure gradient leaves the velocity free of divergence; its largest speed
// sizes the next step.
bool frameRun_t::projection() {
  {
    phaseTimer timer(owner, context.times.projection);
    speed = Pressure(field(kFieldVelocityX), field(kFieldVelocityY), field(kFieldVelocityZ), field(kFieldPressure),
                     faceMask, pools);
  }
  if (std::isfinite(speed)) return true;
  fail(kFrameSpeedInvalid, "[GeneralFluidSimulator]: The velocity is not finite; the frame is stopped!");
  return false;
}

bool frameRun_t::nextStep() {
  if (first) remaining = remaining + dt;
  cflStep(speed, simVoxelSize, settings.cfl, remaining, dt);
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
  const int64_t n = advectionSubsteps(dt, speed, voxelSize);
  {
    phaseTimer timer(owner, context.times.advection);
    const float sub = n > 0 ? dt / static_cast<float>(n) : 0.0f;
    for (int64_t k = 0; k < n; ++k) advectSubstep(context, sub);
    maskObstacleVoxels(context);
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
    phaseTimer timer(owner, context.times.diffusion);
    diffuseChannels(dt);
  }
  if (context.channels.rest) {
    relaxRestPosition(field(kFieldRestX), field(kFieldRestY), field(kFieldRestZ),
                      dt / settings.frameTime / settings.restRelaxation);
    pool.barrier();
  }
}

void frameRun_t::endPass() {
  fieldOpParallel(field(kFieldDivergence));
  pool.barrier();
  passes += 1;
  first = false;
}

void frameRun_t::finish() {
  if (!owner) return;
  context.passes = passes;
  context.substeps = substepsTotal;
  context.times.total = secondsSince(start);
  finalLog();
}

}  // namespace

void runSimulationJob(CThreadPool& pool, gfsJobContext_t& context) {
  pool.runOnAllThreads([&context] { runSimulationFrame(context); });
}

void runSimulationFrame(gfsJobContext_t& context) {
  frameRun_t run(context);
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
