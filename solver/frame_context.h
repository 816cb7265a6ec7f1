// What one frame's job reads and writes: the positions of the factory fields, how the frame
// ended, its phase times, and the job context every participant of the frame shares.
#pragma once
#include <cstdint>

#include "core_system/garray.h"
#include "core_system/thread_pool.h"
#include "math/field3d.h"
#include "solver/frame_kernels.h"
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

// How a frame ended.
enum gfsFrameResult_t : int {
  kFrameDone = 0,
  kFrameResizeFailed = 1,       // the fields could not be put on the container (they were emptied)
  kFrameSpeedInvalid = 2,       // the velocity is not finite
  kFrameTooManyPasses = 3,      // the CFL rule asks for more than kMaxPassesPerFrame passes
  kFrameContainerTooLarge = 4,  // the container exceeds the voxel limit (the fields are untouched)
};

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

}  // namespace dravcore
