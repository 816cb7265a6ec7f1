// KD-tree build: the driver with its two breadth-first phases, the split of one node by one
// participant, leaves, exact clipping and the key sort.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "mediums/kdtree.h"
#include "mediums/kdtree_split.h"

namespace dravcore {

namespace kdsplit {

float areaOf(const float b[6]) {
  const float dx = b[3] - b[0], dy = b[4] - b[1], dz = b[5] - b[2];
  return 2.0f * (dx * dy + dx * dz + dy * dz);
}

float splitCost(const float box[6], uint32_t axis, float s, int64_t below, int64_t above) {
  float lower[6], upper[6];
  std::memcpy(lower, box, sizeof lower);
  std::memcpy(upper, box, sizeof upper);
  lower[axis + 3] = s;
  upper[axis] = s;
  return 1.0f + areaOf(lower) * static_cast<float>(below) + areaOf(upper) * static_cast<float>(above);
}

// A position outside the cell would give a child of negative extent (the FLT_MAX bounds of
// references clipped away entirely); such positions are skipped.
void sweepLower(const float* lo, int64_t first, int64_t last, int64_t n, const float box[6], uint32_t axis,
                sahdata_t& best) {
  const float cellMin = box[axis], cellMax = box[axis + 3];
  for (int64_t i = first; i < last; ++i) {
    const float s = lo[i];
    if (!(s > cellMin && s <= cellMax)) continue;
    const float cost = splitCost(box, axis, s, i, n - i);
    if (cost < best.cost) best = {axis, cost, s, 0};
  }
}

void sweepUpper(const float* hi, int64_t first, int64_t last, int64_t n, const float box[6], uint32_t axis,
                sahdata_t& best) {
  const float cellMin = box[axis], cellMax = box[axis + 3];
  for (int64_t j = first; j < last; ++j) {
    const float s = hi[j];
    if (!(s < cellMax && s >= cellMin)) continue;
    const float cost = splitCost(box, axis, s, j + 1, n - 1 - j);
    if (cost < best.cost) best = {axis, cost, s, 1};
  }
}

void middleSplit(const float box[6], uint32_t& axis, float& split) {
  const float ex = box[3] - box[0], ey = box[4] - box[1], ez = box[5] - box[2];
  if (ex > ey && ex > ez) axis = 0;
  else if (ey <= ez) axis = 2;
  else axis = 1;
  split = (box[axis + 3] - box[axis]) * 0.5f + box[axis];
}

bool partitionRef(const kdtriangleRef_t& r, const bbox_t<float>& clipped, uint32_t axis, float split,
                  GArray<kdtriangleRef_t>& below, GArray<kdtriangleRef_t>& above) {
  float lo = clipped.min[axis], hi = clipped.max[axis];
  if (r.flatAxis() == axis) lo = hi = r.box[axis + 3];
  else if (lo > hi) return true;  // clipped away: the triangle does not reach this cell
  const bool reachesBelow = lo < split, reachesAbove = hi > split;
  if (!reachesBelow && !reachesAbove)
    return below.size < above.size ? below.push_back(r) : above.push_back(r);
  if (reachesBelow && !below.push_back(r)) return false;
  if (reachesAbove && !above.push_back(r)) return false;
  return true;
}

// Traversal steps are weighed against one reference's test in a leaf.
constexpr float kTraversalCost = 2.0f;

bool leafIsCheaper(const float box[6], const sahdata_t& best, int64_t n) {
  if (best.side < 0) return false;
  const double area = areaOf(box);
  const double children = static_cast<double>(best.cost) - 1.0;
  return children + kTraversalCost * area >= area * static_cast<double>(n);
}

void childBoxes(const float box[6], uint32_t axis, float split, float out[2][6]) {
  std::memcpy(out[0], box, 6 * sizeof(float));
  std::memcpy(out[1], box, 6 * sizeof(float));
  out[0][axis + 3] = split;
  out[1][axis] = split;
}

bool pushRecord(kdworkList_t& list, kdnodeBirthData_t&& record) {
  if (list.size >= list.capacity) {
    const int64_t grow = 2 + list.capacity + list.capacity / 2;
    if (!list.reserve(grow)) return false;
  }
  if (!list.resize(list.size + 1)) return false;
  list[list.size - 1] = std::move(record);
  return true;
}

bool ensureFree(kdworkList_t& list, int64_t more) {
  const int64_t need = list.size + more;
  return list.capacity >= need || list.reserve(need - list.capacity);
}

int64_t leafUnits(int64_t references) { return references == 0 ? 0 : 1 + 10 * ((references + 7) / 8); }

}  // namespace kdsplit

using namespace kdsplit;

namespace {

constexpr uint32_t kFreshPayload = 0x7fffffffu;
constexpr int64_t kTopReferences = 0x10000;

// Grows by at least half the capacity, so level passes do not copy the arrays every time.
template <typename T>
bool ensureCapacity(GArray<T>& a, int64_t need) {
  if (a.capacity >= need) return true;
  return a.reserve(std::max(need - a.capacity, a.capacity / 2)) || a.reserve(need - a.capacity);
}

template <typename T>
void shrinkToSize(GArray<T>& a) {
  if (a.capacity == a.size || a.size == 0) return;
  GArray<T> exact;
  if (!exact.resize(a.size)) return;
  std::memcpy(static_cast<void*>(exact.data), a.data, static_cast<size_t>(a.size) * sizeof(T));
  a = std::move(exact);
}

uint32_t floatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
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
    bool operator()(int64_t a, int64_t b) const {
      const triangle_t &ta = tris[a], &tb = tris[b];
      for (int c = 0; c < 3; ++c)
        if (!hasCorner(tb, ta.v[c]) || !hasCorner(ta, tb.v[c])) return false;
      return true;
    }
  };
};

