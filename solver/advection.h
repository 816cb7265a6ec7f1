// Advection of scalar fields along a velocity field: the six schemes and their codes.
//
// Calling convention of every scheme:
//  - Collective: every participant of the running thread-pool job calls the routine with the
//    same arguments (outside a job the calling thread runs it alone). Passes are parallel
//    loops in chunks of 4096 voxels, separated by the pool's barrier; the routine does not end
//    with a barrier, so the caller puts one before anyone reads the results.
//  - Fields are borrowed; nothing is allocated. All fields share the velocity's grid (collocated:
//    the velocity of voxel i is (velocityX[i], velocityY[i], velocityZ[i])).
//  - Positions are in voxels: a voxel moves by velocity x dt / (spaceScale x voxel size)
//    voxels per call.
//  - Each routine first checks its fields: all non-empty, on velocityX's grid, at least 2 voxels
//    per axis, and every field it writes distinct from every other argument (a source may be a
//    velocity component). When the check fails nothing is changed, the pool's owner thread logs
//    "[<routine>]: Some of input fields are invalid or have mismatched topology!", and every
//    participant returns false. Otherwise the routine returns true on every participant.
//  - Destinations are written over the layers z = 1 .. nz - 2 only; layers z = 0 and z = nz - 1
//    keep their values. Sources get their six faces set to 0 before they are sampled.
#pragma once

#include <cstdint>

#include "solver/advection_cubic.h"
#include "solver/advection_finite_difference.h"
#include "solver/advection_semi_lagrangian.h"

namespace dravcore {

// Scheme codes shared by the fluid simulator's channels and the AdvectField node's "Type".
enum advectionScheme_t : int32_t {
  kSchemeLinear = 0,      // AdvectLinear (AdvectLinearTriple for a group of three fields)
  kSchemeMaccormack = 1,  // AdvectMaccormack
  kSchemeSmart = 2,       // AdvectSmart
  kSchemeFDA1 = 3,        // AdvectFDA1
  kSchemeFDA3 = 4,        // AdvectFDA3
  kSchemeSharp = 5,       // AdvectSharp
};

}  // namespace dravcore
