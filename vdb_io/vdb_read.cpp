// Reading one grid of an OpenVDB file whose layout and topology are checked before OpenVDB reads them.
#include "vdb_io/vdb_read.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core_system/memory_budget.h"
#include "vdb_io/vdb_estimate.h"
#include "vdb_io/vdb_failsafe.h"

namespace dravcore {
namespace {

// Grid names as a line shows them: each in quotes, at most 64 bytes of it, control bytes as
// '?'; after the eighth, only how many more there are (a damaged file can hold any names).
std::string quotedNames(const std::vector<std::string>& names) {
  constexpr size_t kShown = 8, kBytes = 64;
  std::string text;
  for (size_t i = 0; i < names.size() && i < kShown; ++i) {
    text += (i ? ", \"" : "\"");
    for (size_t c = 0; c < names[i].size() && c < kBytes; ++c) {
      const unsigned char b = static_cast<unsigned char>(names[i][c]);
      text += b < 0x20 || b == 0x7f ? '?' : names[i][c];
    }
    text += names[i].size() > kBytes ? "...\"" : "\"";
  }
  if (names.size() > kShown) text += " and " + std::to_string(names.size() - kShown) + " more";
  return text;
}

// Reads OpenVDB files whose layout is checked before anything is read from it: the file
// metadata, every grid descriptor and the grid's metadata are walked length by length, and
// each grid's start, buffers and end must lie in order inside the file, so a truncated or
// damaged file is refused before OpenVDB reads its buffers (it does not check the stream
// while doing so). Every refusal throws openvdb::IoError naming the file.
class CVdbArchiveReader : public openvdb::io::Archive {
 public:
  openvdb::GridBase::Ptr read(const std::string& path, const std::string& gridName, const char* memoryTag,
                              bool toField) {
    m_path = path;
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (ec) fail(("could not be opened (" + ec.message() + ")").c_str());  // missing, not searchable, ...
    if (!std::filesystem::is_regular_file(status)) fail("is not a regular file");
    m_size = static_cast<int64_t>(std::filesystem::file_size(path, ec));
    if (ec) fail("could not be opened");
    std::ifstream is(path, std::ios::binary);
    if (!is) fail("could not be opened");

    if (!readHeader(is) || !is) fail("has no readable header or no grid offsets");
    openvdb::io::StreamMetadata::Ptr streamMeta(new openvdb::io::StreamMetadata);
    openvdb::io::setStreamMetadataPtr(is, streamMeta, /*transfer=*/false);
    openvdb::io::setVersion(is, libraryVersion(), fileVersion());
    openvdb::io::setDataCompression(is, compression());

    skipMetadata(is);
    uint32_t count = 0;
    readWord(is, count);
    struct entry_t {
      openvdb::io::GridDescriptor gd;
      openvdb::GridBase::Ptr grid;
    };
    std::vector<entry_t> entries;
    for (uint32_t g = 0; g < count; ++g) {
      const int64_t start = is.tellg();
      skipString(is);
      skipString(is);
      if (fileVersion() >= openvdb::OPENVDB_FILE_VERSION_GRID_INSTANCING) skipString(is);
      need(is.tellg(), 3 * int64_t(sizeof(int64_t)));
      is.seekg(start);
      entry_t e;
      e.grid = e.gd.read(is);
      const int64_t after = is.tellg();
      if (!is || !e.grid) fail("has a damaged grid descriptor");
      // An instance grid stores its metadata and transform, but no tree (no buffers).
      const bool buffersInOrder =
          e.gd.isInstance() || (e.gd.getGridPos() <= e.gd.getBlockPos() && e.gd.getBlockPos() <= e.gd.getEndPos());
      if (!(e.gd.getGridPos() >= after && e.gd.getGridPos() <= e.gd.getEndPos() && buffersInOrder &&
            e.gd.getEndPos() <= m_size))
        fail("is truncated or damaged (a grid lies outside the file)");
      is.seekg(e.gd.getEndPos());
      entries.push_back(std::move(e));
    }

    // The grid asked for: its stored (unique) name, else the first grid of that name, else,
    // for "name[n]", the n-th grid (from 0, in file order) named "name" (OpenVDB's suffix rule
    // for several grids of one name).
    const std::string unique = openvdb::io::GridDescriptor::stringAsUniqueName(gridName);
    const entry_t* found = nullptr;
    for (const entry_t& e : entries)
      if (!found && e.gd.uniqueName() == unique) found = &e;
    for (const entry_t& e : entries)
      if (!found && e.gd.gridName() == gridName) found = &e;
    const size_t open = gridName.rfind('[');
    if (!found && open != std::string::npos && gridName.size() > open + 2 && gridName.back() == ']' &&
        gridName.size() - open <= 8 && gridName.find_first_not_of("0123456789", open + 1) == gridName.size() - 1) {
      const std::string base = gridName.substr(0, open);
      size_t n = std::stoul(gridName.substr(open + 1, gridName.size() - open - 2));
      for (const entry_t& e : entries)
        if (!found && e.gd.gridName() == base && n-- == 0) found = &e;
    }
    if (!found) {
      std::vector<std::string> held;
      for (const entry_t& e : entries) held.push_back(openvdb::io::GridDescriptor::nameAsString(e.gd.uniqueName()));
      throw CVdbGridNotFound("the file " + m_path + " holds no grid " + quotedNames({gridName}) + " (it holds " +
                             (held.empty() ? std::string("none") : quotedNames(held)) + ")");
    }
    // An instance shares the tree of another grid of the file; such grids are not read.
    if (found->gd.isInstance())
      fail(("holds " + quotedNames({gridName}) + " as an instance of " +
            quotedNames({openvdb::io::GridDescriptor::nameAsString(found->gd.instanceParentName())}) +
            "; instance grids are not read")
               .c_str());
    // Only the grids whose topology and buffers the scan checks are handed to OpenVDB's reader.
    if (!canScanVdbTopology(*found->grid))
      throw CVdbGridOfOtherType("the file " + m_path + " holds " + quotedNames({gridName}) + " as a " +
                                found->grid->type() + " grid, which is not read");
    const bool dense = toField && found->grid->isType<openvdb::FloatGrid>();
    if (memoryTag && !scanned(*found->grid) && !readEstimate(is, found->gd, dense).check(memoryTag)) return nullptr;

    // Trees that free themselves without allocating, also when a read fails part way.
    useQuietTree(*found->grid);
    if (!readGridChecked(is, *found->grid, found->gd, memoryTag, dense)) return nullptr;
    return found->grid;
  }

