// What the .vdb transfers will allocate, estimated before they start so that the memory limit
// can refuse them first: the grid a field's conversion builds for a write, and the grid (and
// dense field) a read builds from a file.
#pragma once

#include <cstdint>
#include <istream>

#include "core_system/memory_budget.h"
#include "math/field3d.h"
#include "vdb_io/openvdb_headers.h"
#include "vdb_io/vdb_scan.h"

namespace dravcore {

// Adds to `need` what fieldToFloatGrid(field) may allocate: a leaf (node and values) for
// every 8^3 block of grid coordinates the field's voxels reach, as if every block held an
// active voxel, the internal nodes above them, and for each participant of the thread pool
// that builds a part (at most one per z layer of blocks) one more z layer of internal nodes.
void addFloatGridBytes(memoryEstimate_t& need, const CDataField3D<float>& field);

// What reading a grid of that topology takes: its nodes, its leaves with their values, the
// buffers its values pass through while they are read (the decompressor's among them) and,
// when `dense`, a float for every voxel of its active box: the least the dense field filled from
// it takes (the field pads that box and repeats a coarse axis's voxels, and is checked again at its
// own size before it is allocated).
memoryEstimate_t vdbReadEstimate(const vdbTopology_t& topology, bool dense);

}  // namespace dravcore
