// A grid's transform in a .vdb file, read before OpenVDB reads it: every type name it reads by a
// stored length, and the maps those names choose, checked against what the file holds.
#pragma once

#include <cstdint>

#include "vdb_io/vdb_bytes.h"

namespace dravcore {

// The longest type name (of a map, or of a metadata value) a .vdb file is read with.
constexpr uint32_t kLongestVdbTypeName = 64;

// Reads the transform of a grid stored in file format `format` from `bytes` as OpenVDB's
// Transform::read will: true when each type name is at most kLongestVdbTypeName bytes and names
// a map OpenVDB reads (a registered map; before kVdbMapTransformFormat, the linear and frustum
// transforms of that layout), a frustum's inner map (read by a name of its own) is a registered map that is not
// a frustum, and all of it lies before the bound. `bytes` is left after the transform.
bool scanVdbTransform(CVdbBytes& bytes, uint32_t format);

}  // namespace dravcore
