// Body forces and the per-voxel changes of the scalar channels of the fluid simulator, applied
// in one sweep per pass. The frame calls exactly one kernel, chosen by the channels that run:
//
//   none                              applyForcesBase
//   density                           applyForcesDensity
//   density, temperature              applyForcesDensityTemperature
//   temperature, fuel                 applyForcesTemperatureFuel
//   density, temperature, fuel        applyForcesAll
//
// Fields (all on the grid of u): u, v, w velocity (changed); wx, wy, wz, wm curl components and
// magnitude (written only when fine confinement runs); rho density, T temperature, F fuel and
// D divergence (changed).
//
// Every kernel is collective (every participant of the running pool job calls it with the same
// arguments) and ends with a barrier. Steps:
//  1. When a field is empty or not on u's grid, participant 0 logs "[ForceApplication]: Some of
//     input fields are invalid or have mismatched topology!" and nothing changes.
//  2. The six faces of u, v and w set to 0. Barrier.
//  3. Fine confinement only (4 h > vorticity scale and strength != 0): w = c curl(u), wm = |w|
//     over the voxels outside the first and last z planes (c = 0.5 / (s h)); the first and last
//     z planes of wm set to 0. Barrier.
//  4. Over the voxels outside the first and last z planes: the channel update, then drag and
//     buoyancy along +y, then (fine only) the confinement u += strength h (n x w), n the direction
//     of grad wm (no time-step factor). Barrier.
// Neighbours are taken in the flat array, so buoyancy and confinement can leave non-zero velocity
// on the x and y faces after step 2. Curves are looked up lane by lane; 1 / |grad wm| is the
// reciprocal estimate with one Newton step.
//
// dt is the time step of the pass and spaceScale the solver's space scale s.
#pragma once

#include "math/field3d.h"
#include "solver/simulator_params.h"

namespace dravcore {

// No channel: the velocity only takes drag, u *= 1 + kd (kd = -dt drag clamped to [-1, 0]), and
// fine confinement.
void applyForcesBase(CDataField3D<float>& u, CDataField3D<float>& v, CDataField3D<float>& w, CDataField3D<float>& wx,
                     CDataField3D<float>& wy, CDataField3D<float>& wz, CDataField3D<float>& wm,
                     const gfsForceParams_t& forces, float dt, float spaceScale);

// rho = clamp(rho - dt A(rho), 0, 1); v gains rho dt gravity densityBuoyancy.
void applyForcesDensity(CDataField3D<float>& u, CDataField3D<float>& v, CDataField3D<float>& w, CDataField3D<float>& wx,
                        CDataField3D<float>& wy, CDataField3D<float>& wz, CDataField3D<float>& wm,
                        CDataField3D<float>& rho, const gfsForceParams_t& forces, float dt, float spaceScale);

// T = max(T - dt B(T), 0), then the density update; v gains T gT + rho gRho.
void applyForcesDensityTemperature(CDataField3D<float>& u, CDataField3D<float>& v, CDataField3D<float>& w,
                                   CDataField3D<float>& wx, CDataField3D<float>& wy, CDataField3D<float>& wz,
                                   CDataField3D<float>& wm, CDataField3D<float>& rho, CDataField3D<float>& T,
                                   const gfsForceParams_t& forces, float dt, float spaceScale);

// Combustion: fuel burns where T >= ignition temperature (negative fuel is clipped to 0 and the
// clipped amount counts as burned), fuel above the limit decays toward it, the burned amount q
// expands the flow (D -= expansion(F) s h q) and heats it; T is cooled and kept within
// [0, ceiling]; v gains F gF + T gT.
void applyForcesTemperatureFuel(CDataField3D<float>& u, CDataField3D<float>& v, CDataField3D<float>& w,
                                CDataField3D<float>& wx, CDataField3D<float>& wy, CDataField3D<float>& wz,
                                CDataField3D<float>& wm, CDataField3D<float>& T, CDataField3D<float>& F,
                                CDataField3D<float>& D, const gfsForceParams_t& forces,
                                const gfsCombustionParams_t& combustion, float dt, float spaceScale);

// Combustion with smoke: rho += q smoke(F) smokeTemperature(T), then the density update; v gains
// F gF + T gT + rho gRho.
void applyForcesAll(CDataField3D<float>& u, CDataField3D<float>& v, CDataField3D<float>& w, CDataField3D<float>& wx,
                    CDataField3D<float>& wy, CDataField3D<float>& wz, CDataField3D<float>& wm, CDataField3D<float>& rho,
                    CDataField3D<float>& T, CDataField3D<float>& F, CDataField3D<float>& D,
                    const gfsForceParams_t& forces, const gfsCombustionParams_t& combustion, float dt,
                    float spaceScale);

}  // namespace dravcore
