// Pieces of a node split shared by the one-participant and the cooperative split.
#pragma once

#include <sys/mman.h>

#include <cstdint>

#include "mediums/kdtree.h"

namespace dravcore {
namespace kdsplit {

// Nodes with fewer references are leaves (they fill at most one block of the leaf test).
constexpr int64_t kLeafBelow = 9;
constexpr int32_t kMaxDepth = 62;

// The split costs, in units of one 8-wide block test in a leaf: a traversal step (a dependent
// node load and a hard-to-predict branch weigh about as much as a block's arithmetic on lines
// already fetched), and the factor on a split that leaves one child empty (the walk passes an
// empty leaf for almost nothing).
constexpr float kBlockCost = 1.0f;
constexpr float kTraversalCost = 1.5f;
constexpr float kEmptyBonus = 0.8f;

// Blocks of eight a leaf of n references takes.
inline int64_t blocksOf(int64_t n) { return (n + 7) / 8; }

// 2 (dx dy + dx dz + dy dz) of a box (min x, y, z, max x, y, z).
float areaOf(const float box[6]);
// The middle of the longest axis (x when longest, else z unless y is longer).
void middleSplit(const float box[6], uint32_t& axis, float& split);
// A reference's extent along `axis` inside its cell; a triangle flat on that axis gives its
// coordinate. False when clipping left nothing of it (and it is not flat on the axis).
bool refExtent(const kdref_t& ref, const triangle_t* tris, uint32_t axis, float& lo, float& hi);
// Adds refs[first, last) to the bins of the cell `box`.
void binReferences(const kdref_t* refs, int64_t first, int64_t last, const float box[6], kdbins_t& bins);
// The expected cost of a split (areas are the cells' surface areas): a traversal step over the
// whole cell, then each child's block tests over its cell, less the bonus when a child is empty.
float splitCost(float areaBelow, int64_t below, float areaAbove, int64_t above, float area);
// The cheapest split at a bin boundary by splitCost; `best` keeps side -1 when no axis has extent.
sahdata_t bestBinnedSplit(const kdbins_t& bins, const float box[6], int64_t n);
// Which side a reference goes to: 1 below only, 2 above only, 3 both, 4 lying in the split plane
// (or reaching the cell only there), 0 neither (clipping left nothing of it).
int sideOf(const kdref_t& ref, const triangle_t* tris, uint32_t axis, float split);
// A reference reaching both sides of the plane `split` on `axis` as it enters the child below
// and the child above: its box shrunk to hold just the triangle's part on that side
// (conservatively: never less than that part).
void splitStraddling(const kdref_t& ref, const triangle_t* tris, uint32_t axis, float split, kdref_t& below,
                     kdref_t& above);
// True when the best split does not pay for itself: its cost is not below that of testing every
// block of the references here.
bool leafIsCheaper(const float box[6], const sahdata_t& best, int64_t n);
// True when a split that was not chosen by cost (side -1) copies too many references.
bool tooManyCopies(const sahdata_t& best, int64_t n, int64_t children);
void childBoxes(const float box[6], uint32_t axis, float split, float out[2][6]);
// Appends a record by moving it in (growing the list when full).
bool pushRecord(kdworkList_t& list, kdnodeBirthData_t&& record);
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
// 32-byte units a leaf of this many references takes.
int64_t leafUnits(int64_t references);

}  // namespace kdsplit
}  // namespace dravcore
