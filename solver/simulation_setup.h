// The simulator's set-up of one frame: which fields take part, the lists the frame resizes,
// the fields that drive the adaptive container, then the frame job on the library's pool.
#pragma once
#include <cstdint>

#include "solver/simulation_frame.h"

namespace dravcore {

enum gfsSetupResult_t : int {
  kSetupRan = 0,         // a frame ran; the context says how it ended
  kSetupInvalidFactory,  // not 15 factory fields: "[GeneralFluidSimulator]: Invalid factory fields passed!"
  kSetupVoxelMismatch,   // "[GeneralFluidSimulator]: SDF and fields voxelsize mismatch!"
  kSetupInvalidBox,      // the fixed box cannot be put on the voxel grid
  kSetupOutOfMemory,     // the lists could not be built
};

// Runs on the thread that evaluates the node: checks the fields, empties the fields of channels
// that do not run and the history that is not in use, keeps the user-field history in step,
// builds the lists, sizes the library's pool for `participants` (0: as many as the machine has;
// the caller becomes its owner) and runs one frame.
// `context` receives the frame's result, pass counts and phase times.
gfsSetupResult_t setupSimulation(CFluidSolverState& state, const gfsParameters_t& params,
                                 CDataField3D<float>* const* factory, int64_t factoryCount, obstacleUnion_t& obstacles,
                                 const gfsUserField_t* users, int64_t userCount, gfsJobContext_t& context,
                                 int64_t participants = 0);

}  // namespace dravcore
