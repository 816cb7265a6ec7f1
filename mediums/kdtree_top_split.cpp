// The cooperative split of one large node by every participant of the current job (binned
// search, fixed shares of the references).
#include <algorithm>
#include <cfloat>
#include <cstring>

#include "core_system/dcheck.h"
#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "mediums/kdtree.h"
#include "mediums/kdtree_split.h"

namespace dravcore {

using namespace kdsplit;

namespace {

constexpr uint32_t kFreshPayloadTop = 0x7fffffffu;
constexpr int32_t kLeafSide = -2;

uint32_t floatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

}  // namespace

void CKDTree::splitTopLevel(kdworkList_t& level, int64_t topReferences, kdworkList_t& nextTop, kdworkList_t& subtrees) {
  CThreadPool& pool = globalThreadPool();
  const bool owner = pool.isOwnerThread();
  const int64_t participants = pool.participants();
  const int64_t me = pool.currentWorkerIndex();
  const int64_t records = level.size;
  // Every participant of one job splits the same level of records, each of them on the tree.
  VLX_DCHECK(triangles != nullptr);
  VLX_DCHECK_GE(me, 0);
  VLX_DCHECK_LT(me, participants);
  for (int64_t r = 0; r < records; ++r) VLX_DCHECK(level[r].depth >= 1 && level[r].node >= 1);
  // Fixed shares of each record's references: the children's order does not depend on timing.
  auto share = [&](int64_t r, int64_t p) { return level[r].refs.size * p / participants; };
  if (owner) {
    splitFailed = splitFailed || !binScratch.resize(records * participants) ||
                  !partitionCounts.resize(3 * records * participants) || !levelChildren.resize(2 * records) ||
                  !levelSplits.resize(records);
  }
  pool.barrier();
  if (splitFailed) return;

  for (int64_t r = 0; r < records; ++r) {
    kdbins_t& mine = binScratch[r * participants + me];
    std::memset(&mine, 0, sizeof mine);
    binReferences(level[r].refs.data, share(r, me), share(r, me + 1), level[r].box, mine);
  }
  pool.barrier();

  // Each record's split, chosen by one participant (records dealt round the participants); a
  // record that stays a leaf gets side kLeafSide.
  for (int64_t r = me; r < records; r += participants) {
    const kdnodeBirthData_t& rec = level[r];
    const int64_t n = rec.refs.size;
    kdbins_t bins;
    std::memset(&bins, 0, sizeof bins);
    for (int64_t p = 0; p < participants; ++p) {
      const kdbins_t& part = binScratch[r * participants + p];
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < kBins; ++b) {
          bins.lo[a][b] += part.lo[a][b];
          bins.hi[a][b] += part.hi[a][b];
        }
    }
    sahdata_t best = bestBinnedSplit(bins, rec.box, n);
    if (rec.depth >= kMaxDepth || leafIsCheaper(rec.box, best, n)) best.side = kLeafSide;
    else if (best.side < 0) middleSplit(rec.box, best.axis, best.split);
    levelSplits[r] = best;
  }
  pool.barrier();

  for (int64_t r = 0; r < records; ++r) {
    kdnodeBirthData_t& rec = level[r];
    const sahdata_t& best = levelSplits[r];
    int64_t counts[3] = {0, 0, 0};  // below, above, in the plane
    if (best.side != kLeafSide) {
      for (int64_t i = share(r, me); i < share(r, me + 1); ++i) {
        const int side = sideOf(rec.refs[i], triangles, best.axis, best.split);
        rec.refs[i].pad = static_cast<uint32_t>(side);
        counts[0] += side & 1;
        counts[1] += (side == 2 || side == 3) ? 1 : 0;
        counts[2] += side == 4 ? 1 : 0;
      }
    }
    for (int k = 0; k < 3; ++k) partitionCounts[3 * (r * participants + me) + k] = counts[k];
  }
  pool.barrier();

