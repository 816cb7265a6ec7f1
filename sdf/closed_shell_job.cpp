// The closed-shell voxelizer: proxy grid by block search, fine grid by tiles of rows.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core_system/logging.h"
#include "math/avxsf.h"
#include "math/field3d.h"
#include "math/field_limits.h"
#include "math/field_voxel_size.h"
#include "sdf/shell_job_kernels.h"
#include "sdf/shell_jobs.h"
#include "sdf/triangle_distance.h"

namespace dravcore {
namespace voxelize {
namespace {

constexpr const char* kInitProxy = "[Voxelizator]: Unable to init proxy grid!";
constexpr const char* kAuxBuffers = "[Voxelizator]: unable to alloc aux buffers!";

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

namespace {

// Lanes of an 8-voxel packet of a row: the valid lanes (the first n), and the lanes whose
// mask byte is set (8 bytes are read; mask buffers carry 8 bytes of padding).
inline avxsf validLanes(int n) {
  return cmpLt(avxsf(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f), avxsf(static_cast<float>(n)));
}
inline avxsf maskLanes(const uint8_t* m) {
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(m));
  const __m128i lo = _mm_cvtepu8_epi32(b), hi = _mm_cvtepu8_epi32(_mm_srli_si128(b, 4));
  const __m256 f = _mm256_cvtepi32_ps(_mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1));
  return cmpNeq(f, avxsf(0.0f));
}
// Lattice x positions (base + lane) * v, each lane converted from its own integer as laneX
// does, for bases that fit 32 bits.
inline avxsf laneX32(int64_t base, float v) {
  const __m128i b = _mm_set1_epi32(static_cast<int32_t>(base));
  const __m128i lo = _mm_add_epi32(b, _mm_setr_epi32(0, 1, 2, 3)), hi = _mm_add_epi32(b, _mm_setr_epi32(4, 5, 6, 7));
  return avxsf(_mm256_cvtepi32_ps(_mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1))) * avxsf(v);
}

// What a triangle reaches on the fine grid: its band box (the index range at the band margin
// on all three axes) and its crossing columns (both clamped to the grid).
struct fineReach_t {
  vec3_t<float> mn, mx;
  bool band, cross;
  int64_t lo[3], hi[3];
  int64_t cj0, cj1, ck0, ck1;
};

inline fineReach_t fineReach(const triangle_t& tri, const fieldTopology_t& t, float margin) {
  fineReach_t r;
  triangleBounds(tri, r.mn, r.mx);
  const float v = t.voxel, inv = 1.0f / v;
  r.band = axisRange(r.mn.x, r.mx.x, margin, inv, t.ox, t.nx, r.lo[0], r.hi[0]) &&
           axisRange(r.mn.y, r.mx.y, margin, inv, t.oy, t.ny, r.lo[1], r.hi[1]) &&
           axisRange(r.mn.z, r.mx.z, margin, inv, t.oz, t.nz, r.lo[2], r.hi[2]);
  r.cj0 = std::max<int64_t>(floorToIndex((r.mn.y - 1.1f * v) * inv) - t.oy, 0);
  r.cj1 = std::min<int64_t>(floorToIndex((r.mx.y + 1.1f * v) * inv) - t.oy, t.ny - 1);
  r.ck0 = std::max<int64_t>(floorToIndex((r.mn.z - 1.1f * v) * inv) - t.oz, 0);
  r.ck1 = std::min<int64_t>(floorToIndex((r.mx.z + 1.1f * v) * inv) - t.oz, t.nz - 1);
  r.cross = r.cj0 <= r.cj1 && r.ck0 <= r.ck1;
  return r;
}

// Offsets of the 8 lanes of a 2 x 2 x 2 block of proxy voxels.
constexpr int kBlockDx[8] = {0, 1, 0, 1, 0, 1, 0, 1};
constexpr int kBlockDy[8] = {0, 0, 1, 1, 0, 0, 1, 1};
constexpr int kBlockDz[8] = {0, 0, 0, 0, 1, 1, 1, 1};

constexpr int64_t kReachCap = 254;  // cell reach values are bytes

// Nearest float at or below / at or above a double.
float floatDown(double x) {
  float f = static_cast<float>(x);
  return static_cast<double>(f) > x ? std::nextafter(f, -FLT_MAX) : f;
}
float floatUp(double x) {
  float f = static_cast<float>(x);
  return static_cast<double>(f) < x ? std::nextafter(f, FLT_MAX) : f;
}

}  // namespace

void closedShellJob::fail(const char* line) {
  logError(line);
  m_ok.store(false);
}

void closedShellJob::tileRange(int64_t tile, int64_t& j0, int64_t& j1, int64_t& k0, int64_t& k1) const {
  const fieldTopology_t& t = m_pool.distance.topology;
  const int64_t ty = tile % m_tilesY, tz = tile / m_tilesY;
  j0 = ty * m_tileW;
  j1 = std::min(t.ny, j0 + m_tileW);
  k0 = tz * m_tileH;
  k1 = std::min(t.nz, k0 + m_tileH);
}

