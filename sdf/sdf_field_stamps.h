// Stamping SDF pools into voxel fields (the StampSDF nodes' kernels).
//
// Collective: every participant of the running pool job calls these with the same
// arguments in the same order (outside a job the calling thread runs them alone). Each pool
// is stamped over its index overlap with the target, z layers shared in chunks of 2, with a
// barrier after each pool, so pools are stamped one after another. Lines are logged by
// participant 0 only.
//
// The window: per pool, a = f0 x M and b = f1 x M (M the pool's largest value); a voxel of
// distance d is stamped when t = (d - b) / (a - b) lies in [-0.001, 1.001] (a = b stamps
// nothing), with the value (f2 - f3) t + f3.
#pragma once

#include <functional>
#include <string>

#include "math/bbox.h"
#include "math/field3d.h"
#include "math/vec.h"
#include "sdf/sdf_pool.h"

namespace dravcore {

// (target voxel, value, position) and (target voxel, value, weight, position).
using scalarStamp3_t = std::function<void(float&, float, const vec3_t<float>&)>;
using scalarStamp4_t = std::function<void(float&, float, float, const vec3_t<float>&)>;
// (destination vector, value, position) and (destination vector, value, vector, position).
using vectorStamp3_t = std::function<void(vec3_t<float>&, float, const vec3_t<float>&)>;
using vectorStamp4_t = std::function<void(vec3_t<float>&, float, const vec3_t<float>&, const vec3_t<float>&)>;

// World box of the pools' grids (first to last voxel per axis); pools without voxels are
// left out; an empty list gives the inverted box (min FLT_MAX, max -FLT_MAX).
bbox_t<float> sdfPoolsWorldBounds(const sdfPoolList& pools);

// The pool's float attribute of that name, or null.
attr_t<float>* findFloatAttribute(sdfPool_t& pool, const std::string& name);
const attr_t<float>* findFloatAttribute(const sdfPool_t& pool, const std::string& name);
// True when every pool has such an attribute (true for an empty list).
bool allAttributesAreFloat(const sdfPoolList& pools, const std::string& name);

// Scalar stamps into `target`, weight = the voxel's distance (SDFStamp), the attribute's
// value (SDFScalarAttrStamp) or none (SDFTrimeshScalarStamp). A target voxel size different
// from the first pool's: the routine's spacing warning, nothing stamped.
void SDFStamp(const sdfPoolList& pools, CDataField3D<float>& target, float f0, float f1, float f2, float f3,
              const scalarStamp4_t& fn);
void SDFScalarAttrStamp(const sdfPoolList& pools, CDataField3D<float>& target, float f0, float f1, float f2, float f3,
                        const std::string& name, const scalarStamp4_t& fn);
void SDFTrimeshScalarStamp(const sdfPoolList& pools, CDataField3D<float>& target, float f0, float f1, float f2,
                           float f3, const scalarStamp3_t& fn);

// Vector stamps into X, Y, Z (one grid): the pool's outermost layer is left out. Nothing
// when X, Y, Z are empty or of different grids.
void SDFVectorValueStamp(const sdfPoolList& pools, CDataField3D<float>& X, CDataField3D<float>& Y,
                         CDataField3D<float>& Z, float f0, float f1, float f2, float f3, const vectorStamp3_t& fn);
// The same with the normalized distance gradient (central differences; (0, 0, 0) where they
// all vanish) as the vector argument.
void SDFGradientStamp(const sdfPoolList& pools, CDataField3D<float>& X, CDataField3D<float>& Y, CDataField3D<float>& Z,
                      float f0, float f1, float f2, float f3, const vectorStamp4_t& fn);

// Refits `target` to the box covering itself and the pools, clipped to [boxMin, boxMax],
// at voxel size `voxel`, keeping the content of the part that remains (through `scratch`,
// which afterwards holds the previous grid and content). Nothing when the box equals the
// target's bounds. The content is never lost: a voxel size the field refuses (below 0.001
// or NaN) gives the warning "<tag>: Refit voxel size is below 0.001; target field left as
// it was!", a grid above the size limit or a failed allocation give the error "<tag>: Unable
// to expand target field!" followed by "<tag>: Target field left as it was!", and the target
// keeps its grid and content. Returns true when the target was refitted (the same on every
// participant).
bool expandTargetField(CDataField3D<float>& target, CDataField3D<float>& scratch, float voxel, const sdfPoolList& pools,
                       const vec3_t<float>& boxMin, const vec3_t<float>& boxMax, const char* tag);

// The memory check of a refit, made before any target moves: `targets` grids of the one a
// refit of `target` would make (the vector stamp refits three targets of one grid) against
// the memory limit. Above it: the limit's error line, then "<tag>: Unable to expand target
// field!" and "<tag>: Target field left as it was!", and false (no refit is to be made).
// True when the refit fits, or makes no grid, or is refused by expandTargetField's own
// checks, which then say so.
bool refitWithinMemoryLimit(const CDataField3D<float>& target, int64_t targets, float voxel, const sdfPoolList& pools,
                            const vec3_t<float>& boxMin, const vec3_t<float>& boxMax, const char* tag);

}  // namespace dravcore
