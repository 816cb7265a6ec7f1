// The frame's advection dispatch: every carried field moved along the velocity by its
// channel's scheme, with the obstacles' velocity stamped before and their masks after.
//
// All routines are collective: every participant of the frame's job calls them with the same
// context; swaps of field storage are made by participant 0 between barriers.
#pragma once

#include "math/field3d.h"
#include "solver/frame_context.h"

namespace dravcore {

// Collective: participant 0 swaps the storage of a and b between two barriers.
void swapOnOwner(CThreadPool& pool, CDataField3D<float>& a, CDataField3D<float>& b);
// Collective: inside the obstacles their velocity replaces the fluid's (nothing without
// obstacle pools); closing barrier.
void stampObstacleVelocity(gfsJobContext_t& context);
// Collective: every kept field after the velocity gets 0 inside the obstacles (nothing without
// obstacle pools); a barrier after each field.
void maskObstacleVoxels(gfsJobContext_t& context);
// Collective: one advection substep of `sub` seconds: the obstacles' own advection of the kept
// fields, their velocity stamp, the scalar channels, the rest position, the user fields and
// last the velocity (moved along itself), then the obstacle masks. The schemes' targets and
// auxiliaries are the frame's work fields; smart advection keeps its history in the state.
void advectSubstep(gfsJobContext_t& context, float sub);

}  // namespace dravcore
