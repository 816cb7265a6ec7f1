// The scan of a .vdb grid's topology, read the way OpenVDB reads it but only counted.
#include "vdb_io/vdb_scan.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core_system/memory_budget.h"
#include "vdb_io/vdb_bytes.h"
#include "vdb_io/vdb_formats.h"

namespace dravcore {

namespace {

// Reads a grid's topology as OpenVDB's readTopology does, counting instead of building, and
// its leaves' buffers as readBuffers does, each read checked to lie before the end.
class CTopologyScan {
 public:
  // With `readAhead`, the stream is read a block at a time and may be left past the end.
  CTopologyScan(std::istream& is, int64_t end, bool fromHalf, vdbTopology_t& out, bool readAhead = false)
      : m_bytes(is, end, readAhead),
        m_version(openvdb::io::getFormatVersion(is)),
        m_compression(openvdb::io::getDataCompression(is)),
        m_fromHalf(fromHalf),
        m_maskCompressed(m_version >= kVdbMaskCompressionFormat),
        m_out(out) {}

  // The file offset of the next byte the scan reads.
  int64_t position() const { return m_bytes.position(); }

  template <typename TreeT>
  bool tree() {
    using root_t = typename TreeT::RootNodeType;
    using upper_t = typename root_t::ChildNodeType;
    using value_t = typename TreeT::ValueType;
    // A root entry: the map's node around a coordinate and a child pointer or tile.
    constexpr int64_t kRootEntryBytes = 64;
    int32_t buffers = 0;
    value_t background;
    uint32_t tiles = 0, children = 0;
    if (m_version < kVdbOldestReadFormat || !read(&buffers, 4) || !read(&background, sizeof(value_t)) ||
        !read(&tiles, 4) || !read(&children, 4))
      return false;
    // OpenVDB keys the root's table by the origin as stored: each entry must lie at its own
    // multiple of the child's size, or it would be looked up nowhere, or replace (and leak) another.
    std::vector<openvdb::Coord> origins;
    // Where each child's leaves start among the leaf origins, when the buffers store them.
    std::vector<std::pair<openvdb::Coord, size_t>> childLeaves;
    for (uint32_t n = 0; n < tiles; ++n) {
      int32_t origin[3];
      value_t value;
      uint8_t active = 0;  // OpenVDB reads the byte into a bool: 0 or 1, nothing else
      if (!read(origin, sizeof(origin)) || !read(&value, sizeof(value_t)) || !read(&active, 1) || active > 1 ||
          !aligned(origin, upper_t::DIM))
        return false;
      origins.emplace_back(origin[0], origin[1], origin[2]);
      m_out.nodeBytes += kRootEntryBytes;
      if (active) m_out.active.expand(openvdb::CoordBBox::createCube(origins.back(), upper_t::DIM));
    }
    for (uint32_t n = 0; n < children; ++n) {
      int32_t origin[3];
      if (!read(origin, sizeof(origin)) || !aligned(origin, upper_t::DIM)) return false;
      origins.emplace_back(origin[0], origin[1], origin[2]);
      m_out.nodeBytes += kRootEntryBytes + int64_t(sizeof(upper_t));
      if (!m_maskCompressed) childLeaves.emplace_back(origins.back(), m_out.leafOrigins.size());
      if (!internal<upper_t, value_t>(origins.back())) return false;
    }
    std::sort(origins.begin(), origins.end());
    if (std::adjacent_find(origins.begin(), origins.end()) != origins.end()) return false;
    if (!m_maskCompressed) sortLeavesByChild(childLeaves);
    return true;
  }