 private:
  [[noreturn]] void fail(const char* what) const { OPENVDB_THROW(openvdb::IoError, "the file " + m_path + " " + what); }
  // Fails unless `bytes` more bytes lie in the file from `pos`.
  void need(int64_t pos, int64_t bytes) const {
    if (pos < 0 || bytes < 0 || bytes > m_size - pos) fail("is truncated or damaged");
  }
  void readWord(std::istream& is, uint32_t& v) const {
    need(is.tellg(), 4);
    is.read(reinterpret_cast<char*>(&v), 4);
    if (!is) fail("is truncated or damaged");
  }
  void skipBytes(std::istream& is, uint32_t n) const {
    need(is.tellg(), n);
    is.seekg(n, std::ios::cur);
  }
  void skipString(std::istream& is) const {
    uint32_t n = 0;
    readWord(is, n);
    skipBytes(is, n);
  }
  // A metadata block: a count, then per entry a name, a type name and a sized value. The value
  // of OpenVDB's delayed-load metadata holds counts of its own, which OpenVDB sizes its arrays
  // by unchecked: they must describe the value's bytes. OpenVDB reads a value of a registered
  // type other than a string by the type's own size, whatever the size stored, and would read on
  // from the wrong place: the size must be the type's (and a bool's byte 0 or 1).
  static constexpr uint32_t kLongestTypeName = 64;
  void skipMetadata(std::istream& is) const {
    uint32_t count = 0;
    readWord(is, count);
    for (uint32_t m = 0; m < count; ++m) {
      skipString(is);
      uint32_t typeBytes = 0;
      readWord(is, typeBytes);
      need(is.tellg(), typeBytes);
      std::string type(typeBytes <= kLongestTypeName ? typeBytes : 0, '\0');
      if (type.empty()) {
        skipBytes(is, typeBytes);
      } else {
        is.read(&type[0], typeBytes);
      }
      if (type == openvdb::io::DelayedLoadMetadata::staticTypeName()) {
        checkDelayedLoad(is);
      } else if (!type.empty() && type != openvdb::StringMetadata::staticTypeName() &&
                 openvdb::Metadata::isRegisteredType(type)) {
        checkFixedSize(is, *openvdb::Metadata::createMetadata(type));
      } else {
        skipString(is);
      }
    }
  }
  // A value of a registered type of fixed size, `kind`.
  void checkFixedSize(std::istream& is, const openvdb::Metadata& kind) const {
    uint32_t bytes = 0;
    readWord(is, bytes);
    if (bytes != kind.size()) fail("has damaged grid metadata");
    need(is.tellg(), bytes);
    if (kind.typeName() == openvdb::BoolMetadata::staticTypeName()) {
      char b = 0;
      is.read(&b, 1);
      if (uint8_t(b) > 1) fail("has damaged grid metadata");
      is.seekg(-1, std::ios::cur);
    }
    is.seekg(bytes, std::ios::cur);
  }
  // A delayed-load value: its size; a count (one mask byte and one compressed size per leaf);
  // the mask, raw (a word 0, then count bytes) or Blosc-compressed (its byte count, then the
  // chunk); the compressed sizes: none (a word 0xFFFFFFFF), raw (0, then count 8-byte sizes) or
  // Blosc-compressed. OpenVDB sizes its arrays by the count and copies what a chunk's header says
  // it holds, both unchecked: the count must be one the file can hold, each chunk's header must
  // give the size the count asks for, and the parts must fill the value exactly.
  void checkDelayedLoad(std::istream& is) const {
    uint32_t bytes = 0;
    readWord(is, bytes);
    need(is.tellg(), bytes);
    const int64_t end = int64_t(is.tellg()) + bytes;
    if (bytes > 0) {
      const uint32_t count = valueWord(is, end);
      if (count > m_size) fail("has damaged grid metadata");
      checkChunk(is, end, valueWord(is, end), count);
      const uint32_t sizes = valueWord(is, end);
      if (sizes != UINT32_MAX) checkChunk(is, end, sizes, int64_t(count) * 8);
      if (int64_t(is.tellg()) != end) fail("has damaged grid metadata");
    }
    is.seekg(end);
  }
  // A word of a metadata value that ends at `end`.
  uint32_t valueWord(std::istream& is, int64_t end) const {
    uint32_t v = 0;
    if (end - int64_t(is.tellg()) < 4) fail("has damaged grid metadata");
    is.read(reinterpret_cast<char*>(&v), 4);
    return v;
  }
  // Skips an array of `raw` bytes stored raw (`stored` 0) or as a Blosc chunk of `stored` bytes
  // whose header (its uncompressed then its compressed size at bytes 4 and 12) agrees: all of it
  // compressed, short arrays padded by OpenVDB (to 128 bytes) before they are; inside a value
  // that ends at `end`.
  static constexpr int64_t kBloscPadding = 128;
  void checkChunk(std::istream& is, int64_t end, uint32_t stored, int64_t raw) const {
    const int64_t bytes = stored == 0 ? raw : stored;
    if (bytes > end - int64_t(is.tellg())) fail("has damaged grid metadata");
    if (stored > 0) {
      uint32_t header[4] = {};
      if (stored < sizeof(header)) fail("has damaged grid metadata");
      is.read(reinterpret_cast<char*>(header), sizeof(header));
      if (!is || header[1] < raw || header[1] > raw + kBloscPadding || header[3] != stored)
        fail("has damaged grid metadata");
      is.seekg(-int64_t(sizeof(header)), std::ios::cur);
    }
    is.seekg(bytes, std::ios::cur);
  }

