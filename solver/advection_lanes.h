// Building blocks shared by the advection schemes.
//
// Every scheme pass is written once, as a body that takes the voxel's flat index and its grid
// coordinates as a lane type V: `avxsf` for 8 consecutive voxels, `float` for one. The driver
// runs the 8-wide body over a chunk and the one-voxel body over the last (< 8) voxels, so no
// pass ever reads or writes past its range. The operations used here round the same way in
// both forms (avxsf is lane-exact and FMA contraction is off), so both paths give the same
// value bit for bit.
//
// Grid conventions: positions in voxels, voxel (x, y, z) at flat index x + nx*y + slice*z.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "core_system/thread_pool.h"
#include "math/avxsf.h"
#include "math/field3d.h"

namespace dravcore {

namespace testing {
// Makes every advection pass take its one-voxel path over the whole range, for tests that
// compare the two paths. Set between calls, never while a scheme runs.
void forceScalarAdvection(bool on);
}  // namespace testing

namespace advection_detail {

using field_t = CDataField3D<float>;

// Indices per parallel chunk; chunks start a multiple of 8 voxels after the range start.
constexpr int64_t kChunk = 4096;

bool scalarPathForced();

// Voxels moved per unit of velocity: dt / c with c = spaceScale x voxel size of velocityX,
// c raised to 1e-7 when below it (or not a number) and lowered to FLT_MAX when above it.
float advectionStep(float dt, float spaceScale, const field_t& velocityX);

// The validity check every scheme opens with. `fields` lists the routine's arguments with the
// fields it writes last, from index `firstWritten` on. Refused, with the warning
// "[<routine>]: Some of input fields are invalid or have mismatched topology!" written by the
// pool's owner thread, when a field is empty, its grid differs from fields[0], an axis has
// fewer than 2 voxels (fewer than minZ along z), or a written field is also another argument.
bool checkAdvectionFields(const char* routine, const field_t* const* fields, int count, int firstWritten,
                          int64_t minZ = 2);

// Per-call constants of a grid: sizes, the step, and the clamp of traced positions per axis.
struct advectGrid_t {
  int64_t nx, ny, nz, slice, count;
  float step;
  float lo[3];        // lowest traced coordinate
  float hi[3];        // highest traced coordinate (n - 1.0001, or n - 2.0001 for the z of the sharp scheme)
  float baseMax[3];   // highest cell base: n - 2 (n - 3), so the upper corner stays inside the grid
  float nxf, slicef;  // nx and slice as floats, for flat indices computed in single precision
  bool floatIndex;    // count <= 2^24: every flat index is exact as a float
};

// zInset 1 keeps the z cell one layer away from both z faces (the sharp scheme's z curves).
advectGrid_t makeAdvectGrid(const fieldTopology_t& t, float step, int zInset = 0);

// Face tasks in one parallel loop: for every field, its six faces set to 0 (each border voxel
// written by one task only), and with `innerZ` also the inner voxels of layers z = 1 and
// z = nz - 2. No closing barrier.
void zeroFacesParallel(field_t* const* fields, int count, bool innerZ);

// Layer z = 1 := layer 2, then layer nz - 2 := layer nz - 3, as parallel tasks; with nz <= 4
// the two copies touch each other's layers and run in that order on one participant.
// No closing barrier.
void copyInnerZLayersParallel(field_t& field);

// ------------------------------------------------------------------ lane operations on float
// The scalar twins of the avxsf operations, with the same NaN rules.
inline float vmin(float a, float b) { return a < b ? a : b; }
inline float vmax(float a, float b) { return a > b ? a : b; }
inline float vfloor(float a) { return std::floor(a); }
inline bool cmpGt(float a, float b) { return a > b; }
inline float select(bool mask, float a, float b) { return mask ? a : b; }
using dravcore::cmpGt;
using dravcore::select;
using dravcore::vfloor;
using dravcore::vmax;
using dravcore::vmin;

template <class V>
inline V load(const float* p);
template <>
inline float load<float>(const float* p) {
  return *p;
}
template <>
inline avxsf load<avxsf>(const float* p) {
  return avxsf::load(p);
}
inline void store(float* p, float v) { *p = v; }
inline void store(float* p, avxsf v) { v.store(p); }

// a + t (b - a)
template <class V>
inline V lerp(V a, V b, V t) {
  return a + t * (b - a);
}

// ------------------------------------------------------------------ voxel coordinates
// Grid coordinates of consecutive flat indices, stepping x and carrying into y and z.
struct voxelCursor_t {
  int64_t x, y, z, nx, ny;

