// OpenVDB files that are cut short or damaged: every grid descriptor and buffer must lie
// inside the file before anything is read, so each cut is refused, never read as a blank
// or partial grid; so is a chunk of values that does not hold what OpenVDB reads from it, and a
// tile outside the index range. Grids of one name are found by their stored "name[n]".
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

#include "core_system/memory_budget.h"
#include "core_system/thread_pool.h"
#include "vdb_io/openvdb_headers.h"
#include "vdb_io/vdb_grid.h"
#include "vdb_io/vdb_read.h"
#include "vdb_io_test_util.h"
#include "vdb_storage_fixture.h"

using dravcore::text_t;
using namespace vdbiotest;

namespace {

class VdbDamagedFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { openvdb::initialize(); }
  void TearDown() override { dravcore::globalThreadPool().stop(); }
};

// A 24^3 ball of density (maximum 1) written as one grid.
std::string writeBall(const ScratchDir& dir) {
  Field f;
  f.setName("density");
  EXPECT_TRUE(f.resize(0.1f, 0, 0, 0, 24, 24, 24, 1));
  for (int64_t k = 0; k < 24; ++k)
    for (int64_t j = 0; j < 24; ++j)
      for (int64_t i = 0; i < 24; ++i) {
        const float d2 = float((i - 12) * (i - 12) + (j - 12) * (j - 12) + (k - 12) * (k - 12));
        f.at(i, j, k) = d2 < 100.0f ? 1.0f - d2 / 100.0f : 0.0f;
      }
  const std::string path = dir.file("ball.vdb");
  dravcore::writeVdbFile(path, {dravcore::fieldToFloatGrid(f, text_t("density"))});
  return path;
}

// The descriptors of a file's grids (where each grid, its buffers and its end lie), read by
// OpenVDB's own archive reader.
class CGridDescriptors : public openvdb::io::Archive {
 public:
  std::vector<openvdb::io::GridDescriptor> read(const std::string& path) {
    std::ifstream is(path, std::ios::binary);
    readHeader(is);
    openvdb::io::StreamMetadata::Ptr meta(new openvdb::io::StreamMetadata);
    openvdb::io::setStreamMetadataPtr(is, meta, /*transfer=*/false);
    openvdb::io::setVersion(is, libraryVersion(), fileVersion());
    openvdb::MetaMap().readMeta(is);
    uint32_t count = 0;
    is.read(reinterpret_cast<char*>(&count), 4);
    std::vector<openvdb::io::GridDescriptor> all(count);
    for (auto& gd : all) {
      gd.read(is);
      is.seekg(gd.getEndPos());
    }
    return all;
  }
};

// Where the first leaf's chunk size lies in a grid whose buffers start at `block` (stored with
// `compression`, as half floats when `half`), and the bytes of values that leaf holds: after its value mask, the byte
// that says what stands for its inactive values, those values (full size even as half floats) and the mask that selects
// them.
struct leafChunk_t {
  size_t at = 0;
  int64_t bytes = 0;
};
leafChunk_t firstLeafChunk(const std::string& file, size_t block, uint32_t compression, bool half, size_t valueSize,
                           size_t halfSize) {
  std::bitset<512> mask;
  for (size_t bit = 0; bit < 512; ++bit) mask[bit] = (uint8_t(file[block + bit / 8]) >> (bit % 8)) & 1;
  const int kind = file[block + 64];
  const int inactiveValues = kind == 2 || kind == 4 ? 1 : kind == 5 ? 2 : 0;
  const bool selectionMask = kind >= 3 && kind <= 5;
  const bool activeOnly = (compression & openvdb::io::COMPRESS_ACTIVE_MASK) && kind != 6;
  leafChunk_t chunk;
  chunk.at = block + 65 + inactiveValues * valueSize + (selectionMask ? 64 : 0);
  chunk.bytes = int64_t(activeOnly ? mask.count() : 512) * int64_t(half ? halfSize : valueSize);
  return chunk;
}

