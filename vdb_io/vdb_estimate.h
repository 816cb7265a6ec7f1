// What the .vdb transfers will allocate, estimated before they start so that the memory limit
// can refuse them first: the grid a field's conversion builds for a write, and the grid (and
// dense field) a read builds from a file.
#pragma once

#include <cstdint>
#include <istream>

#include "core_system/memory_budget.h"
#include "math/field3d.h"
#include "vdb_io/openvdb_headers.h"

namespace dravcore {

// Adds to `need` what fieldToFloatGrid(field) may allocate: a leaf (node and values) for
// every 8^3 block of grid coordinates the field's voxels reach, as if every block held an
// active voxel, the internal nodes above them, and for each participant of the thread pool
// that builds a part (at most one per z layer of blocks) one more z layer of internal nodes.
void addFloatGridBytes(memoryEstimate_t& need, const CDataField3D<float>& field);

// What the topology of a grid in a file says its tree will hold, read before its buffers.
struct vdbTopology_t {
  int64_t nodeBytes = 0;        // the internal nodes and the root's entries
  int64_t leaves = 0;           // leaf nodes, each sizeof the node and then its values
  int64_t leafNodeBytes = 0;    // one leaf node without its values
  int64_t leafValueBytes = 0;   // the values of one leaf
  int64_t decompressBytes = 0;  // what reading the largest node's values takes meanwhile
  openvdb::CoordBBox active;    // the active voxels and tiles (empty when none)

  // What the tree takes before its leaves get their values.
  int64_t bytesWithoutValues() const;
};

// True for the grids whose topology scanVdbTopology reads (float and Vec3s grids).
bool canScanVdbTopology(const openvdb::GridBase& grid);

// Reads the topology of `grid`'s tree from `is` (just after the grid's transform, the stream
// tagged with the file's version and the grid's compression as OpenVDB reads it) without
// building it, up to `end`: false when it does not lie within or cannot be read. `fromHalf`:
// the values are stored as half floats.
bool scanVdbTopology(std::istream& is, const openvdb::GridBase& grid, int64_t end, bool fromHalf,
                     vdbTopology_t& topology);

// What reading a grid of that topology takes: its nodes, its leaves with their values, the
// buffers its values pass through while they are read (the decompressor's among them) and,
// when `dense`, a float for every voxel of its active box, for the dense field filled from it.
memoryEstimate_t vdbReadEstimate(const vdbTopology_t& topology, bool dense);

// What reading a grid whose topology is not scanned (and filling a dense field from it, when
// `dense`) takes at least, from its metadata `meta` as stored in the file: the tree's size in
// memory as the file's statistics give it, else `gridBytes` (the grid's bytes in the file), and
// a float for every voxel of the active box the statistics give.
memoryEstimate_t vdbReadEstimate(const openvdb::MetaMap& meta, int64_t gridBytes, bool dense);

}  // namespace dravcore
