// The memory estimates of the .vdb transfers: a field's grid for a write, a file's grid for a read.
#include "vdb_io/vdb_estimate.h"

#include <algorithm>
#include <climits>

#include "core_system/thread_pool.h"
#include "vdb_io/vdb_index_space.h"

namespace dravcore {

void addFloatGridBytes(memoryEstimate_t& need, const CDataField3D<float>& field) {
  if (field.empty()) return;
  using leaf_t = openvdb::FloatTree::LeafNodeType;
  using lower_t = openvdb::FloatTree::RootNodeType::ChildNodeType::ChildNodeType;
  using upper_t = openvdb::FloatTree::RootNodeType::ChildNodeType;
  const fieldTopology_t& t = field.topology;
  gridBoxOfField_t box;
  const bool exact = gridBoxOfField(field, box);
  const openvdb::Coord &lo = box.lo, &hi = box.hi;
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

}  // namespace dravcore
