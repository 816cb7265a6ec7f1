// Reading one grid of an OpenVDB file whose layout and topology are checked before OpenVDB reads them.
#include "vdb_io/vdb_read.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core_system/logging.h"
#include "core_system/memory_budget.h"
#include "vdb_io/vdb_bytes.h"
#include "vdb_io/vdb_estimate.h"
#include "vdb_io/vdb_failsafe.h"
#include "vdb_io/vdb_formats.h"
#include "vdb_io/vdb_metadata.h"
#include "vdb_io/vdb_transform_scan.h"

namespace dravcore {
namespace {

// Grid names as a line shows them, each quoted as quotedVdbName quotes it; after the eighth,
// only how many more there are (a damaged file can hold any names).
std::string quotedNames(const std::vector<std::string>& names) {
  constexpr size_t kShown = 8;
  std::string text;
  for (size_t i = 0; i < names.size() && i < kShown; ++i) text += (i ? ", " : "") + quotedVdbName(names[i]);
  if (names.size() > kShown) text += " and " + std::to_string(names.size() - kShown) + " more";
  return text;
}

// Reads OpenVDB files whose layout is checked before anything is read from it: the file
// metadata, every grid descriptor and the grid's metadata and transform are walked length by
// length, and each grid's start, buffers and end must lie in order inside the file, so a
// truncated or damaged file is refused before OpenVDB reads its buffers (it does not check the
// stream while doing so). Only the layouts the scan reads (file formats from grid instancing to
// the library's own) are read. Every refusal throws one of the family of CVdbRefusal naming the
// file; anything OpenVDB throws while it reads becomes a CVdbFileRefused, its text shown as a
// file's text is (a file's bytes can be in it).
class CVdbArchiveReader : public openvdb::io::Archive {
 public:
  openvdb::GridBase::Ptr read(const std::string& path, const std::string& gridName, const char* memoryTag,
                              bool toField) {
    m_path = path;
    try {
      return readChecked(gridName, memoryTag, toField);
    } catch (const CVdbRefusal&) {
      throw;
    } catch (const openvdb::Exception& e) {
      fail(("could not be read (" + shownText(e.what()) + ")").c_str());
    }
  }

 private:
  static constexpr const char* kTopologyOverruns = "is truncated or damaged (a grid's topology overruns it)";
  static constexpr const char* kEndsEarly = "is damaged (a grid's topology or buffers end before its span does)";

  // A grid of the file: its descriptor, and the empty grid of its type OpenVDB made from it.
  struct entry_t {
    openvdb::io::GridDescriptor gd;
    openvdb::GridBase::Ptr grid;
  };

  // The file's header and grid descriptors, then the grid asked for, read if the scan reads its kind.
  openvdb::GridBase::Ptr readChecked(const std::string& gridName, const char* memoryTag, bool toField) {
    std::ifstream is;
    openChecked(is);
    readFileHeader(is);
    const std::vector<entry_t> entries = readDescriptors(is);
    const entry_t& found = gridNamed(entries, gridName);
    // An instance shares the tree of another grid of the file; such grids are not read.
    if (found.gd.isInstance())
      fail(("holds " + quotedNames({gridName}) + " as an instance of " +
            quotedNames({openvdb::io::GridDescriptor::nameAsString(found.gd.instanceParentName())}) +
            "; instance grids are not read")
               .c_str());
    // Only the grids whose topology and buffers the scan checks are handed to OpenVDB's reader.
    if (!canScanVdbTopology(*found.grid)) throw CVdbGridOfOtherType(vdbOtherTypeText(m_path, gridName, *found.grid));
    const bool dense = toField && found.grid->isType<openvdb::FloatGrid>();

    // Trees that free themselves without allocating, also when a read fails part way.
    useQuietTree(*found.grid);
    if (!readGridChecked(is, *found.grid, found.gd, gridName, memoryTag, dense)) return nullptr;
    return found.grid;
  }

  // Opens the file at m_path for reading when it is a regular file, and notes its size.
  void openChecked(std::ifstream& is) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(m_path, ec);
    if (ec) notOpened(("could not be opened (" + ec.message() + ")").c_str());  // missing, not searchable, ...
    if (!std::filesystem::is_regular_file(status)) notOpened("is not a regular file");
    m_size = static_cast<int64_t>(std::filesystem::file_size(m_path, ec));
    if (ec) notOpened("could not be opened");
    is.open(m_path, std::ios::binary);
    if (!is) notOpened("could not be opened");
  }

