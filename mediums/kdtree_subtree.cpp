// One participant's subtree of the KD-tree build, depth first over one stack of references: a
// node's children are written on top of the stack above the node's own references (below, then
// above), and the child on top is split first, so every node finds its references on top of
// what is still needed when its turn comes.
#include <algorithm>
#include <cstring>

#include "core_system/dcheck.h"
#include "mediums/kdtree.h"
#include "mediums/kdtree_build_job.h"
#include "mediums/kdtree_split.h"

namespace dravcore {

using namespace kdbuild;
using namespace kdsplit;

namespace {

// A node waiting on the stack: its references stack[first, first + count), its index in the
// subtree, its cell and depth.
struct pendingNode_t {
  int64_t first, count, local;
  bbox_t<float> cell;
  int32_t depth;
};

// The state of one subtree's build.
struct subtreeRun_t {
  kdbuildJob_t& job;
  int64_t self;  // the task's index, the parent of the subtrees it hands out
  kdsubtree_t& out;
  GArray<kdref_t>& stack;
  GArray<pendingNode_t> work;
  const triangle_t* tris;
};

// The subtree's arrays and the root's references on the stack.
void startSubtree(subtreeRun_t& run, const kdnodeRecord_t& record) {
  kdsubtree_t& out = run.out;
  GArray<kdref_t>& stack = run.stack;
  const int64_t n = record.refs.size;
  stack.size = 0;
  if (stack.capacity < 4 * n + 64) stack.release();
  out.failed = !out.nodes.reserve(std::max<int64_t>(8, n)) || !out.ids.reserve(2 * n + 16) ||
               !out.idStart.reserve(n / 4 + 16) || !out.unitStart.reserve(n / 4 + 16) || !out.idStart.push_back(0) ||
               !out.unitStart.push_back(0) || !out.nodes.push_back(freshSlot()) ||
               !stack.reserve(std::max<int64_t>(0, 4 * n + 64 - stack.capacity)) ||
               !run.work.reserve(2 * kMaxDepth + 2);
  if (out.failed) return;
  adviseHugePages(stack);
  std::memcpy(static_cast<void*>(stack.data), record.refs.data, static_cast<size_t>(n) * sizeof(kdref_t));
  stack.size = n;
  run.work.push_back(pendingNode_t{0, n, 0, record.cell, record.depth});
}

// Makes `node` a leaf: its triangle ids appended to the subtree's, or the shared empty leaf.
void addLeaf(subtreeRun_t& run, const pendingNode_t& node) {
  kdsubtree_t& out = run.out;
  const kdref_t* refs = run.stack.data + node.first;
  uint32_t offset = kLocalEmpty;
  if (node.count > 0) {
    offset = static_cast<uint32_t>(out.idStart.size - 1);
    bool ok =
        out.ids.size + node.count <= out.ids.capacity || out.ids.reserve(std::max(node.count, out.ids.capacity / 2));
    for (int64_t i = 0; ok && i < node.count; ++i) out.ids.data[out.ids.size++] = refs[i].id();
    ok = ok && out.idStart.push_back(out.ids.size) &&
         out.unitStart.push_back(out.unitStart[out.unitStart.size - 1] + leafUnits(node.count));
    if (!ok) out.failed = true;
  }
  out.nodes[node.local] = leafNode(node.depth, offset);
}

// Writes the children's references on top of the stack: below, then above, each straddling
// reference clipped into both. Triangles lying in the plane go to the side with fewer
// references: a ray meets them at the plane, which both sides' intervals hold. False when the
// stack cannot grow.
bool partition(subtreeRun_t& run, const pendingNode_t& node, const kdsplitCandidate_t& best, const sideCounts_t& counts,
               int64_t& belowCount, int64_t& aboveCount) {
  GArray<kdref_t>& stack = run.stack;
  const bool planeBelow = counts.below <= counts.above;
  belowCount = counts.below + (planeBelow ? counts.inPlane : 0);
  aboveCount = counts.above + (planeBelow ? 0 : counts.inPlane);
  const int64_t top = node.first + node.count, end = top + belowCount + aboveCount;
  if (stack.capacity < end) {
    if (!stack.reserve(std::max(end - stack.capacity, stack.capacity))) return false;
    adviseHugePages(stack);
  }
  kdref_t* const below = stack.data + top;
  kdref_t* const above = below + belowCount;
  partitionCursor_t at{below, above, planeBelow ? below + counts.below : above + counts.above};
  partitionRefs(stack.data, node.first, top, run.tris, best.axis, best.split, at);
  // Each side filled exactly to the counts its space was laid out by.
  VLX_DCHECK(at.below == below + counts.below && at.above == above + counts.above);
  VLX_DCHECK(at.plane == (planeBelow ? below + belowCount : above + aboveCount));
  stack.size = end;
  return true;
}

// Hands the child `above` out as a task of its own, its references copied off the stack.
bool handOut(subtreeRun_t& run, const pendingNode_t& above) {
  kdnodeRecord_t handed;
  if (!handed.refs.reserve(above.count)) return false;
  std::memcpy(static_cast<void*>(handed.refs.data), run.stack.data + above.first,
              static_cast<size_t>(above.count) * sizeof(kdref_t));
  handed.refs.size = above.count;
  handed.cell = above.cell;
  handed.depth = above.depth;
  handed.node = 0;
  run.stack.size = above.first;
  return run.job.addTask(std::move(handed), run.self, above.local);
}

// Makes `node` an inner node and its two children pending, the child above handed out instead
// when a participant waits for work and it is large enough. False when memory runs out.
bool addChildren(subtreeRun_t& run, const pendingNode_t& node, const kdsplitCandidate_t& best, int64_t belowCount,
                 int64_t aboveCount) {
  kdsubtree_t& out = run.out;
  const int64_t c = out.nodes.size;
  if (!out.nodes.push_back(freshSlot()) || !out.nodes.push_back(freshSlot())) {
    out.nodes[node.local] = leafNode(node.depth, kLocalEmpty);
    return false;
  }
  out.nodes[node.local] = innerNode(c, best.axis, best.split);
  const int64_t top = node.first + node.count;
  pendingNode_t below{top, belowCount, c, {}, node.depth + 1};
  pendingNode_t above{top + belowCount, aboveCount, c + 1, {}, node.depth + 1};
  childCells(node.cell, best.axis, best.split, below.cell, above.cell);
  GArray<pendingNode_t>& work = run.work;
  if (work.size + 2 > work.capacity && !work.reserve(work.capacity + 16)) return false;
  work.data[work.size++] = below;
  if (aboveCount < run.job.spawnAtLeast || run.job.waiting.load(std::memory_order_relaxed) == 0) {
    work.data[work.size++] = above;
    return true;
  }
  return handOut(run, above);
}

// One pending node: a leaf, or split by the cheapest plane into two children.
void buildNode(subtreeRun_t& run, const pendingNode_t& node) {
  run.stack.size = node.first + node.count;  // what lies above belongs to subtrees already built
  kdref_t* refs = run.stack.data + node.first;
  // Choose: few references, the depth limit or a cheaper leaf make a leaf.
  bool isLeaf = node.count < kLeafBelow || node.depth >= kMaxDepth;
  kdsplitCandidate_t best{};
  if (!isLeaf) best = chooseSplit(refs, run.tris, node.count, node.cell, isLeaf);
  if (isLeaf) return addLeaf(run, node);
  // Sides, then a leaf after all when the split copies too much or the node indices run out.
  const sideCounts_t counts = countSides(refs, 0, node.count, run.tris, best.axis, best.split);
  if (tooManyCopies(best, node.count, counts.below + counts.above + counts.inPlane) ||
      run.out.nodes.size + 2 >= (int64_t{1} << 30))
    return addLeaf(run, node);
  int64_t belowCount = 0, aboveCount = 0;
  if (!partition(run, node, best, counts, belowCount, aboveCount) ||
      !addChildren(run, node, best, belowCount, aboveCount))
    run.out.failed = true;
}

}  // namespace

void kdbuildJob_t::buildSubtree(int64_t self, kdtask_t& task, GArray<kdref_t>& stack) {
  VLX_DCHECK(tree.triangles != nullptr);
  VLX_DCHECK(task.record.depth >= 1 && task.record.depth <= kMaxDepth);
  VLX_DCHECK(task.out.nodes.size == 0 && task.out.ids.size == 0);
  subtreeRun_t run{*this, self, task.out, stack, {}, tree.triangles};
  startSubtree(run, task.record);
  task.record.refs.release();
  while (!run.out.failed && run.work.size > 0) {
    const pendingNode_t node = run.work[--run.work.size];
    buildNode(run, node);
  }
}

}  // namespace dravcore