  // The buffers of the leaves `topology` counts, as OpenVDB's readBuffers reads them after the
  // topology: per leaf its value mask and its values against that mask (as values() reads them);
  // in files older than mask compression also the leaf's origin (which must be the one the
  // topology places it at) and its count of buffers before the values, and the buffers past the
  // first after them.
  template <typename TreeT>
  bool leafBuffers(const vdbTopology_t& topology) {
    using leaf_t = typename TreeT::LeafNodeType;
    using value_t = typename TreeT::ValueType;
    typename leaf_t::NodeMaskType valueMask;
    for (int64_t n = 0; n < topology.leaves; ++n) {
      if (!mask(valueMask)) return false;
      int8_t buffers = 1;
      if (!m_maskCompressed) {
        // OpenVDB takes the stored origin as the leaf's own: it must be the leaf's place.
        int32_t origin[3];
        if (!read(origin, sizeof(origin)) || size_t(n) >= topology.leafOrigins.size() ||
            topology.leafOrigins[size_t(n)] != openvdb::Coord(origin[0], origin[1], origin[2]) || !read(&buffers, 1))
          return false;
      }
      if (!values<value_t>(leaf_t::SIZE, valueMask)) return false;
      for (int b = 1; b < buffers; ++b)
        if (!chunk<value_t>(leaf_t::SIZE, m_compression & openvdb::io::COMPRESS_ZIP)) return false;
    }
    return true;
  }

 private:
  // Puts the leaf origins in the order OpenVDB reads their buffers: the root's children by
  // origin (its table's order), not the order the file stores them in. `childLeaves` holds each
  // child's origin and where its leaves start, in the stored order.
  void sortLeavesByChild(std::vector<std::pair<openvdb::Coord, size_t>>& childLeaves) {
    std::vector<openvdb::Coord>& stored = m_out.leafOrigins;
    std::vector<std::pair<openvdb::Coord, std::pair<size_t, size_t>>> spans;
    for (size_t c = 0; c < childLeaves.size(); ++c)
      spans.push_back(
          {childLeaves[c].first,
           {childLeaves[c].second, c + 1 < childLeaves.size() ? childLeaves[c + 1].second : stored.size()}});
    std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<openvdb::Coord> ordered;
    ordered.reserve(stored.size());
    for (const auto& span : spans)
      ordered.insert(ordered.end(), stored.begin() + std::ptrdiff_t(span.second.first),
                     stored.begin() + std::ptrdiff_t(span.second.second));
    stored.swap(ordered);
  }
  // True when `origin` is a multiple of `dim` (a power of two) on every axis; its cube then
  // lies in the 32-bit index range.
  static bool aligned(const int32_t origin[3], int32_t dim) {
    for (int a = 0; a < 3; ++a)
      if (origin[a] & (dim - 1)) return false;
    return true;
  }
  bool read(void* to, int64_t n) { return m_bytes.read(to, n); }
  bool skip(int64_t n) { return m_bytes.skip(n); }
  template <typename MaskT>
  bool mask(MaskT& m) {
    return read(&m.template getWord<typename MaskT::Word>(0), MaskT::memUsage());  // as MaskT::load reads it
  }

  // Values stored as OpenVDB's readCompressedValues reads them: `all` values, or the active
  // ones of `valueMask` with what stands for the inactive ones.
  template <typename ValueT, typename MaskT>
  bool values(int64_t all, const MaskT& valueMask, bool decompress = false) {
    namespace io = openvdb::io;
    int8_t kind = io::NO_MASK_AND_ALL_VALS;
    if (m_maskCompressed && !read(&kind, 1)) return false;
    const bool oneInactive = kind == io::NO_MASK_AND_ONE_INACTIVE_VAL || kind == io::MASK_AND_ONE_INACTIVE_VAL;
    if ((oneInactive || kind == io::MASK_AND_TWO_INACTIVE_VALS) && !skip(sizeof(ValueT))) return false;
    if (kind == io::MASK_AND_TWO_INACTIVE_VALS && !skip(sizeof(ValueT))) return false;
    if ((kind == io::MASK_AND_NO_INACTIVE_VALS || kind == io::MASK_AND_ONE_INACTIVE_VAL ||
         kind == io::MASK_AND_TWO_INACTIVE_VALS) &&
        !skip(MaskT::memUsage()))
      return false;
    // The values of one node pass through a buffer of all of them, one of the stored ones, the
    // compressed bytes and the decompressor's block buffers (two blocks at most).
    m_out.decompressBytes = std::max(m_out.decompressBytes, 4 * all * int64_t(sizeof(ValueT)));
    int64_t count = all;
    if ((m_compression & io::COMPRESS_ACTIVE_MASK) && kind != io::NO_MASK_AND_ALL_VALS && m_maskCompressed)
      count = valueMask.countOn();
    if (m_fromHalf && count < 1) return true;  // half floats: nothing at all is stored then
    return chunk<ValueT>(count, m_compression, decompress);
  }

