// The shadow-map solve's packets of eight light rays: cut at the box and occluders, then marched.
#include "mediums/light_packets.h"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#include "core_system/dcheck.h"
#include "math/avxsf.h"

namespace dravcore {
namespace mediums {

namespace {

constexpr float kCutoff = 0.001f;  // transmittance below which a ray carries no light
constexpr float kBehindFactor = 1.05f;
constexpr float kBeyondExit = 1.0f + 0x1p-16f;  // the walk's bound past a ray's exit from the map's box

// The larger of the voxel's value and v, stored with a compare-and-swap so that packets of
// other participants writing the same voxel lose nothing; the result does not depend on
// their order.
inline void atomicMaxFloat(float* voxel, float v) {
  float old;
  __atomic_load(voxel, &old, __ATOMIC_RELAXED);
  while (v > old) {
    if (__atomic_compare_exchange(voxel, &old, &v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return;
  }
}

vec3_t<avxsf> loadPoints(const float p[3][8]) {
  return {avxsf::loadAligned(p[0]), avxsf::loadAligned(p[1]), avxsf::loadAligned(p[2])};
}

// Hits against the occluder, the cut at the box and the nearest hit, the march start, the
// march. The packet's dir, org, invDir and negMask are set.
void finishLightPacket(rayPacket8_t& packet, const shadowmapStep_t& step, float intensity, const float box[6],
                       const mdShadowmapCommon_t& medium) {
  alignas(32) float tnear[8], tfar[8];
  rayBoxSlab(box, packet, tnear, tfar);
  // Only hits before the box's exit cut a ray: the walk looks no further than a little past
  // it (a triangle at the exit itself passes the test's scaled bound), and not at all for a
  // ray that misses the box.
  rayHit_t hits[8];
  for (int i = 0; i < 8; ++i) {
    const float bound = std::max(tnear[i], 0.0f) < tfar[i] ? tfar[i] * kBeyondExit : 0.0f;
    hits[i] = {kNoHit, 0.0f, 0.0f, bound};
  }
  const lighterOccluder_t* occluder = medium.geometry().occluder.get();
  if (occluder) occluder->tree.intersectPacket(packet, hits);

  const float h = step.step;
  for (int i = 0; i < 8; ++i) {
    if ((hits[i].hitId & 0x80000000u) && hits[i].t <= tfar[i]) tfar[i] = hits[i].t;
    // The march starts where the ray first crosses the middle of a voxel layer across its
    // dominant axis, at or after its entry into the box.
    int a = 0;
    for (int k = 1; k < 3; ++k) a = std::fabs(packet.dir[k][i]) > std::fabs(packet.dir[a][i]) ? k : a;
    const float m = std::fabs(packet.dir[a][i]);
    float start = tnear[i];
    if (m > 0.0f && tnear[i] < tfar[i]) {
      const float u = (packet.org[a][i] + tnear[i] * packet.dir[a][i] - box[a]) / h;
      const float middle = packet.dir[a][i] > 0.0f ? std::ceil(u - 0.5f) + 0.5f : std::floor(u + 0.5f) - 0.5f;
      start = tnear[i] + std::fabs(middle - u) * h / m;
    }
    packet.marchLength[i] = start < tfar[i] ? tfar[i] - start : 0.0f;
    for (int k = 0; k < 3; ++k) packet.org[k][i] = packet.org[k][i] + start * packet.dir[k][i];
  }
  marchLightPacket(medium, packet, intensity, medium.target(step));
}

}  // namespace

void traceParallelLightPacket(const shadowmapStep_t& step, const float points[3][8], const vec3_t<float>& direction,
                              float intensity, const float box[6], const mdShadowmapCommon_t& medium) {
  // Every ray starts outside both the occluder and the map: behind the union of their boxes
  // by more than its diagonal. An empty tree's box leaves the union equal to the map's box.
  const lighterOccluder_t* occluder = medium.geometry().occluder.get();
  const bbox_t<float> tree = occluder ? occluder->tree.bounds : emptyBox();
  float diagonal2 = 0.0f;
  for (int k = 0; k < 3; ++k) {
    const float lo = tree.min[k] < box[k] ? tree.min[k] : box[k];
    const float hi = tree.max[k] > box[k + 3] ? tree.max[k] : box[k + 3];
    diagonal2 += (hi - lo) * (hi - lo);
  }
  const float back = kBehindFactor * std::sqrt(diagonal2);

  rayPacket8_t packet;
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 8; ++i) {
      packet.dir[k][i] = direction[k];
      packet.org[k][i] = points[k][i] - back * direction[k];
    }
  }
  finishRayPacket(packet);
  finishLightPacket(packet, step, intensity, box, medium);
}

void tracePointLightPacket(const shadowmapStep_t& step, const float points[3][8], const vec3_t<float>& position,
                           float intensity, const float box[6], const mdShadowmapCommon_t& medium) {
  // Directions scaled by the approximate reciprocal length, refined by one Newton step; a
  // point at the light itself gets the zero direction, whose ray misses the box.
  const vec3_t<avxsf> p = loadPoints(points);
  const vec3_t<avxsf> d(p.x - avxsf(position.x), p.y - avxsf(position.y), p.z - avxsf(position.z));
  const avxsf len2 = d.x * d.x + d.y * d.y + d.z * d.z;
  const avxsf r0 = _mm256_rsqrt_ps(len2.v);
  const avxsf r = r0 * (avxsf(3.0f) - len2 * r0 * r0) * avxsf(0.5f);
  const avxsf keep = cmpGt(len2, avxsf::zero());

  rayPacket8_t packet;
  select(keep, d.x * r, avxsf::zero()).store(packet.dir[0]);
  select(keep, d.y * r, avxsf::zero()).store(packet.dir[1]);
  select(keep, d.z * r, avxsf::zero()).store(packet.dir[2]);
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 8; ++i) packet.org[k][i] = position[k];
  finishRayPacket(packet);
  finishLightPacket(packet, step, intensity, box, medium);
}

void marchLightPacket(const mdShadowmapCommon_t& medium, const rayPacket8_t& packet, float intensity,
                      fieldGrid_t& map) {
  if (map.empty()) return;
  VLX_DCHECK(map.holdsGrid());  // h > 0 below: every step advances
  const float h = map.topology.voxel;
  const mdScalarBase_t& absorption = medium.sampledAbsorption();
  samplingScope_t scope(medium.absorptionPlan());
  const CExpTable& table = medium.expTable();
  const avxsf zero = avxsf::zero();

  // Each ray steps one voxel along its dominant axis: t counts in those units (h per step),
  // the ray's stride along itself being h / m with m its largest direction component. So a
  // ray visits every voxel layer across that axis once, and the rays of a face, one per
  // voxel of the face, put a sample into every voxel they cross; a step of h along an
  // oblique ray would leave voxels between its samples and its neighbours' without light.
  const vec3_t<avxsf> unitDir = loadPoints(packet.dir);
  const avxsf m = vmax(vmax(vabs(unitDir.x), vabs(unitDir.y)), vabs(unitDir.z));
  const avxsf moving = cmpGt(m, zero);
  const vec3_t<avxsf> dir(select(moving, unitDir.x / m, zero), select(moving, unitDir.y / m, zero),
                          select(moving, unitDir.z / m, zero));
  const avxsf length = select(moving, avxsf::loadAligned(packet.marchLength) * m, zero);
  const avxsf negStride = select(moving, avxsf(-h) / m, zero);
  alignas(32) float lengths[8];
  length.storeAligned(lengths);
  const float minLength = min8(lengths), maxLength = max8(lengths);
  if (!(maxLength > 0.0f)) return;
  // t grows by h per step; the count bound only matters where t + h would round back to t.
  const double maxSteps = static_cast<double>(maxLength) / static_cast<double>(h) + 2.0;

  const vec3_t<avxsf> org = loadPoints(packet.org);
  const avxsf cutoff(kCutoff);
  alignas(32) float points[3][8], values[8];

  // The points at t and the transmittance factor of the step to them (1 where there is no
  // absorption; a NaN absorption reads table entry 0, factor 1).
  auto advance = [&](float t, avxsf& factor) {
    const avxsf tt(t);
    const vec3_t<avxsf> p(org.x + tt * dir.x, org.y + tt * dir.y, org.z + tt * dir.z);
    p.x.store(points[0]);
    p.y.store(points[1]);
    p.z.store(points[2]);
    const avxsf sigma = scope.sample8(absorption, p);
    factor = allLanes(cmpLe(sigma, zero)) ? avxsf(1.0f) : table.lookup8(sigma * negStride);
  };

  avxsf A(1.0f), B(intensity), factor;
  float t = 0.0f;
  double steps = 0.0;
  // First stage: every ray is still inside its march.
  if (minLength > 0.0f) {
    for (; t < minLength && steps < maxSteps; t += h, steps += 1.0) {
      advance(t, factor);
      A = A * factor;
      const avxsf dark = cmpLe(A, cutoff);
      if (allLanes(dark)) return;  // no light gets further
      B = select(dark, zero, B);
      (B * A).store(values);
      splatMaxToLightMap(points, values, map);
    }
  }
  // Second stage: the longer rays go on, the ended ones write nothing more.
  avxsf ended = zero;
  for (; t < maxLength && steps < maxSteps; t += h, steps += 1.0) {
    advance(t, factor);
    ended = ended | cmpLe(length, avxsf(t));
    A = select(ended, A, A * factor);
    B = select(ended, zero, B);
    (B * A).store(values);
    splatMaxToLightMap(points, values, map);
  }
}

void splatMaxToLightMap(const float points[3][8], const float values[8], fieldGrid_t& map) {
  const fieldTopology_t& t = map.topology;
  if (t.count == 0 || !map.data.data) return;
  VLX_DCHECK(map.holdsGrid());
  const avxsf inv(1.0f / t.voxel), zero = avxsf::zero();
  const avxsf o[3] = {avxsf(static_cast<float>(t.ox)), avxsf(static_cast<float>(t.oy)),
                      avxsf(static_cast<float>(t.oz))};
  const avxsf limit[3] = {avxsf(static_cast<float>(t.nx) - 1.01f), avxsf(static_cast<float>(t.ny) - 1.01f),
                          avxsf(static_cast<float>(t.nz) - 1.01f)};
  alignas(32) float c[3][8];
  // cmpNeq is true for a NaN value too; a NaN never wins the maximum, so it writes nothing.
  avxsf inside = cmpNeq(avxsf::loadAligned(values), zero);
  for (int k = 0; k < 3; ++k) {
    const avxsf ck = avxsf::loadAligned(points[k]) * inv - o[k];
    inside = inside & cmpGe(ck, zero) & cmpLt(ck, limit[k]);
    vfloor(ck).store(c[k]);
  }
  int lanes = movemask(inside);
  while (lanes) {
    const int i = __builtin_ctz(static_cast<unsigned>(lanes));
    lanes &= lanes - 1;
    const int64_t index =
        static_cast<int64_t>(c[0][i]) + static_cast<int64_t>(c[1][i]) * t.nx + static_cast<int64_t>(c[2][i]) * t.slice;
    atomicMaxFloat(map.data.data + index, values[i]);
  }
}

void takeParallelLights(GArray<lighterLight_t>& lights, GArray<lighterLight_t>& incoming) {
  std::swap(lights, incoming);
  for (lighterLight_t& l : lights) {
    const float length = std::sqrt(l.vector.x * l.vector.x + l.vector.y * l.vector.y + l.vector.z * l.vector.z);
    const float inv = length == 0.0f ? 0.0f : 1.0f / length;
    l.vector = vec3_t<float>(l.vector.x * inv, l.vector.y * inv, l.vector.z * inv);
    if (l.vector.x == 0.0f && l.vector.y == 0.0f && l.vector.z == 0.0f) l.vector = vec3_t<float>(1.0f, 0.0f, 0.0f);
  }
}

}  // namespace mediums
}  // namespace dravcore
