// KD-tree build: the references, the driver of the job (top levels, subtrees, placing and
// stitching them), leaves and statistics.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>
#include <unordered_set>

#include "core_system/dcheck.h"
#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "mediums/kdtree.h"
#include "mediums/kdtree_build_job.h"
#include "mediums/kdtree_split.h"

namespace dravcore {

using namespace kdbuild;

namespace {

// Nodes with at least this many references are split by every participant together.
constexpr int64_t kTopAtLeast = 4096;
// Children with at least this many references are handed out as subtrees of their own.
constexpr int64_t kSpawnAtLeast = 2048;

// Replaces a with an exact-size copy so that capacity equals size, which is what memoryBytes
// counts. An empty array or a failed allocation leaves a unchanged.
template <typename T>
void shrinkToSize(GArray<T>& a) {
  if (a.capacity == a.size || a.size == 0) return;
  GArray<T> exact;
  if (!exact.resize(a.size)) return;
  std::memcpy(static_cast<void*>(exact.data), a.data, static_cast<size_t>(a.size) * sizeof(T));
  a = std::move(exact);
}

// Duplicate set over triangle indices: equal when every corner of one is some corner of the other.
struct triangleSet_t {
  const triangle_t* tris;
  static bool sameCorner(const vec3_t<float>& a, const vec3_t<float>& b) { return a == b; }
  static bool hasCorner(const triangle_t& t, const vec3_t<float>& p) {
    return sameCorner(t.v[0], p) || sameCorner(t.v[1], p) || sameCorner(t.v[2], p);
  }
  struct hash_t {
    const triangle_t* tris;
    // Adds up the truncated values of all nine coordinates. The sum does not depend on corner
    // order, which equal_t needs, since it treats corner orders alike. Corners (0.5, 1.7, 2), (3,
    // 0, 0), (0, 0, 1) hash to 0+1+2+3+0+0+0+0+1 = 7 in any order.
    size_t operator()(int64_t i) const {
      uint64_t h = 0;
      for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k) {
          // Truncation toward zero, kept inside the int64 range (coordinates are finite here).
          const double d = std::max(-9.2e18, std::min(9.2e18, static_cast<double>(tris[i].v[c][k])));
          h += static_cast<uint64_t>(static_cast<int64_t>(d));
        }
      return static_cast<size_t>(h);
    }
  };
  struct equal_t {
    const triangle_t* tris;
    // Each corner of a must be a corner of b, and each corner of b a corner of a.
    bool operator()(int64_t a, int64_t b) const {
      const triangle_t &ta = tris[a], &tb = tris[b];
      for (int c = 0; c < 3; ++c)
        if (!hasCorner(tb, ta.v[c]) || !hasCorner(ta, tb.v[c])) return false;
      return true;
    }
  };
};

// The box is the min and max of the corners on each axis. flat is the first axis on which all
// three corners agree. A triangle in the plane z = 2 with x and y varying gets flat 2, stored in
// bits 31..30 above the 30-bit id.
kdref_t makeRef(const triangle_t& t, uint32_t id) {
  kdref_t ref;
  for (int k = 0; k < 3; ++k) {
    ref.box[k] = std::min(t.v[0][k], std::min(t.v[1][k], t.v[2][k]));
    ref.box[k + 3] = std::max(t.v[0][k], std::max(t.v[1][k], t.v[2][k]));
  }
  uint32_t flat = 3;
  for (uint32_t k = 0; k < 3 && flat == 3; ++k)
    if (t.v[0][k] == t.v[1][k] && t.v[1][k] == t.v[2][k]) flat = k;
  ref.flags = (flat << 30) | id;
  ref.pad = 0;
  return ref;
}

bool acceptable(const triangle_t& t) {
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 3; ++k)
      if (!std::isfinite(t.v[c][k])) return false;
  // Two equal corners make a degenerate triangle, and like a non-finite coordinate this drops the
  // triangle.
  return !(t.v[0] == t.v[1] || t.v[1] == t.v[2] || t.v[0] == t.v[2]);
}

// Grows `bounds` by a reference's box.
void growBy(bbox_t<float>& bounds, const kdref_t& ref) {
  for (int k = 0; k < 3; ++k) {
    bounds.min[k] = std::min(bounds.min[k], ref.box[k]);
    bounds.max[k] = std::max(bounds.max[k], ref.box[k + 3]);
  }
}

