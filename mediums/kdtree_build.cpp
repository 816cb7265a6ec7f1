// KD-tree build: the driver (cooperative top levels, subtrees one per participant, the stitch),
// the split search and partition of one node, leaves and the key sort.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "core_system/dcheck.h"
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
  VLX_DCHECK_LE(first, last);
  VLX_DCHECK(box[0] <= box[3] && box[1] <= box[4] && box[2] <= box[5]);
  float scale[3];
  for (int a = 0; a < 3; ++a) {
    const float extent = box[a + 3] - box[a];
    scale[a] = extent > 0.0f ? static_cast<float>(kBins) / extent : 0.0f;
  }
  // A lower bound falls in the slice that holds it; an upper bound in the slice it closes, so
  // that one ending exactly on a boundary does not count as reaching past it. Positions are
  // clamped to the slices in floating point (max first, so NaN gives slice 0), three axes at a
  // time; the fourth lane carries nothing.
  const __m128 origin = _mm_setr_ps(box[0], box[1], box[2], 0.0f);
  const __m128 scales = _mm_setr_ps(scale[0], scale[1], scale[2], 0.0f);
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  const __m128 lastBin = _mm_set1_ps(static_cast<float>(kBins - 1));
  alignas(16) int32_t loBin[4], hiBin[4];
  for (int64_t i = first; i < last; ++i) {
    const kdref_t& r = refs[i];
    if (clippedAway(r)) continue;
    const __m128 ql = _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(r.box), origin), scales);
    const __m128 qh = _mm_sub_ps(_mm_ceil_ps(_mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(r.box + 3), origin), scales)), one);
    _mm_store_si128(reinterpret_cast<__m128i*>(loBin), _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(ql, zero), lastBin)));
    _mm_store_si128(reinterpret_cast<__m128i*>(hiBin), _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(qh, zero), lastBin)));
    for (int a = 0; a < 3; ++a) {
      ++bins.lo[a][loBin[a]];
      ++bins.hi[a][hiBin[a]];
    }
  }
}