  // Grids whose topology is scanned before their tree is read: float and Vec3s grids of files
  // that store the transform before the topology.
  bool scanned(const openvdb::GridBase& grid) const {
    return fileVersion() >= openvdb::OPENVDB_FILE_VERSION_GRID_INSTANCING && canScanVdbTopology(grid);
  }
  // What reading a grid that is not scanned (and filling a dense field from it, when `dense`)
  // takes at least, from the grid's metadata.
  memoryEstimate_t readEstimate(std::istream& is, const openvdb::io::GridDescriptor& gd, bool dense) const {
    is.clear();
    is.seekg(gd.getGridPos());
    if (fileVersion() >= openvdb::OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION) skipBytes(is, 4);
    const int64_t start = is.tellg();
    skipMetadata(is);
    is.seekg(start);
    openvdb::MetaMap meta;
    meta.readMeta(is);
    if (!is) fail("has damaged grid metadata");
    return vdbReadEstimate(meta, gd.getEndPos() - gd.getGridPos(), dense);
  }
  // Reads one grid after checking its metadata lies inside it; the read must stay inside
  // the grid's span with the stream in order. False when the memory limit refuses the grid
  // (with `memoryTag`, the limit's line).
  bool readGridChecked(std::istream& is, openvdb::GridBase& grid, const openvdb::io::GridDescriptor& gd,
                       const char* memoryTag, bool dense) const {
    is.clear();
    is.seekg(gd.getGridPos());
    if (fileVersion() >= openvdb::OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION) skipBytes(is, 4);
    skipMetadata(is);
    if (is.tellg() > gd.getBlockPos()) fail("is damaged (grid metadata overruns the grid)");
    // The transform that follows opens with its map's type name, whose length OpenVDB sizes a
    // string by unchecked: it must be one a type name can have, in the grid before its buffers.
    if (fileVersion() >= openvdb::OPENVDB_FILE_VERSION_GRID_INSTANCING) {
      uint32_t typeBytes = 0;
      readWord(is, typeBytes);
      if (typeBytes > kLongestTypeName || int64_t(is.tellg()) + typeBytes > gd.getBlockPos())
        fail("is truncated or damaged");
    }
    gd.seekToGrid(is);
    if (scanned(grid)) {
      if (!readScanned(is, grid, gd, memoryTag, dense)) return false;
    } else {
      openvdb::GridBase::Ptr target(&grid, [](openvdb::GridBase*) {});
      readGrid(target, gd, is);
    }
    if (!is || is.tellg() > gd.getEndPos()) fail("is truncated or damaged (a grid overruns its span)");
    return true;
  }