// One damage of a file's bytes: `bytes` written over them at `at`; with a `refusal`, the text
// (after the file's name) that refuses it.
struct damage_t {
  const char* what;
  size_t at;
  std::string bytes;
  const char* refusal = nullptr;
};
// Reading `grid` of `path` is refused with an IoError, whose text is "the file <path> <refusal>"
// when `refusal` is given, and otherwise names the file and shows no byte outside printable ASCII.
void expectRefused(const std::string& path, const char* grid, const char* refusal = nullptr) {
  try {
    dravcore::readVdbGrid(path, grid);
    ADD_FAILURE() << "the damaged file was read";
  } catch (const openvdb::IoError& e) {
    const std::string text = e.what(), named = "IoError: the file " + path + " ";
    for (const char c : text) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "a raw byte " << int(uint8_t(c)) << " in " << text;
    if (refusal) {
      EXPECT_EQ(text, named + refusal);
    } else {
      EXPECT_EQ(text.rfind(named, 0), 0u) << text;
    }
  }
}
// Each damage of the file `whole`, written to `damaged` on its own, is refused reading "density".
void expectEachRefused(const std::string& whole, const std::string& damaged, const std::vector<damage_t>& cases) {
  for (const damage_t& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = whole;
    bytes.replace(c.at, c.bytes.size(), c.bytes);
    writeFile(damaged, bytes);
    expectRefused(damaged, "density", c.refusal);
  }
}
// A 32-bit word's bytes, as the file stores it.
std::string word(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// The scan's refusal of a grid's topology or leaf buffers.
constexpr const char* kTopologyRefused = "is truncated or damaged (a grid's topology overruns it)";
// Its refusal of a grid whose topology or buffers end before the grid's span does.
constexpr const char* kEndsEarly = "is damaged (a grid's topology or buffers end before its span does)";
// Its refusal of a grid's transform, and of its metadata.
constexpr const char* kTransformRefused = "is truncated or damaged (a grid's transform overruns it or names no map)";
constexpr const char* kMetadataRefused = "has damaged grid metadata";

}  // namespace

TEST_F(VdbDamagedFile, EveryCutIsRefusedWhereverItFalls) {
  ScratchDir dir("vdbcut");
  const std::string path = writeBall(dir);
  const std::string whole = readFile(path);
  ASSERT_TRUE(dravcore::readVdbGrid(path, "density"));

  const size_t metadata = whole.find("class");             // the grid's metadata
  const size_t transform = whole.find("UniformScaleMap");  // the grid's transform
  ASSERT_NE(metadata, std::string::npos);
  ASSERT_NE(transform, std::string::npos);
  const struct {
    const char* where;
    size_t length;
  } cuts[] = {{"empty", 0},
              {"header", 16},
              {"file metadata", 64},
              {"grid metadata", metadata},
              {"transform", transform + 4},
              {"half", whole.size() / 2},
              {"last byte", whole.size() - 1}};
  const std::string cut = dir.file("cut.vdb");
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.where);
    writeFile(cut, whole.substr(0, c.length));
    EXPECT_THROW(dravcore::readVdbGrid(cut, "density"), openvdb::IoError);
  }

  // Positions past the end of the file in an otherwise whole file: the last grid's end.
  std::string damaged = whole;
  damaged.append(8, '\0');
  writeFile(cut, damaged);
  EXPECT_TRUE(dravcore::readVdbGrid(cut, "density")) << "trailing bytes are harmless";

  // Paths that are not regular files, and ones where nothing is, each named for what it is, a
  // path's bytes shown as a grid's name is (control bytes as '?', bytes past ASCII as \xNN).
  const std::string missing = dir.file("missing.vdb");
  const struct {
    std::string path, message;
  } refused[] = {{dir.str(), "the file " + dir.str() + " is not a regular file"},
                 {"/dev/zero", "the file /dev/zero is not a regular file"},
                 {missing, "the file " + missing + " could not be opened (No such file or directory)"},
                 {dir.file("a\x01\xc3\xa9.vdb"),
                  "the file " + dir.file("a") + "?\\xc3\\xa9.vdb could not be opened (No such file or directory)"}};
  for (const auto& r : refused) {
    try {
      dravcore::readVdbGrid(r.path, "density");
      ADD_FAILURE() << r.path << " was read";
    } catch (const openvdb::IoError& e) {
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
    }
  }
}

