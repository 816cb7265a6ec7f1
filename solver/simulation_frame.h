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

#include "core_system/thread_pool.h"
#include "solver/frame_context.h"

namespace dravcore {

// A frame never runs more passes than this: at that count the speed is absurd for the CFL
// number and the frame stops with an error.
constexpr int64_t kMaxPassesPerFrame = 256;

// Runs runSimulationFrame on the calling thread (participant 0; it must own the pool) and on
// every worker, and returns when all have finished.
void runSimulationJob(CThreadPool& pool, gfsJobContext_t& context);
// The frame body; every participant calls it.
void runSimulationFrame(gfsJobContext_t& context);

}  // namespace dravcore
