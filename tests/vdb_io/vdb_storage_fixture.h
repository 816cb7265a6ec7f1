// The grids the storage tests read, and the 24 ways OpenVDB stores them: every compression
// (none, zip, the active mask, Blosc and their blends), values as half floats or not, with its
// statistics or not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vdb_io/openvdb_headers.h"
#pragma GCC visibility push(default)
#include <openvdb/tools/LevelSetSphere.h>
#pragma GCC visibility pop

namespace vdbiotest {

// A float grid "density", a level set (a background of its own, and nodes whose values are all
// inactive) with active tiles at every level, and a Vec3s grid "velocity" with a vector at
// each of its active voxels.
inline openvdb::GridPtrVec storageGrids() {
  auto density = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(10.0f, openvdb::Vec3f(3, -40, 7), 0.5f);
  density->setName("density");
  density->tree().addTile(1, openvdb::Coord(1024, 0, 0), 2.5f, true);
  density->tree().addTile(2, openvdb::Coord(-4096, 0, 0), 1.5f, true);
  density->tree().addTile(3, openvdb::Coord(8192, 0, 8192), 0.5f, false);
  auto velocity = openvdb::Vec3SGrid::create(openvdb::Vec3s(0.0f));
  velocity->setName("velocity");
  for (auto it = density->cbeginValueOn(); it; ++it)
    if (it.isVoxelValue()) velocity->tree().setValue(it.getCoord(), openvdb::Vec3s(*it, -*it, 2.0f));
  return {density, velocity};
}

// One way of storing the grids: OpenVDB's compression flags, half floats, statistics.
struct vdbStorage_t {
  uint32_t compression = 0;
  bool half = false;
  bool statistics = false;

  std::string name() const {
    return std::to_string(compression) + (half ? " half" : "") + (statistics ? " statistics" : "");
  }
};

inline std::vector<vdbStorage_t> allStorages() {
  std::vector<vdbStorage_t> all;
  for (const uint32_t compression : {0u, 1u, 2u, 3u, 4u, 6u})
    for (const bool half : {false, true})
      for (const bool statistics : {false, true}) all.push_back({compression, half, statistics});
  return all;
}

// Writes the grids to `path` with OpenVDB's own file writer, stored that way.
inline void writeInStorage(const std::string& path, const openvdb::GridPtrVec& grids, const vdbStorage_t& storage) {
  for (const auto& grid : grids) grid->setSaveFloatAsHalf(storage.half);
  openvdb::io::File out(path);
  out.setCompression(storage.compression);
  out.setGridStatsMetadataEnabled(storage.statistics);
  out.write(grids);
  out.close();
}

}  // namespace vdbiotest