TEST_F(VdbDamagedFile, GridsOfOneNameAreFoundByTheirStoredSuffix) {
  ScratchDir dir("vdbdup");
  Field a, b;
  a.setName("density");
  b.setName("density");
  ASSERT_TRUE(a.resize(1.0f, 0, 0, 0, 4, 4, 4, 1));
  ASSERT_TRUE(b.resize(1.0f, 0, 0, 0, 4, 4, 4, 1));
  a.at(1, 1, 1) = 1.0f;
  b.at(2, 2, 2) = 2.0f;
  b.at(3, 3, 3) = 2.0f;
  const std::string path = dir.file("two.vdb");
  // Written by OpenVDB itself, which tells the two apart by a stored suffix.
  openvdb::io::File(path).write(
      {dravcore::fieldToFloatGrid(a, text_t("density")), dravcore::fieldToFloatGrid(b, text_t("density"))});
  const auto plain = dravcore::readVdbGrid(path, "density");
  const auto first = dravcore::readVdbGrid(path, "density[0]");
  const auto second = dravcore::readVdbGrid(path, "density[1]");
  ASSERT_TRUE(plain && first && second);
  EXPECT_EQ(plain->activeVoxelCount(), 1u);
  EXPECT_EQ(first->activeVoxelCount(), 1u);
  EXPECT_EQ(second->activeVoxelCount(), 2u);
  EXPECT_THROW(dravcore::readVdbGrid(path, "density[2]"), dravcore::CVdbGridNotFound);
}

// A file OpenVDB writes with an instance grid (one sharing another's tree): the instance is
// refused for what it is, the file's other grids, before and after it, read as OpenVDB reads them.
TEST_F(VdbDamagedFile, AnInstanceGridIsRefusedAndTheOtherGridsRead) {
  ScratchDir dir("vdbinstance");
  Field a, b;
  a.setName("density");
  ASSERT_TRUE(a.resize(1.0f, 0, 0, 0, 4, 4, 4, 1));
  a.at(1, 2, 3) = 1.0f;
  ASSERT_TRUE(b.resize(1.0f, 0, 0, 0, 4, 4, 4, 1));
  b.at(3, 3, 3) = 2.0f;
  b.at(0, 0, 0) = 2.0f;
  const openvdb::GridBase::Ptr density = dravcore::fieldToFloatGrid(a, text_t("density"));
  const openvdb::GridBase::Ptr copy = density->copyGrid();  // shares the tree: written as an instance
  copy->setName("copy");
  const std::string path = dir.file("instance.vdb");
  openvdb::io::File(path).write({density, copy, dravcore::fieldToFloatGrid(b, text_t("temperature"))});

  const auto first = dravcore::readVdbGrid(path, "density");
  const auto last = dravcore::readVdbGrid(path, "temperature");
  ASSERT_TRUE(first && last);
  EXPECT_EQ(first->activeVoxelCount(), 1u);
  EXPECT_EQ(last->activeVoxelCount(), 2u);
  try {
    dravcore::readVdbGrid(path, "copy");
    ADD_FAILURE() << "the instance was read";
  } catch (const openvdb::IoError& e) {
    EXPECT_EQ(std::string(e.what()), "IoError: the file " + path +
                                         " holds \"copy\" as an instance of \"density\"; instance grids are not read");
  }
}

// The delayed-load metadata OpenVDB writes beside a grid holds a leaf count by which OpenVDB
// sizes its arrays, and copies out of the compressed mask unchecked: a count the file cannot
// hold, or one the mask's chunk does not hold, is refused as damaged before OpenVDB reads it.
TEST_F(VdbDamagedFile, ACountInTheDelayedLoadMetadataMustFitItsValue) {
  ScratchDir dir("vdbdelayed");
  for (const int leaves : {2, 300}) {  // a mask stored raw, and one Blosc compresses
    SCOPED_TRACE(std::to_string(leaves) + " leaves");
    std::vector<std::pair<openvdb::Coord, float>> voxels;
    for (int n = 0; n < leaves; ++n) voxels.push_back({openvdb::Coord(8 * n, 0, 0), 1.0f});
    const openvdb::GridBase::Ptr grid = vdbiotest::floatGrid("density", voxels);
    const std::string path = dir.file("delayed.vdb");
    openvdb::io::File(path).write({grid});
    ASSERT_TRUE(dravcore::readVdbGrid(path, "density"));

    const std::string whole = readFile(path);
    const size_t type = whole.find(openvdb::io::DelayedLoadMetadata::staticTypeName());
    ASSERT_NE(type, std::string::npos);
    const size_t count = type + openvdb::io::DelayedLoadMetadata::staticTypeName().size() + 4;  // after the size
    uint32_t stored = 0;
    std::memcpy(&stored, whole.data() + count, 4);
    ASSERT_EQ(stored, uint32_t(leaves));
    for (const uint32_t claimed : {uint32_t(leaves + 1), uint32_t(1) << 20}) {
      std::string damaged = whole;
      std::memcpy(&damaged[count], &claimed, 4);
      writeFile(path, damaged);
      try {
        dravcore::readVdbGrid(path, "density");
        ADD_FAILURE() << "a count of " << claimed << " was read";
      } catch (const openvdb::IoError& e) {
        EXPECT_EQ(std::string(e.what()), "IoError: the file " + path + " has damaged grid metadata");
      }
    }
  }
}

