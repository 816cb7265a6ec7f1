// What the fluid simulator keeps between evaluations: the history fields of the smart scheme,
// the coarse velocity of the coarse vorticity step, the history of user fields, the two
// multigrid dispatchers of the pressure solve and the time of the last evaluation.
//
// Everything here runs on the thread that evaluates the node, before or after a frame.
#pragma once
#include <cstdint>
#include <map>

#include "math/field3d.h"
#include "solver/multigrid_dispatch.h"
#include "solver/obstacle_union.h"

namespace dravcore {

// State fields, by role.
enum : int {
  kStateDensityHistory = 0,      // 0, 1, 2
  kStateTemperatureHistory = 3,  // 3, 4, 5
  kStateFuelHistory = 6,         // 6, 7, 8
  kStateRestHistory = 9,         // 9 .. 17: three per component
  kStateVelocityHistory = 18,    // 18 .. 26: three per component
  kStateCoarseVelocity = 27,     // 27, 28, 29
  kStateFieldCount = 31,
};

// One user field of the frame (borrowed from its stream).
struct gfsUserField_t {
  CDataField3D<float>* field = nullptr;
  uint8_t drives = 0;      // drives the adaptive container
  float threshold = 0.0f;  // content-box threshold
  float diffusion = 0.0f;  // diffusion coefficient (the node passes 0)
  int32_t scheme = 0;      // advection scheme code
};

// The history triple of a user field advected with the smart scheme; owned by the map.
struct gfsSmartAux_t {
  uint8_t inUse = 0;
  CDataField3D<float>* history[3] = {nullptr, nullptr, nullptr};
};

class CFluidSolverState {
 public:
  std::map<const CDataField3D<float>*, gfsSmartAux_t> aux;  // keyed by the user field's address
  CMGDispatcher* dispatcher = nullptr;                      // null when it could not be allocated
  CMGDispatcherSDF* dispatcherSDF = nullptr;                // likewise
  CDataField3D<float> fields[kStateFieldCount];
  // Curl x, y, z and magnitude of the coarse vorticity step, on the coarse grid (kept here so
  // that the frame's fine work fields never change grid for it).
  CDataField3D<float> coarseWork[4];
  double lastTime;  // scene time of the last evaluation; -DBL_MAX when none

  CFluidSolverState();
  ~CFluidSolverState();
  CFluidSolverState(const CFluidSolverState&) = delete;
  CFluidSolverState& operator=(const CFluidSolverState&) = delete;
};

// Frees the dispatchers, the state fields and every user-field history.
void destroySolverState(CFluidSolverState& state);
// Clears the density, temperature, fuel and velocity history and the coarse velocity (a group
// whose first field holds more than 512 MiB gives its storage back; smaller groups keep it),
// frees every user-field history, and forgets the last time. The rest-position history stays.
void resetSimulation(CFluidSolverState& state);
// Finds or creates (three empty fields) the history entry of a user field and marks it in use.
// Null when the entry cannot be created.
gfsSmartAux_t* getSmartAux(CFluidSolverState& state, const CDataField3D<float>* field);
// The entry's three history fields, or three nulls.
void findFieldEntry(CFluidSolverState& state, CDataField3D<float>* out[3], const CDataField3D<float>* field);
void resetFieldEntryFlags(CFluidSolverState& state);
// Frees the history of every entry not marked in use and erases those entries.
void releaseUnusedFields(CFluidSolverState& state);
// Storage of a field as the memory report and the reset count it: voxel capacity x 4 plus the
// field object.
uint64_t fieldBytes(const CDataField3D<float>& f);

// The node's user data.
struct gfsCache_t {
  obstacleUnion_t obstacles;
  CFluidSolverState state;
};

// Allocated 64-byte aligned and constructed; null when memory runs out.
gfsCache_t* createSimulatorCache();
void destroySimulatorCache(gfsCache_t* cache);

}  // namespace dravcore
