// The OpenVDB file formats the .vdb reads take, and the changes of layout between them that the
// reads follow, each named once.
#pragma once

#include <cstdint>

#include "vdb_io/openvdb_headers.h"

namespace dravcore {

// The oldest format read (grid instancing): from it a grid's transform precedes its topology and
// its descriptor names an instance parent.
constexpr uint32_t kVdbOldestReadFormat = openvdb::OPENVDB_FILE_VERSION_GRID_INSTANCING;
// The newest format read: the library's own.
constexpr uint32_t kVdbNewestReadFormat = openvdb::OPENVDB_FILE_VERSION;

// From this format a grid's transform is stored as maps and its name in its metadata (before it,
// the old linear or frustum transform, and the name in its descriptor alone).
constexpr uint32_t kVdbMapTransformFormat = openvdb::OPENVDB_FILE_VERSION_NEW_TRANSFORM;
static_assert(kVdbMapTransformFormat == openvdb::OPENVDB_FILE_VERSION_NO_GRIDMAP, "one change of layout");

// From this format a frustum's index box is stored in doubles (before it, in integers).
constexpr uint32_t kVdbDoubleFrustumBoxFormat = openvdb::OPENVDB_FILE_VERSION_FLOAT_FRUSTUM_BBOX;

// From this format (mask compression) each grid opens with its own compression flags, a node's
// values open with a byte that says which of them are stored, and an internal node stores a value
// for every entry. Before it, each leaf's buffer opens with the leaf's origin and its count of
// buffers, and an internal node stores values for its entries without a child alone.
constexpr uint32_t kVdbMaskCompressionFormat = openvdb::OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION;

}  // namespace dravcore