// OpenVDB reads a grid's metadata values of a fixed-size type by the type's size, whatever size
// the file gives, and sizes each type name of the transform (a frustum's inner map has one of its
// own) by its stored length: a value stored with another size, a bool neither 0 nor 1, or a type
// name longer than any, is refused as damage, never read on from the wrong place; so is a type
// name of no map, and a grid of no registered type, whose name the line shows escaped, as it
// shows the names of the grids a file holds.
TEST_F(VdbDamagedFile, AGridsMetadataOrTransformOpenVdbWouldMisreadIsRefused) {
  ScratchDir dir("vdbmeta");
  const openvdb::GridBase::Ptr grid = vdbiotest::floatGrid("density", {{openvdb::Coord(1, 2, 3), 1.0f}});
  grid->insertMeta("count", openvdb::Int32Metadata(7));
  grid->insertMeta("flag", openvdb::BoolMetadata(true));
  const std::string path = dir.file("meta.vdb"), damaged = dir.file("damaged.vdb");
  openvdb::io::File(path).write({grid});
  ASSERT_TRUE(dravcore::readVdbGrid(path, "density"));
  const std::string whole = readFile(path);
  // Each value's size follows its name and its type name, each a length and its bytes.
  auto sizeAfter = [&](const std::string& name, const std::string& type) {
    const size_t at = whole.find(name);
    EXPECT_NE(at, std::string::npos);
    const size_t typeAt = at + name.size() + 4;
    EXPECT_EQ(whole.substr(typeAt, type.size()), type);
    return typeAt + type.size();
  };
  const size_t count = sizeAfter("count", "int32"), flag = sizeAfter("flag", "bool");
  ASSERT_EQ(whole[count], 4);
  ASSERT_EQ(whole[flag + 4], 1);
  const size_t map = whole.find("UniformScaleMap"), type = whole.find("Tree_float_5_4_3");
  ASSERT_NE(map, std::string::npos);
  ASSERT_NE(type, std::string::npos);
  const std::vector<damage_t> cases = {
      {"an int32 stored in 8 bytes", count, std::string("\x08", 1), kMetadataRefused},
      {"a bool of 3", flag + 4, "\x03", kMetadataRefused},
      {"a transform's type name of 2 GB", map - 4, std::string("\x00\x00\x00\x7f", 4), kTransformRefused},
      {"a transform's type name of no map", map, "UniformScaleMaq", kTransformRefused},
      {"a grid type of no grid, a byte not ASCII", type, "Tree_flo\x9et_5_4_3"}};
  expectEachRefused(whole, damaged, cases);

  // A frustum, whose inner map OpenVDB reads by a name of its own after the frustum's box,
  // taper and depth.
  grid->setTransform(openvdb::math::Transform::createFrustumTransform(
      openvdb::BBoxd(openvdb::Vec3d(0), openvdb::Vec3d(16)), 0.5, 2.0, 0.25));
  openvdb::io::File(path).write({grid});
  ASSERT_TRUE(dravcore::readVdbGrid(path, "density"));
  const std::string frustum = readFile(path);
  const size_t outer = frustum.find("NonlinearFrustumMap");
  ASSERT_NE(outer, std::string::npos);
  const size_t inner = outer + 19 + 6 * 8 + 2 * 8 + 4;
  ASSERT_EQ(frustum.substr(inner, 9), "AffineMap");
  expectEachRefused(frustum, damaged,
                    {{"a frustum's inner map name of 1.5 GB", inner - 4, word(0x60000000u), kTransformRefused},
                     {"a frustum's inner map name of 3.75 GiB", inner - 4, word(0xf0000000u), kTransformRefused},
                     {"a frustum's inner map of no map", inner, "AffineMaq", kTransformRefused}});

  // A grid's name with a byte past ASCII, shown escaped among the grids the file holds.
  std::string renamed = whole;
  renamed.replace(whole.find("density"), 7, "dens\xe9ty");
  writeFile(damaged, renamed);
  try {
    dravcore::readVdbGrid(damaged, "density");
    ADD_FAILURE() << "a grid of another name was read";
  } catch (const dravcore::CVdbGridNotFound& e) {
    EXPECT_EQ(std::string(e.what()),
              "KeyError: the file " + damaged + " holds no grid \"density\" (it holds \"dens\\xe9ty\")");
  }
}

