// Writes the seed files of the .vdb fuzz target: small grids written by OpenVDB itself in every
// storage a reader meets (each compression, half floats or not, with statistics or not), a file
// holding an instance grid, one whose grid has a frustum transform, and a grid written byte by
// byte in the older layouts the reader takes (leaf origins in the buffers, the old transform).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/vdb_io/vdb_storage_fixture.h"
#include "vdb_io/openvdb_headers.h"

namespace {

// "density": a float grid on a non-zero background whose leaves take each of the ways OpenVDB
// stores a leaf's values under the active mask (no inactive value, one, two of either sign,
// many) and one leaf all active.
openvdb::FloatGrid::Ptr density() {
  auto grid = openvdb::FloatGrid::create(0.5f);
  grid->setName("density");
  grid->setTransform(openvdb::math::Transform::createLinearTransform(0.25));
  auto acc = grid->getAccessor();
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) acc.setValue(openvdb::Coord(i, j, 1), 1.0f + float(i + j));
  for (int i = 8; i < 12; ++i) {
    acc.setValue(openvdb::Coord(i, 0, 0), 2.0f);
    acc.setValueOff(openvdb::Coord(i, 1, 0), -0.5f);
  }
  for (int i = 0; i < 8; ++i) {
    acc.setValue(openvdb::Coord(i, 16, 0), 3.0f);
    acc.setValueOff(openvdb::Coord(i, 17, 0), 0.1f * float(i));
  }
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j)
      for (int k = 8; k < 16; ++k) acc.setValue(openvdb::Coord(i, j, k), float(i * j - k));
  return grid;
}

// "tiles": active tiles at both levels of internal nodes and an inactive one at the root, with
// one leaf of a single voxel.
openvdb::FloatGrid::Ptr tiles() {
  auto grid = openvdb::FloatGrid::create(0.0f);
  grid->setName("tiles");
  grid->tree().setValue(openvdb::Coord(3, 5, 7), 4.0f);
  grid->tree().addTile(1, openvdb::Coord(1024, 0, 0), 2.5f, true);
  grid->tree().addTile(2, openvdb::Coord(2048, 0, 0), 1.5f, true);
  grid->tree().addTile(3, openvdb::Coord(8192, 0, 8192), 0.5f, false);
  return grid;
}

// "velocity": a Vec3s grid of a few voxels in two leaves.
openvdb::Vec3SGrid::Ptr velocity() {
  auto grid = openvdb::Vec3SGrid::create(openvdb::Vec3s(0.0f));
  grid->setName("velocity");
  for (int i = 0; i < 6; ++i) grid->tree().setValue(openvdb::Coord(i * 3, 1, 2), openvdb::Vec3s(float(i), -1.0f, 0.5f));
  return grid;
}

void write(const std::string& path, const openvdb::GridPtrVec& grids, uint32_t compression, bool statistics) {
  openvdb::io::File file(path);
  file.setCompression(compression);
  file.setGridStatsMetadataEnabled(statistics);
  file.write(grids);
  file.close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_vdb_seeds FOLDER (made when missing)\n");
    return 1;
  }
  const std::string folder = std::string(argv[1]) + "/";
  std::filesystem::create_directories(folder);
  openvdb::initialize();
  const auto d = density(), t = tiles();
  const auto v = velocity();
  // One grid a file: each upper internal node alone takes 8 KiB of masks, and without
  // compression 128 KiB of values.
  for (const uint32_t compression : {0u, 1u, 2u, 3u, 4u, 6u})
    for (const bool half : {false, true})
      for (const bool statistics : {false, true})
        for (const openvdb::GridBase::Ptr& grid : openvdb::GridPtrVec{d, t, v}) {
          grid->setSaveFloatAsHalf(half);
          const std::string name = grid->getName() + "_" + std::to_string(compression) + (half ? "_half" : "") +
                                   (statistics ? "_statistics" : "") + ".vdb";
          write(folder + name, {grid}, compression, statistics);
        }
  // Several grids in one file, one of them sharing its tree with another: written as an
  // instance of it.
  d->setSaveFloatAsHalf(false);
  const openvdb::GridBase::Ptr instance = d->copyGrid();
  instance->setName("tiles");
  write(folder + "instance.vdb", {d, instance, v}, openvdb::io::COMPRESS_ACTIVE_MASK, true);
  // "density" in a frustum, whose transform reads the name of the map it wraps.
  const openvdb::GridBase::Ptr frustum = d->copyGrid();
  frustum->setTransform(openvdb::math::Transform::createFrustumTransform(
      openvdb::BBoxd(openvdb::Vec3d(0), openvdb::Vec3d(16)), 0.5, 2.0, 0.25));
  write(folder + "frustum.vdb", {frustum}, openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_ACTIVE_MASK, false);
  // "density" in the older layouts: the old linear transform (216), the maps and the header's
  // compression flag (220), two leaves in two children of the root stored out of their order.
  for (const uint32_t format : {216u, 220u}) {
    const std::string bytes = vdbiotest::olderLayoutFile(format, {{4096, 0, 8}, {0, 8, 16}}).bytes;
    std::ofstream out(folder + "older_" + std::to_string(format) + ".vdb", std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  return 0;
}
