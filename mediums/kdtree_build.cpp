// KD-tree build: the driver (cooperative top levels, subtrees one per participant, the stitch),
// the split search and partition of one node, leaves, exact clipping and the key sort.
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

// A position outside the cell would give a child of negative extent; such positions are skipped.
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

bool refExtent(const kdref_t& r, const triangle_t* tris, uint32_t axis, float& lo, float& hi) {
  if (r.flatAxis() == axis) {
    lo = hi = tris[r.id()].v[0][axis];
    return true;
  }
  lo = r.box[axis];
  hi = r.box[axis + 3];
  return lo <= hi;
}

namespace {
inline bool clippedAway(const kdref_t& r) { return !(r.box[0] <= r.box[3]); }
}  // namespace

void binReferences(const kdref_t* refs, int64_t first, int64_t last, const float box[6], kdbins_t& bins) {
  float scale[3];
  for (int a = 0; a < 3; ++a) {
    const float extent = box[a + 3] - box[a];
    scale[a] = extent > 0.0f ? static_cast<float>(kBins) / extent : 0.0f;
  }
  // A lower bound falls in the slice that holds it; an upper bound in the slice it closes, so
  // that one ending exactly on a boundary does not count as reaching past it.
  auto loBin = [](float x, float origin, float s) {
    const float q = (x - origin) * s;
    if (!(q > 0.0f)) return 0;
    return q >= static_cast<float>(kBins - 1) ? kBins - 1 : static_cast<int>(q);
  };
  auto hiBin = [](float x, float origin, float s) {
    const float q = std::ceil((x - origin) * s) - 1.0f;
    if (!(q > 0.0f)) return 0;
    return q >= static_cast<float>(kBins - 1) ? kBins - 1 : static_cast<int>(q);
  };
  for (int64_t i = first; i < last; ++i) {
    const kdref_t& r = refs[i];
    if (clippedAway(r)) continue;
    for (int a = 0; a < 3; ++a) {
      ++bins.lo[a][loBin(r.box[a], box[a], scale[a])];
      ++bins.hi[a][hiBin(r.box[a + 3], box[a], scale[a])];
    }
  }
}

sahdata_t bestBinnedSplit(const kdbins_t& bins, const float box[6], int64_t n) {
  sahdata_t best{0, FLT_MAX, 0.0f, -1};
  for (uint32_t a = 0; a < 3; ++a) {
    const float extent = box[a + 3] - box[a];
    if (!(extent > 0.0f)) continue;
    // below: references starting in a bin before the boundary; above: those ending in a bin
    // from the boundary on.
    int64_t below = 0, above = n;
    for (int b = 1; b < kBins; ++b) {
      below += bins.lo[a][b - 1];
      above -= bins.hi[a][b - 1];
      const float s = box[a] + extent * (static_cast<float>(b) / static_cast<float>(kBins));
      if (!(s > box[a] && s < box[a + 3])) continue;
      const float cost = splitCost(box, a, s, below, above);
      if (cost < best.cost) best = {a, cost, s, 0};
    }
  }
  return best;
}

sahdata_t bestExactSplit(const GArray<kdref_t>& refs, const triangle_t* tris, const float box[6]) {
  const int64_t n = refs.size;
  sahdata_t best{0, FLT_MAX, 0.0f, -1};
  float lo[kBinnedFrom], hi[kBinnedFrom];
  for (uint32_t a = 0; a < 3; ++a) {
    int64_t m = 0;
    for (int64_t i = 0; i < n; ++i) {
      // A reference clipped away sorts past the cell on both lists, where no candidate is taken.
      if (!refExtent(refs[i], tris, a, lo[m], hi[m])) lo[m] = FLT_MAX, hi[m] = -FLT_MAX;
      ++m;
    }
    std::sort(lo, lo + m);
    std::sort(hi, hi + m);
    sweepLower(lo, 1, m, m, box, a, best);
    sweepUpper(hi, 0, m - 1, m, box, a, best);
  }
  return best;
}

int sideOf(const kdref_t& r, const triangle_t* tris, uint32_t axis, float split) {
  float lo, hi;
  if (!refExtent(r, tris, axis, lo, hi)) return 0;
  const bool reachesBelow = lo<split, reachesAbove = hi> split;
  if (reachesBelow && reachesAbove) return 3;
  if (reachesBelow) return 1;
  if (reachesAbove) return 2;
  return 4;
}