// The references of the acceptable triangles, repeats dropped (the first one kept), with their
// bounds; `refs` is reserved for every triangle.
void makeUniqueRefs(const GArray<triangle_t>& tris, GArray<kdref_t>& refs, bbox_t<float>& bounds) {
  // The set stores only indices, and hash and equality read the corners through tris.data. Indices
  // are inserted in increasing order, so in a group of repeats the lowest index gets the
  // reference.
  std::unordered_set<int64_t, triangleSet_t::hash_t, triangleSet_t::equal_t> seen(16, triangleSet_t::hash_t{tris.data},
                                                                                  triangleSet_t::equal_t{tris.data});
  bounds = emptyBox();
  for (int64_t i = 0; i < tris.size; ++i) {
    const triangle_t& t = tris[i];
    if (!acceptable(t) || !seen.insert(i).second) continue;
    const kdref_t ref = makeRef(t, static_cast<uint32_t>(i));
    growBy(bounds, ref);
    // There is no bounds check, so refs must already be reserved for tris.size entries.
    refs.data[refs.size++] = ref;
  }
}

}  // namespace

// ---------------------------------------------------------------- the job

kdbuildJob_t::~kdbuildJob_t() {
  for (kdtask_t* t : tasks) delete t;
}

void kdbuildJob_t::setRoot(const bbox_t<float>& bounds) {
  // With no references the tree's bounds stay the empty box, and the root's cell is empty too.
  if (refs.size > 0) tree.bounds = bounds;
  const int64_t count = refs.size, participants = pool.workerCount() + 1;
  // The root (and a child holding half the references or more) split by all participants
  // together; below that, subtrees handed out on demand, which need no barriers.
  topReferences = std::max<int64_t>(kTopAtLeast, count / 2);
  // For example, with 1,000,000 references and 8 participants, topReferences = max(4096, 500000) =
  // 500000 and spawnAtLeast = max(2048, 1000000 / 256) = 3906. That root goes to the top list,
  // while with one participant the root goes to subtrees.
  spawnAtLeast = std::max<int64_t>(kSpawnAtLeast, count / (32 * participants));
  kdnodeRecord_t root;
  root.refs = std::move(refs);
  root.cell = tree.bounds;
  root.depth = 1;
  // The root is node 1, one of the two slots that build pushes before the job. statistics also
  // starts its walk there.
  root.node = 1;
  failed = !pushRecord(count >= topReferences && participants > 1 ? *top : *subtrees, std::move(root));
}

void kdbuildJob_t::makeRefs() {
  const bool owner = pool.isOwnerThread();
  const int64_t participants = pool.participants(), me = pool.currentWorkerIndex(), n = input.size;
  // Each participant takes an equal slice of the input. With n = 10 and 4 participants the slices
  // are [0, 2), [2, 5), [5, 7) and [7, 10).
  const int64_t first = n * me / participants, last = n * (me + 1) / participants;
  // Count this share's references, so that each participant knows where its own go.
  int64_t count = 0;
  for (int64_t i = first; i < last; ++i) count += acceptable(input[i]) ? 1 : 0;
  sliceCounts[me] = count;
  // Every count must be written before any participant adds up the ones before its own. The prefix
  // sum then puts each slice's references contiguously, in input order.
  pool.barrier();
  int64_t at = 0;
  for (int64_t p = 0; p < me; ++p) at += sliceCounts[p];
  const int64_t end = at + count;
  bbox_t<float>& bounds = sliceBounds[me];
  bounds = emptyBox();
  for (int64_t i = first; i < last; ++i) {
    if (!acceptable(input[i])) continue;
    const kdref_t ref = makeRef(input[i], static_cast<uint32_t>(i));
    growBy(bounds, ref);
    refs.data[at++] = ref;
  }
  VLX_DCHECK_EQ(at, end);  // the share filled exactly the place its count gave it
  // This barrier makes every slice's references and bounds complete before the owner reads them.
  pool.barrier();
  if (!owner) return;
  // The shares' counts and bounds together make the root.
  bbox_t<float> all = emptyBox();
  for (int64_t p = 0; p < participants; ++p) {
    // refs.size is raised only here, on the owner, after all writes. The others reach the root
    // only through splitTopLevels, which opens with a barrier.
    refs.size += sliceCounts[p];
    for (int k = 0; k < 3; ++k) {
      all.min[k] = std::min(all.min[k], sliceBounds[p].min[k]);
      all.max[k] = std::max(all.max[k], sliceBounds[p].max[k]);
    }
  }
  setRoot(all);
}

