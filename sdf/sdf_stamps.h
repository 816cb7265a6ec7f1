// Stamps that write SDF pools into voxel fields.
//
// Collective forms (SDFMaskStamp, stampSDFIntoField, SDFVectorAttributeStamp): every
// participant of the running thread-pool job calls them with the same arguments, in the
// same order; outside a job the calling thread runs them alone. They split the overlap of
// pool and field by z layers (chunks of 2) with the pool's parallel loop, and stamp pool
// after pool with a barrier after each, so a later pool overwrites an earlier one where
// they overlap. Log lines are written once per call, by participant 0 (or by the caller
// outside a job).
//
// Serial forms (SDFMaskStampSerial, stampPoolMaskSerial): the same mask on the calling
// thread alone, for set-up code that runs before or outside a job.
//
// Pool and target are matched by lattice index (whole-voxel origins): only the first pool's
// voxel size is compared with the target's; a list whose later pools have another voxel size
// is stamped by index as if the spacing matched (the union gives every pool of a stream one
// voxel size).
#pragma once

#include <functional>
#include <string>

#include "math/field3d.h"
#include "math/vec.h"
#include "sdf/sdf_pool.h"

namespace dravcore {

// Writes `value` into every target voxel where a pool's voxel is solid (sdfVoxelIsSolid),
// pool by pool in list order with a barrier after each. Nothing for an empty list. When the
// target's voxel size differs from the first pool's: the warning "[SDFMaskStamp]: SDF
// spacing and inmask spacing mismatch! Need to revoxelizate!" and nothing stamped. `target`
// is a field's grid record (or a multigrid level's, which has the same layout) and `values`
// its value array.
void SDFMaskStamp(const sdfPoolList& pools, const fieldTopology_t* target, float* values, float value);
void SDFMaskStamp(const sdfPoolList& pools, CDataField3D<float>& field, float value);

// One pool's share of SDFMaskStamp over the index overlap of the two grids; no voxel-size
// check and no closing barrier. `pools` is not used.
void stampSDFIntoField(const sdfPoolList& pools, const sdfPool_t& pool, const fieldTopology_t* target, float* values,
                       float value);

// SDFMaskStamp on the calling thread alone, with the same checks and warning.
void SDFMaskStampSerial(const sdfPoolList& pools, const fieldTopology_t* target, float* values, float value);
// One pool's mask on the calling thread; no voxel-size check.
void stampPoolMaskSerial(const sdfPool_t& pool, const fieldTopology_t* target, float* values, float value);

// combine(field vector (in/out), weight, attribute vector, world position of the voxel).
using sdfVectorCombine_t = std::function<void(vec3_t<float>&, float, const vec3_t<float>&, const vec3_t<float>&)>;

// Writes a vec3_t<float> attribute of every pool into the fields X, Y, Z, weighted by depth.
// Per pool: a = A, b = B (times the pool's largest value with `scale`); each voxel of the
// overlap that leaves out the pool's outermost layer, with t = (d - b) / (a - b) in
// [-0.001, 1.001], gets f = (X, Y, Z) there, combine(f, wB + (wA - wB) t, attribute value,
// world position), and f written back.
//  - some pool lacks the attribute or has another type: the warning "[SDFVectorAttributeStamp]:
//    Attribute with name <name> not found or has non-vector3float type!", nothing stamped;
//  - an empty list, an empty field or fields of different grids: nothing, no message;
//  - X's voxel size differs from the first pool's: the warning "[SDFVectorAttributeStamp]: SDF
//    spacing and infield spacing mismatch! Need to revoxelizate!", nothing stamped;
//  - a pool whose attribute holds not one value per voxel: the error "[SDFVectorAttributeStamp]:
//    Vector attribute <name> has invalid size!", that pool skipped.
void SDFVectorAttributeStamp(const sdfPoolList& pools, CDataField3D<float>& X, CDataField3D<float>& Y,
                             CDataField3D<float>& Z, const std::string& name, float A, float B, float weightA,
                             float weightB, bool scale, const sdfVectorCombine_t& combine);

}  // namespace dravcore