  // Each record's totals, and where this participant's share goes in the children.
  auto totals = [&](int64_t r, int64_t total[3], int64_t start[3]) {
    for (int k = 0; k < 3; ++k) total[k] = start[k] = 0;
    for (int64_t p = 0; p < participants; ++p)
      for (int k = 0; k < 3; ++k) {
        if (p == me) start[k] = total[k];
        total[k] += partitionCounts[3 * (r * participants + p) + k];
      }
  };
  if (owner) {
    for (int64_t r = 0; r < records && !splitFailed; ++r) {
      if (levelSplits[r].side == kLeafSide) continue;
      int64_t total[3], start[3];
      totals(r, total, start);
      // Triangles lying in the plane go to the side with fewer references: a ray meets them
      // at the plane, which both sides' intervals hold. They follow that side's others.
      const bool planeBelow = total[0] <= total[1];
      GArray<kdref_t>& below = levelChildren[2 * r].refs;
      GArray<kdref_t>& above = levelChildren[2 * r + 1].refs;
      const int64_t belowCount = total[0] + (planeBelow ? total[2] : 0);
      const int64_t aboveCount = total[1] + (planeBelow ? 0 : total[2]);
      // Every element is written below: sized without filling.
      splitFailed = !below.reserve(belowCount) || !above.reserve(aboveCount);
      adviseHugePages(below);
      adviseHugePages(above);
      below.size = belowCount;
      above.size = aboveCount;
    }
  }
  pool.barrier();
  if (splitFailed) return;

  for (int64_t r = 0; r < records; ++r) {
    const sahdata_t& best = levelSplits[r];
    if (best.side == kLeafSide) continue;
    const kdnodeBirthData_t& rec = level[r];
    int64_t total[3], start[3];
    totals(r, total, start);
    const bool planeBelow = total[0] <= total[1];
    kdref_t* below = levelChildren[2 * r].refs.data;
    kdref_t* above = levelChildren[2 * r + 1].refs.data;
    int64_t at[2] = {start[0], start[1]};
    int64_t plane = (planeBelow ? total[0] : total[1]) + start[2];
    for (int64_t i = share(r, me); i < share(r, me + 1); ++i) {
      const kdref_t& ref = rec.refs[i];
      const int side = static_cast<int>(ref.pad);
      if (side == 3) splitStraddling(ref, triangles, best.axis, best.split, below[at[0]++], above[at[1]++]);
      else if (side == 1) below[at[0]++] = ref;
      else if (side == 2) above[at[1]++] = ref;
      else if (side == 4) (planeBelow ? below : above)[plane++] = ref;
    }
  }
  pool.barrier();

  if (owner) {
    for (int64_t r = 0; r < records; ++r) {
      kdnodeBirthData_t& rec = level[r];
      kdnodeBirthData_t& lo = levelChildren[2 * r];
      kdnodeBirthData_t& hi = levelChildren[2 * r + 1];
      const sahdata_t& best = levelSplits[r];
      bool split2 = best.side != kLeafSide && !splitFailed &&
                    !tooManyCopies(best, rec.refs.size, lo.refs.size + hi.refs.size) &&
                    nodes.size + 2 < (int64_t{1} << 30);
      if (split2) {
        const int64_t c = nodes.size;
        float boxes[2][6];
        childBoxes(rec.box, best.axis, best.split, boxes);
        std::memcpy(lo.box, boxes[0], sizeof lo.box);
        std::memcpy(hi.box, boxes[1], sizeof hi.box);
        lo.depth = hi.depth = rec.depth + 1;
        lo.node = static_cast<int32_t>(c);
        hi.node = static_cast<int32_t>(c + 1);
        const bool loTop = lo.refs.size >= topReferences, hiTop = hi.refs.size >= topReferences;
        split2 = nodes.push_back({0, kFreshPayloadTop}) && nodes.push_back({0, kFreshPayloadTop}) &&
                 pushRecord(loTop ? nextTop : subtrees, std::move(lo)) &&
                 pushRecord(hiTop ? nextTop : subtrees, std::move(hi));
        if (split2) nodes[rec.node] = {static_cast<uint32_t>(c) | (best.axis << 30), floatBits(best.split)};
        else splitFailed = true;
      }
      if (!split2) {
        // A node not split (or whose split failed) becomes a leaf: no node is left pointing nowhere.
        uint32_t offset = 0;
        if (!emitLeaf(rec.refs, leafData, offset)) splitFailed = true;
        nodes[rec.node] = {0xC0000000u | static_cast<uint32_t>(rec.depth), offset};
      }
      rec.refs.release();
      lo.refs.release();
      hi.refs.release();
    }
    levelChildren.release();
  }
  pool.barrier();
}

}  // namespace dravcore
