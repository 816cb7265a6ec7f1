// Sampling a voxel field at world positions, and moving content between two grids.
//
// The scalar and the 8-wide trilinear samplers use the same arithmetic in the same order
// (built without FMA contraction), so they agree lane by lane, bit for bit.
#include <algorithm>
#include <climits>
#include <cmath>

#include "math/field3d.h"

namespace dravcore {
namespace {

// Lattice points per axis that a box sample visits at most (a radius of 512 voxels);
// also ends the walk when adding the spacing no longer moves the position.
constexpr int kMaxBoxTaps = 1024;

// Points of a box sample's lattice on one axis: from p - r + v / 2 in steps of v while
// below p + r, with the tent weight 1 - |p - q| / r of each.
int boxLattice(float p, float r, float w, float v, float* q, float* weight) {
  const float end = p + r;
  float x = p - r + v * 0.5f;
  int n = 0;
  while (x < end && n < kMaxBoxTaps) {
    q[n] = x;
    weight[n] = 1.0f - std::fabs(p - x) * w;
    ++n;
    const float next = x + v;
    if (!(next > x)) break;
    x = next;
  }
  return n;
}

// Local coordinates of 8 points on one axis and the lanes that lie in [0, n - 1.01).
avxsf localAxis(avxsf p, avxsf r, int64_t origin, int64_t n, avxsf& inside) {
  const avxsf l = r * p - avxsf(static_cast<float>(origin));
  inside = inside & cmpGe(l, avxsf::zero()) & cmpLt(l, avxsf(static_cast<float>(n) - 1.01f));
  return l;
}

// The 8 cells of a packet: the linear index of each lane's corner (0, 0, 0), the
// fractions, and the lanes that are inside. Outside lanes use cell 0 with fraction 0.
struct packetCells_t {
  int64_t base[8];
  avxsf fx, fy, fz;
  int inside;      // lane bit mask
  avxsf axesMask;  // all-ones lanes that passed the axis tests (a superset of `inside`)
};

// The cell indices of a packet from the floors of its local coordinates (0 in lanes outside
// the axis tests) for a field of fewer than 2^31 voxels, in 32-bit vector lanes: every inside
// lane's index fits, and a lane whose upper corner would leave the grid is dropped.
void locateCells32(const fieldTopology_t& t, avxsf flx, avxsf fly, avxsf flz, packetCells_t& c) {
  const __m256i ix = _mm256_cvttps_epi32(flx), iy = _mm256_cvttps_epi32(fly), iz = _mm256_cvttps_epi32(flz);
  const __m128i nx = _mm_set1_epi32(static_cast<int32_t>(t.nx)), slice = _mm_set1_epi32(static_cast<int32_t>(t.slice));
  const __m128i limX = _mm_set1_epi32(static_cast<int32_t>(t.nx - 2));
  const __m128i limY = _mm_set1_epi32(static_cast<int32_t>(t.ny - 2));
  const __m128i limZ = _mm_set1_epi32(static_cast<int32_t>(t.nz - 2));
  alignas(16) int32_t base[8];
  int dropped = 0;
  for (int half = 0; half < 2; ++half) {
    const __m128i i = half ? _mm256_extractf128_si256(ix, 1) : _mm256_castsi256_si128(ix);
    const __m128i j = half ? _mm256_extractf128_si256(iy, 1) : _mm256_castsi256_si128(iy);
    const __m128i k = half ? _mm256_extractf128_si256(iz, 1) : _mm256_castsi256_si128(iz);
    const __m128i out =
        _mm_or_si128(_mm_or_si128(_mm_cmpgt_epi32(i, limX), _mm_cmpgt_epi32(j, limY)), _mm_cmpgt_epi32(k, limZ));
    const __m128i index = _mm_add_epi32(_mm_add_epi32(i, _mm_mullo_epi32(j, nx)), _mm_mullo_epi32(k, slice));
    _mm_store_si128(reinterpret_cast<__m128i*>(base + 4 * half), _mm_andnot_si128(out, index));
    dropped |= _mm_movemask_ps(_mm_castsi128_ps(out)) << (4 * half);
  }
  c.inside &= ~dropped;
  for (int lane = 0; lane < 8; ++lane) c.base[lane] = base[lane];
}

bool locatePacket(const fieldTopology_t& t, const vec3_t<avxsf>& p, packetCells_t& c) {
  if (t.count == 0) return false;
  const avxsf r(1.0f / t.voxel);
  avxsf in = cmpEq(avxsf::zero(), avxsf::zero());
  avxsf lx = localAxis(p.x, r, t.ox, t.nx, in);
  avxsf ly = localAxis(p.y, r, t.oy, t.ny, in);
  avxsf lz = localAxis(p.z, r, t.oz, t.nz, in);
  c.inside = movemask(in);
  c.axesMask = in;
  if (c.inside == 0) return false;

  lx = select(in, lx, avxsf::zero());
  ly = select(in, ly, avxsf::zero());
  lz = select(in, lz, avxsf::zero());
  const avxsf flx = vfloor(lx), fly = vfloor(ly), flz = vfloor(lz);
  c.fx = lx - flx;
  c.fy = ly - fly;
  c.fz = lz - flz;
  if (t.count <= INT32_MAX) {
    locateCells32(t, flx, fly, flz, c);
    return c.inside != 0;
  }
  const avxsi ix = truncToInt(flx), iy = truncToInt(fly), iz = truncToInt(flz);
  for (int lane = 0; lane < 8; ++lane) {
    const int64_t i = ix.lane[lane], j = iy.lane[lane], k = iz.lane[lane];
    // The upper cell corner must lie inside the grid (float limits of huge axes).
    if (i > t.nx - 2 || j > t.ny - 2 || k > t.nz - 2) c.inside &= ~(1 << lane);
    c.base[lane] = (c.inside >> lane) & 1 ? i + t.nx * j + t.slice * k : 0;
  }
  return c.inside != 0;
}

// Lane mask as a packet (all-ones lanes where bit i of mask is set).
avxsf laneMask(int mask) {
  alignas(32) int32_t m[8];
  for (int lane = 0; lane < 8; ++lane) m[lane] = (mask >> lane) & 1 ? -1 : 0;
  return _mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(m)));
}