kdtriangleRef_t makeRef(const triangle_t& t, uint32_t id) {
  kdtriangleRef_t r;
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 3; ++k) r.v[3 * c + k] = t.v[c][k];
  for (int k = 0; k < 3; ++k) {
    r.box[k] = std::min(t.v[0][k], std::min(t.v[1][k], t.v[2][k]));
    r.box[k + 3] = std::max(t.v[0][k], std::max(t.v[1][k], t.v[2][k]));
  }
  uint32_t flat = 3;
  for (uint32_t k = 0; k < 3 && flat == 3; ++k)
    if (t.v[0][k] == t.v[1][k] && t.v[1][k] == t.v[2][k]) flat = k;
  r.flags = (flat << 30) | id;
  return r;
}

bool acceptable(const triangle_t& t) {
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 3; ++k)
      if (!std::isfinite(t.v[c][k])) return false;
  return !(t.v[0] == t.v[1] || t.v[1] == t.v[2] || t.v[0] == t.v[2]);
}

}  // namespace

// The level loop both build phases run on every participant.
struct kdbuildJob_t {
  CKDTree& tree;
  CThreadPool& pool;
  bool topPhase;
  kdworkList_t* current;
  kdworkList_t* next;
  kdworkList_t* lower;  // top phase: where children below the threshold go
  bool failed = false;  // written by the owner before a barrier

  uint8_t& splitFlag(int64_t participant) {
    return *reinterpret_cast<uint8_t*>(&tree.slots[4 * participant]);
  }

  // Room for everything the level's records can append: two nodes each, a leaf of their
  // references each, two next-level records each. Nothing shared moves during the pass.
  bool reserveLevel() {
    const int64_t records = current->size;
    int64_t units = 0;
    for (int64_t r = 0; r < records; ++r) units += leafUnits((*current)[r].refs.size);
    if (!ensureCapacity(tree.nodes, tree.nodes.size + 2 * records)) return false;
    if (!ensureCapacity(tree.leafData, tree.leafData.size + units)) return false;
    if (!topPhase && !ensureFree(*next, 2 * records)) return false;
    return true;
  }

