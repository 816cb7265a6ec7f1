// A kd-tree over a triangle soup for tracing occlusion rays. Built top-down with the binned
// surface area heuristic on conservatively clipped extents on every participant of the global
// thread pool: the root split by all participants together, then subtrees taken from a shared
// list (a large child handed out while a participant waits) in their own arrays, stitched
// into the tree at the end. Leaves hold copies of their triangles in blocks of eight for 8-wide
// tests. Traced by packets of eight rays walking together (a packet mixing directions splits
// into one sub-packet per octant), or one ray at a time.
#pragma once

#include <cstdint>
#include <cstring>

#include "core_system/garray.h"
#include "math/bbox.h"
#include "math/vec.h"
#include "mediums/ray_packet.h"

namespace dravcore {

class CThreadPool;

// Two words: bits 31..30 of `word` are the split axis (0..2) or 3 for a leaf; bits 29..0 the
// index c of the first child (children c below, c + 1 above) or the leaf's depth. `payload`
// holds the split position's float bits, or the leaf's offset in 32-byte units of leafData.
struct kdnode_t {
  uint32_t word;
  uint32_t payload;

  bool isLeaf() const { return (word >> 30) == 3; }
  // An inner node's split axis, its plane, and child `side` (0 below, 1 above).
  uint32_t axis() const { return word >> 30; }
  float split() const {
    float s;
    std::memcpy(&s, &payload, sizeof s);
    return s;
  }
  uint32_t child(uint32_t side) const { return (word & 0x3FFFFFFFu) + side; }
  // A leaf's depth and the offset of its header unit in leafData (0: the shared empty leaf).
  uint32_t leafDepth() const { return word & 0x3FFFFFFFu; }
  uint32_t leafOffset() const { return payload; }
};

// One 32-byte unit of leaf storage. A leaf is a header unit (int32 count = 8 x blocks) followed
// by its blocks of ten units; unit 0 is the shared empty leaf.
struct alignas(32) kdunit_t {
  uint32_t w[8];
};

// Eight triangles in structure-of-arrays form; lanes past a leaf's last triangle repeat it.
struct alignas(32) kdleafBlock_t {
  float ax[8], ay[8], az[8];
  float bx[8], by[8], bz[8];
  float cx[8], cy[8], cz[8];
  uint32_t id[8];
};
static_assert(sizeof(kdleafBlock_t) == 10 * sizeof(kdunit_t), "a block is ten units");

// A triangle referenced by a node under construction: the box of its part inside the node's
// cell (min x, y, z, max x, y, z; empty, min above max, when clipping left nothing of it) and
// flags = flatAxis << 30 | id (flatAxis 0..2: all corners share that coordinate, tested x, y, z in
// order; 3: none).
struct kdref_t {
  float box[6];
  uint32_t flags;
  uint32_t pad;  // keeps a reference at 32 bytes; a split notes the reference's side here

