// The memory estimates of the .vdb transfers: a field's grid for a write, a file's grid for a read.
#include "vdb_io/vdb_estimate.h"

#include <algorithm>
#include <climits>

#include "core_system/thread_pool.h"
#include "vdb_io/vdb_coords.h"

namespace dravcore {

void addFloatGridBytes(memoryEstimate_t& need, const CDataField3D<float>& field) {
  if (field.empty()) return;
  using leaf_t = openvdb::FloatTree::LeafNodeType;
  using lower_t = openvdb::FloatTree::RootNodeType::ChildNodeType::ChildNodeType;
  using upper_t = openvdb::FloatTree::RootNodeType::ChildNodeType;
  const fieldTopology_t& t = field.topology;
  openvdb::Coord lo, hi;
  const bool exact = fieldGridBox(field, lo, hi);
  // Nodes of a level (2^log2 coordinates a side) the field's grid coordinates reach along one
  // axis: those its coordinate range crosses, else as many as n coordinates can touch.
  auto span = [&](int a, int log2) {
    const int64_t n[3] = {t.nx, t.ny, t.nz};
    return exact ? int64_t(hi[a] >> log2) - int64_t(lo[a] >> log2) + 1 : (n[a] >> log2) + 2;
  };
  auto nodes = [&](int log2, int axes) {
    int64_t all = 1;
    for (int a = 0; a < axes; ++a)
      if (__builtin_mul_overflow(all, span(a, log2), &all)) return int64_t(-1);
    return all;
  };
  // Every participant builds whole z layers of leaves into a tree of its own: besides the nodes
  // the field spans, each tree may hold one layer of internal nodes that another tree holds too.
  const int64_t participants =
      std::min(std::max(hardwareThreadCount(), globalThreadPool().workerCount() + 1), span(2, leaf_t::TOTAL));
  need.add(nodes(leaf_t::TOTAL, 3), 1, int64_t(sizeof(leaf_t)) + int64_t(leaf_t::SIZE * sizeof(float)))
      .add(1, nodes(lower_t::TOTAL, 3), int64_t(sizeof(lower_t)))
      .add(participants, nodes(lower_t::TOTAL, 2), int64_t(sizeof(lower_t)))
      .add(1, nodes(upper_t::TOTAL, 3), int64_t(sizeof(upper_t)))
      .add(participants, nodes(upper_t::TOTAL, 2), int64_t(sizeof(upper_t)));
}

namespace {

// Reads a grid's topology as OpenVDB's readTopology does, counting instead of building, each
// read checked to lie before the end.
class CTopologyScan {
 public:
  CTopologyScan(std::istream& is, int64_t end, bool fromHalf, vdbTopology_t& out)
      : is_(is),
        pos_(is.tellg()),
        end_(end),
        version_(openvdb::io::getFormatVersion(is)),
        compression_(openvdb::io::getDataCompression(is)),
        fromHalf_(fromHalf),
        out_(out) {}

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
    if (version_ < openvdb::OPENVDB_FILE_VERSION_ROOTNODE_MAP || !read(&buffers, 4) ||
        !read(&background, sizeof(value_t)) || !read(&tiles, 4) || !read(&children, 4))
      return false;
    for (uint32_t n = 0; n < tiles; ++n) {
      int32_t origin[3];
      value_t value;
      bool active = false;
      if (!read(origin, sizeof(origin)) || !read(&value, sizeof(value_t)) || !read(&active, sizeof(bool))) return false;
      out_.nodeBytes += kRootEntryBytes;
      if (active) out_.active.expand(openvdb::CoordBBox::createCube(openvdb::Coord(origin), upper_t::DIM));
    }
    for (uint32_t n = 0; n < children; ++n) {
      int32_t origin[3];
      if (!read(origin, sizeof(origin))) return false;
      out_.nodeBytes += kRootEntryBytes + int64_t(sizeof(upper_t));
      if (!internal<upper_t, value_t>(openvdb::Coord(origin) & ~(upper_t::DIM - 1))) return false;
    }
    return true;
  }

 private:
  bool take(int64_t n) {
    if (n < 0 || n > end_ - pos_) return false;
    pos_ += n;
    return true;
  }
  bool read(void* to, int64_t n) {
    if (!take(n)) return false;
    is_.read(static_cast<char*>(to), n);
    return bool(is_);
  }
  bool skip(int64_t n) {
    if (!take(n)) return false;
    is_.seekg(n, std::ios::cur);
    return bool(is_);
  }
  template <typename MaskT>
  bool mask(MaskT& m) {
    if (!take(MaskT::memUsage())) return false;
    m.load(is_);
    return bool(is_);
  }