  void run() {
    const int64_t me = pool.currentWorkerIndex();
    const bool owner = pool.isOwnerThread();
    for (;;) {
      splitFlag(me) = 0;
      if (owner) failed = !reserveLevel();

      pool.barrier();
      if (failed) return;
      // Read once: the owner swaps the lists at the end of the pass while others may still be here.
      const int64_t records = current->size;
      if (topPhase) {
        for (int64_t r = 0; r < records; ++r) {
          kdnodeBirthData_t& rec = (*current)[r];
          kdnodeBirthDataMT_t arg;
          arg.source = &rec;
          std::memcpy(arg.box, rec.box, sizeof arg.box);
          arg.depth = rec.depth;
          arg.node = rec.node;
          if (tree.SplitTopNode_SAH_MT(arg, *next, *lower)) splitFlag(me) = 1;
          pool.barrier();
        }
      } else {
        pool.parallelFor(0, records, 1, [&](int64_t& b, int64_t& e) {
          for (int64_t r = b; r < e; ++r) {
            kdnodeBirthData_t rec(std::move((*current)[r]));
            if (tree.splitNode(rec, *next)) splitFlag(me) = 1;
          }
        });
        pool.barrier();
      }
      bool any = false;
      for (int64_t p = 0; p < pool.participants(); ++p) any = any || splitFlag(p) != 0;
      if (!any) return;
      if (owner) {
        std::swap(*current, *next);
        next->release();
      }
      pool.barrier();
    }
  }
};

CKDTree::CKDTree() { clear(); }

void CKDTree::clear() {
  nodes.release();
  leafData.release();
  leafData.resize(1);
  triangles = nullptr;
  bounds = emptyBox();
  eventLo.release();
  eventHi.release();
  clipBoxes.release();
}

bool CKDTree::build(const GArray<triangle_t>& tris, bool removeDuplicates) {
  clear();
  const int64_t n = tris.size;
  if (n == 0) return true;
  triangles = tris.data;
  GArray<kdtriangleRef_t> refs;
  if (n >= (int64_t{1} << 30) || !nodes.reserve(std::max<int64_t>(n, 2)) || !leafData.reserve(3 * n) ||
      !refs.reserve(n) || !eventLo.resize(n)) {
    logError("[KDTree]: Unable to allocate auxilary memory!");
    clear();
    return false;
  }

  std::unordered_set<int64_t, triangleSet_t::hash_t, triangleSet_t::equal_t> seen(
      16, triangleSet_t::hash_t{tris.data}, triangleSet_t::equal_t{tris.data});
  for (int64_t i = 0; i < n; ++i) {
    const triangle_t& t = tris[i];
    if (!acceptable(t)) continue;
    if (removeDuplicates && !seen.insert(i).second) continue;
    for (int c = 0; c < 3; ++c) bboxUnion(bounds, bbox_t<float>{t.v[c], t.v[c]});
    refs.push_back(makeRef(t, static_cast<uint32_t>(i)));
  }
  seen.clear();

  nodes.push_back({0, kFreshPayload});
  nodes.push_back({0, kFreshPayload});
  kdnodeBirthData_t root;
  root.refs = std::move(refs);
  const float* b = &bounds.min.x;
  std::memcpy(root.box, b, sizeof root.box);
  root.depth = 1;
  root.node = 1;
  kdworkList_t top, nextTop, lower, nextLower;
  const bool large = root.refs.size >= kTopReferences;
  if (!pushRecord(large ? top : lower, std::move(root))) {
    logError("[KDTree]: Unable to allocate auxilary memory!");
    clear();
    return false;
  }

  CThreadPool& pool = globalThreadPool();
  const int64_t participants = pool.workerCount() + 1;
  bool ok = slots.resize(4 * participants);
  kdbuildJob_t topJob{*this, pool, true, &top, &nextTop, &lower};
  ok = ok && pool.runOnAllThreads([&] { topJob.run(); }) && !topJob.failed;
  top.release();
  nextTop.release();
  eventLo.release();
  eventHi.release();
  clipBoxes.release();
  kdbuildJob_t lowerJob{*this, pool, false, &lower, &nextLower, nullptr};
  ok = ok && slots.resize(4 * (pool.workerCount() + 1)) && pool.runOnAllThreads([&] { lowerJob.run(); }) &&
       !lowerJob.failed;
  lower.release();
  nextLower.release();
  slots.release();
  if (!ok) {
    logError("[KDTree]: Unable to allocate auxilary memory!");
    clear();
    return false;
  }
  shrinkToSize(nodes);
  shrinkToSize(leafData);
  triangles = tris.data;
  return true;
}

void CKDTree::makeLeaf(GArray<kdtriangleRef_t>& refs, kdnode_t& node, int32_t depth, bool lock) {
  node.word |= 0xC0000000u | static_cast<uint32_t>(depth);
  if (refs.size == 0) {
    node.payload = 0;
    return;
  }
  if (lock) {
    std::lock_guard<std::mutex> guard(leafLock);
    emitLeaf(refs, node);
  } else {
    emitLeaf(refs, node);
  }
}