bool kdbuildJob_t::addTask(kdnodeRecord_t&& record, int64_t parent, int64_t parentLocal) {
  // The task is allocated before the lock is taken. A failure marks the job failed and wakes every
  // waiter, so takeTask returns null everywhere instead of blocking.
  kdtask_t* t = new (std::nothrow) kdtask_t;
  std::lock_guard<std::mutex> lock(mutex);
  if (!t || !tasks.push_back(t)) {
    delete t;
    failed = true;
    wake.notify_all();
    return false;
  }
  t->record = std::move(record);
  t->parent = parent;
  t->parentLocal = parentLocal;
  // unfinished counts the tasks added but not yet finished, queued ones included, and takeTask
  // ends only when it reaches 0.
  ++unfinished;
  wake.notify_one();
  return true;
}

kdtask_t* kdbuildJob_t::takeTask(int64_t& index) {
  std::unique_lock<std::mutex> lock(mutex);
  waiting.fetch_add(1, std::memory_order_relaxed);
  // A participant with nothing to take keeps waiting while others still build, because a running
  // subtree can still add tasks. It leaves when the job fails or every task has finished.
  wake.wait(lock, [&] { return failed || nextTask < tasks.size || unfinished == 0; });
  waiting.fetch_sub(1, std::memory_order_relaxed);
  if (failed || nextTask >= tasks.size) return nullptr;
  index = nextTask++;
  return tasks[index];
}

void kdbuildJob_t::finishTask(bool ok) {
  std::lock_guard<std::mutex> lock(mutex);
  --unfinished;
  if (!ok) failed = true;
  // All waiters are woken, since each must see unfinished == 0 or the failure to leave takeTask.
  if (unfinished == 0 || failed) wake.notify_all();
}

void kdbuildJob_t::splitTopLevels() {
  const bool owner = pool.isOwnerThread();
  for (;;) {
    // The opening barrier makes the owner's swap from the previous round visible, so every
    // participant reads the same size and all of them leave the loop together.
    pool.barrier();
    if (top->size == 0) break;
    splitTopLevel();
    pool.barrier();
    if (owner) {
      // After the second barrier this level's splitting is done, so nextTop, which that splitting
      // filled, becomes the level to split next.
      std::swap(*top, *nextTop);
      nextTop->release();
    }
  }
}

void kdbuildJob_t::queueSubtrees() {
  if (pool.isOwnerThread()) {
    // Largest subtrees first, so that the last ones to finish are small.
    std::sort(subtrees->begin(), subtrees->end(),
              [](const kdnodeRecord_t& a, const kdnodeRecord_t& b) { return a.refs.size > b.refs.size; });
    for (kdnodeRecord_t& record : *subtrees) {
      const int32_t node = record.node;
      // Parent -1 marks a task rooted at a node of the top levels, and parentLocal then holds that
      // node's index in the tree itself.
      if (!addTask(std::move(record), -1, node)) break;
    }
    subtrees->release();
  }
  // Without this barrier a participant could reach takeTask while unfinished is still 0 and leave
  // before anything is queued.
  pool.barrier();
}

void kdbuildJob_t::buildSubtrees() {
  {
    GArray<kdref_t> stack;  // kept over this participant's subtrees
    int64_t index = 0;
    for (kdtask_t* t; (t = takeTask(index)) != nullptr;) {
      buildSubtree(index, *t, stack);
      // A subtree's failure goes through finishTask, which also ends the other participants'
      // waits.
      finishTask(!t->out.failed);
    }
  }
  pool.barrier();
}

void kdbuildJob_t::run() {
  if (!refsMade) makeRefs();
  splitTopLevels();
  if (splitFailed) return;
  queueSubtrees();
  buildSubtrees();
  // Room for every subtree, then each one copied to its place.
  if (pool.isOwnerThread()) failed = failed || !place();
  pool.barrier();
  if (failed) return;
  // Each task's subtree writes only the node and unit ranges that place gave it, so the stitches
  // run in parallel without locks.
  pool.parallelFor(0, tasks.size, 1, [&](int64_t& b, int64_t& e) {
    for (int64_t i = b; i < e; ++i) stitch(tasks[i]->rootNode, tasks[i]->out);
  });
  pool.barrier();
}

