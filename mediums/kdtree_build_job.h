// The KD-tree build's job and the pieces its files share: the node words, record lists, leaf
// sizes and huge-page advice. The job runs on every participant of the global pool: the
// cooperative top levels (kdtree_top_split.cpp), then subtrees taken from a shared list
// (kdtree_subtree.cpp), stitched into the tree at the end (kdtree_build.cpp).
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "core_system/garray.h"
#include "core_system/thread_pool.h"
#include "mediums/kdtree.h"
#include "mediums/kdtree_split.h"

namespace dravcore {
namespace kdbuild {

// The payload of a node slot not written yet (its word is 0).
constexpr uint32_t kFreshPayload = 0x7fffffffu;
// A subtree's leaf payload for the shared empty leaf.
constexpr uint32_t kLocalEmpty = 0xffffffffu;

inline uint32_t floatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// An inner node whose children are firstChild (below) and firstChild + 1 (above).
inline kdnode_t innerNode(int64_t firstChild, uint32_t axis, float split) {
  return {static_cast<uint32_t>(firstChild) | (axis << 30), floatBits(split)};
}
// A leaf at `depth` whose blocks start at `offset`.
inline kdnode_t leafNode(int32_t depth, uint32_t offset) {
  return {0xC0000000u | static_cast<uint32_t>(depth), offset};
}
// A node slot not written yet, and the test for one.
inline kdnode_t freshSlot() { return {0, kFreshPayload}; }
inline bool isFreshSlot(const kdnode_t& node) { return node.word == 0 && node.payload == kFreshPayload; }

// 32-byte units a leaf of this many references takes.
inline int64_t leafUnits(int64_t references) { return references == 0 ? 0 : 1 + 10 * kdsplit::blocksOf(references); }

// Appends a record by moving it in (growing the list when full).
inline bool pushRecord(kdrecordList_t& list, kdnodeRecord_t&& record) {
  if (list.size >= list.capacity) {
    const int64_t grow = 2 + list.capacity + list.capacity / 2;
    if (!list.reserve(grow)) return false;
  }
  if (!list.resize(list.size + 1)) return false;
  list[list.size - 1] = std::move(record);
  return true;
}

// Asks the kernel to back the whole 2 MB pages inside the array's storage with huge pages, so
// that first writes to a large, fresh array fault once per 2 MB instead of once per 4 kB.
// Only whole 2 MB pages inside the storage are advised; smaller arrays are left alone.
template <typename T>
void adviseHugePages(const GArray<T>& a) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(a.data);
  const uintptr_t end = begin + static_cast<uintptr_t>(a.capacity) * sizeof(T);
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1), last = end & ~(kHuge - 1);
  if (a.data && last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace kdbuild

// A subtree to build: its record, where its root goes (a node of the top levels, or a child
// slot of the subtree that handed it out), and what it becomes.
struct kdtask_t {
  kdnodeRecord_t record;
  int64_t parent = -1;      // the task whose subtree holds the root's slot; -1: the top levels
  int64_t parentLocal = 0;  // that slot, local to the parent's subtree
  int64_t rootNode = 0;     // the root's index in the tree (set when placed)
  kdsubtree_t out;
};

// The job every participant runs: the cooperative top levels, then subtrees taken from a shared
// list until none is left. While a participant waits for work, one splitting a node of many
// references hands a child out as a new subtree, so that none idles while work remains.
struct kdbuildJob_t {
  CKDTree& tree;
  CThreadPool& pool;
  kdrecordList_t* top;
  kdrecordList_t* nextTop;
  kdrecordList_t* subtrees;
  int64_t topReferences = 0;
  int64_t spawnAtLeast = 0;  // children with this many references are handed out
  GArray<kdtask_t*> tasks;   // in the order they were made: a task's parent comes before it
  int64_t nextTask = 0, unfinished = 0;
  std::atomic<int64_t> waiting{0};  // participants waiting for a task
  std::mutex mutex;
  std::condition_variable wake;
  bool failed = false;  // under the mutex while tasks run; written by the owner before a barrier otherwise

  const GArray<triangle_t>& input;
  GArray<kdref_t> refs;  // the root's references
  bool refsMade = false;
  GArray<int64_t> sliceCounts;        // references made from each participant's share of the triangles
  GArray<bbox_t<float>> sliceBounds;  // and their box
  // The cooperative split of one level, per record r of the level and participant p (entry
  // r x participants + p): bin counts, side counts (3 each), the chosen splits (one per record)
  // and the children (2 per record).
  GArray<kdbins_t> binScratch;
  GArray<int64_t> partitionCounts;
  GArray<kdsplitCandidate_t> levelSplits;
  kdrecordList_t levelChildren;
  bool splitFailed = false;  // written by the owner before a barrier

  kdbuildJob_t(CKDTree& t, CThreadPool& p, kdrecordList_t* top0, kdrecordList_t* next0, kdrecordList_t* sub0,
               const GArray<triangle_t>& tris)
      : tree(t), pool(p), top(top0), nextTop(next0), subtrees(sub0), input(tris) {}
  ~kdbuildJob_t();

  // Runs the build on this participant: the references (unless made before the job), the top
  // levels, the subtrees, then the stitch.
  void run();
  // The cooperative splits, level by level, until no record is left for them.
  void splitTopLevels();
  // Splits every record of *top (each of many references) with all participants of the job:
  // children with at least topReferences references go to nextTop, the others to subtrees
  // (kdtree_top_split.cpp).
  void splitTopLevel();
  // The owner turns the records left for subtrees into tasks, largest first.
  void queueSubtrees();
  // Takes tasks and builds their subtrees until none is left.
  void buildSubtrees();
  // The tree's bounds and the root's record from `refs` (owner only).
  void setRoot(const bbox_t<float>& bounds);
  // Every participant makes the references of its share of the triangles; the owner then
  // sets the root.
  void makeRefs();

  // Adds a task; false when memory runs out.
  bool addTask(kdnodeRecord_t&& record, int64_t parent, int64_t parentLocal);
  // The next task and its index, or null when every task is finished (or the build failed).
  kdtask_t* takeTask(int64_t& index);
  void finishTask(bool ok);
  // Builds task `self`'s subtree depth first on `stack` (kept over this participant's tasks).
  void buildSubtree(int64_t self, kdtask_t& task, GArray<kdref_t>& stack);

  // Room in the tree for every subtree, and where each one goes.
  bool place();
  // Copies one subtree into the tree, turning its local indices into the tree's.
  void stitch(int64_t rootNode, const kdsubtree_t& s) const;
};

}  // namespace dravcore