  voxelCursor_t(const advectGrid_t& g, int64_t i) : nx(g.nx), ny(g.ny) {
    z = i / g.slice;
    const int64_t r = i - z * g.slice;
    y = r / g.nx;
    x = r - y * g.nx;
  }
  void advance() {
    if (++x == nx) {
      x = 0;
      if (++y == ny) {
        y = 0;
        ++z;
      }
    }
  }
  // Coordinates of the next 8 voxels; the cursor moves past them.
  void next8(avxsf& X, avxsf& Y, avxsf& Z) {
    if (x + 8 <= nx) {
      X = avxsf(static_cast<float>(x)) + avxsf(0, 1, 2, 3, 4, 5, 6, 7);
      Y = avxsf(static_cast<float>(y));
      Z = avxsf(static_cast<float>(z));
      x += 7;
      advance();
      return;
    }
    alignas(32) float tx[8], ty[8], tz[8];
    for (int l = 0; l < 8; ++l) {
      tx[l] = static_cast<float>(x);
      ty[l] = static_cast<float>(y);
      tz[l] = static_cast<float>(z);
      advance();
    }
    X = avxsf::loadAligned(tx);
    Y = avxsf::loadAligned(ty);
    Z = avxsf::loadAligned(tz);
  }
};

// Bodies that also take two packets at once: body.pair(i, x0, y0, z0, x1, y1, z1) for voxels
// i .. i + 15, so a long body can start the second packet's work before the first one's ends.
template <class Body, class = void>
struct takesPairs : std::false_type {};
template <class Body>
struct takesPairs<Body, std::void_t<decltype(&Body::pair)>> : std::true_type {};

// Runs body(i, x, y, z) over [first, last): 8 voxels at a time with avxsf lanes (16 at a time
// through body.pair when it has one), the rest one by one with float lanes. The body is taken by
// value: a local copy whose constants no store through a float pointer can alias, so they stay
// in registers (bodies hold them by value).
template <class Body>
inline void forEachVoxel(const advectGrid_t& g, int64_t first, int64_t last, const Body body) {
  if (last <= first) return;
  voxelCursor_t cursor(g, first);
  int64_t i = first;
  if (!scalarPathForced()) {
    if constexpr (takesPairs<Body>::value) {
      for (; last - i >= 16; i += 16) {
        avxsf x0, y0, z0, x1, y1, z1;
        cursor.next8(x0, y0, z0);
        cursor.next8(x1, y1, z1);
        body.pair(i, x0, y0, z0, x1, y1, z1);
      }
    }
    for (; last - i >= 8; i += 8) {
      avxsf X, Y, Z;
      cursor.next8(X, Y, Z);
      body(i, X, Y, Z);
    }
  }
  for (; i < last; ++i) {
    body(i, static_cast<float>(cursor.x), static_cast<float>(cursor.y), static_cast<float>(cursor.z));
    cursor.advance();
  }
}

// The same without coordinates: body(i, lane tag), the tag a V of value 0.
template <class Body>
inline void forEachIndex(int64_t first, int64_t last, const Body body) {
  int64_t i = first;
  if (!scalarPathForced()) {
    for (; last - i >= 8; i += 8) body(i, avxsf::zero());
  }
  for (; i < last; ++i) body(i, 0.0f);
}

// One pass on the pool: [first, last) in chunks of kChunk, each run by forEachVoxel.
template <class Body>
inline void voxelPass(const advectGrid_t& g, int64_t first, int64_t last, const Body& body) {
  globalThreadPool().parallelFor(first, last, kChunk, [&](int64_t& b, int64_t& e) { forEachVoxel(g, b, e, body); });
}
template <class Body>
inline void indexPass(int64_t first, int64_t last, const Body& body) {
  globalThreadPool().parallelFor(first, last, kChunk, [&](int64_t& b, int64_t& e) { forEachIndex(b, e, body); });
}

// ------------------------------------------------------------------ cells of traced positions
// Flat indices of eight lanes; `consecutive` when lane l holds v[0] + l (neighbouring voxels
// traced into neighbouring cells, as in any smooth, slow flow): the gathers then load rows.
// Otherwise `twoRows` when every lane holds v[0] + l or v[0] + l + delta (`shifted` marks the
// latter lanes: the packet straddles a place where one coordinate's cell changes) and the rows
// at both starts, with the corner offsets, stay inside the grid: corner gathers then blend two
// row loads (see withCornerBase).
struct lanes64_t {
  alignas(32) int64_t v[8];
  bool consecutive;
  bool twoRows;
  int64_t delta;
  avxsf shifted;
};
template <class V>
struct laneIndex;
template <>
struct laneIndex<float> {
  using type = int64_t;
};
template <>
struct laneIndex<avxsf> {
  using type = lanes64_t;
};

// The cell of a traced position: flat index of its lowest corner and the fractions.
template <class V>
struct cell_t {
  V fx, fy, fz;
  typename laneIndex<V>::type base;
};

inline void setCellBase(const advectGrid_t& g, float bx, float by, float bz, int64_t& base) {
  base = static_cast<int64_t>(bx) + g.nx * static_cast<int64_t>(by) + g.slice * static_cast<int64_t>(bz);
}
// Rows of 8 from first and first + delta, at every corner offset (0 .. slice + nx + 1), stay
// inside the grid.
inline bool twoRowsInside(const advectGrid_t& g, int64_t first, int64_t delta) {
  const int64_t lowest = first + (delta < 0 ? delta : 0), highest = first + (delta > 0 ? delta : 0);
  return lowest >= 0 && highest + g.slice + g.nx + 9 <= g.count;
}

inline void setCellBase(const advectGrid_t& g, avxsf bx, avxsf by, avxsf bz, lanes64_t& base) {
  base.twoRows = false;
  base.delta = 0;
  base.shifted = avxsf::zero();
  if (g.floatIndex) {
    // Integer-valued and below 2^24 at every step, so exact.
    const __m256i i32 = _mm256_cvttps_epi32(bx + avxsf(g.nxf) * by + avxsf(g.slicef) * bz);
    const __m128i lo = _mm256_castsi256_si128(i32), hi = _mm256_extractf128_si256(i32, 1);
    const __m128i first = _mm_shuffle_epi32(lo, 0);
    // Each lane's offset from first + l.
    const __m128i offLo = _mm_sub_epi32(lo, _mm_add_epi32(first, _mm_setr_epi32(0, 1, 2, 3)));
    const __m128i offHi = _mm_sub_epi32(hi, _mm_add_epi32(first, _mm_setr_epi32(4, 5, 6, 7)));
    const __m128i zero = _mm_setzero_si128();
    const __m128i same = _mm_and_si128(_mm_cmpeq_epi32(offLo, zero), _mm_cmpeq_epi32(offHi, zero));
    base.consecutive = _mm_movemask_epi8(same) == 0xFFFF;
    _mm_store_si128(reinterpret_cast<__m128i*>(base.v + 0), _mm_cvtepi32_epi64(lo));
    _mm_store_si128(reinterpret_cast<__m128i*>(base.v + 2), _mm_cvtepi32_epi64(_mm_srli_si128(lo, 8)));
    _mm_store_si128(reinterpret_cast<__m128i*>(base.v + 4), _mm_cvtepi32_epi64(hi));
    _mm_store_si128(reinterpret_cast<__m128i*>(base.v + 6), _mm_cvtepi32_epi64(_mm_srli_si128(hi, 8)));
    if (base.consecutive) return;
    // Lane 0's offset is 0; with one other value it is the lowest or the highest offset.
    __m128i mn = _mm_min_epi32(offLo, offHi), mx = _mm_max_epi32(offLo, offHi);
    mn = _mm_min_epi32(mn, _mm_shuffle_epi32(mn, 0x4E));
    mx = _mm_max_epi32(mx, _mm_shuffle_epi32(mx, 0x4E));
    mn = _mm_min_epi32(mn, _mm_shuffle_epi32(mn, 0xB1));
    mx = _mm_max_epi32(mx, _mm_shuffle_epi32(mx, 0xB1));
    const int32_t low = _mm_cvtsi128_si32(mn), high = _mm_cvtsi128_si32(mx);
    if (low < 0 && high > 0) return;
    const int32_t delta = low < 0 ? low : high;
    const __m128i d = _mm_set1_epi32(delta);
    const __m128i shiftedLo = _mm_cmpeq_epi32(offLo, d), shiftedHi = _mm_cmpeq_epi32(offHi, d);
    const __m128i okLo = _mm_or_si128(shiftedLo, _mm_cmpeq_epi32(offLo, zero));
    const __m128i okHi = _mm_or_si128(shiftedHi, _mm_cmpeq_epi32(offHi, zero));
    if (_mm_movemask_epi8(_mm_and_si128(okLo, okHi)) != 0xFFFF || !twoRowsInside(g, base.v[0], delta)) return;
    base.twoRows = true;
    base.delta = delta;
    base.shifted =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_castsi128_ps(shiftedLo)), _mm_castsi128_ps(shiftedHi), 1);
    return;
  }
  const avxsi ix = truncToInt(bx), iy = truncToInt(by), iz = truncToInt(bz);
  for (int l = 0; l < 8; ++l) base.v[l] = ix.lane[l] + g.nx * int64_t(iy.lane[l]) + g.slice * int64_t(iz.lane[l]);
  base.consecutive = true;
  for (int l = 1; l < 8; ++l) base.consecutive = base.consecutive && base.v[l] == base.v[0] + l;
}