sahdata_t bestBinnedSplit(const kdbins_t& bins, const float box[6], int64_t n) {
  sahdata_t best{0, FLT_MAX, 0.0f, -1};
  for (uint32_t a = 0; a < 3; ++a) {
    const float extent = box[a + 3] - box[a];
    if (!(extent > 0.0f)) continue;
    // A child's area is 2 (d1 d2 + t (d1 + d2)) for its extent t along the axis.
    const uint32_t a1 = a == 0 ? 1 : 0, a2 = a == 2 ? 1 : 2;
    const float d1 = box[a1 + 3] - box[a1], d2 = box[a2 + 3] - box[a2];
    const float face = d1 * d2, rim = d1 + d2;
    // below: references starting in a bin before the boundary; above: those ending in a bin
    // from the boundary on.
    int64_t below = 0, above = n;
    for (int b = 1; b < kBins; ++b) {
      below += bins.lo[a][b - 1];
      above -= bins.hi[a][b - 1];
      const float s = box[a] + extent * (static_cast<float>(b) / static_cast<float>(kBins));
      if (!(s > box[a] && s < box[a + 3])) continue;
      const float cost = splitCost(2.0f * (face + (s - box[a]) * rim), below, 2.0f * (face + (box[a + 3] - s) * rim),
                                   above, areaOf(box));
      if (cost < best.cost) best = {a, cost, s, 0};
    }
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

namespace {

// A float at least one step above (below) a finite f: the step |f| 2^-23 is at least f's
// spacing, and the smallest subnormal covers zero and subnormal f; rounding to nearest keeps
// the sum at or past the next float.
float nextUp(float f) { return f + (std::fabs(f) * 0x1p-23f + FLT_TRUE_MIN); }
float nextDown(float f) { return f - (std::fabs(f) * 0x1p-23f + FLT_TRUE_MIN); }

}  // namespace

void splitStraddling(const kdref_t& r, const triangle_t* tris, uint32_t axis, float split, kdref_t& below,
                     kdref_t& above) {
  VLX_DCHECK_LT(axis, 3u);
  VLX_DCHECK(r.box[axis] < split && split < r.box[axis + 3]);  // the reference reaches both sides
  // Each child's box holds the triangle's corners on its side of the plane and the points
  // where its edges cross the plane, met with the reference's box: it holds the triangle's
  // part inside the child's cell. A crossing is widened by a bound on its rounding error
  // (2^-20 of its edge's corner magnitudes, over six roundings of at most 2^-24 each) and
  // rounded outward, so the box never misses any of the triangle.
  const triangle_t& t = tris[r.id()];
  float lo[2][3], hi[2][3];  // [0] below, [1] above
  for (int k = 0; k < 3; ++k) {
    lo[0][k] = lo[1][k] = FLT_MAX;
    hi[0][k] = hi[1][k] = -FLT_MAX;
  }
  int where[3];  // -1 below the plane, 1 above, 0 in it
  for (int c = 0; c < 3; ++c) {
    const float v = t.v[c][axis];
    where[c] = v < split ? -1 : v > split ? 1 : 0;
    for (int h = 0; h < 2; ++h) {
      if (where[c] == (h == 0 ? 1 : -1)) continue;
      for (int k = 0; k < 3; ++k) {
        lo[h][k] = std::min(lo[h][k], t.v[c][k]);
        hi[h][k] = std::max(hi[h][k], t.v[c][k]);
      }
    }
  }
  for (int c = 0; c < 3; ++c) {
    const int c2 = c == 2 ? 0 : c + 1;
    if (where[c] * where[c2] >= 0) continue;
    const vec3_t<float>&p = t.v[c], &q = t.v[c2];
    const float f = (split - p[axis]) / (q[axis] - p[axis]);
    for (uint32_t k = 0; k < 3; ++k) {
      if (k == axis) continue;
      const float x = p[k] + (q[k] - p[k]) * f;
      const float err = (std::fabs(p[k]) + std::fabs(q[k])) * 0x1p-20f;
      const float down = nextDown(x - err), up = nextUp(x + err);
      for (int h = 0; h < 2; ++h) {
        lo[h][k] = std::min(lo[h][k], down);
        hi[h][k] = std::max(hi[h][k], up);
      }
    }
    for (int h = 0; h < 2; ++h) {
      lo[h][axis] = std::min(lo[h][axis], split);
      hi[h][axis] = std::max(hi[h][axis], split);
    }
  }
  for (int h = 0; h < 2; ++h) {
    kdref_t& c = h == 0 ? below : above;
    c = r;
    for (int k = 0; k < 3; ++k) {
      c.box[k] = std::max(lo[h][k], r.box[k]);
      c.box[k + 3] = std::min(hi[h][k], r.box[k + 3]);
    }
    if (h == 1) c.box[axis] = std::max(c.box[axis], split);
    else c.box[axis + 3] = std::min(c.box[axis + 3], split);
    bool empty = false;
    for (int k = 0; k < 3; ++k) empty = empty || !(c.box[k] <= c.box[k + 3]);
    if (empty)
      for (int k = 0; k < 3; ++k) c.box[k] = FLT_MAX, c.box[k + 3] = -FLT_MAX;
  }
}

float splitCost(float areaBelow, int64_t below, float areaAbove, int64_t above, float area) {
  const float children =
      areaBelow * static_cast<float>(blocksOf(below)) + areaAbove * static_cast<float>(blocksOf(above));
  const float bonus = below == 0 || above == 0 ? kEmptyBonus : 1.0f;
  return kTraversalCost * area + kBlockCost * bonus * children;
}

bool leafIsCheaper(const float box[6], const sahdata_t& best, int64_t n) {
  if (best.side < 0) return false;
  return best.cost >= kBlockCost * areaOf(box) * static_cast<float>(blocksOf(n));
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

int64_t leafUnits(int64_t references) { return references == 0 ? 0 : 1 + 10 * blocksOf(references); }

}  // namespace kdsplit

using namespace kdsplit;

namespace {

constexpr uint32_t kFreshPayload = 0x7fffffffu;
constexpr uint32_t kLocalEmpty = 0xffffffffu;
// Nodes with at least this many references are split by every participant together.
constexpr int64_t kTopAtLeast = 4096;
// Children with at least this many references are handed out as subtrees of their own.
constexpr int64_t kSpawnAtLeast = 2048;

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
sahdata_t chooseSplit(const kdref_t* refs, const triangle_t* triangles, int64_t n, const float box[6], bool& leaf) {
  kdbins_t bins;
  std::memset(&bins, 0, sizeof bins);
  binReferences(refs, 0, n, box, bins);
  sahdata_t best = bestBinnedSplit(bins, box, n);
  // Empty space up to the references' own bounds is cut off exactly, where bins would leave a
  // sliver of it in the child that holds them.
  float lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
  for (int64_t i = 0; i < n; ++i)
    for (uint32_t a = 0; a < 3; ++a) {
      float l, h;
      if (!refExtent(refs[i], triangles, a, l, h)) continue;
      lo[a] = std::min(lo[a], l);
      hi[a] = std::max(hi[a], h);
    }
  const float area = areaOf(box);
  for (uint32_t a = 0; a < 3; ++a) {
    float cell[2][6];
    for (int side = 0; side < 2; ++side) {
      const float s = side == 0 ? lo[a] : hi[a];
      if (!(s > box[a] && s < box[a + 3])) continue;
      childBoxes(box, a, s, cell);
      const float cost = side == 0 ? splitCost(areaOf(cell[0]), 0, areaOf(cell[1]), n, area)
                                   : splitCost(areaOf(cell[0]), n, areaOf(cell[1]), 0, area);
      if (cost < best.cost) best = {a, cost, s, 0};
    }
  }
  leaf = leafIsCheaper(box, best, n);
  if (!leaf && best.side < 0) middleSplit(box, best.axis, best.split);
  return best;
}

}  // namespace

// ---------------------------------------------------------------- the driver

// A subtree to build: its record, where its root goes (a node of the top levels, or a child
// slot of the subtree that handed it out), and what it becomes.
struct kdtask_t {
  kdnodeBirthData_t record;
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
  kdworkList_t* top;
  kdworkList_t* nextTop;
  kdworkList_t* subtrees;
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
  GArray<int64_t> sliceCounts;  // references made from each participant's share of the triangles
  GArray<float> sliceBounds;    // and their box: 6 per participant

  kdbuildJob_t(CKDTree& t, CThreadPool& p, kdworkList_t* top0, kdworkList_t* next0, kdworkList_t* sub0,
               const GArray<triangle_t>& tris)
      : tree(t), pool(p), top(top0), nextTop(next0), subtrees(sub0), input(tris) {}

  // The tree's bounds and the root's record from `refs` (owner only).
  void setRoot(const float lo[3], const float hi[3]) {
    if (refs.size > 0) {
      tree.bounds.min = vec3_t<float>(lo[0], lo[1], lo[2]);
      tree.bounds.max = vec3_t<float>(hi[0], hi[1], hi[2]);
    }
    const int64_t count = refs.size, participants = pool.workerCount() + 1;
    // The root (and a child holding half the references or more) split by all participants
    // together; below that, subtrees handed out on demand, which need no barriers.
    topReferences = std::max<int64_t>(kTopAtLeast, count / 2);
    spawnAtLeast = std::max<int64_t>(kSpawnAtLeast, count / (32 * participants));
    kdnodeBirthData_t root;
    root.refs = std::move(refs);
    const float* b = &tree.bounds.min.x;
    std::memcpy(root.box, b, sizeof root.box);
    root.depth = 1;
    root.node = 1;
    failed = !pushRecord(count >= topReferences && participants > 1 ? *top : *subtrees, std::move(root));
  }

  // Every participant makes the references of its share of the triangles; the owner then
  // sets the root.
  void makeRefs() {
    const bool owner = pool.isOwnerThread();
    const int64_t participants = pool.participants(), me = pool.currentWorkerIndex(), n = input.size;
    const int64_t first = n * me / participants, last = n * (me + 1) / participants;
    int64_t count = 0;
    for (int64_t i = first; i < last; ++i) count += acceptable(input[i]) ? 1 : 0;
    sliceCounts[me] = count;
    pool.barrier();
    int64_t at = 0;
    for (int64_t p = 0; p < me; ++p) at += sliceCounts[p];
    float* box = &sliceBounds[6 * me];
    for (int k = 0; k < 3; ++k) box[k] = FLT_MAX, box[k + 3] = -FLT_MAX;
    for (int64_t i = first; i < last; ++i) {
      if (!acceptable(input[i])) continue;
      const kdref_t r = makeRef(input[i], static_cast<uint32_t>(i));
      for (int k = 0; k < 3; ++k) {
        box[k] = std::min(box[k], r.box[k]);
        box[k + 3] = std::max(box[k + 3], r.box[k + 3]);
      }
      refs.data[at++] = r;
    }
    pool.barrier();
    if (owner) {
      float lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
      for (int64_t p = 0; p < participants; ++p) {
        refs.size += sliceCounts[p];
        for (int k = 0; k < 3; ++k) {
          lo[k] = std::min(lo[k], sliceBounds[6 * p + k]);
          hi[k] = std::max(hi[k], sliceBounds[6 * p + k + 3]);
        }
      }
      setRoot(lo, hi);
    }
  }
  ~kdbuildJob_t() {
    for (kdtask_t* t : tasks) delete t;
  }

  // Adds a task; false when memory runs out.
  bool addTask(kdnodeBirthData_t&& record, int64_t parent, int64_t parentLocal) {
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
    ++unfinished;
    wake.notify_one();
    return true;
  }

  // The next task and its index, or null when every task is finished (or the build failed).
  kdtask_t* takeTask(int64_t& index) {
    std::unique_lock<std::mutex> lock(mutex);
    waiting.fetch_add(1, std::memory_order_relaxed);
    wake.wait(lock, [&] { return failed || nextTask < tasks.size || unfinished == 0; });
    waiting.fetch_sub(1, std::memory_order_relaxed);
    if (failed || nextTask >= tasks.size) return nullptr;
    index = nextTask++;
    return tasks[index];
  }

  void finishTask(bool ok) {
    std::lock_guard<std::mutex> lock(mutex);
    --unfinished;
    if (!ok) failed = true;
    if (unfinished == 0 || failed) wake.notify_all();
  }

  void run() {
    const bool owner = pool.isOwnerThread();
    if (!refsMade) makeRefs();
    for (;;) {
      pool.barrier();
      const int64_t records = top->size;
      if (records == 0) break;
      tree.splitTopLevel(*top, topReferences, *nextTop, *subtrees);
      pool.barrier();
      if (owner) {
        std::swap(*top, *nextTop);
        nextTop->release();
      }
    }
    if (tree.splitFailed) return;
    if (owner) {
      // Largest subtrees first, so that the last ones to finish are small.
      std::sort(subtrees->begin(), subtrees->end(),
                [](const kdnodeBirthData_t& a, const kdnodeBirthData_t& b) { return a.refs.size > b.refs.size; });
      for (kdnodeBirthData_t& r : *subtrees) {
        const int32_t node = r.node;
        if (!addTask(std::move(r), -1, node)) break;
      }
      subtrees->release();
    }
    pool.barrier();
    {
      GArray<kdref_t> stack;  // kept over this participant's subtrees
      int64_t k = 0;
      for (kdtask_t* t; (t = takeTask(k)) != nullptr;) {
        buildSubtree(k, *t, stack);
        finishTask(!t->out.failed);
      }
    }
    pool.barrier();
    if (owner) failed = failed || !place();
    pool.barrier();
    if (failed) return;
    pool.parallelFor(0, tasks.size, 1, [&](int64_t& b, int64_t& e) {
      for (int64_t i = b; i < e; ++i) stitch(tasks[i]->rootNode, tasks[i]->out);
    });
    pool.barrier();
  }

  void buildSubtree(int64_t self, kdtask_t& task, GArray<kdref_t>& stack);

  // Room in the tree for every subtree, and where each one goes.
  bool place() {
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
  void stitch(int64_t rootNode, const kdsubtree_t& s) const {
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
      } else if (nd.payload == kFreshPayload && nd.word == 0) {
        continue;  // the slot of a subtree handed out: that subtree's stitch writes it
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
  levelSplits.release();
  levelChildren.release();
  splitFailed = false;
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
  kdworkList_t top, nextTop, subtrees;
  kdbuildJob_t job(*this, pool, &top, &nextTop, &subtrees, tris);
  if (n >= (int64_t{1} << 30) || !nodes.reserve(std::max<int64_t>(16, n / 4)) || !job.refs.reserve(n) ||
      !job.sliceCounts.resize(participants) || !job.sliceBounds.resize(6 * participants)) {
    logError("[KDTree]: Unable to allocate auxilary memory!");
    clear();
    return false;
  }
  adviseHugePages(job.refs);
  nodes.push_back({0, kFreshPayload});
  nodes.push_back({0, kFreshPayload});

  // Repeats are found with one set over all triangles, before the job; otherwise every
  // participant makes the references of its share.
  job.refsMade = removeDuplicates;
  if (removeDuplicates) {
    std::unordered_set<int64_t, triangleSet_t::hash_t, triangleSet_t::equal_t> seen(
        16, triangleSet_t::hash_t{tris.data}, triangleSet_t::equal_t{tris.data});
    float lo[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, hi[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (int64_t i = 0; i < n; ++i) {
      const triangle_t& t = tris[i];
      if (!acceptable(t) || !seen.insert(i).second) continue;
      const kdref_t r = makeRef(t, static_cast<uint32_t>(i));
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], r.box[k]);
        hi[k] = std::max(hi[k], r.box[k + 3]);
      }
      job.refs.data[job.refs.size++] = r;
    }
    job.setRoot(lo, hi);
  }
  bool ok = pool.runOnAllThreads([&] { job.run(); }) && !job.failed && !splitFailed;
  top.release();
  nextTop.release();
  subtrees.release();
  binScratch.release();
  partitionCounts.release();
  levelSplits.release();
  levelChildren.release();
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

// Depth first over one stack of references: a node's children are written on top of the
// stack above the node's own references (below, then above), and the child on top is split
// first, so every node finds its references on top of what is still needed when its turn comes.
void kdbuildJob_t::buildSubtree(int64_t self, kdtask_t& task, GArray<kdref_t>& stack) {
  const triangle_t* triangles = tree.triangles;
  kdnodeBirthData_t& record = task.record;
  kdsubtree_t& out = task.out;
  VLX_DCHECK(triangles != nullptr);
  VLX_DCHECK(record.depth >= 1 && record.depth <= kMaxDepth);
  VLX_DCHECK(out.nodes.size == 0 && out.ids.size == 0);
  struct pending_t {
    int64_t first, count, local;
    float box[6];
    int32_t depth;
  };
  const int64_t n = record.refs.size;
  GArray<pending_t> work;
  stack.size = 0;
  if (stack.capacity < 4 * n + 64) stack.release();
  out.failed = !out.nodes.reserve(std::max<int64_t>(8, n)) || !out.ids.reserve(2 * n + 16) ||
               !out.idStart.reserve(n / 4 + 16) || !out.unitStart.reserve(n / 4 + 16) || !out.idStart.push_back(0) ||
               !out.unitStart.push_back(0) || !out.nodes.push_back({0, kFreshPayload}) ||
               !stack.reserve(std::max<int64_t>(0, 4 * n + 64 - stack.capacity)) || !work.reserve(2 * kMaxDepth + 2);
  if (!out.failed) {
    adviseHugePages(stack);
    std::memcpy(static_cast<void*>(stack.data), record.refs.data, static_cast<size_t>(n) * sizeof(kdref_t));
    stack.size = n;
    pending_t root{0, n, 0, {}, record.depth};
    std::memcpy(root.box, record.box, sizeof root.box);
    work.push_back(root);
  }
  record.refs.release();

  while (!out.failed && work.size > 0) {
    const pending_t node = work[--work.size];
    const int64_t top = node.first + node.count;
    stack.size = top;  // what lies above belongs to subtrees already built
    kdref_t* refs = stack.data + node.first;
    auto leaf = [&] {
      uint32_t offset = kLocalEmpty;
      if (node.count > 0) {
        offset = static_cast<uint32_t>(out.idStart.size - 1);
        bool ok = out.ids.size + node.count <= out.ids.capacity ||
                  out.ids.reserve(std::max(node.count, out.ids.capacity / 2));
        for (int64_t i = 0; ok && i < node.count; ++i) out.ids.data[out.ids.size++] = refs[i].id();
        ok = ok && out.idStart.push_back(out.ids.size) &&
             out.unitStart.push_back(out.unitStart[out.unitStart.size - 1] + leafUnits(node.count));
        if (!ok) out.failed = true;
      }
      out.nodes[node.local] = {0xC0000000u | static_cast<uint32_t>(node.depth), offset};
    };
    bool makeLeaf = node.count < kLeafBelow || node.depth >= kMaxDepth;
    sahdata_t best{};
    if (!makeLeaf) best = chooseSplit(refs, triangles, node.count, node.box, makeLeaf);
    if (makeLeaf) {
      leaf();
      continue;
    }
    // Sides first (kept in each reference's spare word), so that the children are laid out
    // exactly: below, then above.
    int64_t nb = 0, na = 0, inPlane = 0;
    for (int64_t i = 0; i < node.count; ++i) {
      const int side = sideOf(refs[i], triangles, best.axis, best.split);
      refs[i].pad = static_cast<uint32_t>(side);
      nb += side & 1;
      na += (side == 2 || side == 3) ? 1 : 0;
      inPlane += side == 4 ? 1 : 0;
    }
    if (tooManyCopies(best, node.count, nb + na + inPlane) || out.nodes.size + 2 >= (int64_t{1} << 30)) {
      leaf();
      continue;
    }
    // Triangles lying in the plane go to the side with fewer references: a ray meets them at
    // the plane, which both sides' intervals hold.
    const bool planeBelow = nb <= na;
    const int64_t belowCount = nb + (planeBelow ? inPlane : 0), aboveCount = na + (planeBelow ? 0 : inPlane);
    const int64_t end = top + belowCount + aboveCount;
    if (stack.capacity < end) {
      if (!stack.reserve(std::max(end - stack.capacity, stack.capacity))) {
        out.failed = true;
        break;
      }
      adviseHugePages(stack);
    }
    refs = stack.data + node.first;
    kdref_t* below = stack.data + top;
    kdref_t* above = below + belowCount;
    kdref_t* plane = planeBelow ? below + nb : above + na;
    for (int64_t i = 0; i < node.count; ++i) {
      const kdref_t& r = refs[i];
      const int side = static_cast<int>(r.pad);
      if (side == 3) splitStraddling(r, triangles, best.axis, best.split, *below++, *above++);
      else if (side == 1) *below++ = r;
      else if (side == 2) *above++ = r;
      else if (side == 4) *plane++ = r;
    }
    stack.size = end;

    const int64_t c = out.nodes.size;
    if (!out.nodes.push_back({0, kFreshPayload}) || !out.nodes.push_back({0, kFreshPayload})) {
      out.failed = true;
      out.nodes[node.local] = {0xC0000000u | static_cast<uint32_t>(node.depth), kLocalEmpty};
      break;
    }
    out.nodes[node.local] = {static_cast<uint32_t>(c) | (best.axis << 30), floatBits(best.split)};
    float boxes[2][6];
    childBoxes(node.box, best.axis, best.split, boxes);
    pending_t lo{top, belowCount, c, {}, node.depth + 1};
    pending_t hi{top + belowCount, aboveCount, c + 1, {}, node.depth + 1};
    std::memcpy(lo.box, boxes[0], sizeof lo.box);
    std::memcpy(hi.box, boxes[1], sizeof hi.box);
    if (work.size + 2 > work.capacity && !work.reserve(work.capacity + 16)) {
      out.failed = true;
      break;
    }
    work.data[work.size++] = lo;
    if (aboveCount < spawnAtLeast || waiting.load(std::memory_order_relaxed) == 0) {
      work.data[work.size++] = hi;
      continue;
    }
    // A participant waits for work: the child above becomes a subtree of its own for it.
    kdnodeBirthData_t handed;
    if (!handed.refs.reserve(aboveCount)) {
      out.failed = true;
      break;
    }
    std::memcpy(static_cast<void*>(handed.refs.data), stack.data + hi.first,
                static_cast<size_t>(aboveCount) * sizeof(kdref_t));
    handed.refs.size = aboveCount;
    std::memcpy(handed.box, hi.box, sizeof handed.box);
    handed.depth = hi.depth;
    handed.node = 0;
    stack.size = hi.first;
    if (!addTask(std::move(handed), self, hi.local)) out.failed = true;
  }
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
  const int64_t blocks = blocksOf(n);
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

}  // namespace dravcore