  // The file's header, its format one the scan reads, and the stream set up as OpenVDB reads a file
  // (its metadata kept in m_streamMeta).
  void readFileHeader(std::istream& is) {
    // The scan reads the layouts from kVdbOldestReadFormat to kVdbNewestReadFormat; an older or
    // newer file is refused by the format its header gives before any of it is read (OpenVDB's
    // header reader would fold an old format with the library version after it, and say a newer
    // one in a text of its own).
    char start[12];
    int64_t magic = 0;
    uint32_t format = 0;
    if (is.read(start, sizeof start)) {
      std::memcpy(&magic, start, sizeof magic);
      std::memcpy(&format, start + sizeof magic, sizeof format);
    }
    if (is && magic == openvdb::OPENVDB_MAGIC && (format < kVdbOldestReadFormat || format > kVdbNewestReadFormat))
      fail(("has file format " + std::to_string(format) + ", which is not read (formats " +
            std::to_string(kVdbOldestReadFormat) + " to " + std::to_string(kVdbNewestReadFormat) + " are)")
               .c_str());
    is.clear();
    is.seekg(0);
    if (!readHeader(is) || !is) fail("has no readable header or no grid offsets");
    m_streamMeta.reset(new openvdb::io::StreamMetadata);
    openvdb::io::setStreamMetadataPtr(is, m_streamMeta, /*transfer=*/false);
    openvdb::io::setVersion(is, libraryVersion(), fileVersion());
    openvdb::io::setDataCompression(is, compression());
  }

  // After the file's metadata, the grids' count and descriptors: each grid's start, buffers and end
  // in order inside the file (an instance grid has no buffers).
  std::vector<entry_t> readDescriptors(std::istream& is) const {
    uint32_t count = 0;
    {
      CVdbBytes bytes(is, m_size);
      skipMetadata(bytes);
      need(bytes.read(count));
    }
    std::vector<entry_t> entries;
    for (uint32_t g = 0; g < count; ++g) {
      const int64_t start = is.tellg();
      CVdbBytes bytes(is, m_size);
      // Its unique name, type name and instance parent's name, then three positions.
      need(bytes.string(kAnyLength) && bytes.string(kAnyLength) && bytes.string(kAnyLength) &&
           bytes.left() >= 3 * int64_t(sizeof(int64_t)));
      is.seekg(start);
      entry_t e;
      e.grid = e.gd.read(is);
      const int64_t after = is.tellg();
      if (!is || !e.grid) fail("has a damaged grid descriptor");
      const bool buffersInOrder =
          e.gd.isInstance() || (e.gd.getGridPos() <= e.gd.getBlockPos() && e.gd.getBlockPos() <= e.gd.getEndPos());
      if (!(e.gd.getGridPos() >= after && e.gd.getGridPos() <= e.gd.getEndPos() && buffersInOrder &&
            e.gd.getEndPos() <= m_size))
        fail("is truncated or damaged (a grid lies outside the file)");
      is.seekg(e.gd.getEndPos());
      entries.push_back(std::move(e));
    }
    return entries;
  }

  // The grid asked for: its stored (unique) name, else the first grid of that name, else, for
  // "name[n]", the n-th grid (from 0, in file order) named "name" (OpenVDB's suffix rule for
  // several grids of one name). CVdbGridNotFound naming the grids the file holds when none is.
  const entry_t& gridNamed(const std::vector<entry_t>& entries, const std::string& gridName) const {
    const std::string unique = openvdb::io::GridDescriptor::stringAsUniqueName(gridName);
    for (const entry_t& e : entries)
      if (e.gd.uniqueName() == unique) return e;
    for (const entry_t& e : entries)
      if (e.gd.gridName() == gridName) return e;
    const size_t open = gridName.rfind('[');
    if (open != std::string::npos && gridName.size() > open + 2 && gridName.back() == ']' &&
        gridName.size() - open <= 8 && gridName.find_first_not_of("0123456789", open + 1) == gridName.size() - 1) {
      const std::string base = gridName.substr(0, open);
      size_t n = std::stoul(gridName.substr(open + 1, gridName.size() - open - 2));
      for (const entry_t& e : entries)
        if (e.gd.gridName() == base && n-- == 0) return e;
    }
    std::vector<std::string> held;
    for (const entry_t& e : entries) held.push_back(openvdb::io::GridDescriptor::nameAsString(e.gd.uniqueName()));
    throw CVdbGridNotFound(shownFileText(m_path) + " holds no grid " + quotedNames({gridName}) + " (it holds " +
                           (held.empty() ? std::string("none") : quotedNames(held)) + ")");
  }

  [[noreturn]] void fail(const char* what) const { throw CVdbFileRefused(shownFileText(m_path) + " " + what); }
  [[noreturn]] void notOpened(const char* what) const { throw CVdbFileNotOpened(shownFileText(m_path) + " " + what); }
  void need(bool ok, const char* what = "is truncated or damaged") const {
    if (!ok) fail(what);
  }
  // A metadata block (vdb_metadata.h), the file's or a grid's.
  void skipMetadata(CVdbBytes& bytes) const {
    const vdbMetadataScan_t found = scanVdbMetadata(bytes, m_size);
    need(found != vdbMetadataScan_t::kCutShort);
    need(found != vdbMetadataScan_t::kDamaged, "has damaged grid metadata");
  }

