// KD-tree traversal: the 8-ray packet walk, the single-ray walk and the watertight
// ray/triangle test over the eight triangles of a leaf block.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

#include "core_system/dcheck.h"
#include "math/avxsf.h"
#include "mediums/kdtree.h"

namespace dravcore {

namespace {

// Depth is at most 62, so a walk never holds more than 62 pending far children.
constexpr int kStackEntries = 64;
// Rays of one octant walk together from this many on; fewer walk one at a time (two lanes
// pay the packet's bookkeeping for little sharing).
constexpr int kPacketFrom = 3;

float widenFactor() {
  const uint32_t bits = 0x3F800002u;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// A split's distance and the interval ends come from different planes, each rounded on its
// own: a split within a few ulp of an end counts as inside the interval, so that a hit lying
// in the split plane at that end is searched on both sides.
float fromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
const float kBelowEnd = fromBits(0x3F7FFFF8u);  // 1 - 8 ulp
const float kAboveEnd = fromBits(0x3F800004u);  // 1 + 4 ulp

// Asks for a leaf's header and its first two blocks (nearly every leaf has one or two) at
// once, so that the blocks' loads need not wait for the header's.
inline void prefetchLeaf(const kdunit_t* units, uint32_t offset) {
  const char* p = reinterpret_cast<const char*>(units + offset);
  for (int line = 0; line < 11; ++line) _mm_prefetch(p + 64 * line, _MM_HINT_T0);
}

// Far children that are leaves holding triangles are fetched when pushed: they are read after
// the near side. Empty leaves share unit 0 and need nothing fetched.
inline void prefetchIfLeaf(const GArray<kdnode_t>& nodes, const GArray<kdunit_t>& units, uint32_t node) {
  const kdnode_t nd = nodes[node];
  if (nd.isLeaf() && nd.leafOffset() != 0) prefetchLeaf(units.data, nd.leafOffset());
}

// A lane's direction is finite (zero is allowed: such a ray misses everything). An origin that
// is not finite is allowed too: the ray misses the tree's box.
bool finiteDirection(const rayPacket8_t& packet, int lane) {
  return std::isfinite(packet.dir[0][lane]) && std::isfinite(packet.dir[1][lane]) && std::isfinite(packet.dir[2][lane]);
}

}  // namespace

void extractRay(const rayPacket8_t& packet, kdray_t& ray, int64_t lane) {
  ray.signs = 0;
  for (int k = 0; k < 3; ++k) {
    ray.org[k] = packet.org[k][lane];
    ray.dir[k] = packet.dir[k][lane];
    ray.invDir[k] = packet.invDir[k][lane];
    ray.signs |= ray.invDir[k] < 0.0f ? (1u << k) : (1u << (k + 3));
  }
  const float ax = std::fabs(ray.dir[0]), ay = std::fabs(ray.dir[1]), az = std::fabs(ray.dir[2]);
  ray.kz = (ax > ay && ax > az) ? 0 : (ay > az ? 1 : 2);
  ray.kx = (ray.kz + 1) % 3;
  ray.ky = (ray.kx + 1) % 3;
  if (ray.dir[ray.kz] < 0.0f) std::swap(ray.kx, ray.ky);
  ray.shearX = ray.dir[ray.kx] / ray.dir[ray.kz];
  ray.shearY = ray.dir[ray.ky] / ray.dir[ray.kz];
  ray.shearZ = 1.0f / ray.dir[ray.kz];
}

void rayBoxSlabSingle(const float box[6], const kdray_t& ray, float& tnear, float& tfar) {
  float tn = 0.0f, tf = 9e35f;
  for (int k = 0; k < 3; ++k) {
    const bool negative = (ray.signs >> k) & 1u;
    const float nearPlane = negative ? box[k + 3] : box[k];
    const float farPlane = negative ? box[k] : box[k + 3];
    const float a = (nearPlane - ray.org[k]) * ray.invDir[k];
    const float b = (farPlane - ray.org[k]) * ray.invDir[k];
    if (a > tn) tn = a;  // a NaN distance leaves the running value
    if (b < tf) tf = b;
  }
  tnear = tn;
  tfar = tf * widenFactor();
}

namespace {

// The block test, inlined into the walks. A ray's axes pick the block's coordinate arrays by
// offset: corner c's coordinate k starts 96 c + 32 k bytes into the block.
// The edge functions, determinant and scaled distance of one ray against a block's triangles.
struct blockTerms_t {
  avxsf U, V, T, det, miss;
};

inline __attribute__((always_inline)) blockTerms_t blockTerms(const kdleafBlock_t& block, const kdray_t& ray) {
  static_assert(offsetof(kdleafBlock_t, bx) == 96 && offsetof(kdleafBlock_t, cz) == 256, "corner arrays in order");
  const char* base = reinterpret_cast<const char*>(&block);
  const float* cx = reinterpret_cast<const float*>(base + 32 * ray.kx);
  const float* cy = reinterpret_cast<const float*>(base + 32 * ray.ky);
  const float* cz = reinterpret_cast<const float*>(base + 32 * ray.kz);
  const avxsf ox(ray.org[ray.kx]), oy(ray.org[ray.ky]), oz(ray.org[ray.kz]);
  const avxsf sx(ray.shearX), sy(ray.shearY), sz(ray.shearZ);
  avxsf px[3], py[3], pz[3];
  for (int c = 0; c < 3; ++c) {
    const avxsf x = avxsf::loadAligned(cx + 24 * c) - ox;
    const avxsf y = avxsf::loadAligned(cy + 24 * c) - oy;
    pz[c] = avxsf::loadAligned(cz + 24 * c) - oz;
    px[c] = x - sx * pz[c];
    py[c] = y - sy * pz[c];
  }
  blockTerms_t r;
  r.U = px[2] * py[1] - py[2] * px[1];
  r.V = px[0] * py[2] - py[0] * px[2];
  const avxsf W = px[1] * py[0] - py[1] * px[0];
  const avxsf zero = avxsf::zero();
  const avxsf negative = cmpLt(r.U, zero) | cmpLt(r.V, zero) | cmpLt(W, zero);
  const avxsf positive = cmpGt(r.U, zero) | cmpGt(r.V, zero) | cmpGt(W, zero);
  r.det = r.U + r.V + W;
  r.miss = (negative & positive) | cmpEq(r.det, zero);
  r.T = r.U * (sz * pz[0]) + r.V * (sz * pz[1]) + W * (sz * pz[2]);
  return r;
}

// The nearest of the block's triangles not beyond hit.t replaces the hit (the first of equals).
inline __attribute__((always_inline)) void takeNearest(const kdleafBlock_t& block, const blockTerms_t& r,
                                                       rayHit_t& hit) {
  if (allLanes(r.miss)) return;
  const avxsf zero = avxsf::zero(), signBit(-0.0f);
  const avxsf signedT = r.T ^ (r.det & signBit);
  const avxsf absDet = vabs(r.det);
  const avxsf miss = r.miss | cmpLt(signedT, zero) | cmpGt(signedT, absDet * avxsf(hit.t));
  const int missBits = movemask(miss);
  if (missBits == 0xFF) return;
  const avxsf rcp = avxsf(1.0f) / r.det;
  alignas(32) float t[8], u[8], v[8];
  (r.T * rcp).storeAligned(t);
  (r.U * rcp).storeAligned(u);
  (r.V * rcp).storeAligned(v);
  float best = FLT_MAX;
  for (int l = 0; l < 8; ++l) {
    if ((missBits >> l) & 1) continue;
    if (t[l] < best) {
      best = t[l];
      hit.t = t[l];
      hit.u = u[l];
      hit.v = v[l];
      hit.hitId = block.id[l] | 0x80000000u;
    }
  }
}

inline __attribute__((always_inline)) void testBlock(const kdleafBlock_t& block, const kdray_t& ray, rayHit_t& hit) {
  takeNearest(block, blockTerms(block, ray), hit);
}

}  // namespace

void intersectTriangleBlock(const kdleafBlock_t& block, const kdray_t& ray, rayHit_t& hit) {
  testBlock(block, ray, hit);
}

void CKDTree::intersectLeaf(int32_t leafOffset, const kdray_t& ray, rayHit_t& hit) const {
  const int64_t blocks = static_cast<int32_t>(leafData[leafOffset].w[0]) / 8;
  const auto* block = reinterpret_cast<const kdleafBlock_t*>(&leafData[leafOffset + 1]);
  // Blocks two at a time: both blocks' terms first, so that their loads and arithmetic
  // overlap; then the choice in block order, as one block after the other would make it.
  int64_t k = 0;
  for (; k + 1 < blocks; k += 2) {
    const blockTerms_t first = blockTerms(block[k], ray), second = blockTerms(block[k + 1], ray);
    takeNearest(block[k], first, hit);
    takeNearest(block[k + 1], second, hit);
  }
  if (k < blocks) testBlock(block[k], ray, hit);
}

void CKDTree::intersectRay(const kdray_t& ray, rayHit_t& hit) const {
  VLX_DCHECK(nodes.size == 0 || (nodes.size >= 2 && leafData.size >= 1 && triangles != nullptr));
  VLX_DCHECK(std::isfinite(ray.dir[0]) && std::isfinite(ray.dir[1]) && std::isfinite(ray.dir[2]));
  VLX_DCHECK(!(hit.t < 0.0f));
  if (nodes.size == 0) return;
  float tnear, tfar;
  rayBoxSlabSingle(&bounds.min.x, ray, tnear, tfar);
  // A hit already known bounds the walk: nothing beyond it can replace it.
  if (hit.t * kAboveEnd < tfar) tfar = hit.t * kAboveEnd;
  float tmin = tnear > 0.0f ? tnear : 0.0f;
  if (tmin >= tfar) return;
  float tmax = tfar;
  uint32_t d[3];
  // By the sign of invDir, not of dir: a -0 component has invDir -inf, and the near child must
  // be the one the distances below assume.
  for (int k = 0; k < 3; ++k) d[k] = ray.invDir[k] < 0.0f ? 0u : 1u;
  struct entry_t {
    uint32_t node;
    bool inPlane;  // the ray lies in the split plane: this side is searched whatever the near side found
    float tmin, tmax;
  } stack[kStackEntries];
  int sp = 0;
  uint32_t node = 1;
  for (;;) {
    const kdnode_t nd = nodes[node];
    if (!nd.isLeaf()) {
      const uint32_t axis = nd.axis();
      const float t = (nd.split() - ray.org[axis]) * ray.invDir[axis];
      const uint32_t farChild = nd.child(d[axis]), nearChild = nd.child(1 - d[axis]);
      // A split exactly at tmin or tmax still visits both sides: a triangle lying in that plane
      // may sit only in a zero-thickness cell on either side.
      if (t < tmin * kBelowEnd) {
        node = farChild;
        continue;
      }
      // t is NaN for a ray lying in the split plane (a zero component): both sides hold it over
      // its whole interval.
      const bool inPlane = t != t;
      if (t <= tmax * kAboveEnd || inPlane) {
        if (sp == kStackEntries) return;  // only a malformed tree gets here
        stack[sp++] = {farChild, inPlane, inPlane ? tmin : t, tmax};
        prefetchIfLeaf(nodes, leafData, farChild);
        if (!inPlane) tmax = t;
      }
      node = nearChild;
      continue;
    }
    if (nd.leafOffset() != 0) prefetchLeaf(leafData.data, nd.leafOffset());
    intersectLeaf(static_cast<int32_t>(nd.leafOffset()), ray, hit);
    // Sides further along the ray are skipped once the hit lies within this leaf's interval.
    const bool done = tmax >= hit.t;
    for (;;) {
      if (sp == 0) return;
      const entry_t& e = stack[--sp];
      if (done && !e.inPlane) continue;
      tmin = e.tmin;
      tmax = e.tmax;
      node = e.node;
      break;
    }
  }
}

void CKDTree::intersectPacket(const rayPacket8_t& packet, rayHit_t hits[8]) const {
  VLX_DCHECK(nodes.size == 0 || (nodes.size >= 2 && leafData.size >= 1 && triangles != nullptr));
  for (int i = 0; i < 8; ++i) {
    VLX_DCHECK(finiteDirection(packet, i));
    VLX_DCHECK(!(hits[i].t < 0.0f));
  }
  if (nodes.size == 0) return;
  alignas(32) float tn[8], tf[8];
  rayBoxSlab(&bounds.min.x, packet, tn, tf);
  // Hits already known bound the walk: nothing beyond them can replace them.
  for (int i = 0; i < 8; ++i)
    if (hits[i].t * kAboveEnd < tf[i]) tf[i] = hits[i].t * kAboveEnd;
  const avxsf zero = avxsf::zero();
  const int reaching = movemask(cmpLt(vmax(avxsf::loadAligned(tn), zero), avxsf::loadAligned(tf))) & 0xFF;
  if (reaching == 0) return;
  // Octant of each lane from the sign bits of its direction (a zero component walks with the
  // side its sign bit names: its infinite inverse has that sign).
  int octant[8];
  for (int i = 0; i < 8; ++i) octant[i] = 0;
  for (int k = 0; k < 3; ++k) {
    const int signs = movemask(avxsf::loadAligned(packet.dir[k]));
    for (int i = 0; i < 8; ++i) octant[i] |= ((signs >> i) & 1) << k;
  }
  kdray_t rays[8];
  int left = reaching;
  while (left) {
    const int lead = __builtin_ctz(static_cast<unsigned>(left));
    int group = 0;
    for (int i = lead; i < 8; ++i)
      if (((left >> i) & 1) && octant[i] == octant[lead]) group |= 1 << i;
    left &= ~group;
    for (int i = 0; i < 8; ++i)
      if ((group >> i) & 1) extractRay(packet, rays[i], i);
    if (__builtin_popcount(static_cast<unsigned>(group)) < kPacketFrom) {
      for (int i = 0; i < 8; ++i)
        if ((group >> i) & 1) intersectRay(rays[i], hits[i]);
    } else {
      walkPacket(packet, rays, group, tn, tf, hits);
    }
  }
}

void CKDTree::walkPacket(const rayPacket8_t& packet, const kdray_t rays[8], int lanes, const float tn[8],
                         const float tf[8], rayHit_t hits[8]) const {
  const avxsf zero = avxsf::zero();
  uint32_t d[3];
  avxsf org[3], inv[3];
  const int lead = __builtin_ctz(static_cast<unsigned>(lanes));
  for (int k = 0; k < 3; ++k) {
    d[k] = packet.invDir[k][lead] < 0.0f ? 0u : 1u;
    org[k] = avxsf::loadAligned(packet.org[k]);
    inv[k] = avxsf::loadAligned(packet.invDir[k]);
  }
  alignas(32) int32_t laneBits[8];
  for (int i = 0; i < 8; ++i) laneBits[i] = ((lanes >> i) & 1) ? -1 : 0;
  avxsf active = avxsf(_mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(laneBits)))), done = zero;
  avxsf tmin = vmax(avxsf::loadAligned(tn), zero), tmax = avxsf::loadAligned(tf);
  struct entry_t {
    avxsf tmin, tmax, active, inPlane;
    uint32_t node;
  } stack[kStackEntries];
  int sp = 0;
  uint32_t node = 1;
  for (;;) {
    const kdnode_t nd = nodes[node];
    if (!nd.isLeaf()) {
      const uint32_t axis = nd.axis();
      _mm_prefetch(reinterpret_cast<const char*>(&nodes[nd.child(0)]), _MM_HINT_T0);
      const avxsf t = (avxsf(nd.split()) - org[axis]) * inv[axis];
      const uint32_t farChild = nd.child(d[axis]), nearChild = nd.child(1 - d[axis]);
      const int act = movemask(active);
      const avxsf nearEnd = tmin * avxsf(kBelowEnd), farEnd = tmax * avxsf(kAboveEnd);
      if ((movemask(cmpLt(t, nearEnd)) & act) == act) {
        node = farChild;
        continue;
      }
      if ((movemask(cmpGt(t, farEnd)) & act) == act) {
        node = nearChild;
        continue;
      }
      if (sp == kStackEntries) return;  // only a malformed tree gets here
      // A ray with a zero component lying in the split plane has t = NaN: it stays active on
      // both sides over its whole interval (vmax and vmin return their second operand for NaN).
      // Such a ray is searched on the far side even when the near side finds a hit.
      const avxsf inPlane = active & cmpNeq(t, t);
      stack[sp++] = {vmax(t, tmin), tmax, active, inPlane, farChild};
      prefetchIfLeaf(nodes, leafData, farChild);
      active = active & (cmpGe(t, nearEnd) | inPlane);  // both sides of a split at tmin or tmax
      tmax = vmin(t, tmax);
      node = nearChild;
      continue;
    }
    if (nd.leafOffset() != 0) prefetchLeaf(leafData.data, nd.leafOffset());
    const int act = movemask(active);
    alignas(32) float lt[8];
    for (int i = 0; i < 8; ++i) {
      if ((act >> i) & 1) {
        intersectLeaf(static_cast<int32_t>(nd.leafOffset()), rays[i], hits[i]);
        lt[i] = hits[i].t;
      } else {
        lt[i] = FLT_MAX;
      }
    }
    done = done | cmpLe(avxsf::loadAligned(lt), tmax);
    // The far child of the latest split that some unfinished ray still reaches. A ray lying in
    // that split's plane searches it anew: its hit so far came from the other side, so it is
    // done again only once a leaf of this side's ordered walk ends beyond that hit.
    for (;;) {
      if (sp == 0) return;
      const entry_t& e = stack[--sp];
      active = (andnot(done, e.active) | e.inPlane) & cmpLe(e.tmin, e.tmax * avxsf(kAboveEnd));
      if (movemask(active) == 0) continue;
      done = andnot(e.inPlane, done);
      tmin = e.tmin;
      tmax = e.tmax;
      node = e.node;
      break;
    }
  }
}

}  // namespace dravcore
