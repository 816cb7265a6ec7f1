// The split search of one KD-tree node, shared by the one-participant and the cooperative
// split: the cost model, the binned search for the cheapest plane, the side each reference goes
// to, and the clipping of a reference that reaches both sides. A node's cell is a bbox_t.
#pragma once

#include <cstdint>

#include "math/bbox.h"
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

// Where a reference goes in a split (noted in its spare word between counting and moving).
enum refSide : int { kSideNeither = 0, kSideBelow = 1, kSideAbove = 2, kSideBoth = 3, kSideInPlane = 4 };

// Blocks of eight a leaf of n references takes.
inline int64_t blocksOf(int64_t n) { return (n + 7) / 8; }

// 2 (dx dy + dx dz + dy dz) of a cell.
float areaOf(const bbox_t<float>& cell);
// The cells below and above the plane `split` on `axis`.
void childCells(const bbox_t<float>& cell, uint32_t axis, float split, bbox_t<float>& below, bbox_t<float>& above);
// The middle of the longest axis (x when longest, else z unless y is longer).
void middleSplit(const bbox_t<float>& cell, uint32_t& axis, float& split);
// A reference's extent along `axis` inside its cell; a triangle flat on that axis gives its
// coordinate. False when clipping left nothing of it (and it is not flat on the axis).
bool refExtent(const kdref_t& ref, const triangle_t* tris, uint32_t axis, float& lo, float& hi);

// Adds refs[first, last) to the bins of `cell`.
void binReferences(const kdref_t* refs, int64_t first, int64_t last, const bbox_t<float>& cell, kdbins_t& bins);
// The expected cost of a split (areas are the cells' surface areas): a traversal step over the
// whole cell, then each child's block tests over its cell, less the bonus when a child is empty.
float splitCost(float areaBelow, int64_t below, float areaAbove, int64_t above, float area);
// The cheapest split at a bin boundary by splitCost; side -1 when no axis has extent.
kdsplitCandidate_t bestBinnedSplit(const kdbins_t& bins, const bbox_t<float>& cell, int64_t n);
// True when the best split does not pay for itself: its cost is not below that of testing every
// block of the references here.
bool leafIsCheaper(const bbox_t<float>& cell, const kdsplitCandidate_t& best, int64_t n);
// The split of one node of n references by one participant: the cheapest plane at a bin boundary
// or at the references' own bounds (the middle of the longest axis when none has a cost), or
// isLeaf set when a leaf is cheaper.
kdsplitCandidate_t chooseSplit(const kdref_t* refs, const triangle_t* tris, int64_t n, const bbox_t<float>& cell,
                               bool& isLeaf);
// True when a split that was not chosen by cost (side -1) copies too many references.
bool tooManyCopies(const kdsplitCandidate_t& best, int64_t n, int64_t children);

// Which side a reference goes to: a refSide (in the plane: lying in it, or reaching the cell
// only there; neither: clipping left nothing of it).
int sideOf(const kdref_t& ref, const triangle_t* tris, uint32_t axis, float split);
// A partition's counts: references only below, only above (those reaching both count in both),
// and those lying in the plane.
struct sideCounts_t {
  int64_t below = 0, above = 0, inPlane = 0;
};
// Notes the side of the plane `split` on `axis` of each of refs[first, last) in its spare word
// and counts them.
sideCounts_t countSides(kdref_t* refs, int64_t first, int64_t last, const triangle_t* tris, uint32_t axis, float split);

// Where a partition writes its next reference below, above and lying in the plane.
struct partitionCursor_t {
  kdref_t *below, *above, *plane;
};
// Moves refs[first, last), their sides noted by countSides, to the cursors (advancing them),
// each straddling reference clipped into both sides; those clipped away are left out.
void partitionRefs(const kdref_t* refs, int64_t first, int64_t last, const triangle_t* tris, uint32_t axis, float split,
                   partitionCursor_t& at);

// A reference reaching both sides of the plane `split` on `axis` as it enters the child below
// and the child above: its box shrunk to hold just the triangle's part on that side
// (conservatively: never less than that part).
void splitStraddling(const kdref_t& ref, const triangle_t* tris, uint32_t axis, float split, kdref_t& below,
                     kdref_t& above);

}  // namespace kdsplit
}  // namespace dravcore
