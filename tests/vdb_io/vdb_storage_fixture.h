// The grids the storage tests read, and the 24 ways OpenVDB stores them: every compression
// (none, zip, the active mask, Blosc and their blends), values as half floats or not, with its
// statistics or not. Compiled once (vdb_storage_fixture.cpp) for the tests that share it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vdb_io/openvdb_headers.h"

namespace vdbiotest {

// A float grid "density", a level set (a background of its own, and nodes whose values are all
// inactive) with active tiles at every level, and a Vec3s grid "velocity" with a vector at
// each of its active voxels.
openvdb::GridPtrVec storageGrids();

// An active tile of a float grid: its level (1 for the nodes above the leaves), a coordinate
// inside it and its value.
struct floatTile_t {
  openvdb::Index level = 1;
  openvdb::Coord at;
  float value = 0.0f;
};

// A float grid named `name` (background 0) with the voxels set active, then the tiles added.
openvdb::GridBase::Ptr floatGrid(const std::string& name, const std::vector<std::pair<openvdb::Coord, float>>& voxels,
                                 const std::vector<floatTile_t>& tiles = {});

// One way of storing the grids: OpenVDB's compression flags, half floats, statistics.
struct vdbStorage_t {
  uint32_t compression = 0;
  bool half = false;
  bool statistics = false;

  std::string name() const {
    return std::to_string(compression) + (half ? " half" : "") + (statistics ? " statistics" : "");
  }
};

std::vector<vdbStorage_t> allStorages();

// Writes the grids to `path` with OpenVDB's own file writer, stored that way.
void writeInStorage(const std::string& path, const openvdb::GridPtrVec& grids, const vdbStorage_t& storage);

}  // namespace vdbiotest