// Gives each task, in tasks order, a range of nodes and a range of leaf units after those already
// used. Local node 0 goes into an existing slot, so a subtree adds nodes.size - 1 nodes: with 100
// nodes so far, a 7-node subtree takes 100..105 and the next starts at 106.
bool kdbuildJob_t::place() {
  int64_t nodeCount = tree.nodes.size, unitCount = tree.leafData.size;
  for (kdtask_t* t : tasks) {
    kdsubtree_t& s = t->out;
    if (s.failed) return false;
    s.nodeBase = nodeCount;
    s.leafBase = unitCount;
    nodeCount += s.nodes.size - 1;
    unitCount += s.unitStart[s.unitStart.size - 1];
    if (t->parent < 0) {
      t->rootNode = t->parentLocal;
    } else {
      const kdtask_t& p = *tasks[t->parent];
      t->rootNode = t->parentLocal == 0 ? p.rootNode : p.out.nodeBase + t->parentLocal - 1;
    }
  }
  // Node indices must fit the 30-bit child field, and unit offsets must fit the 32-bit payload.
  if (nodeCount >= (int64_t{1} << 30) || unitCount >= (int64_t{1} << 32)) return false;
  // Arrays of the exact size, holding the top levels already made.
  GArray<kdnode_t> nodes;
  GArray<kdunit_t> units;
  if (!nodes.reserve(nodeCount) || !units.reserve(unitCount)) return false;
  adviseHugePages(nodes);
  adviseHugePages(units);
  std::memcpy(static_cast<void*>(nodes.data), tree.nodes.data, static_cast<size_t>(tree.nodes.size) * sizeof(kdnode_t));
  std::memcpy(static_cast<void*>(units.data), tree.leafData.data,
              static_cast<size_t>(tree.leafData.size) * sizeof(kdunit_t));
  // The sizes cover every subtree. Entries past the copied top levels stay unset until stitch
  // writes them.
  nodes.size = nodeCount;
  units.size = unitCount;
  tree.nodes = std::move(nodes);
  tree.leafData = std::move(units);
  return true;
}

void kdbuildJob_t::stitch(int64_t rootNode, const kdsubtree_t& s) const {
  const int64_t n = s.nodes.size;
  for (int64_t i = 0; i < n; ++i) {
    kdnode_t node = s.nodes[i];
    if (node.isLeaf()) {
      if (node.leafOffset() == kLocalEmpty) {
        // kLocalEmpty becomes offset 0, the shared empty leaf, and the leaf keeps its depth.
        node = leafNode(static_cast<int32_t>(node.leafDepth()), 0);
      } else {
        const int64_t k = node.leafOffset(), at = s.leafBase + s.unitStart[k];
        tree.writeLeaf(s.ids.data + s.idStart[k], s.idStart[k + 1] - s.idStart[k], &tree.leafData[at]);
        node = leafNode(static_cast<int32_t>(node.leafDepth()), static_cast<uint32_t>(at));
      }
    } else if (isFreshSlot(node)) {
      continue;  // the slot of a subtree handed out: that subtree's stitch writes it
    } else {
      // Local child c sits at nodeBase + c - 1 in the tree, so with nodeBase 100, local child 3
      // becomes node 102.
      node = innerNode(s.nodeBase + node.child(0) - 1, node.axis(), node.split());
    }
    // Local node 0 is written into the slot the subtree was taken from, and every other node into
    // the range place gave it.
    tree.nodes[i == 0 ? rootNode : s.nodeBase + i - 1] = node;
  }
}

// ---------------------------------------------------------------- the tree

CKDTree::CKDTree() { clear(); }

void CKDTree::clear() {
  nodes.release();
  leafData.release();
  // Unit 0 is the shared empty leaf that empty leaves point at.
  leafData.resize(1);
  triangles = nullptr;
  bounds = emptyBox();
}