  // Reads one grid after checking its metadata and transform lie inside it; the read must end
  // where the grid's span ends, with the stream in order. False when the memory limit refuses the
  // grid `gridName` (with `memoryTag`, the limit's line).
  bool readGridChecked(std::istream& is, openvdb::GridBase& grid, const openvdb::io::GridDescriptor& gd,
                       const std::string& gridName, const char* memoryTag, bool dense) const {
    is.clear();
    is.seekg(gd.getGridPos());
    {
      CVdbBytes bytes(is, m_size);
      if (fileVersion() >= kVdbMaskCompressionFormat) need(bytes.skip(4));
      skipMetadata(bytes);
      if (bytes.position() > gd.getBlockPos()) fail("is damaged (grid metadata overruns the grid)");
    }
    // The transform that follows reads its type names by lengths OpenVDB sizes strings by
    // unchecked: each must be one a type name can have, naming a map, in the grid before its buffers.
    CVdbBytes transform(is, gd.getBlockPos());
    need(scanVdbTransform(transform, fileVersion()),
         "is truncated or damaged (a grid's transform overruns it or names no map)");
    gd.seekToGrid(is);
    if (!readScanned(is, grid, gd, gridName, memoryTag, dense)) return false;
    if (!is || is.tellg() > gd.getEndPos()) fail("is truncated or damaged (a grid overruns its span)");
    if (is.tellg() < gd.getEndPos()) fail(kEndsEarly);
    return true;
  }

  // Reads a grid as OpenVDB's readGrid does (the grid's compression, metadata, transform,
  // topology and buffers, with the stream's metadata the grid's own meanwhile), but scans its
  // topology and its leaves' buffers first: a count, origin or chunk of values OpenVDB would
  // trust without checking it against the file is refused as damage; what the tree will take
  // is checked against the memory limit (with
  // `memoryTag`) and the address space left, and the leaves get their values before the
  // buffers are read, so that the decompressor, which does not check its own allocations, always
  // finds room (running short ends in std::bad_alloc instead). The topology must end where the
  // descriptor puts the buffers, and the buffers where it puts the grid's end: a grid that ends
  // early is damaged, not a smaller grid. False when the limit refuses it.
  bool readScanned(std::istream& is, openvdb::GridBase& grid, const openvdb::io::GridDescriptor& gd,
                   const std::string& gridName, const char* memoryTag, bool dense) const {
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

    const std::streampos topologyStart = is.tellg();
    vdbTopology_t topology;
    if (!is || !scanVdbTopology(is, grid, gd.getBlockPos(), grid.saveFloatAsHalf(), topology)) fail(kTopologyOverruns);
    if (is.tellg() != gd.getBlockPos()) fail(kEndsEarly);
    const int64_t buffersEnd = scanVdbLeafBuffers(is, grid, topology, gd.getEndPos(), grid.saveFloatAsHalf());
    if (buffersEnd < 0) fail(kTopologyOverruns);
    if (buffersEnd != gd.getEndPos()) fail(kEndsEarly);
    const memoryEstimate_t need = vdbReadEstimate(topology, dense);
    if (memoryTag && !need.withinLimit()) {
      logError((need.limitMessage(memoryTag) + " " + vdbReadOf(m_path, gridName)).c_str());
      return false;
    }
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
    // In the older layouts the grid's name is not in its metadata, only in its descriptor.
    if (fileVersion() < kVdbMapTransformFormat && grid.getName().empty()) grid.setName(gd.gridName());
    return true;
  }
  template <typename GridT>
  static void allocateLeafValues(GridT& grid) {
    for (auto leaf = grid.tree().beginLeaf(); leaf; ++leaf) leaf->buffer().allocate();
  }

  std::string m_path;
  int64_t m_size = 0;
  // The file's stream metadata, which the stream points to (not owning it) while the reader reads.
  openvdb::io::StreamMetadata::Ptr m_streamMeta;
};

}  // namespace

std::string vdbReadOf(const std::string& path, const std::string& gridName) {
  return "(" + shownFileText(path) + ", grid " + quotedVdbName(gridName) + ")";
}

std::string vdbReadFailureText(const std::exception& e, const std::string& path, const std::string& gridName) {
  if (dynamic_cast<const openvdb::Exception*>(&e)) return e.what();
  return std::string(e.what()) + " " + vdbReadOf(path, gridName);
}

std::string vdbOtherTypeText(const std::string& path, const std::string& gridName, const openvdb::GridBase& grid) {
  // A mask grid's tree holds topology alone: its "bool" value type stands for no values.
  const std::string what = grid.isType<openvdb::MaskGrid>() ? "a mask grid, which holds no values"
                                                            : "a grid of " + shownText(grid.valueType()) + " values";
  return shownFileText(path) + " holds " + quotedVdbName(gridName) + " as " + what;
}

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