void CKDTree::emitLeaf(const GArray<kdtriangleRef_t>& refs, kdnode_t& node) {
  const int64_t n = refs.size;
  const int64_t blocks = (n + 7) / 8;
  const int64_t offset = leafData.size;
  // The level's reservation covers this, so leafData never moves here.
  if (!leafData.resize(offset + 1 + 10 * blocks)) {
    node.payload = 0;
    return;
  }
  leafData[offset].w[0] = static_cast<uint32_t>(8 * blocks);
  auto* block = reinterpret_cast<kdleafBlock_t*>(&leafData[offset + 1]);
  for (int64_t k = 0; k < blocks; ++k, ++block) {
    for (int l = 0; l < 8; ++l) {
      const kdtriangleRef_t& r = refs[std::min(n - 1, 8 * k + l)];
      const triangle_t& t = triangles[r.id()];
      block->ax[l] = t.v[0].x, block->ay[l] = t.v[0].y, block->az[l] = t.v[0].z;
      block->bx[l] = t.v[1].x, block->by[l] = t.v[1].y, block->bz[l] = t.v[1].z;
      block->cx[l] = t.v[2].x, block->cy[l] = t.v[2].y, block->cz[l] = t.v[2].z;
      block->id[l] = r.id();
    }
  }
  node.payload = static_cast<uint32_t>(offset);
}

bool CKDTree::appendChildren(kdnodeBirthData_t& record, uint32_t axis, float split, GArray<kdtriangleRef_t>& below,
                             GArray<kdtriangleRef_t>& above, const float childBox[2][6], kdworkList_t& belowList,
                             kdworkList_t& aboveList) {
  // Both records must find room before the node points at children.
  if (nodes.size + 2 > nodes.capacity) return false;
  if (&belowList == &aboveList ? !ensureFree(belowList, 2) : !ensureFree(belowList, 1) || !ensureFree(aboveList, 1))
    return false;
  const int64_t c = nodes.size;
  nodes.push_back({0, kFreshPayload});
  nodes.push_back({0, kFreshPayload});
  kdnodeBirthData_t lo, hi;
  lo.refs = std::move(below);
  hi.refs = std::move(above);
  std::memcpy(lo.box, childBox[0], sizeof lo.box);
  std::memcpy(hi.box, childBox[1], sizeof hi.box);
  lo.depth = hi.depth = record.depth + 1;
  lo.node = static_cast<int32_t>(c);
  hi.node = static_cast<int32_t>(c + 1);
  pushRecord(belowList, std::move(lo));
  pushRecord(aboveList, std::move(hi));
  kdnode_t& node = nodes[record.node];
  node.word = static_cast<uint32_t>(c) | (axis << 30);
  node.payload = floatBits(split);
  return true;
}

