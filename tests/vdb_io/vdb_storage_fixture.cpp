// The storage tests' grids and the ways OpenVDB stores them.
#include "vdb_storage_fixture.h"

#pragma GCC visibility push(default)
#include <openvdb/tools/LevelSetSphere.h>
#pragma GCC visibility pop

#include <algorithm>
#include <sstream>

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

namespace {

using upper_t = openvdb::FloatTree::RootNodeType::ChildNodeType;
using lower_t = upper_t::ChildNodeType;
using leaf_t = lower_t::ChildNodeType;
constexpr int32_t kChildOrigin = ~int32_t(upper_t::DIM - 1);  // a coordinate's root child's origin

template <typename T>
void put(std::ostream& os, const T& value) {
  os.write(reinterpret_cast<const char*>(&value), sizeof(T));
}
void putString(std::ostream& os, const std::string& text) {
  put(os, uint32_t(text.size()));
  os.write(text.data(), std::streamsize(text.size()));
}
// `count` values of 0 as a node's values are stored in these layouts: zip's raw chunk.
void putZeros(std::ostream& os, openvdb::Index count) {
  put(os, -int64_t(count) * 4);
  os << std::string(size_t(count) * 4, '\0');
}
// An internal node holding one child, around `at`: its child mask, its value mask (none
// active) and the values of the entries without a child.
template <typename NodeT>
void putInternal(std::ostream& os, const openvdb::Coord& at) {
  typename NodeT::NodeMaskType children, values;
  children.setOn(NodeT::coordToOffset(at));
  children.save(os);
  values.save(os);
  putZeros(os, NodeT::NUM_VALUES - 1);
}
// The transform of voxel size 0.5 in the layout of `format`: before 219 the old linear
// transform (an index box and four matrices, the voxel-to-local one the scale), then a map.
void putTransform(std::ostream& os, uint32_t format, size_t& nameAt) {
  nameAt = size_t(os.tellp());
  if (format >= openvdb::OPENVDB_FILE_VERSION_NEW_TRANSFORM) {
    openvdb::math::Transform::createLinearTransform(0.5)->write(os);
    return;
  }
  putString(os, "LinearTransform");
  for (int i = 0; i < 6; ++i) put(os, int32_t(i < 3 ? 0 : 1));
  openvdb::math::Mat4d scale = openvdb::math::Mat4d::identity(), unscale = openvdb::math::Mat4d::identity();
  scale.preScale(openvdb::math::Vec3d(0.5));
  unscale.preScale(openvdb::math::Vec3d(2.0));
  openvdb::math::Mat4d::identity().write(os);
  openvdb::math::Mat4d::identity().write(os);
  scale.write(os);
  unscale.write(os);
}

}  // namespace

olderLayoutFile_t olderLayoutFile(uint32_t format, const std::vector<openvdb::Coord>& leaves) {
  olderLayoutFile_t file;
  file.format = format;
  file.grid = openvdb::FloatGrid::create(0.0f);
  file.grid->setName("density");
  file.grid->setTransform(openvdb::math::Transform::createLinearTransform(0.5));
  auto value = [](size_t n, openvdb::Index i) { return float(n + 1) + float(i) / 1024.0f; };
  for (size_t n = 0; n < leaves.size(); ++n)
    for (openvdb::Index i = 0; i < leaf_t::SIZE; ++i)
      file.grid->tree().setValue(leaves[n] + leaf_t::offsetToLocalCoord(i), value(n, i));

  std::ostringstream os;
  // The header: magic, format, library version, grid offsets, (220 and 221) zip compression, the
  // file's id (raw bytes before 218, text from it), no file metadata, one grid.
  put(os, int64_t(openvdb::OPENVDB_MAGIC));
  put(os, format);
  put(os, uint32_t(2));
  put(os, uint32_t(0));
  put(os, char(1));
  if (format >= openvdb::OPENVDB_FILE_VERSION_SELECTIVE_COMPRESSION) put(os, char(1));
  if (format >= openvdb::OPENVDB_FILE_VERSION_BOOST_UUID) {
    os << "01234567-89ab-cdef-0123-456789abcdef";
  } else {
    os << "0123456789abcdef";
  }
  put(os, uint32_t(0));
  put(os, int32_t(1));
  // The grid's descriptor: its name, its type, (from 216) no instance parent, and its positions,
  // written once they are known.
  putString(os, "density");
  putString(os, "Tree_float_5_4_3");
  if (format >= openvdb::OPENVDB_FILE_VERSION_GRID_INSTANCING) putString(os, "");
  const std::streampos positions = os.tellp();
  file.positions = size_t(positions);
  const int64_t gridAt = int64_t(positions) + 24;
  os << std::string(24, '\0');
  // No metadata; from 216 the transform before the topology.
  put(os, uint32_t(0));
  const bool transformFirst = format >= openvdb::OPENVDB_FILE_VERSION_GRID_INSTANCING;
  if (transformFirst) putTransform(os, format, file.transformName);
  // The topology: one buffer, the background, no tiles, and per child its origin and nodes.
  put(os, int32_t(1));
  put(os, 0.0f);
  file.tileCount = size_t(os.tellp());
  put(os, uint32_t(0));
  put(os, uint32_t(leaves.size()));
  for (const openvdb::Coord& at : leaves) {
    for (int a = 0; a < 3; ++a) put(os, int32_t(at[a] & kChildOrigin));
    putInternal<upper_t>(os, at);
    putInternal<lower_t>(os, at);
    leaf_t::NodeMaskType all;
    all.setOn();
    all.save(os);
  }
  if (!transformFirst) putTransform(os, format, file.transformName);
  // The buffers, the root's children by origin: per leaf its mask, origin, one buffer, values.
  const int64_t blockAt = os.tellp();
  std::vector<size_t> order(leaves.size());
  for (size_t n = 0; n < order.size(); ++n) order[n] = n;
  auto child = [&](size_t n) { return leaves[n] & kChildOrigin; };
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return child(a) < child(b); });
  for (const size_t n : order) {
    leaf_t::NodeMaskType all;
    all.setOn();
    all.save(os);
    file.leafOrigin.push_back(size_t(os.tellp()));
    for (int a = 0; a < 3; ++a) put(os, int32_t(leaves[n][a]));
    put(os, int8_t(1));
    file.leafChunk.push_back(size_t(os.tellp()));
    put(os, -int64_t(leaf_t::SIZE) * 4);
    for (openvdb::Index i = 0; i < leaf_t::SIZE; ++i) put(os, value(n, i));
  }
  const int64_t endAt = os.tellp();
  os.seekp(positions);
  put(os, gridAt);
  put(os, blockAt);
  put(os, endAt);
  file.bytes = os.str();
  return file;
}

}  // namespace vdbiotest