kdref_t enterChild(const kdref_t& r, int side, const triangle_t* tris, const float childBox[6]) {
  if (side != 3) return r;
  kdref_t c = r;
  const bbox_t<float> b = clipTriangleToBox(tris[r.id()], childBox);
  for (int a = 0; a < 3; ++a) {
    c.box[a] = b.min[a];
    c.box[a + 3] = b.max[a];
  }
  return c;
}

// Traversal steps are weighed against one reference's test in a leaf.
constexpr float kTraversalCost = 2.0f;

bool leafIsCheaper(const float box[6], const sahdata_t& best, int64_t n) {
  if (best.side < 0) return false;
  const double area = areaOf(box);
  const double children = static_cast<double>(best.cost) - 1.0;
  return children + kTraversalCost * area >= area * static_cast<double>(n);
}

bool tooManyCopies(const sahdata_t& best, int64_t n, int64_t children) {
  return best.side < 0 && static_cast<double>(n) / static_cast<double>(children) < 0.7;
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

int64_t leafUnits(int64_t references) { return references == 0 ? 0 : 1 + 10 * ((references + 7) / 8); }

}  // namespace kdsplit

using namespace kdsplit;

namespace {

constexpr uint32_t kFreshPayload = 0x7fffffffu;
constexpr uint32_t kLocalEmpty = 0xffffffffu;
// Nodes with at least this many references are split by every participant together.
constexpr int64_t kTopAtLeast = 4096;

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

kdref_t makeRef(const triangle_t& t, uint32_t id) {
  kdref_t r;
  for (int k = 0; k < 3; ++k) {
    r.box[k] = std::min(t.v[0][k], std::min(t.v[1][k], t.v[2][k]));
    r.box[k + 3] = std::max(t.v[0][k], std::max(t.v[1][k], t.v[2][k]));
  }
  uint32_t flat = 3;
  for (uint32_t k = 0; k < 3 && flat == 3; ++k)
    if (t.v[0][k] == t.v[1][k] && t.v[1][k] == t.v[2][k]) flat = k;
  r.flags = (flat << 30) | id;
  r.pad = 0;
  return r;
}

bool acceptable(const triangle_t& t) {
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 3; ++k)
      if (!std::isfinite(t.v[c][k])) return false;
  return !(t.v[0] == t.v[1] || t.v[1] == t.v[2] || t.v[0] == t.v[2]);
}

// The split of one node by one participant: the cheapest plane, or side -1 with a leaf wanted
// (leaf = true).
sahdata_t chooseSplit(const GArray<kdref_t>& refs, const triangle_t* tris, const float box[6], bool& leaf) {
  const int64_t n = refs.size;
  sahdata_t best;
  if (n < kBinnedFrom) {
    best = bestExactSplit(refs, tris, box);
  } else {
    kdbins_t bins;
    std::memset(&bins, 0, sizeof bins);
    binReferences(refs.data, 0, n, box, bins);
    best = bestBinnedSplit(bins, box, n);
  }
  leaf = leafIsCheaper(box, best, n);
  if (!leaf && best.side < 0) middleSplit(box, best.axis, best.split);
  return best;
}

}  // namespace

// ---------------------------------------------------------------- the driver

// The job every participant runs: the cooperative top levels, then one subtree per record.
struct kdbuildJob_t {
  CKDTree& tree;
  CThreadPool& pool;
  kdworkList_t* top;
  kdworkList_t* nextTop;
  kdworkList_t* subtrees;
  int64_t topReferences;
  GArray<kdsubtree_t, filler_construct> built;
  bool failed = false;  // written by the owner before a barrier