bool CKDTree::splitNode(kdnodeBirthData_t& record, kdworkList_t& next) {
  GArray<kdtriangleRef_t> refs(std::move(record.refs));
  kdnode_t& node = nodes[record.node];
  const int64_t n = refs.size;
  if (n < 17 || record.depth >= 62) {
    makeLeaf(refs, node, record.depth, true);
    return false;
  }
  const float* box = record.box;
  GArray<float> lo, hi, sorted;
  GArray<bbox_t<float>> clipped;
  if (!lo.resize(n) || !hi.resize(n) || !sorted.resize(n) || !clipped.resize(n)) {
    makeLeaf(refs, node, record.depth, true);
    return false;
  }
  // One clip per reference serves all three axes.
  for (int64_t i = 0; i < n; ++i) clipped[i] = clipTriangleToBox(refs[i], box);

  sahdata_t best{0, FLT_MAX, 0.0f, -1};
  for (uint32_t a = 0; a < 3; ++a) {
    for (int64_t i = 0; i < n; ++i) {
      if (refs[i].flatAxis() == a) {
        lo[i] = hi[i] = refs[i].box[a + 3];
      } else {
        lo[i] = clipped[i].min[a];
        hi[i] = clipped[i].max[a];
      }
    }
    auto* loBits = reinterpret_cast<uint32_t*>(lo.data);
    auto* hiBits = reinterpret_cast<uint32_t*>(hi.data);
    auto* sortedBits = reinterpret_cast<uint32_t*>(sorted.data);
    radixSort32(loBits, sortedBits, n);  // sorted lower bounds in `sorted`
    sweepLower(sorted.data, 1, n, n, box, a, best);
    radixSort32(hiBits, loBits, n);      // sorted upper bounds in `lo`
    sweepUpper(lo.data, 0, n - 1, n, box, a, best);
  }
  lo.release();
  hi.release();
  sorted.release();
  if (leafIsCheaper(box, best, n)) {
    makeLeaf(refs, node, record.depth, true);
    return false;
  }

  uint32_t axis = best.axis;
  float split = best.split;
  if (best.side < 0) middleSplit(box, axis, split);
  GArray<kdtriangleRef_t> below, above;
  bool ok = below.reserve(n / 2) && above.reserve(n / 2);
  for (int64_t i = 0; ok && i < n; ++i) ok = partitionRef(refs[i], clipped[i], axis, split, below, above);
  clipped.release();
  if (!ok || (best.side < 0 && static_cast<double>(n) / static_cast<double>(below.size + above.size) < 0.7)) {
    makeLeaf(refs, node, record.depth, true);
    return false;
  }
  float boxes[2][6];
  childBoxes(box, axis, split, boxes);
  {
    std::lock_guard<std::mutex> guard(nodeLock);
    if (appendChildren(record, axis, split, below, above, boxes, next, next)) return true;
  }
  makeLeaf(refs, node, record.depth, true);
  return false;
}

CKDTree::stats_t CKDTree::statistics() const {
  stats_t s;
  if (nodes.size < 2) return s;
  struct item_t {
    uint32_t node;
    int32_t depth;
  };
  GArray<item_t> stack;
  stack.push_back({1, 1});
  while (stack.size > 0) {
    const item_t it = stack[--stack.size];
    const kdnode_t& nd = nodes[it.node];
    if ((nd.word >> 30) == 3) {
      ++s.leaves;
      s.maxDepth = std::max(s.maxDepth, it.depth);
      s.leafLanes += static_cast<int32_t>(leafData[nd.payload].w[0]);
    } else {
      ++s.innerNodes;
      const uint32_t c = nd.word & 0x3FFFFFFFu;
      stack.push_back({c, it.depth + 1});
      stack.push_back({c + 1, it.depth + 1});
    }
  }
  return s;
}

int64_t CKDTree::memoryBytes() const {
  return nodes.capacity * static_cast<int64_t>(sizeof(kdnode_t)) +
         leafData.capacity * static_cast<int64_t>(sizeof(kdunit_t));
}

// ---------------------------------------------------------------- clipping and sorting

int32_t clipPolygonToPlane(const double* in, int32_t count, double* out, int32_t axis, double plane,
                           bool keepAbove) {
  if (count < 3) return 0;
  const double s = keepAbove ? 1.0 : -1.0;
  int32_t m = 0;
  auto emit = [&](const double* v) {
    out[3 * m] = v[0], out[3 * m + 1] = v[1], out[3 * m + 2] = v[2];
    ++m;
  };
  auto crossing = [&](const double* p, const double* c) {
    const double f = (plane - p[axis]) / (c[axis] - p[axis]);
    double v[3] = {p[0] + (c[0] - p[0]) * f, p[1] + (c[1] - p[1]) * f, p[2] + (c[2] - p[2]) * f};
    v[axis] = plane;
    emit(v);
  };
  const double* prev = in;
  bool prevInside = (prev[axis] - plane) * s >= 0.0;
  for (int32_t i = 1; i <= count; ++i) {
    const double* cur = in + 3 * (i % count);
    const bool curInside = (cur[axis] - plane) * s >= 0.0;
    if (prevInside) {
      if (curInside) emit(cur);
      else crossing(prev, cur);
    } else if (curInside) {
      crossing(prev, cur);
      emit(cur);
    }
    prev = cur;
    prevInside = curInside;
  }
  return m;
}