// The voxel pairs (v, v + 1) along x at `offset` from each lane's cell corner, as two
// packets: lo holds v, hi holds v + 1. One 8-byte load per lane and pair, then two shuffles,
// instead of sixteen scalar loads passed through memory.
inline void gatherPairs(const float* data, const int64_t base[8], int64_t offset, avxsf& lo, avxsf& hi) {
  const auto pair = [&](int lane) { return reinterpret_cast<const __m64*>(data + base[lane] + offset); };
  const __m128 zero = _mm_setzero_ps();
  const __m128 p01 = _mm_loadh_pi(_mm_loadl_pi(zero, pair(0)), pair(1));  // v0 w0 v1 w1
  const __m128 p23 = _mm_loadh_pi(_mm_loadl_pi(zero, pair(2)), pair(3));
  const __m128 p45 = _mm_loadh_pi(_mm_loadl_pi(zero, pair(4)), pair(5));
  const __m128 p67 = _mm_loadh_pi(_mm_loadl_pi(zero, pair(6)), pair(7));
  const __m256 x = _mm256_insertf128_ps(_mm256_castps128_ps256(p01), p45, 1);
  const __m256 y = _mm256_insertf128_ps(_mm256_castps128_ps256(p23), p67, 1);
  lo = _mm256_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0));
  hi = _mm256_shuffle_ps(x, y, _MM_SHUFFLE(3, 1, 3, 1));
}