  // Values stored as OpenVDB's readCompressedValues reads them: `all` values, or the active
  // ones of `valueMask` with what stands for the inactive ones.
  template <typename ValueT, typename MaskT>
  bool values(int64_t all, const MaskT& valueMask) {
    namespace io = openvdb::io;
    int8_t kind = io::NO_MASK_AND_ALL_VALS;
    if (version_ >= openvdb::OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION && !read(&kind, 1)) return false;
    const bool oneInactive = kind == io::NO_MASK_AND_ONE_INACTIVE_VAL || kind == io::MASK_AND_ONE_INACTIVE_VAL;
    if ((oneInactive || kind == io::MASK_AND_TWO_INACTIVE_VALS) && !skip(sizeof(ValueT))) return false;
    if (kind == io::MASK_AND_TWO_INACTIVE_VALS && !skip(sizeof(ValueT))) return false;
    if ((kind == io::MASK_AND_NO_INACTIVE_VALS || kind == io::MASK_AND_ONE_INACTIVE_VAL ||
         kind == io::MASK_AND_TWO_INACTIVE_VALS) &&
        !skip(MaskT::memUsage()))
      return false;
    // The values of one node pass through a buffer of all of them, one of the stored ones, the
    // compressed bytes and the decompressor's block buffers (two blocks at most).
    out_.decompressBytes = std::max(out_.decompressBytes, 4 * all * int64_t(sizeof(ValueT)));
    int64_t count = all;
    if ((compression_ & io::COMPRESS_ACTIVE_MASK) && kind != io::NO_MASK_AND_ALL_VALS &&
        version_ >= openvdb::OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION)
      count = valueMask.countOn();
    if (fromHalf_ && count < 1) return true;  // half floats: nothing at all is stored then
    if (compression_ & (io::COMPRESS_BLOSC | io::COMPRESS_ZIP)) {
      int64_t bytes = 0;  // negative: stored uncompressed
      if (!read(&bytes, 8) || bytes == INT64_MIN) return false;
      return skip(bytes < 0 ? -bytes : bytes);
    }
    using half_t = typename io::RealToHalf<ValueT>::HalfT;
    return skip(count * int64_t(fromHalf_ ? sizeof(half_t) : sizeof(ValueT)));
  }

  // An internal node at `origin` and the nodes below it.
  template <typename NodeT, typename ValueT>
  bool internal(const openvdb::Coord& origin) {
    using child_t = typename NodeT::ChildNodeType;
    typename NodeT::NodeMaskType childMask, valueMask;
    if (!mask(childMask) || !mask(valueMask)) return false;
    const bool old = version_ < openvdb::OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION;
    if (!values<ValueT>(old ? int64_t(childMask.countOff()) : int64_t(NodeT::NUM_VALUES), valueMask)) return false;
    auto childOrigin = [&](openvdb::Index n) {
      openvdb::Coord local;
      NodeT::offsetToLocalCoord(n, local);
      return origin + (local << child_t::TOTAL);
    };
    for (auto it = valueMask.beginOn(); it; ++it)
      if (!childMask.isOn(it.pos()))
        out_.active.expand(openvdb::CoordBBox::createCube(childOrigin(it.pos()), child_t::DIM));
    for (auto it = childMask.beginOn(); it; ++it) {
      if constexpr (child_t::LEVEL == 0) {
        if (!leaf<child_t>(childOrigin(it.pos()))) return false;
      } else {
        out_.nodeBytes += int64_t(sizeof(child_t));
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
    ++out_.leaves;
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
    out_.active.expand(openvdb::CoordBBox(origin.offsetBy(xLo, yLo, zLo), origin.offsetBy(xHi, yHi, zHi)));
    return true;
  }

  std::istream& is_;
  int64_t pos_;
  const int64_t end_;
  const uint32_t version_, compression_;
  const bool fromHalf_;
  vdbTopology_t& out_;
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

memoryEstimate_t vdbReadEstimate(const vdbTopology_t& topology, bool dense) {
  memoryEstimate_t need;
  need.add(1, topology.nodeBytes, 1)
      .add(topology.leaves, 1, topology.leafNodeBytes + topology.leafValueBytes)
      .add(1, topology.decompressBytes, 1);
  if (dense && !topology.active.empty()) {
    int64_t voxels = 1;
    for (int a = 0; a < 3; ++a)
      if (voxels >= 0 &&
          __builtin_mul_overflow(voxels, int64_t(topology.active.max()[a]) - int64_t(topology.active.min()[a]) + 1,
                                 &voxels))
        voxels = -1;
    need.add(1, voxels, int64_t(sizeof(float)));
  }
  return need;
}

memoryEstimate_t vdbReadEstimate(const openvdb::MetaMap& meta, int64_t gridBytes, bool dense) {
  int64_t tree = gridBytes;
  const auto bytes = meta.getMetadata<openvdb::Int64Metadata>(openvdb::GridBase::META_FILE_MEM_BYTES);
  if (bytes && bytes->value() > tree) tree = bytes->value();
  memoryEstimate_t need;
  need.add(1, tree, 1);
  const auto lo = meta.getMetadata<openvdb::Vec3IMetadata>(openvdb::GridBase::META_FILE_BBOX_MIN);
  const auto hi = meta.getMetadata<openvdb::Vec3IMetadata>(openvdb::GridBase::META_FILE_BBOX_MAX);
  if (dense && lo && hi) {
    int64_t voxels = 1;
    for (int a = 0; a < 3; ++a) {
      const int64_t n = int64_t(hi->value()[a]) - int64_t(lo->value()[a]) + 1;
      if (n < 1) voxels = 0;
      if (voxels > 0 && __builtin_mul_overflow(voxels, n, &voxels)) voxels = -1;
    }
    need.add(1, voxels, int64_t(sizeof(float)));
  }
  return need;
}

}  // namespace dravcore
