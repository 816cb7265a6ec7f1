// OpenVDB's trees freed and its loops run so that running short of memory or threads ends in an exception.
#include "vdb_io/vdb_failsafe.h"

#pragma GCC visibility push(default)
#include <tbb/task_arena.h>
#pragma GCC visibility pop

namespace dravcore {
namespace {

// Frees the tree's nodes through its root, which deletes child by child; the tree's own
// clear then finds nothing to gather.
template <typename TreeT>
void deleteQuietly(TreeT* tree) noexcept {
  tree->root().clear();
  delete tree;
}

template <typename GridT>
bool useQuietTreeOf(openvdb::GridBase& grid) {
  // By type name, as OpenVDB casts grids (a grid made inside OpenVDB's library may not share
  // this library's type information).
  if (!grid.isType<GridT>()) return false;
  auto* typed = static_cast<GridT*>(&grid);
  using tree_t = typename GridT::TreeType;
  typed->setTree(typename tree_t::Ptr(new tree_t(typed->background()), deleteQuietly<tree_t>));
  return true;
}

}  // namespace

openvdb::FloatTree::Ptr newQuietFloatTree(float background) {
  return openvdb::FloatTree::Ptr(new openvdb::FloatTree(background), deleteQuietly<openvdb::FloatTree>);
}

void useQuietTree(openvdb::GridBase& grid) {
  if (!useQuietTreeOf<openvdb::FloatGrid>(grid)) useQuietTreeOf<openvdb::Vec3SGrid>(grid);
}

void runVdbWork(const std::function<void()>& work) {
  // One slot, kept for the calling thread: TBB asks for no worker.
  tbb::task_arena serial(1, 1);
  serial.execute(work);
}

}  // namespace dravcore
