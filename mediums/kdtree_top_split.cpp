// The cooperative split of one large node by every participant of the current job (binned
// search, fixed shares of the references), and a cooperative bucket sort of float keys.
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

constexpr int64_t kBucketKeys = 16384;
constexpr uint32_t kFreshPayloadTop = 0x7fffffffu;

uint32_t floatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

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

void CKDTree::splitTopNode(kdnodeBirthData_t& record, int64_t topReferences, kdworkList_t& nextTop,
                           kdworkList_t& subtrees) {
  CThreadPool& pool = globalThreadPool();
  const bool owner = pool.isOwnerThread();
  const int64_t participants = pool.participants();
  const int64_t me = pool.currentWorkerIndex();
  GArray<kdref_t>& refs = record.refs;
  const int64_t n = refs.size;
  const float* box = record.box;
  // Fixed shares of the references: the children's order does not depend on timing.
  const int64_t first = n * me / participants, last = n * (me + 1) / participants;

  kdbins_t& mine = binScratch[me];
  std::memset(&mine, 0, sizeof mine);
  binReferences(refs.data, first, last, box, mine);
  pool.barrier();
  kdbins_t bins;
  std::memset(&bins, 0, sizeof bins);
  for (int64_t p = 0; p < participants; ++p)
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < kBins; ++b) {
        bins.lo[a][b] += binScratch[p].lo[a][b];
        bins.hi[a][b] += binScratch[p].hi[a][b];
      }
  sahdata_t best = bestBinnedSplit(bins, box, n);
  // Every participant holds the same candidate, so all take the same branch.
  if (record.depth >= kMaxDepth || leafIsCheaper(box, best, n)) {
    if (owner) {
      uint32_t offset = 0;
      if (!emitLeaf(refs, leafData, offset)) splitFailed = true;
      nodes[record.node] = {0xC0000000u | static_cast<uint32_t>(record.depth), offset};
      refs.release();
    }
    pool.barrier();
    return;
  }
  if (best.side < 0) middleSplit(box, best.axis, best.split);
  const uint32_t axis = best.axis;
  const float split = best.split;
  float boxes[2][6];
  childBoxes(box, axis, split, boxes);

  int64_t counts[3] = {0, 0, 0};  // below, above, in the plane
  for (int64_t i = first; i < last; ++i) {
    const int side = sideOf(refs[i], triangles, axis, split);
    counts[0] += side & 1;
    counts[1] += (side == 2 || side == 3) ? 1 : 0;
    counts[2] += side == 4 ? 1 : 0;
  }
  for (int k = 0; k < 3; ++k) partitionCounts[3 * me + k] = counts[k];
  pool.barrier();
  int64_t total[3] = {0, 0, 0}, start[3] = {0, 0, 0};
  for (int64_t p = 0; p < participants; ++p)
    for (int k = 0; k < 3; ++k) {
      if (p == me) start[k] = total[k];
      total[k] += partitionCounts[3 * p + k];
    }
  // Triangles lying in the plane go to the side with fewer references: a ray meets them at the
  // plane, which both sides' intervals hold. They follow that side's other references.
  const bool planeBelow = total[0] <= total[1];
  const int64_t belowCount = total[0] + (planeBelow ? total[2] : 0);
  const int64_t aboveCount = total[1] + (planeBelow ? 0 : total[2]);
  if (owner) {
    splitBelow.release();
    splitAbove.release();
    // Every element is written below: sized without filling.
    splitFailed = splitFailed || !splitBelow.reserve(belowCount) || !splitAbove.reserve(aboveCount);
    adviseHugePages(splitBelow);
    adviseHugePages(splitAbove);
    splitBelow.size = splitFailed ? 0 : belowCount;
    splitAbove.size = splitFailed ? 0 : aboveCount;
  }
  pool.barrier();
  if (!splitFailed) {
    int64_t at[2] = {start[0], start[1]};
    int64_t plane = (planeBelow ? total[0] : total[1]) + start[2];
    for (int64_t i = first; i < last; ++i) {
      const kdref_t& r = refs[i];
      const int side = sideOf(r, triangles, axis, split);
      if (side & 1) splitBelow[at[0]++] = enterChild(r, side, triangles, boxes[0]);
      if (side == 2 || side == 3) splitAbove[at[1]++] = enterChild(r, side, triangles, boxes[1]);
      if (side == 4) (planeBelow ? splitBelow : splitAbove)[plane++] = r;
    }
  }
  pool.barrier();
  if (owner) {
    bool split2 =
        !splitFailed && !tooManyCopies(best, n, belowCount + aboveCount) && nodes.size + 2 < (int64_t{1} << 30);
    if (split2) {
      const int64_t c = nodes.size;
      kdnodeBirthData_t lo, hi;
      lo.refs = std::move(splitBelow);
      hi.refs = std::move(splitAbove);
      std::memcpy(lo.box, boxes[0], sizeof lo.box);
      std::memcpy(hi.box, boxes[1], sizeof hi.box);
      lo.depth = hi.depth = record.depth + 1;
      lo.node = static_cast<int32_t>(c);
      hi.node = static_cast<int32_t>(c + 1);
      const bool loTop = lo.refs.size >= topReferences, hiTop = hi.refs.size >= topReferences;
      split2 = nodes.push_back({0, kFreshPayloadTop}) && nodes.push_back({0, kFreshPayloadTop}) &&
               pushRecord(loTop ? nextTop : subtrees, std::move(lo)) &&
               pushRecord(hiTop ? nextTop : subtrees, std::move(hi));
      if (split2) {
        nodes[record.node] = {static_cast<uint32_t>(c) | (axis << 30), floatBits(split)};
        refs.release();
      } else {
        splitFailed = true;
      }
    }
    if (!split2) {
      // A failed split makes the node a leaf: no node is left pointing nowhere.
      uint32_t offset = 0;
      if (!emitLeaf(refs, leafData, offset)) splitFailed = true;
      nodes[record.node] = {0xC0000000u | static_cast<uint32_t>(record.depth), offset};
      refs.release();
    }
    splitBelow.release();
    splitAbove.release();
  }
  pool.barrier();
}

}  // namespace dravcore
