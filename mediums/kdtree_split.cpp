// The split search of one KD-tree node: bins, the cheapest plane, sides and straddle clipping.
#include "mediums/kdtree_split.h"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "core_system/dcheck.h"

namespace dravcore {
namespace kdsplit {

namespace {

bool clippedAway(const kdref_t& ref) { return !(ref.box[0] <= ref.box[3]); }

// A float at least one step above (below) a finite f: the step |f| 2^-23 is at least f's
// spacing, and the smallest subnormal covers zero and subnormal f; rounding to nearest keeps
// the sum at or past the next float.
float nextUp(float f) { return f + (std::fabs(f) * 0x1p-23f + FLT_TRUE_MIN); }
float nextDown(float f) { return f - (std::fabs(f) * 0x1p-23f + FLT_TRUE_MIN); }

}  // namespace

float areaOf(const bbox_t<float>& cell) {
  const float dx = cell.max.x - cell.min.x, dy = cell.max.y - cell.min.y, dz = cell.max.z - cell.min.z;
  return 2.0f * (dx * dy + dx * dz + dy * dz);
}

void childCells(const bbox_t<float>& cell, uint32_t axis, float split, bbox_t<float>& below, bbox_t<float>& above) {
  below = above = cell;
  below.max[axis] = split;
  above.min[axis] = split;
}

void middleSplit(const bbox_t<float>& cell, uint32_t& axis, float& split) {
  const float ex = cell.max.x - cell.min.x, ey = cell.max.y - cell.min.y, ez = cell.max.z - cell.min.z;
  if (ex > ey && ex > ez) axis = 0;
  else if (ey <= ez) axis = 2;
  else axis = 1;
  split = (cell.max[axis] - cell.min[axis]) * 0.5f + cell.min[axis];
}

bool refExtent(const kdref_t& ref, const triangle_t* tris, uint32_t axis, float& lo, float& hi) {
  if (ref.flatAxis() == axis) {
    lo = hi = tris[ref.id()].v[0][axis];
    return true;
  }
  lo = ref.box[axis];
  hi = ref.box[axis + 3];
  return lo <= hi;
}

void binReferences(const kdref_t* refs, int64_t first, int64_t last, const bbox_t<float>& cell, kdbins_t& bins) {
  VLX_DCHECK_LE(first, last);
  VLX_DCHECK(cell.min.x <= cell.max.x && cell.min.y <= cell.max.y && cell.min.z <= cell.max.z);
  float scale[3];
  for (int a = 0; a < 3; ++a) {
    const float extent = cell.max[a] - cell.min[a];
    scale[a] = extent > 0.0f ? static_cast<float>(kBins) / extent : 0.0f;
  }
  // A lower bound falls in the slice that holds it; an upper bound in the slice it closes, so
  // that one ending exactly on a boundary does not count as reaching past it. Positions are
  // clamped to the slices in floating point (max first, so NaN gives slice 0), three axes at a
  // time; the fourth lane carries nothing.
  const __m128 origin = _mm_setr_ps(cell.min.x, cell.min.y, cell.min.z, 0.0f);
  const __m128 scales = _mm_setr_ps(scale[0], scale[1], scale[2], 0.0f);
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  const __m128 lastBin = _mm_set1_ps(static_cast<float>(kBins - 1));
  alignas(16) int32_t loBin[4], hiBin[4];
  for (int64_t i = first; i < last; ++i) {
    const kdref_t& ref = refs[i];
    if (clippedAway(ref)) continue;
    const __m128 ql = _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(ref.box), origin), scales);
    const __m128 qh = _mm_sub_ps(_mm_ceil_ps(_mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(ref.box + 3), origin), scales)), one);
    _mm_store_si128(reinterpret_cast<__m128i*>(loBin), _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(ql, zero), lastBin)));
    _mm_store_si128(reinterpret_cast<__m128i*>(hiBin), _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(qh, zero), lastBin)));
    for (int a = 0; a < 3; ++a) {
      ++bins.lo[a][loBin[a]];
      ++bins.hi[a][hiBin[a]];
    }
  }
}

float splitCost(float areaBelow, int64_t below, float areaAbove, int64_t above, float area) {
  const float children =
      areaBelow * static_cast<float>(blocksOf(below)) + areaAbove * static_cast<float>(blocksOf(above));
  const float bonus = below == 0 || above == 0 ? kEmptyBonus : 1.0f;
  return kTraversalCost * area + kBlockCost * bonus * children;
}

kdsplitCandidate_t bestBinnedSplit(const kdbins_t& bins, const bbox_t<float>& cell, int64_t n) {
  kdsplitCandidate_t best{0, FLT_MAX, 0.0f, -1};
  for (uint32_t a = 0; a < 3; ++a) {
    const float lower = cell.min[a], upper = cell.max[a], extent = upper - lower;
    if (!(extent > 0.0f)) continue;
    // A child's area is 2 (d1 d2 + t (d1 + d2)) for its extent t along the axis.
    const uint32_t a1 = a == 0 ? 1 : 0, a2 = a == 2 ? 1 : 2;
    const float d1 = cell.max[a1] - cell.min[a1], d2 = cell.max[a2] - cell.min[a2];
    const float face = d1 * d2, rim = d1 + d2;
    // below: references starting in a bin before the boundary; above: those ending in a bin
    // from the boundary on.
    int64_t below = 0, above = n;
    for (int b = 1; b < kBins; ++b) {
      below += bins.lo[a][b - 1];
      above -= bins.hi[a][b - 1];
      const float s = lower + extent * (static_cast<float>(b) / static_cast<float>(kBins));
      if (!(s > lower && s < upper)) continue;
      const float cost =
          splitCost(2.0f * (face + (s - lower) * rim), below, 2.0f * (face + (upper - s) * rim), above, areaOf(cell));
      if (cost < best.cost) best = {a, cost, s, 0};
    }
  }
  return best;
}

