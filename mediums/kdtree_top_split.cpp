// The cooperative split of the KD-tree's top levels: every participant of the current job
// splits every large node of one level together, each on fixed shares of the references, in
// phases between barriers: bin, choose, count the sides, size the children, partition, hand
// the children out.
#include <algorithm>
#include <cstring>

#include "core_system/dcheck.h"
#include "core_system/thread_pool.h"
#include "mediums/kdtree.h"
#include "mediums/kdtree_build_job.h"
#include "mediums/kdtree_split.h"

namespace dravcore {

using namespace kdbuild;
using namespace kdsplit;

namespace {

// The side of a record that stays a leaf.
constexpr int32_t kLeafSide = -2;

// One participant's view of the split of one level: record r's references are dealt in fixed
// shares, so that the children's order does not depend on timing.
struct levelSplit_t {
  kdbuildJob_t& job;
  kdrecordList_t& level;
  bool isOwner;
  int64_t participants, me, records;

  // The first reference of participant p's share of record r (p = participants: the end).
  int64_t share(int64_t r, int64_t p) const { return level[r].refs.size * p / participants; }
  // Record r's counts below, above and in the plane over all shares, and where this
  // participant's share starts in each.
  void totals(int64_t r, int64_t total[3], int64_t start[3]) const {
    for (int k = 0; k < 3; ++k) total[k] = start[k] = 0;
    for (int64_t p = 0; p < participants; ++p)
      for (int k = 0; k < 3; ++k) {
        if (p == me) start[k] = total[k];
        total[k] += job.partitionCounts[3 * (r * participants + p) + k];
      }
  }
};

// Bin: every participant bins its share of every record.
void binShares(const levelSplit_t& s) {
  for (int64_t r = 0; r < s.records; ++r) {
    kdbins_t& mine = s.job.binScratch[r * s.participants + s.me];
    std::memset(&mine, 0, sizeof mine);
    binReferences(s.level[r].refs.data, s.share(r, s.me), s.share(r, s.me + 1), s.level[r].cell, mine);
  }
}

// Choose: each record's split, chosen by one participant from the sum of every share's bins
// (records dealt round the participants); a record that stays a leaf gets side kLeafSide.
void chooseSplits(const levelSplit_t& s) {
  for (int64_t r = s.me; r < s.records; r += s.participants) {
    const kdnodeRecord_t& record = s.level[r];
    const int64_t n = record.refs.size;
    kdbins_t bins;
    std::memset(&bins, 0, sizeof bins);
    for (int64_t p = 0; p < s.participants; ++p) {
      const kdbins_t& part = s.job.binScratch[r * s.participants + p];
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < kBins; ++b) {
          bins.lo[a][b] += part.lo[a][b];
          bins.hi[a][b] += part.hi[a][b];
        }
    }
    kdsplitCandidate_t best = bestBinnedSplit(bins, record.cell, n);
    if (record.depth >= kMaxDepth || leafIsCheaper(record.cell, best, n)) best.side = kLeafSide;
    else if (best.side < 0) middleSplit(record.cell, best.axis, best.split);
    s.job.levelSplits[r] = best;
  }
}

// Count: the side of each reference of this participant's shares (kept in its spare word), and
// the share's counts below, above and in the plane.
void countShares(const levelSplit_t& s) {
  for (int64_t r = 0; r < s.records; ++r) {
    kdnodeRecord_t& record = s.level[r];
    const kdsplitCandidate_t& best = s.job.levelSplits[r];
    sideCounts_t counts;
    if (best.side != kLeafSide)
      counts = countSides(record.refs.data, s.share(r, s.me), s.share(r, s.me + 1), s.job.tree.triangles, best.axis,
                          best.split);
    int64_t* mine = &s.job.partitionCounts[3 * (r * s.participants + s.me)];
    mine[0] = counts.below;
    mine[1] = counts.above;
    mine[2] = counts.inPlane;
  }
}

// Size (owner): each split record's children, sized for every reference without filling.
// Triangles lying in the plane go to the side with fewer references: a ray meets them at the
// plane, which both sides' intervals hold. They follow that side's others.
void sizeChildren(const levelSplit_t& s) {
  kdbuildJob_t& job = s.job;
  for (int64_t r = 0; r < s.records && !job.splitFailed; ++r) {
    if (job.levelSplits[r].side == kLeafSide) continue;
    int64_t total[3], start[3];
    s.totals(r, total, start);
    const bool planeBelow = total[0] <= total[1];
    GArray<kdref_t>& below = job.levelChildren[2 * r].refs;
    GArray<kdref_t>& above = job.levelChildren[2 * r + 1].refs;
    const int64_t belowCount = total[0] + (planeBelow ? total[2] : 0);
    const int64_t aboveCount = total[1] + (planeBelow ? 0 : total[2]);
    job.splitFailed = !below.reserve(belowCount) || !above.reserve(aboveCount);
    adviseHugePages(below);
    adviseHugePages(above);
    below.size = belowCount;
    above.size = aboveCount;
  }
}

// Partition: this participant's shares moved into the children at their places, each
// straddling reference clipped into both; each share ends where the next one's begins.
void partitionShares(const levelSplit_t& s) {
  for (int64_t r = 0; r < s.records; ++r) {
    const kdsplitCandidate_t& best = s.job.levelSplits[r];
    if (best.side == kLeafSide) continue;
    int64_t total[3], start[3];
    s.totals(r, total, start);
    const bool planeBelow = total[0] <= total[1];
    kdref_t* const below = s.job.levelChildren[2 * r].refs.data;
    kdref_t* const above = s.job.levelChildren[2 * r + 1].refs.data;
    kdref_t* const plane = (planeBelow ? below + total[0] : above + total[1]) + start[2];
    partitionCursor_t at{below + start[0], above + start[1], plane};
    partitionRefs(s.level[r].refs.data, s.share(r, s.me), s.share(r, s.me + 1), s.job.tree.triangles, best.axis,
                  best.split, at);
    const int64_t* mine = &s.job.partitionCounts[3 * (r * s.participants + s.me)];
    VLX_DCHECK(at.below == below + start[0] + mine[0] && at.above == above + start[1] + mine[1]);
    VLX_DCHECK(at.plane == plane + mine[2]);
  }
}

// Hand out (owner): each split record becomes an inner node and its children records of the
// next level or subtrees; a record not split (or whose split failed) becomes a leaf, so that
// no node is left pointing nowhere.
void handOutChildren(const levelSplit_t& s, int64_t topReferences, kdrecordList_t& nextTop, kdrecordList_t& subtrees) {
  kdbuildJob_t& job = s.job;
  CKDTree& tree = job.tree;
  for (int64_t r = 0; r < s.records; ++r) {
    kdnodeRecord_t& record = s.level[r];
    kdnodeRecord_t& below = job.levelChildren[2 * r];
    kdnodeRecord_t& above = job.levelChildren[2 * r + 1];
    const kdsplitCandidate_t& best = job.levelSplits[r];
    bool isSplit = best.side != kLeafSide && !job.splitFailed &&
                   !tooManyCopies(best, record.refs.size, below.refs.size + above.refs.size) &&
                   tree.nodes.size + 2 < (int64_t{1} << 30);
    if (isSplit) {
      const int64_t c = tree.nodes.size;
      childCells(record.cell, best.axis, best.split, below.cell, above.cell);
      below.depth = above.depth = record.depth + 1;
      below.node = static_cast<int32_t>(c);
      above.node = static_cast<int32_t>(c + 1);
      const bool isBelowTop = below.refs.size >= topReferences, isAboveTop = above.refs.size >= topReferences;
      isSplit = tree.nodes.push_back(freshSlot()) && tree.nodes.push_back(freshSlot()) &&
                pushRecord(isBelowTop ? nextTop : subtrees, std::move(below)) &&
                pushRecord(isAboveTop ? nextTop : subtrees, std::move(above));
      if (isSplit) tree.nodes[record.node] = innerNode(c, best.axis, best.split);
      else job.splitFailed = true;
    }
    if (!isSplit) {
      uint32_t offset = 0;
      if (!tree.emitLeaf(record.refs, tree.leafData, offset)) job.splitFailed = true;
      tree.nodes[record.node] = leafNode(record.depth, offset);
    }
    record.refs.release();
    below.refs.release();
    above.refs.release();
  }
  job.levelChildren.release();
}

}  // namespace

