// The memory estimates of the .vdb transfers: a field's grid for a write, a file's grid for a read.
#include "vdb_io/vdb_estimate.h"

#include <algorithm>

#include "core_system/thread_pool.h"

namespace dravcore {

void addFloatGridBytes(memoryEstimate_t& need, const CDataField3D<float>& field) {
  if (field.empty()) return;
  using leaf_t = openvdb::FloatTree::LeafNodeType;
  using lower_t = openvdb::FloatTree::RootNodeType::ChildNodeType::ChildNodeType;
  using upper_t = openvdb::FloatTree::RootNodeType::ChildNodeType;
  // Nodes of a given span along one axis that n consecutive grid coordinates can touch.
  auto nodes = [&](int64_t span) {
    const fieldTopology_t& t = field.topology;
    int64_t xy = 0, all = 0;
    if (__builtin_mul_overflow(t.nx / span + 2, t.ny / span + 2, &xy) ||
        __builtin_mul_overflow(xy, t.nz / span + 2, &all))
      return int64_t(-1);
    return all;
  };
  const int64_t participants = std::max(hardwareThreadCount(), globalThreadPool().workerCount() + 1);
  need.add(nodes(leaf_t::DIM), 1, int64_t(sizeof(leaf_t)) + int64_t(leaf_t::SIZE * sizeof(float)))
      .add(participants, nodes(lower_t::DIM), int64_t(sizeof(lower_t)))
      .add(participants, nodes(upper_t::DIM), int64_t(sizeof(upper_t)));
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