// A leaf whose chunk of values does not hold what OpenVDB reads from it is refused by the scan
// before OpenVDB reads it: a raw chunk (its size negative) far longer or four bytes longer than
// the leaf's values, a compressed one past the grid's end, and a Blosc chunk shorter than its
// header says; in every storage that gives a grid chunk sizes, for a float and a Vec3s grid, as
// half floats too. The damages that keep every later read in place (a Blosc header's sizes
// edited where they stand, the last leaf's chunk running on past the grid with its header) leave
// the one check they are named for to refuse them, each by the scan's own line.
TEST_F(VdbDamagedFile, ALeafChunkThatDoesNotHoldItsValuesIsRefused) {
  ScratchDir dir("vdbchunk");
  const openvdb::GridPtrVec grids = storageGrids();
  const std::string path = dir.file("storage.vdb"), damaged = dir.file("damaged.vdb");
  // A damage of the chunk at `at` (its size first) of `size` bytes stored, holding `bytes` of values.
  using edit_t = std::function<void(std::string & file, size_t at, int64_t size, int64_t bytes)>;
  auto resize = [](std::function<int64_t(int64_t size, int64_t bytes)> to) -> edit_t {
    return [to](std::string& file, size_t at, int64_t size, int64_t bytes) {
      const int64_t wrong = to(size, bytes);
      std::memcpy(&file[at], &wrong, 8);
    };
  };
  // Adds `by` to the 32-bit word of a Blosc header at `offset`.
  auto header = [](int offset, int32_t by) -> edit_t {
    return [offset, by](std::string& file, size_t at, int64_t, int64_t) {
      int32_t v = 0;
      std::memcpy(&v, &file[at + 8 + size_t(offset)], 4);
      v += by;
      std::memcpy(&file[at + 8 + size_t(offset)], &v, 4);
    };
  };
  const struct {
    const char* what;
    bool bloscOnly, lastLeaf;
    edit_t edit;
  } cases[] = {
      {"raw, far longer", false, false, resize([](int64_t, int64_t) { return int64_t(-16384); })},
      {"raw, four bytes longer", false, false, resize([](int64_t, int64_t bytes) { return -(bytes + 4); })},
      {"compressed, past the grid", false, false, resize([](int64_t, int64_t) { return int64_t(1) << 40; })},
      {"Blosc, a byte shorter than its header", true, false, resize([](int64_t size, int64_t) { return size - 1; })},
      {"Blosc, its header's compressed size 4000 more", true, false, header(12, 4000)},
      {"Blosc, its header's uncompressed size 4 less", true, false, header(4, -4)},
      {"Blosc, its header's uncompressed size 4 more", true, false, header(4, 4)},
      {"the last leaf's chunk 8 bytes past the grid, its header too", false, true,
       [](std::string& file, size_t at, int64_t size, int64_t) {
         const int64_t longer = size + 8;
         std::memcpy(&file[at], &longer, 8);
         if (file.compare(at + 8, 1, "\x02") == 0) {  // a Blosc header (version 2) gives it too
           const int32_t stored = int32_t(longer);
           std::memcpy(&file[at + 8 + 12], &stored, 4);
         }
       }}};
  std::map<std::string, int> tried;  // each damage meets at least one chunk it applies to
  for (const vdbStorage_t& storage : allStorages()) {
    SCOPED_TRACE(storage.name());
    writeInStorage(path, grids, storage);
    const std::string whole = readFile(path) + std::string(8, '\0');  // bytes past the last grid
    const auto descriptors = CGridDescriptors().read(path);
    ASSERT_EQ(descriptors.size(), 2u);
    for (const auto& gd : descriptors) {
      SCOPED_TRACE(gd.gridName());
      // The grid's own compression, first at its start (OpenVDB leaves zip out of level sets).
      uint32_t compression = 0;
      std::memcpy(&compression, whole.data() + gd.getGridPos(), 4);
      if (!(compression & (openvdb::io::COMPRESS_ZIP | openvdb::io::COMPRESS_BLOSC))) continue;  // no chunk sizes
      const bool vector = gd.gridName() == "velocity";
      // The first leaf's chunk, and the last one's: each leaf's buffer follows the chunk before.
      auto chunkAt = [&](size_t block) {
        return firstLeafChunk(whole, block, compression, storage.half, vector ? 12 : 4, vector ? 6 : 2);
      };
      auto sizeAt = [&](const leafChunk_t& chunk) {
        int64_t size = 0;
        if (!(storage.half && chunk.bytes == 0)) std::memcpy(&size, whole.data() + chunk.at, 8);
        return size;
      };
      const leafChunk_t first = chunkAt(size_t(gd.getBlockPos()));
      leafChunk_t last = first;
      for (size_t next = 0;
           (next = last.at + (sizeAt(last) == 0 ? 0 : 8 + size_t(std::abs(sizeAt(last))))) < size_t(gd.getEndPos());)
        last = chunkAt(next);
      ASSERT_EQ(last.at + 8 + size_t(std::abs(sizeAt(last))), size_t(gd.getEndPos()));
      for (const auto& c : cases) {
        const leafChunk_t chunk = c.lastLeaf ? last : first;
        const int64_t size = sizeAt(chunk);
        ASSERT_TRUE(size < 0 ? -size == chunk.bytes : size <= gd.getEndPos() - int64_t(chunk.at)) << size;
        if (c.bloscOnly && !((compression & openvdb::io::COMPRESS_BLOSC) && size > 0)) continue;
        if (c.lastLeaf && size <= 0) continue;
        SCOPED_TRACE(c.what);
        ++tried[c.what];
        std::string bytes = whole;
        c.edit(bytes, chunk.at, size, chunk.bytes);
        writeFile(damaged, bytes);
        expectRefused(damaged, gd.gridName().c_str(), kTopologyRefused);
      }
    }
  }
  for (const auto& c : cases) EXPECT_GT(tried[c.what], 0) << c.what;
}

