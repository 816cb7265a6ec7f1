// Pieces of a node split shared by the one-participant and the cooperative split.
#pragma once

#include <cstdint>

#include "mediums/kdtree.h"

namespace dravcore {
namespace kdsplit {

// 2 (dx dy + dx dz + dy dz) of a box (min x, y, z, max x, y, z).
float areaOf(const float box[6]);
// 1 + area(below) x nBelow + area(above) x nAbove for a split at s.
float splitCost(const float box[6], uint32_t axis, float s, int64_t nBelow, int64_t nAbove);
// Candidates from sorted lower bounds lo[first, last) and sorted upper bounds hi[first, last);
// a strictly lower cost replaces `best`.
void sweepLower(const float* lo, int64_t first, int64_t last, int64_t n, const float box[6], uint32_t axis,
                sahdata_t& best);
void sweepUpper(const float* hi, int64_t first, int64_t last, int64_t n, const float box[6], uint32_t axis,
                sahdata_t& best);
// The middle of the longest axis (x when longest, else z unless y is longer).
void middleSplit(const float box[6], uint32_t& axis, float& split);
// Puts one reference into the lists by its extent inside the cell (`clipped`, from
// clipTriangleToBox): below when it reaches below the split, above when it reaches above it. One
// lying in the split plane, or reaching the cell only there, goes to the shorter list; one that
// does not reach the cell at all goes to neither.
bool partitionRef(const kdtriangleRef_t& ref, const bbox_t<float>& clipped, uint32_t axis, float split,
                  GArray<kdtriangleRef_t>& below, GArray<kdtriangleRef_t>& above);
// True when the best split does not pay for itself: the expected cost of the children (areas
// times references, plus a traversal step) is not below the cost of testing every reference here.
bool leafIsCheaper(const float box[6], const sahdata_t& best, int64_t n);
void childBoxes(const float box[6], uint32_t axis, float split, float out[2][6]);
// Appends a record by moving it in (growing the list when full).
bool pushRecord(kdworkList_t& list, kdnodeBirthData_t&& record);
// Capacity for `more` further records.
bool ensureFree(kdworkList_t& list, int64_t more);
// 32-byte units a leaf of this many references takes.
int64_t leafUnits(int64_t references);

}  // namespace kdsplit
}  // namespace dravcore
