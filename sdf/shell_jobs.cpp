// The closed- and open-shell voxelizers.
#include "sdf/shell_jobs.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "core_system/logging.h"
#include "math/avxsf.h"
#include "sdf/sdf_limits.h"
#include "sdf/triangle_distance.h"

namespace dravcore {
namespace voxelize {
namespace {

constexpr const char* kInitGrid = "[Voxelizator]: Unable to init SDF grid!";
constexpr const char* kInitProxy = "[Voxelizator]: Unable to init proxy grid!";
constexpr const char* kAuxBuffers = "[Voxelizator]: unable to alloc aux buffers!";

// Float to index with saturation (huge bands and margins stay defined).
int64_t toIndex(float x) {
  constexpr float kLimit = 4.0e18f;
  if (!(x > -kLimit)) return x != x ? 0 : -static_cast<int64_t>(kLimit);
  if (!(x < kLimit)) return static_cast<int64_t>(kLimit);
  return static_cast<int64_t>(x);
}
int64_t floorToIndex(float x) { return toIndex(std::floor(x)); }
int64_t ceilToIndex(float x) { return toIndex(std::ceil(x)); }
int64_t clampIndex(int64_t x, int64_t lo, int64_t hi) { return x < lo ? lo : (x > hi ? hi : x); }

void triangleBounds(const triangle_t& t, vec3_t<float>& mn, vec3_t<float>& mx) {
  mn = mx = t.v[0];
  for (int c = 1; c < 3; ++c)
    for (int a = 0; a < 3; ++a) {
      mn[a] = std::min(mn[a], t.v[c][a]);
      mx[a] = std::max(mx[a], t.v[c][a]);
    }
}

void shellBounds(const GArray<triangle_t>& tris, vec3_t<float>& mn, vec3_t<float>& mx) {
  mn = vec3_t<float>(FLT_MAX);
  mx = vec3_t<float>(-FLT_MAX);
  for (const triangle_t& t : tris) {
    vec3_t<float> a, b;
    triangleBounds(t, a, b);
    for (int k = 0; k < 3; ++k) {
      mn[k] = std::min(mn[k], a[k]);
      mx[k] = std::max(mx[k], b[k]);
    }
  }
}

// Index range of one axis of a box grown by `margin`: floor / ceil of the scaled ends, minus
// the origin, clamped to the grid. False when it misses the grid.
bool axisRange(float mn, float mx, float margin, float inv, int64_t origin, int64_t n, int64_t& lo, int64_t& hi) {
  lo = floorToIndex((mn - margin) * inv) - origin;
  hi = ceilToIndex((mx + margin) * inv) - origin;
  if (hi < 0 || lo > n - 1) return false;
  lo = clampIndex(lo, 0, n - 1);
  hi = clampIndex(hi, 0, n - 1);
  return lo <= hi;
}

// The x range of a row (world y, z) whose distance to the triangle's plane can be below
// `reach`, intersected with [lo, hi]; false when the row has none. One voxel of slack on
// either side covers the rounding of the bound itself.
bool planeRowRange(const triangleQuery_t& q, const vec3_t<float>& unitNormal, float py, float pz, float reach,
                   float v, float inv, int64_t ox, int64_t& lo, int64_t& hi) {
  if (q.degenerate) return true;
  const float c0 = unitNormal.y * (py - q.v0.y) + unitNormal.z * (pz - q.v0.z);
  const float nx = unitNormal.x;
  if (std::fabs(nx) > 1.0e-3f) {
    float a = q.v0.x + (-reach - c0) / nx;
    float b = q.v0.x + (reach - c0) / nx;
    if (a > b) std::swap(a, b);
    const int64_t l = floorToIndex(a * inv) - ox - 1;
    const int64_t h = ceilToIndex(b * inv) - ox + 1;
    lo = std::max(lo, l);
    hi = std::min(hi, h);
    return lo <= hi;
  }
  (void)v;
  return std::fabs(c0) < reach * 1.001f + 1.0e-6f * (std::fabs(py) + std::fabs(pz) + 1.0f);
}

// World x positions of lanes ox + i .. ox + i + 7 at voxel size v.
inline avxsf laneX(int64_t ox, int64_t i, float v) {
  const float b = static_cast<float>(ox + i);
  // Lattice indices stay far below 2^24 in practice; the per-lane conversion keeps them exact
  // whatever the base.
  return avxsf(b, static_cast<float>(ox + i + 1), static_cast<float>(ox + i + 2), static_cast<float>(ox + i + 3),
               static_cast<float>(ox + i + 4), static_cast<float>(ox + i + 5), static_cast<float>(ox + i + 6),
               static_cast<float>(ox + i + 7)) *
         avxsf(v);
}

// A lower bound of the squared distances of 8 points (px, and a row whose squared y-z
// distance to the box is yz2) to a triangle: their squared distances to its bounding box.
inline avxsf boxBound8(avxsf px, float mnx, float mxx, float yz2) {
  const avxsf dx = vmax(vmax(avxsf(mnx) - px, px - avxsf(mxx)), avxsf(0.0f));
  return dx * dx + avxsf(yz2);
}

// Squared distance of a coordinate to [lo, hi].
inline float gap2(float p, float lo, float hi) {
  const float d = p < lo ? lo - p : (p > hi ? p - hi : 0.0f);
  return d * d;
}

// Lanes that can still improve: the bound (less a margin for the rounding of the distance
// kernel) is below the lane's current value. Other lanes would not be stored anyway.
inline int mayImprove(avxsf bound, const float* cur) {
  return movemask(cmpLt(bound, avxsf::loadAligned(cur) * avxsf(1.0001f)));
}

// ------------------------------------------------------------------ crossing tests

struct point2_t {
  double y, z, x;
};

// Edge function E(a, b, p) = (b.y - a.y)(p.z - a.z) - (b.z - a.z)(p.y - a.y), evaluated with
// the edge's endpoints in one fixed order so that the two triangles sharing an edge get
// exactly opposite values. Its sign is that of the point p - (eps, eps^2) for an infinitely
// small eps, so an exact 0 still gets a consistent side; 0 only for an edge of zero length
// in the (y, z) projection.
int edgeSign(const point2_t& a, const point2_t& b, double Y, double Z, double& value) {
  const bool flip = b.y < a.y || (b.y == a.y && b.z < a.z);
  const point2_t& p = flip ? b : a;
  const point2_t& q = flip ? a : b;
  double e = (q.y - p.y) * (Z - p.z) - (q.z - p.z) * (Y - p.y);
  int s;
  if (e > 0.0) {
    s = 1;
  } else if (e < 0.0) {
    s = -1;
  } else if (q.z != p.z) {
    s = q.z > p.z ? 1 : -1;
  } else if (q.y != p.y) {
    s = q.y > p.y ? -1 : 1;
  } else {
    s = 0;
  }
  if (flip) {
    e = -e;
    s = -s;
  }
  value = e;
  return s;
}

}  // namespace

// ---------------------------------------------------------------------- shared helpers

bool binTriangles(const GArray<triangle_t>& tris, int64_t oz, int64_t nz, float voxel, float margin,
                  int64_t slabHeight, slabBins_t& bins) {
  try {
    bins.slabHeight = slabHeight < 1 ? 1 : slabHeight;
    bins.slabs = nz > 0 ? (nz + bins.slabHeight - 1) / bins.slabHeight : 0;
    bins.start.assign(static_cast<size_t>(bins.slabs + 1), 0);
    const float inv = 1.0f / voxel;
    auto slabRange = [&](const triangle_t& t, int64_t& s0, int64_t& s1) {
      const float zmin = std::min(t.v[0].z, std::min(t.v[1].z, t.v[2].z));
      const float zmax = std::max(t.v[0].z, std::max(t.v[1].z, t.v[2].z));
      int64_t lo, hi;
      if (!axisRange(zmin, zmax, margin, inv, oz, nz, lo, hi)) return false;
      s0 = lo / bins.slabHeight;
      s1 = hi / bins.slabHeight;
      return true;
    };
    for (const triangle_t& t : tris) {
      int64_t s0, s1;
      if (!slabRange(t, s0, s1)) continue;
      for (int64_t s = s0; s <= s1; ++s) ++bins.start[static_cast<size_t>(s + 1)];
    }
    for (int64_t s = 0; s < bins.slabs; ++s) bins.start[s + 1] += bins.start[s];
    bins.tris.assign(bins.start[static_cast<size_t>(bins.slabs)], 0);
    std::vector<uint32_t> cursor(bins.start.begin(), bins.start.end() - 1);
    for (int64_t i = 0; i < tris.size; ++i) {
      int64_t s0, s1;
      if (!slabRange(tris[i], s0, s1)) continue;
      for (int64_t s = s0; s <= s1; ++s) bins.tris[cursor[s]++] = static_cast<uint32_t>(i);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

namespace {
template <typename T>
bool takeFrom(std::mutex& m, std::vector<GArray<T>>& list, int64_t count, GArray<T>& out) {
  std::lock_guard<std::mutex> lock(m);
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->capacity >= count && it->capacity / 2 <= count) {
      out.release();
      out = std::move(*it);
      list.erase(it);
      return true;
    }
  }
  return false;
}
}  // namespace

void spareStorage_t::add(GArray<float>&& a) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (a.capacity > 0) floats_.push_back(std::move(a));
}
void spareStorage_t::add(GArray<sdfTriRef_t>&& a) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (a.capacity > 0) records_.push_back(std::move(a));
}
bool spareStorage_t::take(int64_t count, GArray<float>& out) { return takeFrom(mutex_, floats_, count, out); }
bool spareStorage_t::take(int64_t count, GArray<sdfTriRef_t>& out) { return takeFrom(mutex_, records_, count, out); }

bool allocateGridUninitialized(CDataField3D<float>& field, float voxel, const int64_t lo[3], const int64_t dims[3],
                               spareStorage_t* spare) {
  field.release();
  const int64_t count = dims[0] * dims[1] * dims[2];
  if (count <= 0) return false;
  if (!(spare && spare->take(count, field.data)) && !field.data.reserve(count)) return false;
  field.data.size = count;
  field.topology = fieldTopology_t{dims[0], dims[1], dims[2], dims[0] * dims[1], count, lo[0], lo[1], lo[2], voxel, 0};
  return true;
}

namespace {

// The pool's grid for a world box (alignment 2, within the size limit), storage not
// initialized. Logs the grid line on failure.
bool poolGrid(sdfPool_t& pool, float v, const vec3_t<float>& mn, const vec3_t<float>& mx, spareStorage_t* spare) {
  voxelBounds_t b;
  if (!CDataField3D<float>::boxToVoxelBounds(v, mn, mx, b, 2)) {
    pool.distance.free();
    logError(kInitGrid);
    return false;
  }
  const int64_t dims[3] = {b.hi[0] - b.lo[0], b.hi[1] - b.lo[1], b.hi[2] - b.lo[2]};
  if (!sdfGridAllowed(dims, "[Voxelizator]") || !allocateGridUninitialized(pool.distance, v, b.lo, dims, spare)) {
    pool.distance.free();
    logError(kInitGrid);
    return false;
  }
  return true;
}

// Record array of one record per voxel, not initialized.
bool recordsUninitialized(GArray<sdfTriRef_t>& records, int64_t count, spareStorage_t* spare) {
  records.release();
  if (!(spare && spare->take(count, records)) && !records.reserve(count)) return false;
  records.size = count;
  return true;
}

int64_t slabHeightFor(int64_t nz, int64_t participants, int64_t perParticipant, int64_t minHeight = 2) {
  const int64_t want = participants * perParticipant;
  const int64_t h = (nz + want - 1) / want;
  return h < minHeight ? minHeight : h;
}

}  // namespace

// ---------------------------------------------------------------------- closed shells

void closedShellJob::fail(const char* line) {
  logError(line);
  ok_.store(false);
}

bool closedShellJob::prepare(int64_t participants) {
  const float v = params_.voxel;
  vec3_t<float> mn, mx;
  shellBounds(tris_, mn, mx);
  const float grow = 1.1f * v * 3.0f;
  mn = mn - vec3_t<float>(grow);
  mx = mx + vec3_t<float>(grow);
  if (!(v >= 0.001f)) {
    // The field refuses such a voxel size: an empty pool.
    pool_.distance.release();
    pool_.records.release();
    pool_.largestValue = 0.0f;
    return true;
  }
  if (!poolGrid(pool_, v, mn, mx, spare_)) {
    ok_.store(false);
    return false;
  }
  const fieldTopology_t& t = pool_.distance.topology;

  s_ = params_.proximityScale;
  const float m = static_cast<float>(std::min(t.nx, std::min(t.ny, t.nz)));
  if (m / s_ < 3.0f) {
    s_ = m * 0.2857143f;
    if (s_ < 1.0f) s_ = 1.0f;
  }

  proxy_.setName("proxyGrid");
  const vec3_t<float> half(0.5f * v);
  if (!proxy_.resizeToBox(v * s_, mn - half, mx + half, false, nullptr, 2, 3) || proxy_.empty()) {
    std::memset(pool_.distance.data.data, 0, static_cast<size_t>(t.count) * sizeof(float));
    proxy_.free();
    fail(kInitProxy);
    return false;
  }

  bool buffers = proxyRecords_.resize(proxy_.topology.count) && mask_.reserve(t.count) &&
                 recordsUninitialized(pool_.records, t.count, spare_);
  if (buffers) {
    mask_.size = t.count;
    const float e = std::max(params_.exactBand, params_.outsideBand - 0.05f);
    const float margin = std::max(e, 1.1f) * v + v;
    const float w = params_.proxyBand * v;
    const int64_t pnz = proxy_.topology.nz;
    buffers = binTriangles(tris_, t.oz, t.nz, v, margin, slabHeightFor(t.nz, participants, 8), bins_) &&
              binTriangles(tris_, proxy_.topology.oz, pnz, v * s_, w + v * s_, slabHeightFor(pnz, participants, 4, 1),
                           proxyBins_);
    try {
      scratch_.resize(static_cast<size_t>(participants));
      slabMax_.assign(static_cast<size_t>(bins_.slabs), 0.0f);
      proxySlabMax_.assign(static_cast<size_t>(proxyBins_.slabs), 0.0f);
    } catch (const std::bad_alloc&) {
      buffers = false;
    }
  }
  if (!buffers) {
    pool_.distance.free();
    pool_.records.release();
    release();
    fail(kAuxBuffers);
    return false;
  }
  prepared_ = true;
  return true;
}

void closedShellJob::release() {
  proxy_.free();
  proxyRecords_.release();
  mask_.release();
  for (auto& s : scratch_) s.release();
  bins_ = slabBins_t();
  proxyBins_ = slabBins_t();
}

void closedShellJob::runSlab(int64_t s, int64_t participant) {
  const fieldTopology_t& t = pool_.distance.topology;
  const float v = t.voxel, inv = 1.0f / v;
  const int64_t k0 = s * bins_.slabHeight, k1 = std::min(t.nz, k0 + bins_.slabHeight);
  float* dist = pool_.distance.data.data;
  sdfTriRef_t* rec = pool_.records.data;
  uint8_t* mask = mask_.data;
  const int64_t first = t.slice * k0, last = t.slice * k1;
  std::fill(dist + first, dist + last, FLT_MAX);
  std::memset(static_cast<void*>(rec + first), 0, static_cast<size_t>(last - first) * sizeof(sdfTriRef_t));
  std::memset(mask + first, 0, static_cast<size_t>(last - first));

  // 1. Crossings of the slab's columns with the shell, then the inside mask row by row.
  GArray<crossing_t>& cross = scratch_[static_cast<size_t>(participant)];
  cross.size = 0;
  const uint32_t* binBegin = bins_.tris.data() + bins_.start[s];
  const uint32_t* binEnd = bins_.tris.data() + bins_.start[s + 1];
  const double vd = static_cast<double>(v);
  for (const uint32_t* it = binBegin; it != binEnd; ++it) {
    const triangle_t& tri = tris_[*it];
    vec3_t<float> mn, mx;
    triangleBounds(tri, mn, mx);
    int64_t jlo = floorToIndex((mn.y - 1.1f * v) * inv) - t.oy, jhi = floorToIndex((mx.y + 1.1f * v) * inv) - t.oy;
    int64_t klo = floorToIndex((mn.z - 1.1f * v) * inv) - t.oz, khi = floorToIndex((mx.z + 1.1f * v) * inv) - t.oz;
    jlo = std::max<int64_t>(jlo, 0);
    jhi = std::min<int64_t>(jhi, t.ny - 1);
    klo = std::max<int64_t>(klo, k0);
    khi = std::min<int64_t>(khi, k1 - 1);
    if (jlo > jhi || klo > khi) continue;
    point2_t p[3];
    for (int c = 0; c < 3; ++c) p[c] = {tri.v[c].y, tri.v[c].z, tri.v[c].x};
    for (int64_t k = klo; k <= khi; ++k) {
      const double Z = static_cast<double>(t.oz + k) * vd;
      for (int64_t j = jlo; j <= jhi; ++j) {
        const double Y = static_cast<double>(t.oy + j) * vd;
        double e0, e1, e2;
        const int s0 = edgeSign(p[1], p[2], Y, Z, e0);
        if (s0 == 0) continue;
        const int s1 = edgeSign(p[2], p[0], Y, Z, e1);
        if (s1 != s0) continue;
        const int s2 = edgeSign(p[0], p[1], Y, Z, e2);
        if (s2 != s0) continue;
        const double sum = e0 + e1 + e2;
        const double x = sum != 0.0 ? (e0 * p[0].x + e1 * p[1].x + e2 * p[2].x) / sum : (p[0].x + p[1].x + p[2].x) / 3.0;
        // Counter-clockwise in (y, z) means a face normal with positive x: the ray leaves.
        const crossing_t c{static_cast<uint32_t>((k - k0) * t.ny + j), static_cast<float>(x), s0 > 0 ? -1 : 1, *it};
        if (!cross.push_back(c)) {
          ok_.store(false);
          return;
        }
      }
    }
  }
  std::sort(cross.begin(), cross.end(), [](const crossing_t& a, const crossing_t& b) {
    if (a.column != b.column) return a.column < b.column;
    if (a.x != b.x) return a.x < b.x;
    if (a.step != b.step) return a.step < b.step;
    return a.tri < b.tri;
  });
  for (int64_t c0 = 0; c0 < cross.size;) {
    int64_t c1 = c0;
    while (c1 < cross.size && cross[c1].column == cross[c0].column) ++c1;
    const int64_t j = cross[c0].column % t.ny, k = k0 + cross[c0].column / t.ny;
    uint8_t* row = mask + t.slice * k + t.nx * j;
    int64_t c = c0, wind = 0;
    for (int64_t i = 0; i < t.nx; ++i) {
      const float X = static_cast<float>(t.ox + i) * v;
      while (c < c1 && cross[c].x < X) wind += cross[c++].step;
      if (c == c1) break;  // above the last crossing: outside
      row[i] = wind > 0 ? 1 : 0;
    }
    c0 = c1;
  }

  // 2. Exact squared distances in the bands: the nearest triangle whose plane passes within
  // the band of the voxel's side (inside e v, outside the outside band).
  const float e = params_.exactBand, ob = params_.outsideBand;
  const float inLimit = (e * v) * (e * v), outLimit = (ob * v) * (ob * v);
  const float reach = std::max(e, ob) * v;
  const float margin = std::max(e, ob - 0.05f) * v;
  alignas(32) float limits[8], d2[8], w0[8], w1[8], cur[8];
  for (const uint32_t* it = binBegin; it != binEnd; ++it) {
    const triangle_t& tri = tris_[*it];
    const triangleQuery_t q(tri);
    const float nl = length(q.n);
    const vec3_t<float> un = nl > 0.0f ? q.n / nl : vec3_t<float>(0.0f);
    vec3_t<float> mn, mx;
    triangleBounds(tri, mn, mx);
    int64_t ilo, ihi, jlo, jhi, klo, khi;
    if (!axisRange(mn.x, mx.x, margin, inv, t.ox, t.nx, ilo, ihi) ||
        !axisRange(mn.y, mx.y, margin, inv, t.oy, t.ny, jlo, jhi) ||
        !axisRange(mn.z, mx.z, margin, inv, t.oz, t.nz, klo, khi))
      continue;
    klo = std::max(klo, k0);
    khi = std::min(khi, k1 - 1);
    const uint32_t meshIndex = idx_[*it];
    for (int64_t k = klo; k <= khi; ++k) {
      const float pz = static_cast<float>(t.oz + k) * v;
      const float z2 = gap2(pz, mn.z, mx.z);
      for (int64_t j = jlo; j <= jhi; ++j) {
        const float py = static_cast<float>(t.oy + j) * v;
        int64_t lo = ilo, hi = ihi;
        if (!planeRowRange(q, un, py, pz, reach, v, inv, t.ox, lo, hi)) continue;
        const float yz2 = gap2(py, mn.y, mx.y) + z2;
        const int64_t row = t.slice * k + t.nx * j;
        for (int64_t i = lo; i <= hi; i += 8) {
          const int n = static_cast<int>(std::min<int64_t>(8, hi - i + 1));
          for (int l = 0; l < 8; ++l) {
            const bool valid = l < n;
            limits[l] = valid ? (mask[row + i + l] ? inLimit : outLimit) : -1.0f;
            cur[l] = valid ? dist[row + i + l] : -1.0f;
          }
          const avxsf px = laneX(t.ox, i, v);
          if (!mayImprove(boxBound8(px, mn.x, mx.x, yz2), cur)) continue;
          const distance8_t r = triangleDistance8(q, px, py, pz);
          const avxsf accept = cmpLt(r.plane2, avxsf::loadAligned(limits)) & cmpLt(r.d2, avxsf::loadAligned(cur));
          int bits = movemask(accept);
          if (!bits) continue;
          r.d2.storeAligned(d2);
          r.w0.storeAligned(w0);
          r.w1.storeAligned(w1);
          while (bits) {
            const int l = __builtin_ctz(static_cast<unsigned>(bits));
            bits &= bits - 1;
            dist[row + i + l] = d2[l];
            rec[row + i + l] = sdfTriRef_t{weightToU16(w0[l]), weightToU16(w1[l]), meshIndex};
          }
        }
      }
    }
  }
}

void closedShellJob::runProxySlab(int64_t s) {
  const fieldTopology_t& t = proxy_.topology;
  const float vs = t.voxel, inv = 1.0f / vs;
  const int64_t k0 = s * proxyBins_.slabHeight, k1 = std::min(t.nz, k0 + proxyBins_.slabHeight);
  float* dist = proxy_.data.data;
  sdfTriRef_t* rec = proxyRecords_.data;
  std::fill(dist + t.slice * k0, dist + t.slice * k1, FLT_MAX);
  const float w = params_.proxyBand * params_.voxel;
  alignas(32) float d2[8], w0[8], w1[8], cur[8];
  if (w != 0.0f) {
    for (uint32_t b = proxyBins_.start[s]; b < proxyBins_.start[s + 1]; ++b) {
      const uint32_t ti = proxyBins_.tris[b];
      const triangleQuery_t q(tris_[ti]);
      vec3_t<float> mn, mx;
      triangleBounds(tris_[ti], mn, mx);
      int64_t ilo, ihi, jlo, jhi, klo, khi;
      if (!axisRange(mn.x, mx.x, w, inv, t.ox, t.nx, ilo, ihi) || !axisRange(mn.y, mx.y, w, inv, t.oy, t.ny, jlo, jhi) ||
          !axisRange(mn.z, mx.z, w, inv, t.oz, t.nz, klo, khi))
        continue;
      klo = std::max(klo, k0);
      khi = std::min(khi, k1 - 1);
      const uint32_t meshIndex = idx_[ti];
      for (int64_t k = klo; k <= khi; ++k) {
        const float pz = static_cast<float>(t.oz + k) * vs;
        const float z2 = gap2(pz, mn.z, mx.z);
        for (int64_t j = jlo; j <= jhi; ++j) {
          const float py = static_cast<float>(t.oy + j) * vs;
          const float yz2 = gap2(py, mn.y, mx.y) + z2;
          const int64_t row = t.slice * k + t.nx * j;
          for (int64_t i = ilo; i <= ihi; i += 8) {
            const int n = static_cast<int>(std::min<int64_t>(8, ihi - i + 1));
            for (int l = 0; l < 8; ++l) cur[l] = l < n ? dist[row + i + l] : -1.0f;
            const avxsf px = laneX(t.ox, i, vs);
            if (!mayImprove(boxBound8(px, mn.x, mx.x, yz2), cur)) continue;
            const distance8_t r = triangleDistance8(q, px, py, pz);
            int bits = movemask(cmpLt(r.d2, avxsf::loadAligned(cur)));
            if (!bits) continue;
            r.d2.storeAligned(d2);
            r.w0.storeAligned(w0);
            r.w1.storeAligned(w1);
            while (bits) {
              const int l = __builtin_ctz(static_cast<unsigned>(bits));
              bits &= bits - 1;
              dist[row + i + l] = d2[l];
              rec[row + i + l] = sdfTriRef_t{weightToU16(w0[l]), weightToU16(w1[l]), meshIndex};
            }
          }
        }
      }
    }
  }
  float m = 0.0f;
  for (int64_t i = t.slice * k0; i < t.slice * k1; ++i)
    if (dist[i] != FLT_MAX && dist[i] > m) m = dist[i];
  proxySlabMax_[static_cast<size_t>(s)] = m;
}

void closedShellJob::proxyToDistance(int64_t s) {
  const fieldTopology_t& t = proxy_.topology;
  const int64_t k0 = s * proxyBins_.slabHeight, k1 = std::min(t.nz, k0 + proxyBins_.slabHeight);
  const float fillValue = std::sqrt(proxyMax_);
  float* dist = proxy_.data.data;
  for (int64_t i = t.slice * k0; i < t.slice * k1; ++i) dist[i] = dist[i] == FLT_MAX ? fillValue : std::sqrt(dist[i]);
}

void closedShellJob::fillSlab(int64_t s) {
  const fieldTopology_t& t = pool_.distance.topology;
  const fieldTopology_t& pt = proxy_.topology;
  const float v = t.voxel;
  const float invPs = 1.0f / (v * s_);
  const int64_t k0 = s * bins_.slabHeight, k1 = std::min(t.nz, k0 + bins_.slabHeight);
  float* dist = pool_.distance.data.data;
  sdfTriRef_t* rec = pool_.records.data;
  const uint8_t* mask = mask_.data;
  const float* pd = proxy_.data.data;
  // Interior coordinates are clamped into the proxy grid, so every interior voxel gets a
  // positive depth, also where the proxy grid ends before the field does.
  const float limit[3] = {static_cast<float>(pt.nx) - 1.001f, static_cast<float>(pt.ny) - 1.001f,
                          static_cast<float>(pt.nz) - 1.001f};
  const float porigin[3] = {static_cast<float>(pt.ox), static_cast<float>(pt.oy), static_cast<float>(pt.oz)};
  float largest = 0.0f;
  for (int64_t k = k0; k < k1; ++k)
    for (int64_t j = 0; j < t.ny; ++j) {
      const int64_t row = t.slice * k + t.nx * j;
      for (int64_t i = 0; i < t.nx; ++i) {
        float& d = dist[row + i];
        if (!mask[row + i]) {
          d = d == FLT_MAX ? -FLT_MAX : -std::sqrt(d);
          continue;
        }
        if (d != FLT_MAX) {
          d = std::sqrt(d);
        } else {
          const int64_t abs[3] = {t.ox + i, t.oy + j, t.oz + k};
          float f[3];
          int64_t c[3], r[3];
          float fr[3];
          for (int a = 0; a < 3; ++a) {
            f[a] = (static_cast<float>(abs[a]) * v) * invPs - porigin[a];
            f[a] = f[a] >= 0.0f ? (f[a] < limit[a] ? f[a] : limit[a]) : 0.0f;
            const float fl = std::floor(f[a]);
            c[a] = static_cast<int64_t>(fl);
            fr[a] = f[a] - fl;
            r[a] = static_cast<int64_t>(std::round(f[a]));
          }
          rec[row + i] = proxyRecords_[r[0] + pt.nx * r[1] + pt.slice * r[2]];
          const float* b = pd + c[0] + pt.nx * c[1] + pt.slice * c[2];
          const float x00 = b[0] + (b[1] - b[0]) * fr[0];
          const float x10 = b[pt.nx] + (b[pt.nx + 1] - b[pt.nx]) * fr[0];
          const float x01 = b[pt.slice] + (b[pt.slice + 1] - b[pt.slice]) * fr[0];
          const float x11 = b[pt.slice + pt.nx] + (b[pt.slice + pt.nx + 1] - b[pt.slice + pt.nx]) * fr[0];
          const float y0 = x00 + (x10 - x00) * fr[1];
          const float y1 = x01 + (x11 - x01) * fr[1];
          d = y0 + (y1 - y0) * fr[2];
        }
        if (d > largest) largest = d;
      }
    }
  slabMax_[static_cast<size_t>(s)] = largest;
}

bool closedShellJob::run(const exec_t& ex) {
  if (ex.leader()) {
    ok_.store(true);
    prepared_ = false;
    prepare(ex.participants());
  }
  ex.sync();
  if (!ok_.load()) return false;
  if (!prepared_) return true;  // an empty pool (voxel size below the field's minimum)

  const int64_t fine = bins_.slabs, coarse = proxyBins_.slabs;
  ex.forEach(fine + coarse, [&](int64_t i, int64_t me) {
    if (i < fine)
      runSlab(i, me);
    else
      runProxySlab(i - fine);
  });
  ex.sync();
  if (!ok_.load()) {
    ex.sync();
    if (ex.leader()) {
      pool_.distance.free();
      pool_.records.release();
      release();
      logError(kAuxBuffers);
    }
    ex.sync();
    return false;
  }
  if (ex.leader()) {
    proxyMax_ = 0.0f;
    for (float m : proxySlabMax_) proxyMax_ = std::max(proxyMax_, m);
  }
  ex.sync();
  ex.forEach(coarse, [&](int64_t i, int64_t) { proxyToDistance(i); });
  ex.sync();
  ex.forEach(fine, [&](int64_t i, int64_t) { fillSlab(i); });
  ex.sync();
  if (ex.leader()) {
    float largest = 0.0f;
    for (float m : slabMax_) largest = std::max(largest, m);
    pool_.largestValue = largest;
    release();
  }
  ex.sync();
  return true;
}

// ---------------------------------------------------------------------- open shells

bool openShellJob::prepare() {
  const float v = params_.voxel, e = params_.exactBand;
  vec3_t<float> mn, mx;
  shellBounds(tris_, mn, mx);
  const float grow = (e + 3.1f) * v;
  mn = mn - vec3_t<float>(grow);
  mx = mx + vec3_t<float>(grow);
  if (!(v >= 0.001f)) {
    pool_.distance.release();
    pool_.records.release();
    pool_.largestValue = 0.0f;  // nothing reached: no depth
    return true;
  }
  if (!poolGrid(pool_, v, mn, mx, spare_)) {
    ok_.store(false);
    return false;
  }
  const fieldTopology_t& t = pool_.distance.topology;
  const float r = v * e + v * 2.1f;
  bool ok = recordsUninitialized(pool_.records, t.count, spare_) &&
            binTriangles(tris_, t.oz, t.nz, v, r + v, slabHeightFor(t.nz, 1, 8), bins_);
  if (ok) {
    try {
      slabMax_.assign(static_cast<size_t>(bins_.slabs), -FLT_MAX);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  if (!ok) {
    pool_.distance.free();
    pool_.records.release();
    logError(kInitGrid);
    ok_.store(false);
    return false;
  }
  prepared_ = true;
  return true;
}

void openShellJob::runSlab(int64_t s) {
  const fieldTopology_t& t = pool_.distance.topology;
  const float v = t.voxel, inv = 1.0f / v;
  const float r = v * params_.exactBand + v * 2.1f, r2 = r * r;
  const int64_t k0 = s * bins_.slabHeight, k1 = std::min(t.nz, k0 + bins_.slabHeight);
  float* dist = pool_.distance.data.data;
  sdfTriRef_t* rec = pool_.records.data;
  const int64_t first = t.slice * k0, last = t.slice * k1;
  std::fill(dist + first, dist + last, FLT_MAX);
  std::memset(static_cast<void*>(rec + first), 0, static_cast<size_t>(last - first) * sizeof(sdfTriRef_t));
  float stored = -FLT_MAX;
  alignas(32) float d2[8], w0[8], w1[8], cur[8];
  for (uint32_t b = bins_.start[s]; b < bins_.start[s + 1]; ++b) {
    const uint32_t ti = bins_.tris[b];
    const triangleQuery_t q(tris_[ti]);
    const float nl = length(q.n);
    const vec3_t<float> un = nl > 0.0f ? q.n / nl : vec3_t<float>(0.0f);
    vec3_t<float> mn, mx;
    triangleBounds(tris_[ti], mn, mx);
    int64_t ilo, ihi, jlo, jhi, klo, khi;
    if (!axisRange(mn.x, mx.x, r, inv, t.ox, t.nx, ilo, ihi) || !axisRange(mn.y, mx.y, r, inv, t.oy, t.ny, jlo, jhi) ||
        !axisRange(mn.z, mx.z, r, inv, t.oz, t.nz, klo, khi))
      continue;
    klo = std::max(klo, k0);
    khi = std::min(khi, k1 - 1);
    const uint32_t meshIndex = idx_[ti];
    for (int64_t k = klo; k <= khi; ++k) {
      const float pz = static_cast<float>(t.oz + k) * v;
      const float z2 = gap2(pz, mn.z, mx.z);
      for (int64_t j = jlo; j <= jhi; ++j) {
        const float py = static_cast<float>(t.oy + j) * v;
        int64_t lo = ilo, hi = ihi;
        if (!planeRowRange(q, un, py, pz, r, v, inv, t.ox, lo, hi)) continue;
        const float yz2 = gap2(py, mn.y, mx.y) + z2;
        const int64_t row = t.slice * k + t.nx * j;
        for (int64_t i = lo; i <= hi; i += 8) {
          const int n = static_cast<int>(std::min<int64_t>(8, hi - i + 1));
          for (int l = 0; l < 8; ++l) cur[l] = l < n ? std::min(dist[row + i + l], r2) : -1.0f;
          const avxsf px = laneX(t.ox, i, v);
          if (!mayImprove(boxBound8(px, mn.x, mx.x, yz2), cur)) continue;
          const distance8_t d = triangleDistance8(q, px, py, pz);
          int bits = movemask(cmpLt(d.plane2, avxsf(r2)) & cmpLt(d.d2, avxsf::loadAligned(cur)));
          if (!bits) continue;
          d.d2.storeAligned(d2);
          d.w0.storeAligned(w0);
          d.w1.storeAligned(w1);
          while (bits) {
            const int l = __builtin_ctz(static_cast<unsigned>(bits));
            bits &= bits - 1;
            dist[row + i + l] = d2[l];
            rec[row + i + l] = sdfTriRef_t{weightToU16(w0[l]), weightToU16(w1[l]), meshIndex};
            if (d2[l] > stored) stored = d2[l];
          }
        }
      }
    }
  }
  slabMax_[static_cast<size_t>(s)] = stored;
}

void openShellJob::finishSlab(int64_t s, float dmax) {
  const fieldTopology_t& t = pool_.distance.topology;
  const float band = 2.1f * t.voxel;
  const int64_t k0 = s * bins_.slabHeight, k1 = std::min(t.nz, k0 + bins_.slabHeight);
  float* dist = pool_.distance.data.data;
  for (int64_t i = t.slice * k0; i < t.slice * k1; ++i)
    dist[i] = dist[i] == FLT_MAX ? -band : (dmax - std::sqrt(dist[i])) - band;
}

bool openShellJob::run(const exec_t& ex) {
  if (ex.leader()) {
    ok_.store(true);
    prepared_ = false;
    prepare();
  }
  ex.sync();
  if (!ok_.load()) return false;
  if (!prepared_) return true;
  ex.forEach(bins_.slabs, [&](int64_t i, int64_t) { runSlab(i); });
  ex.sync();
  float m = -FLT_MAX;
  for (float x : slabMax_) m = std::max(m, x);
  const float dmax = m >= 0.0f ? std::sqrt(m) : 2.1f * params_.voxel;
  ex.forEach(bins_.slabs, [&](int64_t i, int64_t) { finishSlab(i, dmax); });
  ex.sync();
  if (ex.leader()) {
    pool_.largestValue = dmax - 2.1f * params_.voxel;
    bins_ = slabBins_t();
  }
  ex.sync();
  return true;
}

}  // namespace voxelize

// ---------------------------------------------------------------------- public one-thread forms

bool Voxelizator(sdfPoolList& pools, const GArray<triangle_t>& triangles, const GArray<uint32_t>& indices,
                 sdfPool_t& pool, const voxelizerParams_t& params) {
  (void)pools;
  voxelize::closedShellJob job(triangles, indices, pool, params);
  return job.run(voxelize::exec_t{});
}

bool voxelizatorOpen(sdfPoolList& pools, const GArray<triangle_t>& triangles, const GArray<uint32_t>& indices,
                     sdfPool_t& pool, const voxelizerParams_t& params) {
  (void)pools;
  voxelize::openShellJob job(triangles, indices, pool, params);
  return job.run(voxelize::exec_t{});
}

}  // namespace dravcore
