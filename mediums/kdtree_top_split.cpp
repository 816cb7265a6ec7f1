// The cooperative split of one large node by every participant of the current job, and the
// cooperative bucket sort of its events.
#include <algorithm>
#include <cfloat>
#include <cstring>

#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "mediums/kdtree.h"
#include "mediums/kdtree_split.h"

namespace dravcore {

using namespace kdsplit;

namespace {

constexpr int64_t kTopReferences = 0x10000;
constexpr int64_t kBucketKeys = 16384;

// What a participant publishes after partitioning; the owner's entry also carries the result.
struct partitionShare_t {
  GArray<kdtriangleRef_t>* below;
  GArray<kdtriangleRef_t>* above;
  int32_t failed;
  int32_t result;
};

// Bucket of a key, clamped in floating point: NaN and keys below the range give 0, keys
// above it the last bucket.
int64_t bucketOf(float key, float lo, float hi, int64_t buckets) {
  const float q = (key - lo) / (hi - lo) * static_cast<float>(buckets - 1);
  if (!(q > 0.0f)) return 0;
  if (q >= static_cast<float>(buckets - 1)) return buckets - 1;
  return static_cast<int64_t>(q);
}

}  // namespace

void parallelBucketSort(float* keys, float lo, float hi, int64_t n) {
  CThreadPool& pool = globalThreadPool();
  const int64_t participants = pool.participants();
  const bool owner = pool.isOwnerThread();
  const scratchHandle_t bucketSlot = pool.pushScratch();
  const scratchHandle_t offsetSlot = pool.pushScratch();
  if (bucketSlot.depth < 0 || offsetSlot.depth < 0) {
    // Every participant fails alike: the owner sorts alone.
    reportScratchOverflow();
    pool.barrier();
    if (owner && n > 0) std::sort(keys, keys + n);
    pool.barrier();
    pool.popScratch(offsetSlot);
    pool.popScratch(bucketSlot);
    return;
  }
  const int64_t buckets = std::max<int64_t>(1, n / kBucketKeys);
  GArray<GArray<float>> mine;
  mine.resize(buckets);
  for (int64_t b = 0; b < mine.size; ++b) mine[b].reserve(kBucketKeys / participants);
  bool failed = mine.size != buckets;
  pool.parallelFor(0, n, 512, [&](int64_t& b, int64_t& e) {
    for (int64_t i = b; i < e && !failed; ++i) failed = !mine[bucketOf(keys[i], lo, hi, buckets)].push_back(keys[i]);
  });
  GArray<GArray<float>>* published = failed ? nullptr : &mine;
  std::memcpy(bucketSlot.entry(), &published, sizeof published);

  pool.barrier();
  GArray<int64_t> offsets;
  if (owner) {
    bool ok = offsets.resize(buckets + 1);
    for (int64_t p = 0; ok && p < participants; ++p) {
      GArray<GArray<float>>* other;
      std::memcpy(&other, pool.scratchEntry(p, bucketSlot.depth), sizeof other);
      if (!other) ok = false;
      for (int64_t b = 0; ok && b < buckets; ++b) offsets[b + 1] += (*other)[b].size;
    }
    for (int64_t b = 0; ok && b < buckets; ++b) offsets[b + 1] += offsets[b];
    GArray<int64_t>* table = ok ? &offsets : nullptr;
    std::memcpy(offsetSlot.entry(), &table, sizeof table);
  }
  pool.barrier();
  GArray<int64_t>* table;
  std::memcpy(&table, pool.scratchEntry(0, offsetSlot.depth), sizeof table);
  if (!table) {
    // A participant could not hold its keys: the owner sorts the untouched keys alone.
    if (owner && n > 0) std::sort(keys, keys + n);
  } else {
    pool.parallelFor(0, buckets, 2, [&](int64_t& b0, int64_t& b1) {
      for (int64_t b = b0; b < b1; ++b) {
        const int64_t first = (*table)[b], count = (*table)[b + 1] - first;
        if (count == 0) continue;
        GArray<float> gathered;
        float* target = keys + first;
        const bool scratch = gathered.resize(count);
        float* into = scratch ? gathered.data : target;
        int64_t at = 0;
        for (int64_t p = 0; p < participants; ++p) {
          GArray<GArray<float>>* other;
          std::memcpy(&other, pool.scratchEntry(p, bucketSlot.depth), sizeof other);
          const GArray<float>& part = (*other)[b];
          if (part.size > 0) std::memcpy(into + at, part.data, static_cast<size_t>(part.size) * sizeof(float));
          at += part.size;
        }
        if (scratch) radixSort32(reinterpret_cast<uint32_t*>(into), reinterpret_cast<uint32_t*>(target), count);
        else std::sort(target, target + count);
      }
    });
  }
  pool.barrier();
  offsets.release();
  pool.barrier();
  pool.popScratch(offsetSlot);
  pool.popScratch(bucketSlot);
}

bool CKDTree::SplitTopNode_SAH_MT(const kdnodeBirthDataMT_t& arg, kdworkList_t& nextTop, kdworkList_t& lower) {
  CThreadPool& pool = globalThreadPool();
  const bool owner = pool.isOwnerThread();
  const int64_t participants = pool.participants();
  GArray<kdtriangleRef_t>& refs = arg.source->refs;
  const int64_t n = refs.size;
  kdnode_t& node = nodes[arg.node];
  const float* box = arg.box;

  if (n < 17 || arg.depth >= 62) {
    if (owner) makeLeaf(refs, node, arg.depth, true);
    pool.barrier();
    return false;
  }

  GArray<kdtriangleRef_t> below, above;
  below.reserve(n / (2 * participants) + 64);
  above.reserve(n / (2 * participants) + 64);
  if (owner && (!eventLo.resize(n) || !eventHi.resize(n) || !clipBoxes.resize(n))) {
    logError("[KDTree]: Unable to allocate auxilary memory!");
    pool.setAllSlotFlags();
  }
  pool.barrier();
  if (pool.testAndClearAbort()) {
    // The node becomes a leaf rather than staying neither split nor leaf.
    pool.barrier();
    if (owner) makeLeaf(refs, node, arg.depth, true);
    pool.barrier();
    return false;
  }

  // One clip per reference serves all three axes.
  pool.parallelFor(0, n, 1024, [&](int64_t& b, int64_t& e) {
    for (int64_t i = b; i < e; ++i) clipBoxes[i] = clipTriangleToBox(refs[i], box);
  });
  sahdata_t best{0, FLT_MAX, 0.0f, -1};
  for (uint32_t a = 0; a < 3; ++a) {
    pool.barrier();
    float mn = FLT_MAX, mx = -FLT_MAX;
    pool.parallelFor(0, n, 1024, [&](int64_t& b, int64_t& e) {
      for (int64_t i = b; i < e; ++i) {
        const float l = clipBoxes[i].min[a], h = clipBoxes[i].max[a];
        eventLo[i] = l;
        eventHi[i] = h;
        mn = std::min(mn, l);
        mx = std::max(mx, h);
      }
    });
    const float lo = reduceMin(pool, mn);
    const float hi = reduceMax(pool, mx);
    parallelBucketSort(eventLo.data, lo, hi, n);
    pool.barrier();
    pool.parallelFor(1, n, 1024, [&](int64_t& b, int64_t& e) { sweepLower(eventLo.data, b, e, n, box, a, best); });
    pool.barrier();
    parallelBucketSort(eventHi.data, lo, hi, n);
    pool.barrier();
    pool.parallelFor(0, n - 1, 1024, [&](int64_t& b, int64_t& e) { sweepUpper(eventHi.data, b, e, n, box, a, best); });
    pool.barrier();
  }
  // Participant order; a later candidate wins only with a strictly lower cost.
  best = reduceParticipants(pool, best, [](const sahdata_t& x, const sahdata_t& y) { return y.cost < x.cost ? y : x; });
  if (leafIsCheaper(box, best, n)) {
    // Every participant holds the same reduced candidate, so all leave here together.
    if (owner) makeLeaf(refs, node, arg.depth, true);
    pool.barrier();
    return false;
  }

  uint32_t axis = best.axis;
  float split = best.split;
  if (best.side < 0) middleSplit(box, axis, split);
  float boxes[2][6];
  childBoxes(box, axis, split, boxes);

  bool failed = false;
  pool.parallelFor(0, n, 1024, [&](int64_t& b, int64_t& e) {
    for (int64_t i = b; i < e && !failed; ++i) failed = !partitionRef(refs[i], clipBoxes[i], axis, split, below, above);
  });
  const scratchHandle_t share = pool.pushScratch();
  if (share.depth < 0) reportScratchOverflow();
  partitionShare_t mineShare{&below, &above, failed ? 1 : 0, 0};
  if (share.depth >= 0) std::memcpy(share.entry(), &mineShare, sizeof mineShare);
  pool.barrier();

  if (owner) {
    bool ok = share.depth >= 0;
    int64_t belowTotal = 0, aboveTotal = 0;
    for (int64_t p = 0; ok && p < participants; ++p) {
      partitionShare_t s;
      std::memcpy(&s, pool.scratchEntry(p, share.depth), sizeof s);
      ok = s.failed == 0;
      belowTotal += s.below->size;
      aboveTotal += s.above->size;
    }
    ok = ok && (below.capacity >= belowTotal || below.reserve(belowTotal - below.capacity)) &&
         (above.capacity >= aboveTotal || above.reserve(aboveTotal - above.capacity));
    for (int64_t p = 1; ok && p < participants; ++p) {
      partitionShare_t s;
      std::memcpy(&s, pool.scratchEntry(p, share.depth), sizeof s);
      std::memcpy(static_cast<void*>(below.data + below.size), s.below->data,
                  static_cast<size_t>(s.below->size) * sizeof(kdtriangleRef_t));
      below.size += s.below->size;
      std::memcpy(static_cast<void*>(above.data + above.size), s.above->data,
                  static_cast<size_t>(s.above->size) * sizeof(kdtriangleRef_t));
      above.size += s.above->size;
    }
    bool result = false;
    const bool tooMany =
        best.side < 0 && static_cast<double>(n) / static_cast<double>(below.size + above.size) < 0.7;
    if (ok && !tooMany) {
      kdworkList_t& belowList = below.size < kTopReferences ? lower : nextTop;
      kdworkList_t& aboveList = above.size < kTopReferences ? lower : nextTop;
      result = appendChildren(*arg.source, axis, split, below, above, boxes, belowList, aboveList);
    }
    // A failed merge or child append makes the node a leaf: no node is left pointing nowhere.
    if (!result) makeLeaf(refs, node, arg.depth, true);
    if (share.depth >= 0) {
      mineShare.result = result ? 1 : 0;
      std::memcpy(share.entry(), &mineShare, sizeof mineShare);
    }
  }
  pool.barrier();
  partitionShare_t ownerShare{nullptr, nullptr, 0, 0};
  if (share.depth >= 0) std::memcpy(&ownerShare, pool.scratchEntry(0, share.depth), sizeof ownerShare);
  pool.barrier();
  pool.popScratch(share);
  return ownerShare.result != 0;
}

}  // namespace dravcore