// The lanes of `inside` as a packet mask; the axis tests' mask when the cell test dropped none.
inline avxsf insideMask(const packetCells_t& c) {
  return c.inside == movemask(c.axesMask) ? c.axesMask : laneMask(c.inside);
}

}  // namespace

// ---------------------------------------------------------------------- point samples

fieldRowSampler_t::fieldRowSampler_t(const CDataField3D<float>& field, float y, float z) {
  const fieldTopology_t& t = field.topology;
  if (t.count == 0) return;
  m_r = 1.0f / t.voxel;
  const float ly = m_r * y - static_cast<float>(t.oy);
  const float lz = m_r * z - static_cast<float>(t.oz);
  if (!(ly >= 0.0f) || !(ly < static_cast<float>(t.ny) - 1.01f)) return;
  if (!(lz >= 0.0f) || !(lz < static_cast<float>(t.nz) - 1.01f)) return;
  const float fly = std::floor(ly), flz = std::floor(lz);
  const int64_t j = static_cast<int64_t>(fly), k = static_cast<int64_t>(flz);
  if (j > t.ny - 2 || k > t.nz - 2) return;
  m_fy = ly - fly;
  m_fz = lz - flz;
  m_row = field.data.data + t.nx * j + t.slice * k;
  m_nx = t.nx;
  m_slice = t.slice;
  m_ox = static_cast<float>(t.ox);
  m_limitX = static_cast<float>(t.nx) - 1.01f;
  m_rowInside = true;
}

float CDataField3D<float>::sampleTrilinear(float x, float y, float z) const {
  return fieldRowSampler_t(*this, y, z).at(x);
}

float CDataField3D<float>::sampleBox(const vec3_t<float>& p, float r) const {
  if (empty()) return 0.0f;
  const float v = topology.voxel;
  const float w = 1.0f / r;
  float qx[kMaxBoxTaps], qy[kMaxBoxTaps], qz[kMaxBoxTaps];
  float wx[kMaxBoxTaps], wy[kMaxBoxTaps], wz[kMaxBoxTaps];
  const int nx = boxLattice(p.x, r, w, v, qx, wx);
  const int ny = boxLattice(p.y, r, w, v, qy, wy);
  const int nz = boxLattice(p.z, r, w, v, qz, wz);

  float sum = 0.0f, weightSum = 0.0f;
  for (int k = 0; k < nz; ++k) {
    for (int j = 0; j < ny; ++j) {
      const fieldRowSampler_t row(*this, qy[j], qz[k]);
      for (int i = 0; i < nx; ++i) {
        const float weight = wy[j] * wx[i] * wz[k];
        sum += row.at(qx[i]) * weight;
        weightSum += weight;
      }
    }
  }
  return weightSum == 0.0f ? 0.0f : sum / weightSum;
}

void CDataField3D<float>::sample8(const vec3_t<avxsf>& p, avxsf& out) const {
  packetCells_t c;
  if (!locatePacket(topology, p, c)) {
    out = avxsf::zero();
    return;
  }
  // The 8 corners of every lane's cell: corner (a, b, c) at base + a + nx*b + slice*c.
  const int64_t nx = topology.nx, slice = topology.slice;
  avxsf c000, c100, c010, c110, c001, c101, c011, c111;
  gatherPairs(data.data, c.base, 0, c000, c100);
  gatherPairs(data.data, c.base, nx, c010, c110);
  gatherPairs(data.data, c.base, slice, c001, c101);
  gatherPairs(data.data, c.base, slice + nx, c011, c111);

  // Blend along y, then x, then z, as the scalar sampler does.
  const avxsf one(1.0f);
  const avxsf e00 = (one - c.fy) * c000 + c.fy * c010;
  const avxsf e10 = (one - c.fy) * c100 + c.fy * c110;
  const avxsf e01 = (one - c.fy) * c001 + c.fy * c011;
  const avxsf e11 = (one - c.fy) * c101 + c.fy * c111;
  const avxsf g0 = (one - c.fx) * e00 + c.fx * e10;
  const avxsf g1 = (one - c.fx) * e01 + c.fx * e11;
  const avxsf result = (one - c.fz) * g0 + c.fz * g1;
  out = result & insideMask(c);
}