// Clamps a traced position per axis (a NaN coordinate goes to the upper bound) and finds its cell.
template <class V>
inline void locateCell(const advectGrid_t& g, V px, V py, V pz, cell_t<V>& c) {
  px = vmax(vmin(px, V(g.hi[0])), V(g.lo[0]));
  py = vmax(vmin(py, V(g.hi[1])), V(g.lo[1]));
  pz = vmax(vmin(pz, V(g.hi[2])), V(g.lo[2]));
  const V bx = vmin(vfloor(px), V(g.baseMax[0]));
  const V by = vmin(vfloor(py), V(g.baseMax[1]));
  const V bz = vmin(vfloor(pz), V(g.baseMax[2]));
  c.fx = px - bx;
  c.fy = py - by;
  c.fz = pz - bz;
  setCellBase(g, bx, by, bz, c.base);
}

// Traces voxel i along the velocity (sign -1 back, +1 forward) and finds the cell it lands in.
template <class V>
inline void traceCell(const advectGrid_t& g, const float* vx, const float* vy, const float* vz, int64_t i, V x, V y,
                      V z, float sign, cell_t<V>& c) {
  const V s(sign * g.step);
  locateCell(g, x + s * load<V>(vx + i), y + s * load<V>(vy + i), z + s * load<V>(vz + i), c);
}