  void run() {
    const bool owner = pool.isOwnerThread();
    for (;;) {
      pool.barrier();
      const int64_t records = top->size;
      if (records == 0) break;
      for (int64_t r = 0; r < records; ++r) tree.splitTopNode((*top)[r], topReferences, *nextTop, *subtrees);
      pool.barrier();
      if (owner) {
        std::swap(*top, *nextTop);
        nextTop->release();
      }
    }
    if (tree.splitFailed) return;
    // Largest subtrees first, so that the last ones to finish are small.
    if (owner) {
      std::sort(subtrees->begin(), subtrees->end(),
                [](const kdnodeBirthData_t& a, const kdnodeBirthData_t& b) { return a.refs.size > b.refs.size; });
      failed = !built.resize(subtrees->size);
    }
    pool.barrier();
    if (failed) return;
    pool.parallelFor(0, subtrees->size, 1, [&](int64_t& b, int64_t& e) {
      for (int64_t i = b; i < e; ++i) tree.buildSubtree((*subtrees)[i], built[i]);
    });
    pool.barrier();
    if (owner) failed = !place();
    pool.barrier();
    if (failed) return;
    pool.parallelFor(0, built.size, 1, [&](int64_t& b, int64_t& e) {
      for (int64_t i = b; i < e; ++i) stitch((*subtrees)[i].node, built[i]);
    });
    pool.barrier();
  }

  // Room in the tree for every subtree, and where each one goes.
  bool place() {
    int64_t nodeCount = tree.nodes.size, unitCount = tree.leafData.size;
    for (kdsubtree_t& s : built) {
      if (s.failed) return false;
      s.nodeBase = nodeCount;
      s.leafBase = unitCount;
      nodeCount += s.nodes.size - 1;
      unitCount += s.unitStart[s.unitStart.size - 1];
    }
    if (nodeCount >= (int64_t{1} << 30) || unitCount >= (int64_t{1} << 32)) return false;
    // Arrays of the exact size, holding the top levels already made.
    GArray<kdnode_t> nodes;
    GArray<kdunit_t> units;
    if (!nodes.reserve(nodeCount) || !units.reserve(unitCount)) return false;
    adviseHugePages(nodes);
    adviseHugePages(units);
    std::memcpy(static_cast<void*>(nodes.data), tree.nodes.data,
                static_cast<size_t>(tree.nodes.size) * sizeof(kdnode_t));
    std::memcpy(static_cast<void*>(units.data), tree.leafData.data,
                static_cast<size_t>(tree.leafData.size) * sizeof(kdunit_t));
    nodes.size = nodeCount;
    units.size = unitCount;
    tree.nodes = std::move(nodes);
    tree.leafData = std::move(units);
    return true;
  }

  // Copies one subtree into the tree, turning its local indices into the tree's.
  void stitch(int32_t rootNode, const kdsubtree_t& s) const {
    const int64_t n = s.nodes.size;
    for (int64_t i = 0; i < n; ++i) {
      kdnode_t nd = s.nodes[i];
      if ((nd.word >> 30) == 3) {
        if (nd.payload == kLocalEmpty) {
          nd.payload = 0;
        } else {
          const int64_t k = nd.payload, at = s.leafBase + s.unitStart[k];
          tree.writeLeaf(s.ids.data + s.idStart[k], s.idStart[k + 1] - s.idStart[k], &tree.leafData[at]);
          nd.payload = static_cast<uint32_t>(at);
        }
      } else {
        const uint32_t c = nd.word & 0x3FFFFFFFu;
        nd.word = (nd.word & 0xC0000000u) | static_cast<uint32_t>(s.nodeBase + c - 1);
      }
      tree.nodes[i == 0 ? rootNode : s.nodeBase + i - 1] = nd;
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
  binScratch.release();
  partitionCounts.release();
  splitBelow.release();
  splitAbove.release();
  splitFailed = false;
}

bool CKDTree::build(const GArray<triangle_t>& tris, bool removeDuplicates) {
  clear();
  const int64_t n = tris.size;
  if (n == 0) return true;
  triangles = tris.data;
  GArray<kdref_t> refs;
  if (n >= (int64_t{1} << 30) || !nodes.reserve(std::max<int64_t>(16, n / 4)) || !refs.reserve(n)) {
    logError("[KDTree]: Unable to allocate auxilary memory!");
    clear();
    return false;
  }

  std::unordered_set<int64_t, triangleSet_t::hash_t, triangleSet_t::equal_t> seen(16, triangleSet_t::hash_t{tris.data},
                                                                                  triangleSet_t::equal_t{tris.data});
  float lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
  for (int64_t i = 0; i < n; ++i) {
    const triangle_t& t = tris[i];
    if (!acceptable(t)) continue;
    if (removeDuplicates && !seen.insert(i).second) continue;
    const kdref_t r = makeRef(t, static_cast<uint32_t>(i));
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], r.box[k]);
      hi[k] = std::max(hi[k], r.box[k + 3]);
    }
    refs.data[refs.size++] = r;
  }
  seen.clear();
  if (refs.size > 0) {
    bounds.min = vec3_t<float>(lo[0], lo[1], lo[2]);
    bounds.max = vec3_t<float>(hi[0], hi[1], hi[2]);
  }

  nodes.push_back({0, kFreshPayload});
  nodes.push_back({0, kFreshPayload});
  kdnodeBirthData_t root;
  const int64_t count = refs.size;
  root.refs = std::move(refs);
  const float* b = &bounds.min.x;
  std::memcpy(root.box, b, sizeof root.box);
  root.depth = 1;
  root.node = 1;

  CThreadPool& pool = globalThreadPool();
  const int64_t participants = pool.workerCount() + 1;
  // Enough subtrees for every participant to take several, so that uneven ones even out.
  const int64_t topReferences = std::max<int64_t>(kTopAtLeast, count / (8 * participants));
  kdworkList_t top, nextTop, subtrees;
  bool ok = pushRecord(count >= topReferences && participants > 1 ? top : subtrees, std::move(root)) &&
            binScratch.resize(participants) && partitionCounts.resize(3 * participants);
  kdbuildJob_t job{*this, pool, &top, &nextTop, &subtrees, topReferences, {}, false};
  ok = ok && pool.runOnAllThreads([&] { job.run(); }) && !job.failed && !splitFailed;
  top.release();
  nextTop.release();
  subtrees.release();
  job.built.release();
  binScratch.release();
  partitionCounts.release();
  splitBelow.release();
  splitAbove.release();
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

