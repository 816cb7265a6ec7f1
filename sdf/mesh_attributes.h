// Per-voxel attributes of SDF pools filled from per-corner mesh values: each voxel
// interpolates the three corner values of its nearest triangle with the barycentric weights
// of its record.
#pragma once

#include <string>

#include "core_system/garray.h"
#include "math/vec.h"
#include "sdf/sdf_pool.h"

namespace dravcore {

// The pool's attribute `name` of the variant's type: an existing one is returned unchanged
// (none when it has another type); a new one gets one value per voxel, all `defaultValue`.
// When the values cannot be allocated: the error "[SDFPoolAttrAttacher]: Unable to alloc data
// for attribute! Removing attribute with name name = <name>", the attribute removed, none.
attr_t<float>* SDFPoolAttrAttacher(sdfPool_t& pool, const std::string& name, float defaultValue);
attr_t<vec3_t<float>>* SDFPoolAttrAttacher(sdfPool_t& pool, const std::string& name, const vec3_t<float>& defaultValue);

// Fills attribute `name` of every pool of the stream from per-corner values (three per
// triangle, triangle t at 3t .. 3t + 2): value = (b c1 + a c0) + ((1 - a) - b) c2 with
// a = u / 65534, b = v / 65534 of the voxel's record. A count that is not a multiple of 3:
// the error "[SDFTrimeshAttributeTransfer]: Input data has invalid size!", nothing written,
// no stamp. A pool is skipped when it lacks the attribute (or has another type) or when the
// stream's triangle count is not count / 3. Voxels without a record (a pool with fewer
// records than voxels), and records naming a triangle beyond the values, keep their value.
// Then a fresh change stamp.
void SDFTrimeshAttributeTransfer(sdfStream_t& stream, const std::string& name, const GArray<float>& corners);
void SDFTrimeshAttributeTransfer(sdfStream_t& stream, const std::string& name, const GArray<vec3_t<float>>& corners);

}  // namespace dravcore