bool CKDTree::build(const GArray<triangle_t>& tris, bool removeDuplicates) {
  // The build runs a job on the global pool: its caller owns the pool and is in no job.
  VLX_DCHECK(globalThreadPool().isOwnerThread());
  VLX_DCHECK_EQ(globalThreadPool().participants(), 1);
  VLX_DCHECK(tris.size == 0 || tris.data != nullptr);
  clear();
  const int64_t n = tris.size;
  if (n == 0) return true;
  triangles = tris.data;
  CThreadPool& pool = globalThreadPool();
  const int64_t participants = pool.workerCount() + 1;
  kdrecordList_t top, nextTop, subtrees;
  kdbuildJob_t job(*this, pool, &top, &nextTop, &subtrees, tris);
  // Triangle ids take 30 bits of a reference's flags, which is why the limit is 2^30 triangles.
  if (n >= (int64_t{1} << 30) || !nodes.reserve(std::max<int64_t>(16, n / 4)) || !job.refs.reserve(n) ||
      !job.sliceCounts.resize(participants) || !job.sliceBounds.resize(participants)) {
    logError("[KDTree]: Unable to allocate auxilary memory!");
    clear();
    return false;
  }
  adviseHugePages(job.refs);
  // Two fresh slots are pushed, and node 1 is the root that setRoot names.
  nodes.push_back(freshSlot());
  nodes.push_back(freshSlot());

  // Repeats are found with one set over all triangles, before the job; otherwise every
  // participant makes the references of its share.
  job.refsMade = removeDuplicates;
  if (removeDuplicates) {
    bbox_t<float> unique;
    makeUniqueRefs(tris, job.refs, unique);
    job.setRoot(unique);
  }
  // job.run runs on every participant, and either failure flag empties the tree.
  bool ok = pool.runOnAllThreads([&] { job.run(); }) && !job.failed && !job.splitFailed;
  top.release();
  nextTop.release();
  subtrees.release();
  if (!ok) {
    logError("[KDTree]: Unable to allocate auxilary memory!");
    clear();
    return false;
  }
  // The arrays were grown while building. Trimming them makes memoryBytes report only what the
  // tree holds.
  shrinkToSize(nodes);
  shrinkToSize(leafData);
  triangles = tris.data;
  return true;
}

bool CKDTree::emitLeaf(const GArray<kdref_t>& refs, GArray<kdunit_t>& units, uint32_t& offsetOut) const {
  const int64_t n = refs.size;
  const int64_t offset = units.size;
  const int64_t need = offset + leafUnits(n);
  // reserve is asked for the larger of the shortfall and the current capacity.
  if (units.capacity < need && !units.reserve(std::max(need - units.capacity, units.capacity))) return false;
  GArray<uint32_t> ids;
  if (!ids.reserve(n)) return false;
  for (int64_t i = 0; i < n; ++i) ids.data[i] = refs[i].id();
  // The size is raised first, so units[offset] names a unit inside the array.
  units.size = need;
  writeLeaf(ids.data, n, &units[offset]);
  offsetOut = static_cast<uint32_t>(offset);
  return true;
}

void CKDTree::writeLeaf(const uint32_t* ids, int64_t n, kdunit_t* at) const {
  const int64_t blocks = kdsplit::blocksOf(n);
  at->w[0] = static_cast<uint32_t>(8 * blocks);
  for (int k = 1; k < 8; ++k) at->w[k] = 0;
  auto* block = reinterpret_cast<kdleafBlock_t*>(at + 1);
  for (int64_t k = 0; k < blocks; ++k, ++block) {
    for (int l = 0; l < 8; ++l) {
      // Lanes past the last triangle reuse ids[n - 1]. With n = 10 and two blocks, lanes 10..15 of
      // the second block all copy triangle ids[9].
      const uint32_t id = ids[std::min(n - 1, 8 * k + l)];
      const triangle_t& t = triangles[id];
      block->ax[l] = t.v[0].x, block->ay[l] = t.v[0].y, block->az[l] = t.v[0].z;
      block->bx[l] = t.v[1].x, block->by[l] = t.v[1].y, block->bz[l] = t.v[1].z;
      block->cx[l] = t.v[2].x, block->cy[l] = t.v[2].y, block->cz[l] = t.v[2].z;
      block->id[l] = id;
    }
  }
}

CKDTree::stats_t CKDTree::statistics() const {
  stats_t s;
  // With fewer than two nodes there is no root at node 1, so every count stays 0.
  if (nodes.size < 2) return s;
  struct item_t {
    uint32_t node;
    int32_t depth;
  };
  GArray<item_t> stack;
  stack.push_back({1, 1});
  while (stack.size > 0) {
    const item_t it = stack[--stack.size];
    const kdnode_t& node = nodes[it.node];
    if (node.isLeaf()) {
      ++s.leaves;
      s.maxDepth = std::max(s.maxDepth, it.depth);
      // w[0] of the leaf's header unit holds 8 for each block.
      s.leafLanes += static_cast<int32_t>(leafData[node.leafOffset()].w[0]);
    } else {
      ++s.innerNodes;
      stack.push_back({node.child(0), it.depth + 1});
      stack.push_back({node.child(1), it.depth + 1});
    }
  }
  return s;
}

int64_t CKDTree::memoryBytes() const {
  return nodes.capacity * static_cast<int64_t>(sizeof(kdnode_t)) +
         leafData.capacity * static_cast<int64_t>(sizeof(kdunit_t));
}

}  // namespace dravcore