// ------------------------------------------------------------------ gathers
// Four values per lane from two pairs of consecutive floats: (a[0], a[1], b[0], b[1]).
inline __m128 loadTwoPairs(const float* a, const float* b) {
  const __m128 lo = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(a));
  return _mm_loadh_pi(lo, reinterpret_cast<const __m64*>(b));
}

// rows[l] holds four values of lane l; out[k] gets value k of every lane.
inline void transposeLanes(const __m128 rows[8], avxsf out[4]) {
  const __m256 a0 = _mm256_insertf128_ps(_mm256_castps128_ps256(rows[0]), rows[4], 1);
  const __m256 a1 = _mm256_insertf128_ps(_mm256_castps128_ps256(rows[1]), rows[5], 1);
  const __m256 a2 = _mm256_insertf128_ps(_mm256_castps128_ps256(rows[2]), rows[6], 1);
  const __m256 a3 = _mm256_insertf128_ps(_mm256_castps128_ps256(rows[3]), rows[7], 1);
  transposeHalves(a0, a1, a2, a3, out);
}

// Values at offsets (o0, o0 + 1, o1, o1 + 1) from each lane's base.
inline void gatherTwoPairs(const float* p, const lanes64_t& base, int64_t o0, int64_t o1, avxsf out[4]) {
  if (base.consecutive) {
    const float* q = p + base.v[0];
    out[0] = avxsf::load(q + o0);
    out[1] = avxsf::load(q + o0 + 1);
    out[2] = avxsf::load(q + o1);
    out[3] = avxsf::load(q + o1 + 1);
    return;
  }
  __m128 rows[8];
  for (int l = 0; l < 8; ++l) rows[l] = loadTwoPairs(p + base.v[l] + o0, p + base.v[l] + o1);
  transposeLanes(rows, out);
}
inline void gatherTwoPairs(const float* p, int64_t base, int64_t o0, int64_t o1, float out[4]) {
  out[0] = p[base + o0];
  out[1] = p[base + o0 + 1];
  out[2] = p[base + o1];
  out[3] = p[base + o1 + 1];
}