bool leafIsCheaper(const bbox_t<float>& cell, const kdsplitCandidate_t& best, int64_t n) {
  if (best.side < 0) return false;
  return best.cost >= kBlockCost * areaOf(cell) * static_cast<float>(blocksOf(n));
}

kdsplitCandidate_t chooseSplit(const kdref_t* refs, const triangle_t* tris, int64_t n, const bbox_t<float>& cell,
                               bool& isLeaf) {
  kdbins_t bins;
  std::memset(&bins, 0, sizeof bins);
  binReferences(refs, 0, n, cell, bins);
  kdsplitCandidate_t best = bestBinnedSplit(bins, cell, n);
  // Empty space up to the references' own bounds is cut off exactly, where bins would leave a
  // sliver of it in the child that holds them.
  bbox_t<float> held = emptyBox();
  for (int64_t i = 0; i < n; ++i)
    for (uint32_t a = 0; a < 3; ++a) {
      float lo, hi;
      if (!refExtent(refs[i], tris, a, lo, hi)) continue;
      held.min[a] = std::min(held.min[a], lo);
      held.max[a] = std::max(held.max[a], hi);
    }
  const float area = areaOf(cell);
  for (uint32_t a = 0; a < 3; ++a) {
    for (int side = 0; side < 2; ++side) {
      const float s = side == 0 ? held.min[a] : held.max[a];
      if (!(s > cell.min[a] && s < cell.max[a])) continue;
      bbox_t<float> below, above;
      childCells(cell, a, s, below, above);
      const float cost = side == 0 ? splitCost(areaOf(below), 0, areaOf(above), n, area)
                                   : splitCost(areaOf(below), n, areaOf(above), 0, area);
      if (cost < best.cost) best = {a, cost, s, 0};
    }
  }
  isLeaf = leafIsCheaper(cell, best, n);
  if (!isLeaf && best.side < 0) middleSplit(cell, best.axis, best.split);
  return best;
}

bool tooManyCopies(const kdsplitCandidate_t& best, int64_t n, int64_t children) {
  return best.side < 0 && static_cast<double>(n) / static_cast<double>(children) < 0.7;
}

int sideOf(const kdref_t& ref, const triangle_t* tris, uint32_t axis, float split) {
  float lo, hi;
  if (!refExtent(ref, tris, axis, lo, hi)) return kSideNeither;
  const bool reachesBelow = lo < split;
  const bool reachesAbove = hi > split;
  if (reachesBelow && reachesAbove) return kSideBoth;
  if (reachesBelow) return kSideBelow;
  if (reachesAbove) return kSideAbove;
  return kSideInPlane;
}

sideCounts_t countSides(kdref_t* refs, int64_t first, int64_t last, const triangle_t* tris, uint32_t axis,
                        float split) {
  sideCounts_t counts;
  for (int64_t i = first; i < last; ++i) {
    const int side = sideOf(refs[i], tris, axis, split);
    refs[i].pad = static_cast<uint32_t>(side);
    counts.below += side & kSideBelow;
    counts.above += (side == kSideAbove || side == kSideBoth) ? 1 : 0;
    counts.inPlane += side == kSideInPlane ? 1 : 0;
  }
  return counts;
}

void partitionRefs(const kdref_t* refs, int64_t first, int64_t last, const triangle_t* tris, uint32_t axis, float split,
                   partitionCursor_t& at) {
  for (int64_t i = first; i < last; ++i) {
    const kdref_t& ref = refs[i];
    const int side = static_cast<int>(ref.pad);
    if (side == kSideBoth) splitStraddling(ref, tris, axis, split, *at.below++, *at.above++);
    else if (side == kSideBelow) *at.below++ = ref;
    else if (side == kSideAbove) *at.above++ = ref;
    else if (side == kSideInPlane) *at.plane++ = ref;
  }
}

void splitStraddling(const kdref_t& ref, const triangle_t* tris, uint32_t axis, float split, kdref_t& below,
                     kdref_t& above) {
  VLX_DCHECK_LT(axis, 3u);
  VLX_DCHECK(ref.box[axis] < split && split < ref.box[axis + 3]);  // the reference reaches both sides
  // Each child's box holds the triangle's corners on its side of the plane and the points
  // where its edges cross the plane, met with the reference's box: it holds the triangle's
  // part inside the child's cell. A crossing is widened by a bound on its rounding error
  // (2^-20 of its edge's corner magnitudes, over six roundings of at most 2^-24 each) and
  // rounded outward, so the box never misses any of the triangle.
  const triangle_t& t = tris[ref.id()];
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
    kdref_t& child = h == 0 ? below : above;
    child = ref;
    for (int k = 0; k < 3; ++k) {
      child.box[k] = std::max(lo[h][k], ref.box[k]);
      child.box[k + 3] = std::min(hi[h][k], ref.box[k + 3]);
    }
    if (h == 1) child.box[axis] = std::max(child.box[axis], split);
    else child.box[axis + 3] = std::min(child.box[axis + 3], split);
    bool empty = false;
    for (int k = 0; k < 3; ++k) empty = empty || !(child.box[k] <= child.box[k + 3]);
    if (empty)
      for (int k = 0; k < 3; ++k) child.box[k] = FLT_MAX, child.box[k + 3] = -FLT_MAX;
  }
}

}  // namespace kdsplit
}  // namespace dravcore