// ---------------------------------------------------------------- subtrees and leaves

void CKDTree::buildSubtree(kdnodeBirthData_t& record, kdsubtree_t& out) const {
  const int64_t n = record.refs.size;
  out.failed = !out.nodes.reserve(std::max<int64_t>(8, n)) || !out.ids.reserve(2 * n + 16) ||
               !out.idStart.reserve(n / 4 + 16) || !out.unitStart.reserve(n / 4 + 16) || !out.idStart.push_back(0) ||
               !out.unitStart.push_back(0) || !out.nodes.push_back({0, kFreshPayload});
  if (out.failed) {
    record.refs.release();
    return;
  }
  splitSubtreeNode(record, 0, out);
}

void CKDTree::splitSubtreeNode(kdnodeBirthData_t& record, int64_t local, kdsubtree_t& out) const {
  GArray<kdref_t> refs(std::move(record.refs));
  const int64_t n = refs.size;
  auto leaf = [&] {
    uint32_t offset = kLocalEmpty;
    if (n > 0) {
      offset = static_cast<uint32_t>(out.idStart.size - 1);
      bool ok = true;
      for (int64_t i = 0; ok && i < n; ++i) ok = out.ids.push_back(refs[i].id());
      ok = ok && out.idStart.push_back(out.ids.size) &&
           out.unitStart.push_back(out.unitStart[out.unitStart.size - 1] + leafUnits(n));
      if (!ok) out.failed = true;
    }
    out.nodes[local] = {0xC0000000u | static_cast<uint32_t>(record.depth), offset};
  };
  bool makeLeaf = n < kLeafBelow || record.depth >= kMaxDepth || out.failed;
  sahdata_t best{};
  if (!makeLeaf) best = chooseSplit(refs, triangles, record.box, makeLeaf);
  if (makeLeaf) return leaf();

  float boxes[2][6];
  childBoxes(record.box, best.axis, best.split, boxes);
  // Sides first (kept in each reference's spare word), so that each child's list is allocated
  // once at its size.
  int64_t counts[3] = {0, 0, 0};  // below, above, in the plane
  for (int64_t i = 0; i < n; ++i) {
    const int side = sideOf(refs[i], triangles, best.axis, best.split);
    refs[i].pad = static_cast<uint32_t>(side);
    counts[0] += side & 1;
    counts[1] += (side == 2 || side == 3) ? 1 : 0;
    counts[2] += side == 4 ? 1 : 0;
  }
  // Triangles lying in the plane go to the side with fewer references: a ray meets them at the
  // plane, which both sides' intervals hold.
  const bool planeBelow = counts[0] <= counts[1];
  GArray<kdref_t> below, above;
  // Every element is written below: sized without filling.
  const int64_t belowCount = counts[0] + (planeBelow ? counts[2] : 0),
                aboveCount = counts[1] + (planeBelow ? 0 : counts[2]);
  bool ok = below.reserve(belowCount) && above.reserve(aboveCount);
  below.size = ok ? belowCount : 0;
  above.size = ok ? aboveCount : 0;
  if (ok) {
    int64_t b = 0, a = 0;
    for (int64_t i = 0; i < n; ++i) {
      const kdref_t& r = refs[i];
      const int side = static_cast<int>(r.pad);
      if (side & 1) below[b++] = enterChild(r, side, triangles, boxes[0]);
      if (side == 2 || side == 3) above[a++] = enterChild(r, side, triangles, boxes[1]);
    }
    GArray<kdref_t>& plane = planeBelow ? below : above;
    int64_t& at = planeBelow ? b : a;
    for (int64_t i = 0; i < n && counts[2] > 0; ++i)
      if (refs[i].pad == 4) plane[at++] = refs[i];
  }
  if (!ok) out.failed = true;
  if (!ok || tooManyCopies(best, n, below.size + above.size)) return leaf();
  refs.release();

  const int64_t c = out.nodes.size;
  if (!out.nodes.push_back({0, kFreshPayload}) || !out.nodes.push_back({0, kFreshPayload})) {
    out.failed = true;
    out.nodes[local] = {0xC0000000u | static_cast<uint32_t>(record.depth), kLocalEmpty};
    return;
  }
  out.nodes[local] = {static_cast<uint32_t>(c) | (best.axis << 30), floatBits(best.split)};
  kdnodeBirthData_t child;
  child.depth = record.depth + 1;
  child.node = 0;
  child.refs = std::move(below);
  std::memcpy(child.box, boxes[0], sizeof child.box);
  splitSubtreeNode(child, c, out);
  child.refs = std::move(above);
  std::memcpy(child.box, boxes[1], sizeof child.box);
  splitSubtreeNode(child, c + 1, out);
}

