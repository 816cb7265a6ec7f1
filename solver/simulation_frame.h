// One frame of the fluid simulator, run on every participant of a thread-pool job.
//
// The frame time is cut into passes. Each pass fits the grid to the content (or takes the fixed
// box), applies forces and vorticity confinement, makes the velocity divergence-free with walls
// and obstacles, chooses its time step by the CFL rule, moves every carried field along the
// velocity in substeps, diffuses, relaxes the rest position and clears the divergence field.
// All participants take the same path; steps that change field objects (swaps, emptying,
// matching grids) and logging are done by participant 0 between barriers.
#pragma once
#include <cstdint>

#include "core_system/garray.h"
#include "core_system/thread_pool.h"
#include "math/bbox.h"
#include "math/field3d.h"
#include "solver/simulator_params.h"
#include "solver/simulator_state.h"

namespace dravcore {

// Factory fields, by position in the node's "FactoryFields" port.
enum : int {
  kFieldVelocityX = 0,
  kFieldVelocityY = 1,
  kFieldVelocityZ = 2,
  kFieldDensity = 3,
  kFieldTemperature = 4,
  kFieldFuel = 5,
  kFieldTarget = 6,    // advection target, curl and diffusion work
  kFieldPressure = 7,  // also advection auxiliary and curl component
  kFieldWork8 = 8,
  kFieldWork9 = 9,
  kFieldWork10 = 10,  // pressure work, diffusion output, triple-advection target
  kFieldDivergence = 11,
  kFieldRestX = 12,
  kFieldRestY = 13,
  kFieldRestZ = 14,
  kFactoryFieldCount = 15,
};

// A field that drives the adaptive container: voxels at or above the threshold are content.
// With `magnitude` the absolute value is compared (velocity components: flow toward -x counts
// like flow toward +x).
struct gfsBBoxSource_t {
  CDataField3D<float>* field = nullptr;
  float threshold = 0.0f;
  uint8_t magnitude = 0;
};

// How a frame ended.
enum gfsFrameResult_t : int {
  kFrameDone = 0,
  kFrameResizeFailed = 1,       // the fields could not be put on the container (they were emptied)
  kFrameSpeedInvalid = 2,       // the velocity is not finite
  kFrameTooManyPasses = 3,      // the CFL rule asks for more than kMaxPassesPerFrame passes
  kFrameContainerTooLarge = 4,  // the container exceeds the voxel limit (the fields are untouched)
};

// A frame never runs more passes than this: at that count the speed is absurd for the CFL
// number and the frame stops with an error.
constexpr int64_t kMaxPassesPerFrame = 256;

// Seconds spent per phase over a frame, measured by participant 0 between barriers.
struct gfsFrameTimes_t {
  double container = 0.0;  // content box and resize
  double forces = 0.0;
  double vorticity = 0.0;  // the coarse confinement
  double divergence = 0.0;
  double pressure = 0.0;
  double projection = 0.0;
  double advection = 0.0;  // substeps with their obstacle stamps and masks
  double diffusion = 0.0;
  double total = 0.0;
};

// Everything the frame reads, prepared by setupSimulation for one evaluation.
struct gfsJobContext_t {
  const gfsSettings_t* settings = nullptr;
  const GArray<gfsBBoxSource_t>* sources = nullptr;
  CThreadPool* pool = nullptr;
  const GArray<CDataField3D<float>*>* kept = nullptr;     // resized keeping content; u, v, w first
  const GArray<CDataField3D<float>*>* scratch = nullptr;  // resized without content
  CDataField3D<float>* f[kFactoryFieldCount] = {};
  int64_t fixedBounds[6] = {};  // the fixed box in voxels: low x, y, z, high x, y, z
  obstacleUnion_t* obstacles = nullptr;
  gfsChannels_t channels;
  const gfsForceParams_t* forces = nullptr;
  const gfsCombustionParams_t* combustion = nullptr;
  const gfsPressureParams_t* pressure = nullptr;
  const gfsAdvectionSchemes_t* schemes = nullptr;
  const gfsDiffusionParams_t* diffusion = nullptr;
  CFluidSolverState* state = nullptr;
  int64_t userCount = 0;
  const gfsUserField_t* users = nullptr;

  // Written by participant 0.
  int32_t shared = 0;  // a decision participant 0 makes for all, read after a barrier
  gfsFrameResult_t result = kFrameDone;
  int64_t passes = 0;
  int64_t substeps = 0;            // advection substeps over all passes
  int64_t pressureIterations = 0;  // over all passes
  gfsFrameTimes_t times;
};

// Runs runSimulationFrame on the calling thread (participant 0; it must own the pool) and on
// every worker, and returns when all have finished.
void runSimulationJob(CThreadPool& pool, gfsJobContext_t& context);
// The frame body; every participant calls it.
void runSimulationFrame(gfsJobContext_t& context);

// ---------------------------------------------------------------------- field kernels of the frame
// (defined in solver/solver_kernels.cpp)

// Collective: the world box of the interior voxels (one in from every face) at or above their
// source's threshold, over all sources. A source without such a voxel gives the inverted box
// ((n - 2 + o) h, (1 + o) h) per axis; no sources give (+FLT_MAX, -FLT_MAX) per axis.
bbox_t<float> contentBBox(const GArray<gfsBBoxSource_t>& sources);
// Collective: sqrt of the largest max(u^2 + v^2 + w^2, s^2 / 4) outside the first and last z
// planes (an expansion source s counts as a speed of |s| / 2); 0 when a field is empty or the
// grids differ.
float maxVelocityMagnitude(const CDataField3D<float>& u, const CDataField3D<float>& v, const CDataField3D<float>& w,
                           const CDataField3D<float>& s);
// The union of the pools' index boxes [origin, origin + dimensions].
void obstacleIndexBounds(const sdfPoolList& pools, int64_t low[3], int64_t high[3]);
// Collective: moves the rest position toward each voxel's world position by factor (clamped to
// [0, 1], NaN as 0); a voxel holding (0, 0, 0) takes its position. Nothing unless the three
// fields are non-empty and of one grid. No closing barrier.
void relaxRestPosition(CDataField3D<float>& x, CDataField3D<float>& y, CDataField3D<float>& z, float factor);
// Bytes of the pools for the memory report: distances, attributes, nearest-triangle records.
uint64_t sdfPoolsBytes(const sdfPoolList& pools);

// The CFL rule: with remaining time R, speed s, world voxel size hs and CFL number C, the
// pass takes dt = C hs / s when s R / hs / C > 1 (remaining becomes R - dt), else all of R.
void cflStep(float speed, float hs, float cfl, float& remaining, float& dt);
// Advection substeps of a pass: ceil(dt speed / h x 0.18181819) (at most 5.5 voxels each).
int64_t advectionSubsteps(float dt, float speed, float h);

}  // namespace dravcore