  // `count` values as OpenVDB's readData reads them with `compression`: the bytes themselves,
  // or (zip or Blosc) a chunk behind its size. A size of zero or below stands for the bytes
  // themselves, which must be exactly the values' bytes (OpenVDB reads that many into the
  // values' buffer before it compares). A compressed chunk must lie in the grid, and Blosc's
  // header, which its decompressor trusts in place of the chunk's size, must agree with both.
  // With `decompress`, a compressed chunk is also decompressed here, as OpenVDB would: its
  // decompressor throws on data it cannot decompress, and while it reads the topology, the node
  // being read is then lost (not yet in its parent), so such a chunk is refused before.
  template <typename ValueT>
  bool chunk(int64_t count, uint32_t compression, bool decompress = false) {
    namespace io = openvdb::io;
    using half_t = typename io::RealToHalf<ValueT>::HalfT;
    const int64_t bytes = count * int64_t(m_fromHalf ? sizeof(half_t) : sizeof(ValueT));
    if (!(compression & (io::COMPRESS_BLOSC | io::COMPRESS_ZIP))) return skip(bytes);
    int64_t size = 0;
    if (!read(&size, 8)) return false;
    if (size <= 0) return size == -bytes && skip(bytes);
    if (size > m_bytes.left()) return false;  // the chunk lies in the grid
    if (!(compression & io::COMPRESS_BLOSC)) return decompress ? decompresses(size, bytes, false) : skip(size);
    uint8_t header[kBloscHeaderBytes];
    if (!readBloscHeader(m_bytes, size, bytes, bytes, header)) return false;
    if (!decompress) return skip(size - kBloscHeaderBytes);
    m_chunk.assign(reinterpret_cast<const char*>(header), kBloscHeaderBytes);
    return decompresses(size - kBloscHeaderBytes, bytes, true);
  }
  // Reads the rest of a compressed chunk (`size` bytes, after what m_chunk holds of it) and
  // decompresses the whole through OpenVDB's own decompressor into `bytes` bytes: false when it
  // cannot (OpenVDB would throw).
  bool decompresses(int64_t size, int64_t bytes, bool blosc) {
    if (size > m_bytes.left()) return false;  // before it is given room
    if (!blosc) m_chunk.clear();
    const size_t have = m_chunk.size();
    m_chunk.resize(have + size_t(size));
    if (!read(&m_chunk[have], size)) return false;
    const int64_t stored = int64_t(m_chunk.size());
    std::string framed(reinterpret_cast<const char*>(&stored), 8);
    framed += m_chunk;
    std::istringstream in(framed);
    std::unique_ptr<char[]> out(new char[size_t(bytes)]);
    try {
      if (blosc) {
        openvdb::io::bloscFromStream(in, out.get(), size_t(bytes));
      } else {
        openvdb::io::unzipFromStream(in, out.get(), size_t(bytes));
      }
    } catch (const openvdb::Exception&) {
      return false;
    }
    return true;
  }

  // An internal node at `origin` and the nodes below it.
  template <typename NodeT, typename ValueT>
  bool internal(const openvdb::Coord& origin) {
    using child_t = typename NodeT::ChildNodeType;
    typename NodeT::NodeMaskType childMask, valueMask;
    if (!mask(childMask) || !mask(valueMask)) return false;
    if (!values<ValueT>(m_maskCompressed ? int64_t(NodeT::NUM_VALUES) : int64_t(childMask.countOff()), valueMask, true))
      return false;
    auto childOrigin = [&](openvdb::Index n) {
      openvdb::Coord local;
      NodeT::offsetToLocalCoord(n, local);
      return origin + (local << child_t::TOTAL);
    };
    for (auto it = valueMask.beginOn(); it; ++it)
      if (!childMask.isOn(it.pos()))
        m_out.active.expand(openvdb::CoordBBox::createCube(childOrigin(it.pos()), child_t::DIM));
    for (auto it = childMask.beginOn(); it; ++it) {
      if constexpr (child_t::LEVEL == 0) {
        if (!leaf<child_t>(childOrigin(it.pos()))) return false;
      } else {
        m_out.nodeBytes += int64_t(sizeof(child_t));
        if (!internal<child_t, ValueT>(childOrigin(it.pos()))) return false;
      }
    }
    return true;
  }