bool closedShellJob::prepare(int64_t participants) {
  const float v = m_params.voxel;
  vec3_t<float> mn, mx;
  shellBounds(m_tris, mn, mx);
  const float grow = 1.1f * v * 3.0f;
  mn = mn - vec3_t<float>(grow);
  mx = mx + vec3_t<float>(grow);
  if (!fieldHoldsVoxelSize(v)) {
    // The field refuses such a voxel size: an empty pool.
    m_pool.distance.release();
    m_pool.records.release();
    m_pool.largestValue = 0.0f;
    return true;
  }
  if (!poolGrid(m_pool, v, mn, mx, m_spare)) {
    m_ok.store(false);
    return false;
  }
  const fieldTopology_t& t = m_pool.distance.topology;

  m_s = m_params.proximityScale;
  const float m = static_cast<float>(std::min(t.nx, std::min(t.ny, t.nz)));
  if (m / m_s < 3.0f) {
    m_s = m * 0.2857143f;
    if (m_s < 1.0f) m_s = 1.0f;
  }

  m_proxy.setName("proxyGrid");
  const vec3_t<float> half(0.5f * v);
  if (!m_proxy.resizeToBox(v * m_s, mn - half, mx + half, false, nullptr, 2, 3) || m_proxy.empty()) {
    std::memset(m_pool.distance.data.data, 0, static_cast<size_t>(t.count) * sizeof(float));
    m_proxy.free();
    fail(kInitProxy);
    return false;
  }
  const fieldTopology_t& pt = m_proxy.topology;

  // Tiles: about 16 per participant, of whole x rows.
  const int64_t want = std::max<int64_t>(1, participants) * 16;
  const int64_t area = std::max<int64_t>(1, t.ny * t.nz / want);
  m_tileH = std::min<int64_t>(t.nz, std::max<int64_t>(2, static_cast<int64_t>(std::sqrt(static_cast<double>(area)))));
  m_tileW = std::min<int64_t>(t.ny, std::max<int64_t>(2, area / m_tileH));
  m_tilesY = (t.ny + m_tileW - 1) / m_tileW;
  m_tileCount = m_tilesY * ((t.nz + m_tileH - 1) / m_tileH);

  // Shell indices keep their top bit free (proxy entries use it).
  bool buffers = m_tris.count < (int64_t(1) << 31) && recordsUninitialized(m_pool.records, t.count, m_spare);
  if (buffers) {
    try {
      m_proxyRecords.resize(static_cast<size_t>(pt.count));
      m_scratch.resize(static_cast<size_t>(participants));
      for (tileScratch_t& s : m_scratch) {
        s.mask.resize(static_cast<size_t>(m_tileW * m_tileH * t.nx + 8));
        std::fill(s.measured, s.measured + 256, UINT32_MAX);
        s.usedCount = 0;
      }
      m_tileMax.assign(static_cast<size_t>(m_tileCount), 0.0f);
      m_proxyRowMax.assign(static_cast<size_t>(((pt.ny + 1) / 2) * ((pt.nz + 1) / 2)), 0.0f);
    } catch (const std::bad_alloc&) {
      buffers = false;
    }
  }
  if (!buffers) {
    m_pool.distance.free();
    m_pool.records.release();
    release();
    fail(kAuxBuffers);
    return false;
  }
  m_prepared = true;
  return true;
}

