// Eight rays in structure-of-arrays form, their slab test against a box, and the
// eight-float minimum and maximum. Shared by the KD-tree walk, the light-ray packets of
// the shadow maps and the preview's ray-marcher.
#pragma once

#include <cstdint>

namespace dravcore {

// Lane i of every array is ray i. The point at distance t is org + t * dir (dir need not be
// normalised, distances are in units of its length).
struct alignas(32) rayPacket8_t {
  float dir[3][8];
  float org[3][8];
  float invDir[3][8];      // 1 / dir per component
  uint32_t negMask[3][8];  // all bits set where invDir < 0, else 0 (only the top bit is read)
  float marchLength[8];    // the volume length the packet's user marches; not touched by tracing
};

// Fills invDir and negMask from dir.
void finishRayPacket(rayPacket8_t& packet);

// Entry and exit distances of the eight rays through box (min x, y, z, max x, y, z). A distance
// that is NaN on one axis (0 x infinity: the ray lies in that slab's plane) is skipped. tnear is
// at least 0; a ray without a finite exit gets tfar = -9e35. tfar is widened by 2 ulp. A lane
// misses the box when max(0, tnear) >= tfar.
void rayBoxSlab(const float box[6], const rayPacket8_t& packet, float tnear[8], float tfar[8]);

// Smallest and largest of eight floats, compared pairwise as a balanced tree:
// (0,1) (2,3) (4,5) (6,7), then the pairs, then the halves.
inline float min8(const float v[8]) {
  auto mn = [](float a, float b) { return b < a ? b : a; };
  return mn(mn(mn(v[0], v[1]), mn(v[2], v[3])), mn(mn(v[4], v[5]), mn(v[6], v[7])));
}
inline float max8(const float v[8]) {
  auto mx = [](float a, float b) { return b > a ? b : a; };
  return mx(mx(mx(v[0], v[1]), mx(v[2], v[3])), mx(mx(v[4], v[5]), mx(v[6], v[7])));
}

}  // namespace dravcore