  // Reads a grid as OpenVDB's readGrid does (the grid's compression, metadata, transform,
  // topology and buffers, with the stream's metadata the grid's own meanwhile), but scans its
  // topology and its leaves' buffers first: a count, origin or chunk of values OpenVDB would
  // trust without checking it against the file is refused as damage; what the tree will take
  // is checked against the memory limit (with
  // `memoryTag`) and the address space left, and the leaves get their values before the
  // buffers are read, so that the decompressor, which does not check its own allocations, always
  // finds room (running short ends in std::bad_alloc instead). False when the limit refuses it.
  bool readScanned(std::istream& is, openvdb::GridBase& grid, const openvdb::io::GridDescriptor& gd,
                   const char* memoryTag, bool dense) const {
    namespace io = openvdb::io;
    readGridCompression(is);
    io::StreamMetadata::Ptr fileMeta = io::getStreamMetadataPtr(is);
    io::StreamMetadata::Ptr gridMeta(fileMeta ? new io::StreamMetadata(*fileMeta) : new io::StreamMetadata);
    gridMeta->setHalfFloat(grid.saveFloatAsHalf());
    gridMeta->setSeekable(false);  // each leaf's value mask read from its buffer, where the scan read it
    io::setStreamMetadataPtr(is, gridMeta, /*transfer=*/false);
    struct restore_t {
      std::istream& is;
      io::StreamMetadata::Ptr& meta;
      ~restore_t() { io::setStreamMetadataPtr(is, meta, /*transfer=*/false); }
    } restore{is, fileMeta};

    io::setGridClass(is, openvdb::GRID_UNKNOWN);
    io::setGridBackgroundValuePtr(is, nullptr);
    grid.readMeta(is);
    if (grid[openvdb::GridBase::META_FILE_DELAYED_LOAD]) grid.removeMeta(openvdb::GridBase::META_FILE_DELAYED_LOAD);
    gridMeta->gridMetadata() = static_cast<openvdb::MetaMap&>(grid);
    io::setGridClass(is, grid.getGridClass());
    grid.readTransform(is);
    if (gd.isInstance()) return true;

    const std::streampos topologyStart = is.tellg();
    vdbTopology_t topology;
    if (!is || !scanVdbTopology(is, grid, gd.getBlockPos(), grid.saveFloatAsHalf(), topology) ||
        !scanVdbLeafBuffers(is, grid, topology.leaves, gd.getEndPos(), grid.saveFloatAsHalf()))
      fail("is truncated or damaged (a grid's topology overruns it)");
    if (memoryTag && !vdbReadEstimate(topology, dense).check(memoryTag)) return false;
    is.clear();
    is.seekg(topologyStart);
    memoryEstimate_t nodes;
    nodes.add(1, topology.bytesWithoutValues(), 1).add(1, kVdbReadHeadroom, 1);
    requireAddressSpace(nodes.bytes() < 0 ? INT64_MAX : nodes.bytes());
    grid.readTopology(is);
    if (grid.isType<openvdb::FloatGrid>()) allocateLeafValues(static_cast<openvdb::FloatGrid&>(grid));
    if (grid.isType<openvdb::Vec3SGrid>()) allocateLeafValues(static_cast<openvdb::Vec3SGrid&>(grid));
    requireAddressSpace(kVdbReadHeadroom);
    grid.readBuffers(is);
    return true;
  }
  template <typename GridT>
  static void allocateLeafValues(GridT& grid) {
    for (auto leaf = grid.tree().beginLeaf(); leaf; ++leaf) leaf->buffer().allocate();
  }

  std::string m_path;
  int64_t m_size = 0;
};

}  // namespace

openvdb::GridBase::Ptr readVdbGrid(const std::string& path, const std::string& gridName, const char* memoryTag,
                                   bool toField) {
  openvdb::GridBase::Ptr grid;
  runVdbWork([&] {
    CVdbArchiveReader reader;
    grid = reader.read(path, gridName, memoryTag, toField);
  });
  return grid;
}

}  // namespace dravcore