  uint32_t flatAxis() const { return flags >> 30; }
  uint32_t id() const { return flags & 0x3FFFFFFFu; }
};
static_assert(sizeof(kdref_t) == 32, "a reference is 32 bytes");

// A node waiting to be split: its references (owned), its cell, its depth (root 1), its index.
struct kdnodeRecord_t {
  GArray<kdref_t> refs;
  bbox_t<float> cell;
  int32_t depth;
  int32_t node;
};
using kdrecordList_t = GArray<kdnodeRecord_t, filler_construct>;

// Per-axis counts of a binned split search: references whose lower (upper) bound falls in each
// of kBins equal slices of the cell.
constexpr int kBins = 32;
struct kdbins_t {
  int32_t lo[3][kBins];
  int32_t hi[3][kBins];
};

// A subtree built by one participant in its own arrays: node 0 is the subtree's root, children
// are local; a leaf's payload is its ordinal k among the subtree's leaves (kLocalEmpty for the
// shared empty leaf), its triangle ids are ids[idStart[k], idStart[k + 1]) and its units start
// at unitStart[k] of the subtree's share of leafData. The stitch writes the leaves' blocks.
struct kdsubtree_t {
  GArray<kdnode_t> nodes;
  GArray<uint32_t> ids;
  GArray<int64_t> idStart;
  GArray<int64_t> unitStart;
  int64_t nodeBase = 0, leafBase = 0;  // where the stitch puts local node 1 and local unit 0
  bool failed = false;
};

// A split candidate: its axis, cost and plane; side 0 when chosen by cost, -1 when no plane had a
// cost (the middle of the longest axis is taken then), -2 for a record of the cooperative split
// that stays a leaf.
struct kdsplitCandidate_t {
  uint32_t axis;
  float cost;
  float split;
  int32_t side;
};

// The nearest hit of one ray: hitId = triangle id | 0x80000000, 0x7fffffff for none; u and v
// the barycentric weights of corners a and b; t the distance (FLT_MAX for none). A smaller t set
// before tracing makes the tests ignore triangles beyond it.
struct rayHit_t {
  uint32_t hitId;
  float u, v, t;
};
constexpr uint32_t kNoHit = 0x7fffffffu;

// One ray prepared for the single-ray walk and the watertight triangle test.
struct kdray_t {
  float org[3], dir[3], invDir[3];
  uint32_t signs;       // bit k: invDir[k] < 0; bit k + 3: not
  uint32_t kx, ky, kz;  // kz the dominant axis; kx, ky the others, swapped when dir[kz] < 0
  float shearX, shearY, shearZ;
};

class CKDTree {
 public:
  GArray<kdnode_t> nodes;
  GArray<kdunit_t> leafData;
  const triangle_t* triangles = nullptr;
  bbox_t<float> bounds = emptyBox();

  CKDTree();
  CKDTree(const CKDTree&) = delete;
  CKDTree& operator=(const CKDTree&) = delete;

  // Builds over `tris` (a triangle's id is its index) on every participant of the global pool;
  // must be called on the pool's owner thread. Triangles with two equal corners or a coordinate
  // that is not finite are dropped; with removeDuplicates so are repeats (same corners in any
  // order). Returns false, with an empty tree, when memory runs out.
  bool build(const GArray<triangle_t>& tris, bool removeDuplicates);
  // Back to the empty tree.
  void clear();

  // Appends a leaf of these references to `units` and returns its offset. False when memory
  // runs out.
  bool emitLeaf(const GArray<kdref_t>& refs, GArray<kdunit_t>& units, uint32_t& offset) const;
  // Writes the leaf of triangles ids[0, n) (n > 0) at `at`: the header unit and its blocks.
  void writeLeaf(const uint32_t* ids, int64_t n, kdunit_t* at) const;

  // Nearest hits of eight rays (hits[i] for lane i); of one ray; of one ray in one leaf.
  void intersectPacket(const rayPacket8_t& packet, rayHit_t hits[8]) const;
  void intersectRay(const kdray_t& ray, rayHit_t& hit) const;
  void intersectLeaf(int32_t leafOffset, const kdray_t& ray, rayHit_t& hit) const;
  // The lanes set in `lanes` (one octant, all reaching the tree's box over [tn, tf]) walking
  // together.
  void walkPacket(const rayPacket8_t& packet, const kdray_t rays[8], int lanes, const float tn[8], const float tf[8],
                  rayHit_t hits[8]) const;

  // Build statistics for tests and benchmarks: deepest leaf, leaves and inner nodes.
  struct stats_t {
    int64_t leaves = 0, innerNodes = 0, leafLanes = 0;  // leafLanes: 8 per block
    int32_t maxDepth = 0;
  };
  stats_t statistics() const;
  // Bytes held by nodes and leafData.
  int64_t memoryBytes() const;
};

// Lane `lane` of a packet prepared for the single-ray walk.
void extractRay(const rayPacket8_t& packet, kdray_t& ray, int64_t lane);
// Entry and exit of one ray through box: tnear >= 0, tfar widened by 2 ulp.
void rayBoxSlabSingle(const float box[6], const kdray_t& ray, float& tnear, float& tfar);
// Watertight test of one ray against the eight triangles of a block; updates hit.
void intersectTriangleBlock(const kdleafBlock_t& block, const kdray_t& ray, rayHit_t& hit);

}  // namespace dravcore