// The root's entries, which OpenVDB keys by their origin as stored: a tile whose cube runs past
// the 32-bit index range, an entry not at a multiple of its node's size or at the origin of
// another (whose node OpenVDB then loses), and a tile whose active flag (a bool in memory) is
// neither 0 nor 1 are refused, not read with a box that wraps; so is an internal node whose
// compressed values do not decompress (OpenVDB would lose the node it was reading); and a root
// whose counts say less than its grid holds (read as a smaller grid, it would lose voxels).
TEST_F(VdbDamagedFile, ARootEntryOutOfPlaceOrAnInternalNodeThatDoesNotDecompressIsRefused) {
  ScratchDir dir("vdbtile");
  const int32_t tile[3] = {3 * 4096, 5 * 4096, 7 * 4096}, child[3] = {-3 * 4096, 5 * 4096, 7 * 4096};
  // A child at the origin, a tile of the root and another child.
  const openvdb::GridBase::Ptr grid = vdbiotest::floatGrid(
      "density", {{openvdb::Coord(1, 2, 3), 1.0f}, {openvdb::Coord(child[0] + 1, child[1] + 1, child[2] + 1), 3.0f}},
      {{3, openvdb::Coord(tile[0], tile[1], tile[2]), 2.0f}});
  const std::string path = dir.file("tile.vdb"), damaged = dir.file("damaged.vdb");
  openvdb::io::File out(path);
  out.setCompression(openvdb::io::COMPRESS_ZIP);  // each internal node's values one zip chunk
  out.write({grid});
  out.close();
  ASSERT_TRUE(dravcore::readVdbGrid(path, "density"));
  const std::string whole = readFile(path);
  auto bytesOf = [](const int32_t(&origin)[3]) { return std::string(reinterpret_cast<const char*>(origin), 12); };
  auto find = [&](const int32_t(&origin)[3]) {
    const size_t at = whole.find(bytesOf(origin));
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(whole.find(bytesOf(origin), at + 1), std::string::npos);
    return at;
  };
  const size_t atTile = find(tile), atChild = find(child);
  ASSERT_EQ(whole[atTile + 16], 1) << "the tile's active flag after its origin and value";
  ASSERT_EQ(whole.substr(atTile - 8, 8), word(1) + word(2)) << "the root's counts of tiles and children";
  // The child's values: after its origin, its two masks of 4096 bytes, what it stores of them
  // (all values) and the chunk's size, a zip stream opening with 0x78.
  const size_t zip = atChild + 12 + 8192 + 1 + 8;
  ASSERT_EQ(whole[zip - 9], 6);
  ASSERT_EQ(uint8_t(whole[zip]), 0x78);
  const int32_t zero[3] = {0, 0, 0}, aside[3] = {tile[0] + 8, tile[1], tile[2]},
                childAside[3] = {child[0] + 8, child[1], child[2]};
  const std::vector<damage_t> cases = {
      {"tile origin x 2147483000", atTile, std::string("\x78\xfd\xff\x7f", 4)},
      {"tile origin not a multiple of 4096", atTile, bytesOf(aside)},
      {"tile at a child's origin", atTile, bytesOf(child)},
      {"tile active flag 3", atTile + 16, "\x03"},
      {"child at another child's origin", atChild, bytesOf(zero)},
      {"child origin not a multiple of 4096", atChild, bytesOf(childAside)},
      {"child's values not a zip stream", zip, std::string(1, '\0')},
      {"root's tile and child counts 0", atTile - 8, std::string(8, '\0'), kEndsEarly}};
  expectEachRefused(whole, damaged, cases);
}

