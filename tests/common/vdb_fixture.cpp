// Float-grid fixtures written with OpenVDB itself, and the counts the tests read back.
#include "tests/common/vdb_fixture.h"

#include "vdb_io/openvdb_headers.h"

namespace vlxtest {

namespace {

// Builds one grid from its spec; the grid's background is 0.
openvdb::FloatGrid::Ptr makeGrid(const vdbFloatGrid_t& spec) {
  auto grid = openvdb::FloatGrid::create(0.0f);
  grid->setName(spec.name);
  // An all-zero scale picks the uniform map of voxelSize; a scale of {1, 2, 3}, for example, gives
  // a ScaleMap with those factors, and voxelSize is then not used.
  auto xf = spec.scale == std::array<double, 3>{}
                ? openvdb::math::Transform::createLinearTransform(spec.voxelSize)
                : std::make_shared<openvdb::math::Transform>(std::make_shared<openvdb::math::ScaleMap>(
                      openvdb::Vec3d(spec.scale[0], spec.scale[1], spec.scale[2])));
  // The translation comes after the map, so it is in world units.
  if (spec.translate != std::array<double, 3>{})
    xf->postTranslate(openvdb::Vec3d(spec.translate[0], spec.translate[1], spec.translate[2]));
  grid->setTransform(xf);
  auto acc = grid->getAccessor();
  // With k outermost and i innermost, `voxel` must be set whenever the range is not empty; voxels
  // for which it gives nothing stay inactive at the background.
  for (int k = spec.lo[2]; k < spec.hi[2]; ++k)
    for (int j = spec.lo[1]; j < spec.hi[1]; ++j)
      for (int i = spec.lo[0]; i < spec.hi[0]; ++i)
        if (const std::optional<float> v = spec.voxel(i, j, k)) acc.setValue(openvdb::Coord(i, j, k), *v);
  for (const vdbTile_t& t : spec.tiles)
    grid->tree().addTile(t.level, openvdb::Coord(t.at[0], t.at[1], t.at[2]), t.value, true);
  return grid;
}

}  // namespace

void initializeOpenVdb() { openvdb::initialize(); }

void writeVdbFloatGrids(const std::string& path, const std::vector<vdbFloatGrid_t>& grids,
                        vdbCompression_t compression) {
  openvdb::initialize();
  openvdb::GridPtrVec written;
  for (const vdbFloatGrid_t& spec : grids) written.push_back(makeGrid(spec));
  openvdb::io::File file(path);
  // kLibraryDefault leaves the file's compression as OpenVDB sets it.
  if (compression == vdbCompression_t::kActiveMask) {
    file.setCompression(openvdb::io::COMPRESS_ACTIVE_MASK);
  } else if (compression == vdbCompression_t::kBloscWithoutStatistics) {
    file.setCompression(openvdb::io::COMPRESS_BLOSC | openvdb::io::COMPRESS_ACTIVE_MASK);
    // No statistics metadata is written with the grid.
    file.setGridStatsMetadataEnabled(false);
  }
  file.write(written);
  file.close();
}

std::optional<uint64_t> vdbActiveVoxelCount(const std::string& path, const std::string& name) {
  openvdb::initialize();
  openvdb::io::File file(path);
  // Delayed loading is off, so readGrid reads the grid whole.
  file.open(false);
  // The cast gives null for a grid of another value type, which becomes nothing.
  const auto grid = openvdb::gridPtrCast<openvdb::FloatGrid>(file.readGrid(name));
  if (!grid) return std::nullopt;
  return grid->activeVoxelCount();
}

}  // namespace vlxtest
