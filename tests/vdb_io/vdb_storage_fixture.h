// The grids the storage tests read, and the 24 ways OpenVDB stores them: every compression
// (none, zip, the active mask, Blosc and their blends), values as half floats or not, with its
// statistics or not; and a float grid written byte by byte in OpenVDB's older layouts. Compiled
// once (vdb_storage_fixture.cpp) for the tests that share it.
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

// A file holding one float grid "density" (background 0, voxel size 0.5) written byte by byte in
// one of OpenVDB's older layouts, file formats 215 to 221 (the current library writes only its
// own), and where its counts and lengths lie. Each leaf is a child of the root of its own, all
// 512 voxels active; the root's children are stored in the order given, their leaves' buffers
// in the order OpenVDB reads them (the children by origin), each leaf's values a raw chunk
// (a negative size, then the values) behind its origin.
struct olderLayoutFile_t {
  std::string bytes;
  openvdb::FloatGrid::Ptr grid;    // the grid the file holds
  size_t format = 0;               // the file format number
  size_t positions = 0;            // the grid descriptor's positions: the grid's, its buffers', its end
  size_t tileCount = 0;            // the root's count of tiles
  size_t transformName = 0;        // the length of the transform's type name
  std::vector<size_t> leafOrigin;  // each leaf's stored origin, in the order of the buffers
  std::vector<size_t> leafChunk;   // each leaf's chunk size, in the order of the buffers
};
// Leaf `n` (in the order given) holds at voxel offset i the value n + 1 + i / 1024. The leaves'
// origins must be multiples of 8, each in a child of the root (4096 voxels a side) of its own.
olderLayoutFile_t olderLayoutFile(uint32_t format, const std::vector<openvdb::Coord>& leaves);

}  // namespace vdbiotest
