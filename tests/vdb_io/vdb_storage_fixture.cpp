// The storage tests' grids and the ways OpenVDB stores them.
#include "vdb_storage_fixture.h"

#pragma GCC visibility push(default)
#include <openvdb/tools/LevelSetSphere.h>
#pragma GCC visibility pop

namespace vdbiotest {

openvdb::GridPtrVec storageGrids() {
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

openvdb::GridBase::Ptr floatGrid(const std::string& name, const std::vector<std::pair<openvdb::Coord, float>>& voxels,
                                 const std::vector<floatTile_t>& tiles) {
  auto grid = openvdb::FloatGrid::create(0.0f);
  grid->setName(name);
  for (const auto& [at, value] : voxels) grid->tree().setValue(at, value);
  for (const floatTile_t& tile : tiles) grid->tree().addTile(tile.level, tile.at, tile.value, true);
  return grid;
}

std::vector<vdbStorage_t> allStorages() {
  std::vector<vdbStorage_t> all;
  for (const uint32_t compression : {0u, 1u, 2u, 3u, 4u, 6u})
    for (const bool half : {false, true})
      for (const bool statistics : {false, true}) all.push_back({compression, half, statistics});
  return all;
}

void writeInStorage(const std::string& path, const openvdb::GridPtrVec& grids, const vdbStorage_t& storage) {
  for (const auto& grid : grids) grid->setSaveFloatAsHalf(storage.half);
  openvdb::io::File out(path);
  out.setCompression(storage.compression);
  out.setGridStatsMetadataEnabled(storage.statistics);
  out.write(grids);
  out.close();
}

}  // namespace vdbiotest