bool CKDTree::emitLeaf(const GArray<kdref_t>& refs, GArray<kdunit_t>& units, uint32_t& offsetOut) const {
  const int64_t n = refs.size;
  const int64_t offset = units.size;
  const int64_t need = offset + leafUnits(n);
  if (units.capacity < need && !units.reserve(std::max(need - units.capacity, units.capacity))) return false;
  GArray<uint32_t> ids;
  if (!ids.reserve(n)) return false;
  for (int64_t i = 0; i < n; ++i) ids.data[i] = refs[i].id();
  units.size = need;
  writeLeaf(ids.data, n, &units[offset]);
  offsetOut = static_cast<uint32_t>(offset);
  return true;
}

void CKDTree::writeLeaf(const uint32_t* ids, int64_t n, kdunit_t* at) const {
  const int64_t blocks = (n + 7) / 8;
  at->w[0] = static_cast<uint32_t>(8 * blocks);
  for (int k = 1; k < 8; ++k) at->w[k] = 0;
  auto* block = reinterpret_cast<kdleafBlock_t*>(at + 1);
  for (int64_t k = 0; k < blocks; ++k, ++block) {
    for (int l = 0; l < 8; ++l) {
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

int32_t clipPolygonToPlane(const double* in, int32_t count, double* out, int32_t axis, double plane, bool keepAbove) {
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

bbox_t<float> clipTriangleToBox(const triangle_t& tri, const float box[6]) {
  double buf[2][30];
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 3; ++k) buf[0][3 * c + k] = tri.v[c][k];
  int32_t count = 3;
  int cur = 0;
  for (int k = 0; k < 6 && count > 0; ++k) {
    const int32_t axis = k / 2;
    const bool keepAbove = (k % 2) == 0;
    const double plane = keepAbove ? box[axis] : box[axis + 3];
    // A plane with every corner on the kept side keeps the polygon as it is.
    const float* v = &tri.v[0].x;
    const float lo = std::min(v[axis], std::min(v[3 + axis], v[6 + axis]));
    const float hi = std::max(v[axis], std::max(v[3 + axis], v[6 + axis]));
    if (keepAbove ? static_cast<double>(lo) >= plane : static_cast<double>(hi) <= plane) continue;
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