bbox_t<float> clipTriangleToBox(const kdtriangleRef_t& ref, const float box[6]) {
  double buf[2][30];
  for (int i = 0; i < 9; ++i) buf[0][i] = ref.v[i];
  int32_t count = 3;
  int cur = 0;
  for (int k = 0; k < 6 && count > 0; ++k) {
    const int32_t axis = k / 2;
    const bool keepAbove = (k % 2) == 0;
    const double plane = keepAbove ? box[axis] : box[axis + 3];
    count = clipPolygonToPlane(buf[cur], count, buf[1 - cur], axis, plane, keepAbove);
    cur = 1 - cur;
  }
  bbox_t<float> out = emptyBox();
  for (int32_t v = 0; v < count; ++v) {
    for (int a = 0; a < 3; ++a) {
      const double d = buf[cur][3 * v + a];
      const float f = static_cast<float>(d);
      float lo = f, hi = f;
      if (static_cast<double>(f) < d) hi = std::nextafter(f, FLT_MAX);
      else if (static_cast<double>(f) > d) lo = std::nextafter(f, -FLT_MAX);
      out.min[a] = std::min(out.min[a], lo);
      out.max[a] = std::max(out.max[a], hi);
    }
  }
  for (int a = 0; a < 3; ++a) {
    out.min[a] = std::max(out.min[a], box[a]);
    out.max[a] = std::min(out.max[a], box[a + 3]);
  }
  return out;
}

namespace {
// Order-preserving unsigned keys of float bit patterns.
inline uint32_t toKey(uint32_t f) { return (f & 0x80000000u) ? ~f : (f | 0x80000000u); }
inline uint32_t fromKey(uint32_t k) { return (k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k; }
}  // namespace

namespace {

// Each digit's count becomes the offset of its first key.
template <typename T, size_t N>
void countsToOffsets(T (&counts)[N]) {
  T sum = 0;
  for (T& c : counts) {
    const T t = c;
    c = sum;
    sum += t;
  }
}

// Four passes of 8-bit digits: for the small key sets of most nodes, where clearing and
// summing the larger tables of the 11-bit passes would cost more than the sort itself.
void radixSort8x4(uint32_t* src, uint32_t* dst, int64_t n) {
  uint32_t hist[4][256] = {};
  for (int64_t i = 0; i < n; ++i) {
    const uint32_t k = toKey(src[i]);
    src[i] = k;
    ++hist[0][k & 0xFF];
    ++hist[1][(k >> 8) & 0xFF];
    ++hist[2][(k >> 16) & 0xFF];
    ++hist[3][k >> 24];
  }
  for (auto& h : hist) countsToOffsets(h);
  for (int64_t i = 0; i < n; ++i) dst[hist[0][src[i] & 0xFF]++] = src[i];
  for (int64_t i = 0; i < n; ++i) src[hist[1][(dst[i] >> 8) & 0xFF]++] = dst[i];
  for (int64_t i = 0; i < n; ++i) dst[hist[2][(src[i] >> 16) & 0xFF]++] = src[i];
  for (int64_t i = 0; i < n; ++i) {
    const uint32_t k = dst[i];
    src[hist[3][k >> 24]++] = k;
  }
  for (int64_t i = 0; i < n; ++i) dst[i] = fromKey(src[i]);
}

}  // namespace

void radixSort32(uint32_t* src, uint32_t* dst, int64_t n) {
  if (n <= 0) return;
  if (n < 4096) {
    radixSort8x4(src, dst, n);
    return;
  }
  static thread_local int64_t hist[3][2048];
  std::memset(hist, 0, sizeof hist);
  for (int64_t i = 0; i < n; ++i) {
    const uint32_t k = toKey(src[i]);
    ++hist[0][k & 0x7FF];
    ++hist[1][(k >> 11) & 0x7FF];
    ++hist[2][k >> 22];
  }
  for (auto& h : hist) countsToOffsets(h);
  for (int64_t i = 0; i < n; ++i) {
    const uint32_t k = toKey(src[i]);
    dst[hist[0][k & 0x7FF]++] = k;
  }
  for (int64_t i = 0; i < n; ++i) {
    const uint32_t k = dst[i];
    src[hist[1][(k >> 11) & 0x7FF]++] = k;
  }
  for (int64_t i = 0; i < n; ++i) {
    const uint32_t k = src[i];
    dst[hist[2][k >> 22]++] = fromKey(k);
  }
}

}  // namespace dravcore