bool closedShellJob::buildTileLists() {
  // Every triangle whose band box or crossing columns meet a tile, in shell order.
  const fieldTopology_t& t = m_pool.distance.topology;
  const float margin = std::max(m_params.exactBand, m_params.outsideBand - 0.05f) * t.voxel;
  try {
    // Per triangle, its tile range (first, last in y, then in z); first y > last y when none.
    scratchVector<int32_t> range(static_cast<size_t>(m_tris.count) * 4);
    m_tileStart.assign(static_cast<size_t>(m_tileCount + 1), 0);
    uint64_t total = 0;
    for (int64_t i = 0; i < m_tris.count; ++i) {
      int32_t* r = &range[static_cast<size_t>(i) * 4];
      const fineReach_t f = fineReach(m_tris[i], t, margin);
      if (!f.band && !f.cross) {
        r[0] = 1;
        r[1] = 0;
        continue;
      }
      int64_t jl = INT64_MAX, jh = -1, kl = INT64_MAX, kh = -1;
      if (f.band) jl = f.lo[1], jh = f.hi[1], kl = f.lo[2], kh = f.hi[2];
      if (f.cross) {
        jl = std::min(jl, f.cj0);
        jh = std::max(jh, f.cj1);
        kl = std::min(kl, f.ck0);
        kh = std::max(kh, f.ck1);
      }
      r[0] = static_cast<int32_t>(jl / m_tileW);
      r[1] = static_cast<int32_t>(jh / m_tileW);
      r[2] = static_cast<int32_t>(kl / m_tileH);
      r[3] = static_cast<int32_t>(kh / m_tileH);
      for (int64_t z = r[2]; z <= r[3]; ++z)
        for (int64_t y = r[0]; y <= r[1]; ++y) ++m_tileStart[static_cast<size_t>(z * m_tilesY + y + 1)];
      total += static_cast<uint64_t>((r[3] - r[2] + 1) * (r[1] - r[0] + 1));
    }
    if (total > UINT32_MAX) return false;
    for (int64_t i = 0; i < m_tileCount; ++i) m_tileStart[i + 1] += m_tileStart[i];
    m_tileTris.resize(static_cast<size_t>(total));
    scratchVector<uint32_t> cursor(m_tileStart.begin(), m_tileStart.end() - 1);
    for (int64_t i = 0; i < m_tris.count; ++i) {
      const int32_t* r = &range[static_cast<size_t>(i) * 4];
      if (r[0] > r[1]) continue;
      for (int64_t z = r[2]; z <= r[3]; ++z)
        for (int64_t y = r[0]; y <= r[1]; ++y) m_tileTris[cursor[z * m_tilesY + y]++] = static_cast<uint32_t>(i);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Where a triangle goes among the proxy cells: the proxy index box its band reaches, and the
// cells listing it (a single one, nearest to the centre of its box, when the box spans at most
// two cells per axis, with how far the box reaches beyond that cell).
struct closedShellJob::proxyPlace_t {
  float box[6];
  int64_t c0[3], c1[3];
  bool single;
  double spread;
};

struct closedShellJob::proxyPlacer_t {
  float w, pinv;
  double dinv;
  int64_t pn[3], po[3];

  proxyPlacer_t(const fieldTopology_t& pt, float band)
      : w(band),
        pinv(1.0f / pt.voxel),
        dinv(1.0 / static_cast<double>(pt.voxel)),
        pn{pt.nx, pt.ny, pt.nz},
        po{pt.ox, pt.oy, pt.oz} {}

  // False when the triangle's band reaches no proxy voxel.
  bool operator()(const triangle_t& tri, proxyPlace_t& p) const {
    vec3_t<float> mn, mx;
    triangleBounds(tri, mn, mx);
    int64_t lo[3], hi[3];
    for (int a = 0; a < 3; ++a)
      if (!axisRange(mn[a], mx[a], w, pinv, po[a], pn[a], lo[a], hi[a])) return false;
    p.single = true;
    double rel0[3], rel1[3];
    for (int a = 0; a < 3; ++a) {
      p.box[2 * a] = static_cast<float>(lo[a]);
      p.box[2 * a + 1] = static_cast<float>(hi[a]);
      rel0[a] = static_cast<double>(mn[a]) * dinv - static_cast<double>(po[a]);
      rel1[a] = static_cast<double>(mx[a]) * dinv - static_cast<double>(po[a]);
      const double last = static_cast<double>(pn[a] - 1);
      p.c0[a] = static_cast<int64_t>(std::max(0.0, std::min(last, std::floor(rel0[a] + 0.5 - 1.0e-3))));
      p.c1[a] = static_cast<int64_t>(std::max(0.0, std::min(last, std::floor(rel1[a] + 0.5 + 1.0e-3))));
      if (p.c1[a] - p.c0[a] > 1) p.single = false;
    }
    p.spread = 0.0;
    if (p.single)
      for (int a = 0; a < 3; ++a) {
        const double last = static_cast<double>(pn[a] - 1);
        const double c = std::max(0.0, std::min(last, std::floor(0.5 * (rel0[a] + rel1[a]) + 0.5)));
        p.c0[a] = p.c1[a] = static_cast<int64_t>(c);
        p.spread = std::max(p.spread, std::max(rel1[a] - c, c - rel0[a]));
      }
    return true;
  }
};

bool closedShellJob::buildProxyCells() {
  // Every triangle whose proxy band reaches some proxy voxel is entered in proxy cells (cell c
  // owns the points nearest to proxy voxel c): a small one in the cell nearest to the centre
  // of its box, a larger one in every cell its box touches. Each cell gets a box that holds
  // what its entries have inside the cell.
  m_cells.clear();
  m_entries.clear();
  m_cellGroups.clear();
  const float w = m_params.proxyBand * m_params.voxel;
  if (w == 0.0f) return true;
  const proxyPlacer_t place(m_proxy.topology, w);
  double spread = 0.5;
  try {
    uint64_t total = 0;
    if (!countProxyEntries(place, spread, total)) return false;
    fillProxyCells(place, total);
  } catch (const std::bad_alloc&) {
    return false;
  }
  setCellReach(spread, w);
  return buildCellGroups();
}

bool closedShellJob::countProxyEntries(const proxyPlacer_t& place, double& spread, uint64_t& total) {
  const fieldTopology_t& pt = m_proxy.topology;
  const proxyCell_t emptyCell{
      {FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX}, {65535, 0, 65535, 0, 65535, 0}, 0};
  m_cells.assign(static_cast<size_t>(pt.count + 1), emptyCell);
  total = 0;
  proxyPlace_t p;
  for (int64_t i = 0; i < m_tris.count; ++i) {
    if (!place(m_tris[i], p)) continue;
    spread = std::max(spread, p.spread);
    for (int64_t z = p.c0[2]; z <= p.c1[2]; ++z)
      for (int64_t y = p.c0[1]; y <= p.c1[1]; ++y)
        for (int64_t x = p.c0[0]; x <= p.c1[0]; ++x) ++m_cells[static_cast<size_t>(x + pt.nx * y + pt.slice * z)].first;
    total += static_cast<uint64_t>((p.c1[0] - p.c0[0] + 1) * (p.c1[1] - p.c0[1] + 1) * (p.c1[2] - p.c0[2] + 1));
  }
  return total <= UINT32_MAX;
}

void closedShellJob::fillProxyCells(const proxyPlacer_t& place, uint64_t total) {
  const fieldTopology_t& pt = m_proxy.topology;
  const double dvs = static_cast<double>(pt.voxel);
  auto index16 = [](float x) { return static_cast<uint16_t>(std::min(x, 65535.0f)); };
  // Counts to first entries; the cursor of each cell runs from its first to the next one's.
  scratchVector<uint32_t> cursor(static_cast<size_t>(pt.count));
  uint32_t sum = 0;
  for (int64_t c = 0; c <= pt.count; ++c) {
    const uint32_t n = m_cells[c].first;
    m_cells[c].first = sum;
    if (c < pt.count) cursor[c] = sum;
    sum += n;
  }
  m_entries.resize(static_cast<size_t>(total));
  proxyPlace_t p;
  for (int64_t i = 0; i < m_tris.count; ++i) {
    const triangle_t& tri = m_tris[i];
    if (!place(tri, p)) continue;
    proxyEntry_t e;
    for (int c = 0; c < 3; ++c)
      for (int a = 0; a < 3; ++a) e.corner[3 * c + a] = tri.v[c][a];
    std::memcpy(e.box, p.box, sizeof(e.box));
    e.tri = static_cast<uint32_t>(i) | (p.single ? 0u : kSeveralCells);
    vec3_t<float> mn, mx;
    triangleBounds(tri, mn, mx);
    for (int64_t z = p.c0[2]; z <= p.c1[2]; ++z)
      for (int64_t y = p.c0[1]; y <= p.c1[1]; ++y)
        for (int64_t x = p.c0[0]; x <= p.c1[0]; ++x) {
          const int64_t c = x + pt.nx * y + pt.slice * z;
          m_entries[cursor[c]++] = e;
          proxyCell_t& cell = m_cells[static_cast<size_t>(c)];
          const int64_t cc[3] = {x, y, z};
          for (int a = 0; a < 3; ++a) {
            cell.reach[2 * a] = std::min(cell.reach[2 * a], index16(p.box[2 * a]));
            cell.reach[2 * a + 1] = std::max(cell.reach[2 * a + 1], index16(p.box[2 * a + 1]));
            float lo = mn[a], hi = mx[a];
            if (!p.single) {
              // Only the part inside the cell (widened a little against rounding).
              const double base = static_cast<double>(place.po[a] + cc[a]);
              lo = std::max(lo, floatDown((base - 0.502) * dvs));
              hi = std::min(hi, floatUp((base + 0.502) * dvs));
              if (lo > hi) continue;
            }
            cell.box[2 * a] = std::min(cell.box[2 * a], lo);
            cell.box[2 * a + 1] = std::max(cell.box[2 * a + 1], hi);
          }
        }
  }
}

void closedShellJob::setCellReach(double spread, float w) {
  const fieldTopology_t& pt = m_proxy.topology;
  // The reach of a triangle beyond the cell listing it, in cells, plus slack for the
  // rounding of lattice positions far from the origin.
  const double latticeSlack =
      std::ldexp(static_cast<double>(std::abs(pt.ox) + std::abs(pt.oy) + std::abs(pt.oz) + pt.nx + pt.ny + pt.nz), -22);
  m_cellSpread = static_cast<float>(std::max(spread, 0.502) + latticeSlack + 1.0e-3);
  // A proxy band reaches at most w / vs + 1 cells beyond its triangle's box: cells further
  // than that plus the spread hold nothing for a voxel; in groups, a cell rho rings from a
  // block lies at most (rho + 3) / 4 group rings from the block's group.
  const double dinv = 1.0 / static_cast<double>(pt.voxel);
  const double rings =
      std::min(1.0e6, std::ceil(static_cast<double>(m_cellSpread) + static_cast<double>(w) * dinv + 2.5));
  m_groupRings = static_cast<int64_t>(std::floor((rings + 3.0) / 4.0));
}

bool closedShellJob::buildCellGroups() {
  // Groups: boxes, and the reach (axis by axis: the Chebyshev distance is the largest of the
  // three axis distances).
  const fieldTopology_t& pt = m_proxy.topology;
  const int64_t pn[3] = {pt.nx, pt.ny, pt.nz};
  for (int a = 0; a < 3; ++a) m_groups[a] = (pn[a] + 3) / 4;
  const int64_t gcount = m_groups[0] * m_groups[1] * m_groups[2];
  const int64_t cap = std::min<int64_t>(kReachCap, m_groupRings + 1);
  try {
    m_cellGroups.assign(static_cast<size_t>(gcount),
                        cellGroup_t{{FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX},
                                    {65535, 0, 65535, 0, 65535, 0},
                                    static_cast<uint8_t>(cap)});
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int64_t z = 0; z < pt.nz; ++z)
    for (int64_t y = 0; y < pt.ny; ++y)
      for (int64_t x = 0; x < pt.nx; ++x) {
        const proxyCell_t& cell = m_cells[static_cast<size_t>(x + pt.nx * y + pt.slice * z)];
        if (cell.first == (&cell + 1)->first) continue;
        cellGroup_t& g = m_cellGroups[static_cast<size_t>(x / 4 + m_groups[0] * (y / 4 + m_groups[1] * (z / 4)))];
        g.ring = 0;
        for (int a = 0; a < 3; ++a) {
          g.box[2 * a] = std::min(g.box[2 * a], cell.box[2 * a]);
          g.box[2 * a + 1] = std::max(g.box[2 * a + 1], cell.box[2 * a + 1]);
          g.reach[2 * a] = std::min(g.reach[2 * a], cell.reach[2 * a]);
          g.reach[2 * a + 1] = std::max(g.reach[2 * a + 1], cell.reach[2 * a + 1]);
        }
      }
  return spreadGroupRings(cap);
}

bool closedShellJob::spreadGroupRings(int64_t cap) {
  const int64_t stride[3] = {1, m_groups[0], m_groups[0] * m_groups[1]};
  std::vector<uint8_t> line;
  try {
    line.resize(static_cast<size_t>(std::max(m_groups[0], std::max(m_groups[1], m_groups[2]))));
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int a = 0; a < 3; ++a) {
    const int b = a == 0 ? 1 : 0, c = a == 2 ? 1 : 2;
    for (int64_t q = 0; q < m_groups[c]; ++q)
      for (int64_t s = 0; s < m_groups[b]; ++s) {
        cellGroup_t* base = m_cellGroups.data() + s * stride[b] + q * stride[c];
        for (int64_t x = 0; x < m_groups[a]; ++x) line[x] = base[x * stride[a]].ring;
        for (int64_t x = 0; x < m_groups[a]; ++x) {
          // The least over offsets d of max(d, line[x +- d]); offsets past the best so far
          // cannot lower it.
          int64_t best = line[x];
          for (int64_t d = 1; d < best; ++d) {
            const int64_t l = x - d >= 0 ? line[x - d] : cap, h = x + d < m_groups[a] ? line[x + d] : cap;
            best = std::min(best, std::max(d, std::min(l, h)));
          }
          base[x * stride[a]].ring = static_cast<uint8_t>(best);
        }
      }
  }
  return true;
}

void closedShellJob::release() {
  m_proxy.free();
  scratchVector<sdfTriRef_t>().swap(m_proxyRecords);
  for (auto& s : m_scratch) {
    s.crossings.release();
    std::vector<uint8_t>().swap(s.mask);
  }
  scratchVector<uint32_t>().swap(m_tileStart);
  scratchVector<uint32_t>().swap(m_tileTris);
  scratchVector<proxyCell_t>().swap(m_cells);
  scratchVector<proxyEntry_t>().swap(m_entries);
  scratchVector<cellGroup_t>().swap(m_cellGroups);
}

namespace {

// Lanes whose distance to what a box holds may be below (or equal to) their best so far.
inline avxsf nearBox(const float* b, avxsf px, avxsf py, avxsf pz, avxsf bound) {
  const avxsf zero(0.0f);
  const avxsf gx = vmax(vmax(avxsf(b[0]) - px, px - avxsf(b[1])), zero);
  const avxsf gy = vmax(vmax(avxsf(b[2]) - py, py - avxsf(b[3])), zero);
  const avxsf gz = vmax(vmax(avxsf(b[4]) - pz, pz - avxsf(b[5])), zero);
  return cmpLe(gx * gx + gy * gy + gz * gz, bound);
}

}  // namespace

// The 8 voxels of a 2 x 2 x 2 block of the proxy grid as lanes: their indices, lattice
// positions and the nearest triangle found so far.
struct closedShellJob::proxyLanes_t {
  alignas(32) float best[8], bw0[8], bw1[8];
  alignas(32) float li[8], lj[8], lk[8], valid[8], pxs[8], pys[8], pzs[8];
  uint32_t bestTri[8];
  int64_t voxel[8];  // -1: outside the grid
  // The lanes as vectors, once the block is set up.
  avxsf LI, LJ, LK, inGrid, px, py, pz;

  // Lanes the proxy band of some triangle of a cell or group reaches (whose index box holds
  // them) and whose distance to what it holds may be below their best so far.
  avxsf reachable(const float* b, const uint16_t* reach, avxsf bound) const {
    auto upTo = [](uint16_t hi) { return hi == 65535 ? FLT_MAX : static_cast<float>(hi); };
    const avxsf in = cmpGe(LI, avxsf(static_cast<float>(reach[0]))) & cmpLe(LI, avxsf(upTo(reach[1]))) &
                     cmpGe(LJ, avxsf(static_cast<float>(reach[2]))) & cmpLe(LJ, avxsf(upTo(reach[3]))) &
                     cmpGe(LK, avxsf(static_cast<float>(reach[4]))) & cmpLe(LK, avxsf(upTo(reach[5])));
    return in & nearBox(b, px, py, pz, bound);
  }
};

void closedShellJob::tileScratch_t::clearMeasured() {
  for (int u = 0; u < usedCount; ++u) measured[used[u]] = UINT32_MAX;
  usedCount = 0;
}

bool closedShellJob::tileScratch_t::measuredBefore(uint32_t tri) {
  for (uint32_t h = (tri * 2654435761u) >> 24, n = 0; n < 256; ++n, h = (h + 1) & 255) {
    if (measured[h] == tri) return true;
    if (measured[h] == UINT32_MAX) {
      if (usedCount < 128) {
        measured[h] = tri;
        used[usedCount++] = static_cast<uint8_t>(h);
      }
      return false;
    }
  }
  return false;
}

void closedShellJob::runProxyRow(int64_t rowIndex, int64_t participant) {
  const fieldTopology_t& t = m_proxy.topology;
  const int64_t blocksY = (t.ny + 1) / 2;
  const int64_t bj = rowIndex % blocksY, bk = rowIndex / blocksY;
  const bool search = !m_entries.empty();
  tileScratch_t& seen = m_scratch[static_cast<size_t>(participant)];
  float rowMax = 0.0f;
  proxyLanes_t lanes;
  for (int64_t bi = 0; bi < (t.nx + 1) / 2; ++bi) {
    const int64_t x0 = 2 * bi, y0 = 2 * bj, z0 = 2 * bk;
    // The block's group, and the first group ring with entries.
    const int64_t gx0 = x0 / 4, gy0 = y0 / 4, gz0 = z0 / 4;
    const int64_t r0 =
        search ? m_cellGroups[static_cast<size_t>(gx0 + m_groups[0] * (gy0 + m_groups[1] * gz0))].ring : kReachCap + 1;
    initProxyLanes(lanes, x0, y0, z0);
    if (r0 <= m_groupRings) {
      // A triangle entered in several cells is measured once per block (as far as the set
      // holds; measuring it again changes nothing).
      seen.clearMeasured();
      searchProxyGroups(lanes, gx0, gy0, gz0, r0, seen);
    }
    rowMax = storeProxyLanes(lanes, rowMax);
  }
  m_proxyRowMax[static_cast<size_t>(rowIndex)] = rowMax;
}

void closedShellJob::initProxyLanes(proxyLanes_t& b, int64_t x0, int64_t y0, int64_t z0) const {
  const fieldTopology_t& t = m_proxy.topology;
  const float vs = t.voxel;
  for (int l = 0; l < 8; ++l) {
    const int64_t i = x0 + kBlockDx[l], j = y0 + kBlockDy[l], k = z0 + kBlockDz[l];
    const bool in = i < t.nx && j < t.ny && k < t.nz;
    b.voxel[l] = in ? i + t.nx * j + t.slice * k : -1;
    b.li[l] = static_cast<float>(i);
    b.lj[l] = static_cast<float>(j);
    b.lk[l] = static_cast<float>(k);
    b.valid[l] = in ? 1.0f : 0.0f;
    // Lane positions, computed as the lattice positions everywhere else.
    b.pxs[l] = static_cast<float>(t.ox + i) * vs;
    b.pys[l] = static_cast<float>(t.oy + j) * vs;
    b.pzs[l] = static_cast<float>(t.oz + k) * vs;
    b.best[l] = FLT_MAX;
    b.bestTri[l] = UINT32_MAX;
    b.bw0[l] = b.bw1[l] = 0.0f;
  }
  b.LI = avxsf::loadAligned(b.li);
  b.LJ = avxsf::loadAligned(b.lj);
  b.LK = avxsf::loadAligned(b.lk);
  b.inGrid = cmpGt(avxsf::loadAligned(b.valid), avxsf(0.0f));
  b.px = avxsf::loadAligned(b.pxs);
  b.py = avxsf::loadAligned(b.pys);
  b.pz = avxsf::loadAligned(b.pzs);
}

void closedShellJob::searchProxyGroups(proxyLanes_t& b, int64_t gx0, int64_t gy0, int64_t gz0, int64_t r0,
                                       tileScratch_t& seen) const {
  const fieldTopology_t& t = m_proxy.topology;
  const float vs = t.voxel;
  const int64_t G[3] = {m_groups[0], m_groups[1], m_groups[2]};
  const avxsf slack(1.0001f);
  for (int64_t r = r0; r <= m_groupRings; ++r) {
    // Cells in groups r or more rings out lie at least 4 r - 3 cell rings from the
    // block, and what they list at least that less the spread.
    if (r > r0) {
      float worst = 0.0f;
      for (int l = 0; l < 8; ++l)
        if (b.voxel[l] >= 0) worst = std::max(worst, b.best[l]);
      const float g = (static_cast<float>(4 * r - 3) - m_cellSpread) * vs;
      if (g > 0.0f && g * g * 0.9999f > worst * 1.0001f) break;
    }
    const int64_t zl = std::max<int64_t>(0, gz0 - r), zh = std::min(G[2] - 1, gz0 + r);
    const int64_t yl = std::max<int64_t>(0, gy0 - r), yh = std::min(G[1] - 1, gy0 + r);
    const int64_t xl = std::max<int64_t>(0, gx0 - r), xh = std::min(G[0] - 1, gx0 + r);
    for (int64_t gz = zl; gz <= zh; ++gz)
      for (int64_t gy = yl; gy <= yh; ++gy) {
        // On the ring's faces in y or z the whole x run, else only its two ends.
        const bool face = r == 0 || std::max(std::abs(gz - gz0), std::abs(gy - gy0)) == r;
        const int64_t step = face ? 1 : 2 * r;
        for (int64_t gx = face ? xl : gx0 - r; gx <= xh; gx += step) {
          if (gx < 0) continue;
          const cellGroup_t& group = m_cellGroups[static_cast<size_t>(gx + G[0] * (gy + G[1] * gz))];
          if (group.ring != 0) continue;  // no entries
          if (!movemask(b.inGrid & b.reachable(group.box, group.reach, avxsf::loadAligned(b.best) * slack))) continue;
          const int64_t cx1 = std::min(t.nx, 4 * gx + 4), cy1 = std::min(t.ny, 4 * gy + 4),
                        cz1 = std::min(t.nz, 4 * gz + 4);
          for (int64_t cz = 4 * gz; cz < cz1; ++cz)
            for (int64_t cy = 4 * gy; cy < cy1; ++cy)
              for (int64_t cx = 4 * gx; cx < cx1; ++cx) {
                const proxyCell_t& cell = m_cells[static_cast<size_t>(cx + t.nx * cy + t.slice * cz)];
                if (cell.first == (&cell + 1)->first) continue;
                if (!movemask(b.inGrid & b.reachable(cell.box, cell.reach, avxsf::loadAligned(b.best) * slack)))
                  continue;
                visitProxyCell(b, cell, seen);
              }
        }
      }
    // Done once the rings cover all groups.
    if (gx0 - r <= 0 && gx0 + r >= G[0] - 1 && gy0 - r <= 0 && gy0 + r >= G[1] - 1 && gz0 - r <= 0 &&
        gz0 + r >= G[2] - 1)
      break;
  }
}

void closedShellJob::visitProxyCell(proxyLanes_t& b, const proxyCell_t& cell, tileScratch_t& seen) const {
  const avxsf slack(1.0001f);
  alignas(32) float d2[8], w0[8], w1[8];
  for (uint32_t q = cell.first; q < (&cell + 1)->first; ++q) {
    const proxyEntry_t& e = m_entries[q];
    const float* v = e.corner;
    const avxsf cur = avxsf::loadAligned(b.best);
    // The bound of the lanes' distances by the triangle's box, as the triangle pass
    // tests it, and the lanes its proxy band reaches.
    const float tb[6] = {std::min(v[0], std::min(v[3], v[6])), std::max(v[0], std::max(v[3], v[6])),
                         std::min(v[1], std::min(v[4], v[7])), std::max(v[1], std::max(v[4], v[7])),
                         std::min(v[2], std::min(v[5], v[8])), std::max(v[2], std::max(v[5], v[8]))};
    const avxsf cand = b.inGrid & cmpGe(b.LI, avxsf(e.box[0])) & cmpLe(b.LI, avxsf(e.box[1])) &
                       cmpGe(b.LJ, avxsf(e.box[2])) & cmpLe(b.LJ, avxsf(e.box[3])) & cmpGe(b.LK, avxsf(e.box[4])) &
                       cmpLe(b.LK, avxsf(e.box[5]));
    if (!movemask(cand & nearBox(tb, b.px, b.py, b.pz, cur * slack))) continue;
    const uint32_t ti = e.tri & ~kSeveralCells;
    if ((e.tri & kSeveralCells) && seen.measuredBefore(ti)) continue;
    triangle_t tri;
    std::memcpy(&tri, v, sizeof(tri));
    const distance8_t res = triangleDistance8(triangleQuery_t(tri), b.px, b.py, b.pz);
    int bits = movemask(cand & cmpLt(res.d2, cur));
    int ties = movemask(cand & cmpEq(res.d2, cur));
    while (ties) {
      // Equal distances: the earlier triangle in shell order keeps the voxel.
      const int l = __builtin_ctz(static_cast<unsigned>(ties));
      ties &= ties - 1;
      if (b.bestTri[l] != UINT32_MAX && ti < b.bestTri[l]) bits |= 1 << l;
    }
    if (!bits) continue;
    res.d2.storeAligned(d2);
    res.w0.storeAligned(w0);
    res.w1.storeAligned(w1);
    while (bits) {
      const int l = __builtin_ctz(static_cast<unsigned>(bits));
      bits &= bits - 1;
      b.best[l] = d2[l];
      b.bestTri[l] = ti;
      b.bw0[l] = w0[l];
      b.bw1[l] = w1[l];
    }
  }
}

float closedShellJob::storeProxyLanes(const proxyLanes_t& b, float rowMax) {
  float* dist = m_proxy.data.data;
  sdfTriRef_t* rec = m_proxyRecords.data();
  for (int l = 0; l < 8; ++l) {
    if (b.voxel[l] < 0) continue;
    dist[b.voxel[l]] = b.best[l];
    rec[b.voxel[l]] = b.bestTri[l] == UINT32_MAX
                          ? sdfTriRef_t{0, 0, 0}
                          : sdfTriRef_t{weightToU16(b.bw0[l]), weightToU16(b.bw1[l]), m_tris.index(b.bestTri[l])};
    if (b.best[l] != FLT_MAX && b.best[l] > rowMax) rowMax = b.best[l];
  }
  return rowMax;
}

void closedShellJob::proxyToDistance(int64_t k, float proxyMax) {
  const fieldTopology_t& t = m_proxy.topology;
  const float fillValue = std::sqrt(proxyMax);
  float* dist = m_proxy.data.data;
  for (int64_t i = t.slice * k; i < t.slice * (k + 1); ++i)
    dist[i] = dist[i] == FLT_MAX ? fillValue : std::sqrt(dist[i]);
}

void closedShellJob::runTile(int64_t tile, int64_t participant) {
  const fieldTopology_t& t = m_pool.distance.topology;
  tileView_t tv;
  tileRange(tile, tv.j0, tv.j1, tv.k0, tv.k1);
  tv.W = tv.j1 - tv.j0;
  float* dist = m_pool.distance.data.data;
  sdfTriRef_t* rec = m_pool.records.data;
  tileScratch_t& scratch = m_scratch[static_cast<size_t>(participant)];
  tv.mask = scratch.mask.data();
  std::memset(tv.mask, 0, static_cast<size_t>(tv.W * (tv.k1 - tv.k0) * t.nx + 8));
  for (int64_t k = tv.k0; k < tv.k1; ++k) {
    const int64_t first = t.slice * k + t.nx * tv.j0, last = t.slice * k + t.nx * tv.j1;
    std::fill(dist + first, dist + last, FLT_MAX);
    std::memset(static_cast<void*>(rec + first), 0, static_cast<size_t>(last - first) * sizeof(sdfTriRef_t));
  }
  tv.listBegin = m_tileTris.data() + m_tileStart[static_cast<size_t>(tile)];
  tv.listEnd = m_tileTris.data() + m_tileStart[static_cast<size_t>(tile + 1)];
  tv.margin = std::max(m_params.exactBand, m_params.outsideBand - 0.05f) * t.voxel;

  if (!tileInsideMask(tv, scratch)) return;
  tileBandDistances(tv);
  m_tileMax[static_cast<size_t>(tile)] = tileSignedValues(tv);
}

// Crossings of the tile's columns with the shell, then the inside mask row by row. False when
// the crossings cannot be stored (the job has failed).
bool closedShellJob::tileInsideMask(const tileView_t& tv, tileScratch_t& scratch) {
  const fieldTopology_t& t = m_pool.distance.topology;
  const int64_t j0 = tv.j0, j1 = tv.j1, k0 = tv.k0, k1 = tv.k1, W = tv.W;
  const float v = t.voxel;
  const float margin = tv.margin;
  uint8_t* mask = tv.mask;
  const uint32_t* listBegin = tv.listBegin;
  const uint32_t* listEnd = tv.listEnd;
  GArray<crossing_t>& cross = scratch.crossings;
  cross.size = 0;
  const double vd = static_cast<double>(v);
  for (const uint32_t* it = listBegin; it != listEnd; ++it) {
    const triangle_t& tri = m_tris[*it];
    const fineReach_t fr = fineReach(tri, t, margin);
    const int64_t jlo = std::max(fr.cj0, j0), jhi = std::min(fr.cj1, j1 - 1);
    const int64_t klo = std::max(fr.ck0, k0), khi = std::min(fr.ck1, k1 - 1);
    if (!fr.cross || jlo > jhi || klo > khi) continue;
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
        const double x =
            sum != 0.0 ? (e0 * p[0].x + e1 * p[1].x + e2 * p[2].x) / sum : (p[0].x + p[1].x + p[2].x) / 3.0;
        // Counter-clockwise in (y, z) means a face normal with positive x: the ray leaves.
        const crossing_t c{static_cast<uint32_t>((k - k0) * W + (j - j0)), static_cast<float>(x), s0 > 0 ? -1 : 1, *it};
        if (!cross.push_back(c)) {
          m_ok.store(false);
          return false;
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
    uint8_t* row = mask + static_cast<int64_t>(cross[c0].column) * t.nx;
    int64_t c = c0, wind = 0;
    for (int64_t i = 0; i < t.nx; ++i) {
      const float X = static_cast<float>(t.ox + i) * v;
      while (c < c1 && cross[c].x < X) wind += cross[c++].step;
      if (c == c1) break;  // above the last crossing: outside
      row[i] = wind > 0 ? 1 : 0;
    }
    c0 = c1;
  }
  return true;
}

// Exact squared distances in the bands: the nearest triangle whose plane passes within the
// band of the voxel's side (inside e v, outside the outside band).
void closedShellJob::tileBandDistances(const tileView_t& tv) {
  const fieldTopology_t& t = m_pool.distance.topology;
  const int64_t j0 = tv.j0, j1 = tv.j1, k0 = tv.k0, k1 = tv.k1;
  const float v = t.voxel, inv = 1.0f / v;
  const float e = m_params.exactBand, ob = m_params.outsideBand;
  const float margin = tv.margin;
  const uint32_t* listBegin = tv.listBegin;
  const uint32_t* listEnd = tv.listEnd;
  float* dist = m_pool.distance.data.data;
  sdfTriRef_t* rec = m_pool.records.data;
  const float inLimit = (e * v) * (e * v), outLimit = (ob * v) * (ob * v);
  const float reach = std::max(e, ob) * v;
  const avxsf inLimits(inLimit), outLimits(outLimit), none(-1.0f), slack(1.0001f);
  const avxsf allLanes8 = cmpEq(none, none);
  const bool smallLattice = t.ox >= -(int64_t(1) << 30) && t.ox + t.nx + 8 <= (int64_t(1) << 30);
  alignas(32) float d2[8], w0[8], w1[8];
  for (const uint32_t* it = listBegin; it != listEnd; ++it) {
    const triangle_t& tri = m_tris[*it];
    const fineReach_t fr = fineReach(tri, t, margin);
    if (!fr.band) continue;
    const int64_t ilo = fr.lo[0], ihi = fr.hi[0];
    const int64_t jlo = std::max(fr.lo[1], j0), jhi = std::min(fr.hi[1], j1 - 1);
    const int64_t klo = std::max(fr.lo[2], k0), khi = std::min(fr.hi[2], k1 - 1);
    if (jlo > jhi || klo > khi) continue;
    const triangleQuery_t q(tri);
    const float nl = length(q.n);
    const vec3_t<float> un = nl > 0.0f ? q.n / nl : vec3_t<float>(0.0f);
    const uint32_t meshIndex = m_tris.index(*it);
    const vec3_t<float>& mn = fr.mn;
    const vec3_t<float>& mx = fr.mx;
    for (int64_t k = klo; k <= khi; ++k) {
      const float pz = static_cast<float>(t.oz + k) * v;
      const float z2 = gap2(pz, mn.z, mx.z);
      for (int64_t j = jlo; j <= jhi; ++j) {
        const float py = static_cast<float>(t.oy + j) * v;
        int64_t lo = ilo, hi = ihi;
        if (!planeRowRange(q, un, py, pz, reach, v, inv, t.ox, lo, hi)) continue;
        const float yz2 = gap2(py, mn.y, mx.y) + z2;
        const int64_t row = t.slice * k + t.nx * j;
        const uint8_t* mrow = tv.maskRow(j, k, t.nx);
        for (int64_t i = lo; i <= hi; i += 8) {
          const int n = static_cast<int>(std::min<int64_t>(8, hi - i + 1));
          float* d = dist + row + i;
          // Current values; -1 in lanes past the range, so they never improve.
          const avxsf valid = n == 8 ? allLanes8 : validLanes(n);
          const avxsf cur = avxsf(_mm256_maskload_ps(d, _mm256_castps_si256(valid.v))) | andnot(valid, none);
          const avxsf px = smallLattice ? laneX32(t.ox + i, v) : laneX(t.ox, i, v);
          if (!movemask(cmpLt(boxBound8(px, mn.x, mx.x, yz2), cur * slack))) continue;
          const distance8_t r = triangleDistance8(q, px, py, pz);
          const avxsf limits = select(maskLanes(mrow + i), inLimits, outLimits);
          int bits = movemask(valid & cmpLt(r.plane2, limits) & cmpLt(r.d2, cur));
          if (!bits) continue;
          r.d2.storeAligned(d2);
          r.w0.storeAligned(w0);
          r.w1.storeAligned(w1);
          while (bits) {
            const int l = __builtin_ctz(static_cast<unsigned>(bits));
            bits &= bits - 1;
            d[l] = d2[l];
            rec[row + i + l] = sdfTriRef_t{weightToU16(w0[l]), weightToU16(w1[l]), meshIndex};
          }
        }
      }
    }
  }
}

// Signs, and the deep interior from the proxy grid; the tile's largest value.
float closedShellJob::tileSignedValues(const tileView_t& tv) {
  const fieldTopology_t& t = m_pool.distance.topology;
  const int64_t j0 = tv.j0, j1 = tv.j1, k0 = tv.k0, k1 = tv.k1;
  const float v = t.voxel;
  float* dist = m_pool.distance.data.data;
  sdfTriRef_t* rec = m_pool.records.data;
  const fieldTopology_t& pt = m_proxy.topology;
  const float invPs = 1.0f / (v * m_s);
  const float* pd = m_proxy.data.data;
  // Interior coordinates are clamped into the proxy grid, so every interior voxel gets a
  // positive depth, also where the proxy grid ends before the field does.
  const float limit[3] = {static_cast<float>(pt.nx) - 1.001f, static_cast<float>(pt.ny) - 1.001f,
                          static_cast<float>(pt.nz) - 1.001f};
  const float porigin[3] = {static_cast<float>(pt.ox), static_cast<float>(pt.oy), static_cast<float>(pt.oz)};
  float largest = 0.0f;
  for (int64_t k = k0; k < k1; ++k)
    for (int64_t j = j0; j < j1; ++j) {
      const int64_t row = t.slice * k + t.nx * j;
      const uint8_t* mrow = tv.maskRow(j, k, t.nx);
      for (int64_t i = 0; i < t.nx; ++i) {
        float& d = dist[row + i];
        if (!mrow[i]) {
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
          rec[row + i] = m_proxyRecords[r[0] + pt.nx * r[1] + pt.slice * r[2]];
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
  return largest;
}

bool closedShellJob::run(const exec_t& ex) {
  // The grids, then the proxy cells (on the leader).
  if (ex.leader()) {
    m_ok.store(true);
    m_prepared = false;
    if (prepare(ex.participants()) && m_prepared && !buildProxyCells()) m_ok.store(false);
  }
  ex.sync();
  auto failed = [&] {
    if (ex.leader()) {
      m_pool.distance.free();
      m_pool.records.release();
      release();
      logError(kAuxBuffers);
    }
    ex.sync();
    return false;
  };
  if (!m_prepared) return m_ok.load();  // failed, or an empty pool (voxel size below the field's minimum)
  if (!m_ok.load()) return failed();

  // The proxy grid's squared distances, and the tiles' triangle lists beside them.
  const int64_t rows = static_cast<int64_t>(m_proxyRowMax.size());
  ex.forEach(rows + 1, [&](int64_t i, int64_t me) {
    if (i > 0) runProxyRow(i - 1, me);
    else if (!buildTileLists()) m_ok.store(false);
  });
  ex.sync();
  if (!m_ok.load()) return failed();
  float proxyMax = 0.0f;
  for (float m : m_proxyRowMax) proxyMax = std::max(proxyMax, m);
  ex.forEach(m_proxy.topology.nz, [&](int64_t k, int64_t) { proxyToDistance(k, proxyMax); });
  ex.sync();

  ex.forEach(m_tileCount, [&](int64_t i, int64_t me) { runTile(i, me); });
  ex.sync();
  if (!m_ok.load()) return failed();
  if (ex.leader()) {
    float largest = 0.0f;
    for (float m : m_tileMax) largest = std::max(largest, m);
    m_pool.largestValue = largest;
    release();
  }
  ex.sync();
  return true;
}

}  // namespace voxelize
}  // namespace dravcore