// A grid whose topology ends before the place its descriptor gives its buffers (that place moved
// into the buffers), or whose buffers end before the grid's end (bytes inserted there, the end
// moved past them), is refused as damaged by the scan before OpenVDB reads the grid or the memory
// limit weighs it (two voxels far apart, whose dense box is above the limit), though OpenVDB
// itself, which reads a grid's parts one after the other, reads each file as the grid it was.
TEST_F(VdbDamagedFile, AGridThatEndsBeforeItsPlacesIsRefusedBeforeItIsReadOrWeighed) {
  ScratchDir dir("vdbspan");
  openvdb::FloatGrid::Ptr far = openvdb::FloatGrid::create();
  far->setName("density");
  far->tree().setValue(openvdb::Coord(0, 0, 0), 1.0f);
  far->tree().setValue(openvdb::Coord(300, 300, 300), 1.0f);
  const std::string path = dir.file("far.vdb"), damaged = dir.file("moved.vdb");
  openvdb::io::File(path).write({far});
  const std::string whole = readFile(path);
  const std::vector<openvdb::io::GridDescriptor> gds = CGridDescriptors().read(path);
  ASSERT_EQ(gds.size(), 1u);
  const int64_t positions[3] = {gds[0].getGridPos(), gds[0].getBlockPos(), gds[0].getEndPos()};
  const size_t stored = whole.find(std::string(reinterpret_cast<const char*>(positions), sizeof positions));
  ASSERT_NE(stored, std::string::npos);
  const auto readByOpenVdb = [](const std::string& file) {
    openvdb::io::File f(file);
    f.open(false);
    const openvdb::GridBase::Ptr grid = f.readGrid("density");
    f.close();
    return grid->activeVoxelCount();
  };

  const struct {
    const char* what;
    int place;    // the position moved 64 bytes on: the buffers' (1) or the grid's end (2)
    bool insert;  // with 64 bytes inserted there
  } cases[] = {{"buffers' place inside the buffers", 1, false}, {"bytes after the buffers", 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = whole;
    if (c.insert) bytes.insert(size_t(positions[c.place]), std::string(64, '\xff'));
    int64_t moved[3] = {positions[0], positions[1], positions[2]};
    moved[c.place] += 64;
    bytes.replace(stored, sizeof moved, reinterpret_cast<const char*>(moved), sizeof moved);
    writeFile(damaged, bytes);
    EXPECT_EQ(readByOpenVdb(damaged), 2u);

    const int64_t limit = dravcore::setEvaluationMemoryLimit(1);
    try {
      dravcore::readVdbGrid(damaged, "density", "[Test]");
      ADD_FAILURE() << "the damaged file was read or weighed";
    } catch (const openvdb::IoError& e) {
      EXPECT_EQ(std::string(e.what()), "IoError: the file " + damaged + " " + kEndsEarly);
    }
    dravcore::setEvaluationMemoryLimit(limit);
  }
}

// A grid in one of OpenVDB's older layouts: from file format 216 (grid instancing), which the scan
// reads, it reads voxel for voxel as OpenVDB wrote it, its root's children stored in any order;
// an older or newer file is refused before any grid is read, with a line naming the file and the
// format its header gives, and no text of OpenVDB's own on stdout; and in each layout a count or
// length OpenVDB would trust (the root's tile count, the transform's type name), or a leaf's
// stored origin that is not its place, is refused as damage, and so is a transform shorter than
// its layout's (the topology read from inside it ends before the buffers start).
TEST_F(VdbDamagedFile, AGridInAnOlderLayoutIsReadOnlyWhereTheScanReadsItsLayout) {
  ScratchDir dir("vdbolder");
  const std::string path = dir.file("older.vdb"), damaged = dir.file("damaged.vdb");
  // Two leaves, in two children of the root stored out of their order (OpenVDB reads the
  // buffers in the root's order, by origin).
  const std::vector<openvdb::Coord> leaves = {{4096, 0, 8}, {0, 8, 16}};
  for (const uint32_t format : {0u, 212u, 215u, 216u, 218u, 219u, 220u, 221u, 225u, UINT32_MAX}) {
    SCOPED_TRACE("format " + std::to_string(format));
    // Outside 216 to 224 the header is one of 215 or 221; the file is refused by its format.
    vdbiotest::olderLayoutFile_t file = vdbiotest::olderLayoutFile(std::clamp(format, 215u, 221u), leaves);
    std::memcpy(&file.bytes[8], &format, 4);
    writeFile(path, file.bytes);
    // Refused by its format, whole or with a count or length that OpenVDB's reader would trust.
    if (format < 216 || format > 224) {
      const std::string refusal =
          "has file format " + std::to_string(format) + ", which is not read (formats 216 to 224 are)";
      testing::internal::CaptureStdout();
      expectRefused(path, "density", refusal.c_str());
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      expectEachRefused(file.bytes, damaged,
                        {{"a root tile count of 2^32-1", file.tileCount, word(UINT32_MAX), refusal.c_str()},
                         {"a transform type name of 1.5 GB", file.transformName, word(0x60000000u), refusal.c_str()}});
      continue;
    }
    const openvdb::FloatGrid::Ptr read =
        openvdb::gridPtrCast<openvdb::FloatGrid>(dravcore::readVdbGrid(path, "density"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->activeVoxelCount(), file.grid->activeVoxelCount());
    EXPECT_EQ(read->voxelSize(), openvdb::Vec3d(0.5));
    for (auto it = file.grid->cbeginValueOn(); it; ++it)
      ASSERT_EQ(read->tree().getValue(it.getCoord()), *it) << it.getCoord();

    const int32_t aside[3] = {4096, 8, 16};  // the first leaf's origin, 4096 away
    expectEachRefused(file.bytes, damaged,
                      {{"a root tile count of 2^32-1", file.tileCount, word(UINT32_MAX), kTopologyRefused},
                       {"a transform type name of 1.5 GB", file.transformName, word(0x60000000u), kTransformRefused},
                       {"the first leaf's origin 4096 away", file.leafOrigin[0],
                        std::string(reinterpret_cast<const char*>(aside), 12), kTopologyRefused}});
    // The two raw chunks given 4 bytes more and 4 bytes less, the values moved with them, so that
    // the grid's bytes and every read after the second chunk stay in place.
    std::string moved = file.bytes;
    const size_t values = 8 + 512 * 4, firstEnd = file.leafChunk[0] + values, secondEnd = file.leafChunk[1] + values;
    moved.erase(secondEnd - 4, 4);
    moved.insert(firstEnd, 4, '\0');
    const int64_t longer = -int64_t(values - 8 + 4), shorter = -int64_t(values - 8 - 4);
    std::memcpy(&moved[file.leafChunk[0]], &longer, 8);
    std::memcpy(&moved[file.leafChunk[1] + 4], &shorter, 8);
    writeFile(damaged, moved);
    expectRefused(damaged, "density", kTopologyRefused);

    // A transform 8 bytes short, the positions after it moved with it: the topology, read from 8
    // bytes on, finds a child at the origin (no tiles, no children) and ends there.
    vdbiotest::olderLayoutFile_t origin = vdbiotest::olderLayoutFile(format, {{0, 8, 16}});
    std::string shortened = origin.bytes;
    const size_t topology = origin.tileCount - 8;  // after the buffer count and the background
    shortened.erase(topology - 8, 8);
    for (const size_t at : {origin.positions + 8, origin.positions + 16}) {
      int64_t position = 0;
      std::memcpy(&position, &shortened[at], 8);
      position -= 8;
      std::memcpy(&shortened[at], &position, 8);
    }
    writeFile(damaged, shortened);
    expectRefused(damaged, "density", kEndsEarly);
  }
}