void kdbuildJob_t::splitTopLevel() {
  kdrecordList_t& level = *top;
  const levelSplit_t s{*this, level, pool.isOwnerThread(), pool.participants(), pool.currentWorkerIndex(), level.size};
  // Every participant of one job splits the same level of records, each of them on the tree.
  VLX_DCHECK(tree.triangles != nullptr);
  VLX_DCHECK_GE(s.me, 0);
  VLX_DCHECK_LT(s.me, s.participants);
  for (int64_t r = 0; r < s.records; ++r) VLX_DCHECK(level[r].depth >= 1 && level[r].node >= 1);
  if (s.isOwner) {
    splitFailed = splitFailed || !binScratch.resize(s.records * s.participants) ||
                  !partitionCounts.resize(3 * s.records * s.participants) || !levelChildren.resize(2 * s.records) ||
                  !levelSplits.resize(s.records);
  }
  pool.barrier();
  if (splitFailed) return;
  binShares(s);
  pool.barrier();
  chooseSplits(s);
  pool.barrier();
  countShares(s);
  pool.barrier();
  if (s.isOwner) sizeChildren(s);
  pool.barrier();
  if (splitFailed) return;
  partitionShares(s);
  pool.barrier();
  if (s.isOwner) handOutChildren(s, topReferences, *nextTop, *subtrees);
  pool.barrier();
}

}  // namespace dravcore