bool CDataField3D<float>::isZero8(const vec3_t<avxsf>& p) const {
  packetCells_t c;
  if (!locatePacket(topology, p, c) || c.inside != 0xFF) return false;
  const int64_t nx = topology.nx, slice = topology.slice;
  const avxsf zero = avxsf::zero();
  avxsf allZero = cmpEq(zero, zero);
  for (const int64_t offset : {int64_t(0), nx, slice, slice + nx}) {
    avxsf lo, hi;
    gatherPairs(data.data, c.base, offset, lo, hi);
    allZero = allZero & cmpEq(lo, zero) & cmpEq(hi, zero);  // NaN is not zero either
  }
  return allLanes(allZero);
}

// ---------------------------------------------------------------------- overlap copy

fieldOverlap_t planFieldOverlap(const CDataField3D<float>& dst, const CDataField3D<float>& src) {
  fieldOverlap_t plan{};
  plan.mode = overlapMode_t::none;
  if (dst.empty() || src.empty()) return plan;
  const fieldTopology_t& d = dst.topology;
  const fieldTopology_t& s = src.topology;
  const int64_t dOrigin[3] = {d.ox, d.oy, d.oz}, dSize[3] = {d.nx, d.ny, d.nz};
  const int64_t sOrigin[3] = {s.ox, s.oy, s.oz}, sSize[3] = {s.nx, s.ny, s.nz};

  // Equal voxel sizes: the overlap in whole lattice indices.
  if (!(s.voxel < d.voxel) && !(s.voxel > d.voxel)) {
    for (int a = 0; a < 3; ++a) {
      const int64_t lo = std::max(sOrigin[a], dOrigin[a]);
      const int64_t hi = std::min(sOrigin[a] + sSize[a], dOrigin[a] + dSize[a]);
      if (hi <= lo) return plan;
      plan.lo[a] = lo - dOrigin[a];
      plan.hi[a] = hi - dOrigin[a];
      plan.shift[a] = dOrigin[a] - sOrigin[a];
    }
    plan.mode = overlapMode_t::index;
    return plan;
  }

  // Different voxel sizes: the destination voxels inside both world boxes, both ends included.
  const bbox_t<float> db = dst.worldBounds(), sb = src.worldBounds();
  const float rd = 1.0f / d.voxel;
  const float limit = 4.0e18f;
  for (int a = 0; a < 3; ++a) {
    const float low = std::floor(std::max(db.min[a], sb.min[a]) * rd);
    const float high = std::floor(std::min(db.max[a], sb.max[a]) * rd);
    if (!(low <= high)) return plan;  // empty, or not a number
    const int64_t lo = static_cast<int64_t>(std::clamp(low, -limit, limit)) - dOrigin[a];
    const int64_t hi = static_cast<int64_t>(std::clamp(high, -limit, limit)) - dOrigin[a] + 1;
    plan.lo[a] = std::max<int64_t>(lo, 0);
    plan.hi[a] = std::min(hi, dSize[a]);
    if (plan.hi[a] <= plan.lo[a]) return plan;
  }
  plan.mode = s.voxel > d.voxel ? overlapMode_t::trilinear : overlapMode_t::box;
  return plan;
}

void CDataField3D<float>::copyOverlapResampled(CDataField3D& dst, const CDataField3D& src) {
  if (&dst == &src) return;
  const fieldOverlap_t plan = planFieldOverlap(dst, src);
  applyFieldOverlap(dst, src, plan, 0, plan.hi[2] - plan.lo[2], [](float& d, const auto& sample) { d = sample(); });
}

}  // namespace dravcore
