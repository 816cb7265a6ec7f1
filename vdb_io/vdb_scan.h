// A float or Vec3s grid in a .vdb file, read before OpenVDB reads it: what its topology says the
// tree will hold, and its leaves' buffers, each count, origin and chunk of values checked against
// what OpenVDB will read and against the grid's bytes in the file.
#pragma once

#include <cstdint>
#include <istream>
#include <vector>

#include "vdb_io/openvdb_headers.h"

namespace dravcore {

// What the topology of a grid in a file says its tree will hold, read before its buffers.
struct vdbTopology_t {
  int64_t nodeBytes = 0;        // the internal nodes and the root's entries
  int64_t leaves = 0;           // leaf nodes, each sizeof the node and then its values
  int64_t leafNodeBytes = 0;    // one leaf node without its values
  int64_t leafValueBytes = 0;   // the values of one leaf
  int64_t decompressBytes = 0;  // what reading the largest node's values takes meanwhile
  openvdb::CoordBBox active;    // the active voxels and tiles (empty when none)
  // In layouts that store each leaf's origin in its buffer (before kVdbMaskCompressionFormat),
  // the leaves' origins in the order OpenVDB reads their buffers: the root's children by origin,
  // each child's leaves in the order of its topology.
  std::vector<openvdb::Coord> leafOrigins;

  // What the tree takes before its leaves get their values.
  int64_t bytesWithoutValues() const;
};

// True for the grids whose topology scanVdbTopology reads (float and Vec3s grids).
bool canScanVdbTopology(const openvdb::GridBase& grid);

// Reads the topology of `grid`'s tree from `is` (just after the grid's transform, the stream
// tagged with the file's version and the grid's compression as OpenVDB reads it) without
// building it, up to `end`, and leaves the stream just after it: false when it does not lie
// within or cannot be read, the file's format is older than kVdbOldestReadFormat, a node's chunk
// of values does not hold exactly its values (as for the leaves below), a root entry (tile or
// child) does not lie at a multiple of the child's size or shares its origin with another, or a
// root tile's active flag is neither 0 nor 1. `fromHalf`: the values are stored as half floats.
bool scanVdbTopology(std::istream& is, const openvdb::GridBase& grid, int64_t end, bool fromHalf,
                     vdbTopology_t& topology);

// Reads the buffers of the leaves of `topology` from `is` (just after the topology
// scanVdbTopology read, the stream tagged the same way) as OpenVDB reads them, up to `end`: the
// file offset just after them, or -1 when they do not lie within, a chunk of values does not hold
// exactly the values OpenVDB reads into a leaf (a raw chunk their bytes, a Blosc chunk a header
// that agrees with it, a compressed chunk one that lies in the grid), or a leaf's stored origin is
// not its place. The stream may be left anywhere.
int64_t scanVdbLeafBuffers(std::istream& is, const openvdb::GridBase& grid, const vdbTopology_t& topology, int64_t end,
                           bool fromHalf);

}  // namespace dravcore