// A packet known to be consecutive: lane l's base is first + l, so gathers are row loads.
struct rowBase_t {
  int64_t first;
};
inline void gatherTwoPairs(const float* p, rowBase_t base, int64_t o0, int64_t o1, avxsf out[4]) {
  const float* q = p + base.first;
  out[0] = avxsf::load(q + o0);
  out[1] = avxsf::load(q + o0 + 1);
  out[2] = avxsf::load(q + o1);
  out[3] = avxsf::load(q + o1 + 1);
}

// A packet whose lane l has base first + l, or first + l + delta in the `shifted` lanes: each
// value is the blend of two row loads. For corner offsets only (lanes64_t::twoRows).
struct twoRowBase_t {
  int64_t first, delta;
  avxsf shifted;
};
inline void gatherTwoPairs(const float* p, const twoRowBase_t& base, int64_t o0, int64_t o1, avxsf out[4]) {
  const float *q = p + base.first, *r = q + base.delta;
  out[0] = select(base.shifted, avxsf::load(r + o0), avxsf::load(q + o0));
  out[1] = select(base.shifted, avxsf::load(r + o0 + 1), avxsf::load(q + o0 + 1));
  out[2] = select(base.shifted, avxsf::load(r + o1), avxsf::load(q + o1));
  out[3] = select(base.shifted, avxsf::load(r + o1 + 1), avxsf::load(q + o1 + 1));
}

// Values at offsets o, o + 1, o + 2, o + 3 from each lane's base.
inline void gatherFour(const float* p, const lanes64_t& base, int64_t o, avxsf out[4]) {
  if (base.consecutive) {
    for (int k = 0; k < 4; ++k) out[k] = avxsf::load(p + base.v[0] + o + k);
    return;
  }
  __m128 rows[8];
  for (int l = 0; l < 8; ++l) rows[l] = _mm_loadu_ps(p + base.v[l] + o);
  transposeLanes(rows, out);
}
inline void gatherFour(const float* p, int64_t base, int64_t o, float out[4]) {
  for (int k = 0; k < 4; ++k) out[k] = p[base + o + k];
}

// The eight corners of the cell: c[a + 2b + 4c] = p[base + a + nx b + slice c].
template <class V, class B>
inline void gatherCorners(const float* p, const B& base, const advectGrid_t& g, V c[8]) {
  gatherTwoPairs(p, base, 0, g.nx, c);
  gatherTwoPairs(p, base, g.slice, g.slice + g.nx, c + 4);
}

// Calls f with the cheapest base form for corner gathers of the cell: row loads for a
// consecutive packet, blended row loads for a two-row one, else per-lane loads. The same
// values in every form.
template <class F>
inline void withCornerBase(const cell_t<avxsf>& c, F&& f) {
  if (c.base.consecutive) {
    f(rowBase_t{c.base.v[0]});
  } else if (c.base.twoRows) {
    f(twoRowBase_t{c.base.v[0], c.base.delta, c.base.shifted});
  } else {
    f(c.base);
  }
}
template <class F>
inline void withCornerBase(const cell_t<float>& c, F&& f) {
  f(c.base);
}

// Trilinear blend of the corners: along x, then y, then z.
template <class V>
inline V trilinear(const V c[8], V fx, V fy, V fz) {
  const V e00 = lerp(c[0], c[1], fx), e10 = lerp(c[2], c[3], fx);
  const V e01 = lerp(c[4], c[5], fx), e11 = lerp(c[6], c[7], fx);
  return lerp(lerp(e00, e10, fy), lerp(e01, e11, fy), fz);
}

template <class V>
inline void cornerRange(const V c[8], V& lo, V& hi) {
  lo = vmin(vmin(vmin(c[0], c[1]), vmin(c[2], c[3])), vmin(vmin(c[4], c[5]), vmin(c[6], c[7])));
  hi = vmax(vmax(vmax(c[0], c[1]), vmax(c[2], c[3])), vmax(vmax(c[4], c[5]), vmax(c[6], c[7])));
}

// max(lo, min(hi, v))
template <class V>
inline V clampTo(V v, V lo, V hi) {
  return vmax(lo, vmin(hi, v));
}

}  // namespace advection_detail
}  // namespace dravcore
