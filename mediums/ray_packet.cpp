// Eight rays in structure-of-arrays form: their slab test against a box, minimum and maximum.
#include "mediums/ray_packet.h"

#include <cstring>

#include "math/avxsf.h"

namespace dravcore {

void finishRayPacket(rayPacket8_t& packet) {
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 8; ++i) {
      const float inv = 1.0f / packet.dir[k][i];
      packet.invDir[k][i] = inv;
      packet.negMask[k][i] = inv < 0.0f ? 0xFFFFFFFFu : 0u;
    }
  }
}

void rayBoxSlab(const float box[6], const rayPacket8_t& packet, float tnear[8], float tfar[8]) {
  // _mm256_max_ps(t, run) returns `run` when t is NaN, which skips the NaN distance.
  avxsf nearT = avxsf::zero();
  avxsf farT(9e35f);
  for (int k = 0; k < 3; ++k) {
    const avxsf neg = _mm256_load_ps(reinterpret_cast<const float*>(packet.negMask[k]));
    const avxsf lo(box[k]), hi(box[k + 3]);
    const avxsf org = avxsf::loadAligned(packet.org[k]);
    const avxsf inv = avxsf::loadAligned(packet.invDir[k]);
    const avxsf nearPlane = select(neg, hi, lo);
    const avxsf farPlane = select(neg, lo, hi);
    nearT = vmax((nearPlane - org) * inv, nearT);
    farT = vmin((farPlane - org) * inv, farT);
  }
  const avxsf big(9e35f);
  nearT = select(cmpGt(nearT, avxsf(-9e35f)), nearT, big);
  farT = select(cmpGe(farT, big), avxsf(-9e35f), farT);
  uint32_t widenBits = 0x3F800002u;
  float widen;
  std::memcpy(&widen, &widenBits, sizeof widen);
  farT = farT * avxsf(widen);
  nearT.store(tnear);
  farT.store(tfar);
}

}  // namespace dravcore