  // A leaf's topology: its value mask, whose active voxels widen the active box.
  template <typename LeafT>
  bool leaf(const openvdb::Coord& origin) {
    typename LeafT::NodeMaskType m;
    if (!mask(m)) return false;
    ++m_out.leaves;
    if (!m_maskCompressed) m_out.leafOrigins.push_back(origin);
    // Voxel offsets are x * 64 + y * 8 + z: word x holds row y in its byte y, bit z.
    int xLo = -1, xHi = -1;
    uint64_t rows = 0;
    for (int x = 0; x < 8; ++x) {
      const uint64_t w = m.template getWord<uint64_t>(openvdb::Index(x));
      if (!w) continue;
      if (xLo < 0) xLo = x;
      xHi = x;
      rows |= w;
    }
    if (xLo < 0) return true;
    int yLo = 8, yHi = -1;
    uint8_t columns = 0;
    for (int y = 0; y < 8; ++y) {
      const uint8_t b = uint8_t(rows >> (8 * y));
      if (!b) continue;
      yLo = std::min(yLo, y);
      yHi = y;
      columns |= b;
    }
    const int zLo = __builtin_ctz(columns), zHi = 31 - __builtin_clz(columns);
    m_out.active.expand(openvdb::CoordBBox(origin.offsetBy(xLo, yLo, zLo), origin.offsetBy(xHi, yHi, zHi)));
    return true;
  }

  CVdbBytes m_bytes;
  const uint32_t m_version, m_compression;
  const bool m_fromHalf;
  const bool m_maskCompressed;  // the layout of mask compression (else each leaf's buffer opens with its origin)
  vdbTopology_t& m_out;
  std::string m_chunk;  // a compressed chunk of an internal node's values, decompressed as a check
};

}  // namespace

int64_t vdbTopology_t::bytesWithoutValues() const {
  memoryEstimate_t need;
  need.add(1, nodeBytes, 1).add(leaves, 1, leafNodeBytes);
  return need.bytes();
}

bool canScanVdbTopology(const openvdb::GridBase& grid) {
  return grid.isType<openvdb::FloatGrid>() || grid.isType<openvdb::Vec3SGrid>();
}

bool scanVdbTopology(std::istream& is, const openvdb::GridBase& grid, int64_t end, bool fromHalf,
                     vdbTopology_t& topology) {
  topology = vdbTopology_t();
  CTopologyScan scan(is, end, fromHalf, topology);
  if (grid.isType<openvdb::FloatGrid>()) {
    using leaf_t = openvdb::FloatTree::LeafNodeType;
    topology.leafNodeBytes = int64_t(sizeof(leaf_t));
    topology.leafValueBytes = int64_t(leaf_t::SIZE * sizeof(float));
    return scan.tree<openvdb::FloatTree>();
  }
  if (grid.isType<openvdb::Vec3SGrid>()) {
    using leaf_t = openvdb::Vec3STree::LeafNodeType;
    topology.leafNodeBytes = int64_t(sizeof(leaf_t));
    topology.leafValueBytes = int64_t(leaf_t::SIZE * sizeof(openvdb::Vec3s));
    return scan.tree<openvdb::Vec3STree>();
  }
  return false;
}

int64_t scanVdbLeafBuffers(std::istream& is, const openvdb::GridBase& grid, const vdbTopology_t& topology, int64_t end,
                           bool fromHalf) {
  vdbTopology_t counted;  // the leaves' values add nothing to what the topology counts
  CTopologyScan scan(is, end, fromHalf, counted, /*readAhead=*/true);
  bool read = false;
  if (grid.isType<openvdb::FloatGrid>()) read = scan.leafBuffers<openvdb::FloatTree>(topology);
  if (grid.isType<openvdb::Vec3SGrid>()) read = scan.leafBuffers<openvdb::Vec3STree>(topology);
  return read ? scan.position() : -1;
}

}  // namespace dravcore
