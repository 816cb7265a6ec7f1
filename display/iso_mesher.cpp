// Marching cubes over SDF pools and the flat-shaded meshes the preview draws of them.
#include "display/iso_mesher.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core_system/logging.h"

namespace dravcore {

vec3_t<float> vertexInterp(float iso, const vec3_t<float>& pA, const vec3_t<float>& pB, float vA, float vB) {
  if (std::fabs(iso - vA) < 1e-5f) return pA;
  if (std::fabs(iso - vB) < 1e-5f) return pB;
  if (std::fabs(vA - vB) < 1e-5f) return pA;
  // mu is the fraction of the way from pA to pB. For example, iso 0, vA −1 and vB 3 give mu 0.25.
  const float mu = (iso - vA) / (vB - vA);
  return {pA.x + mu * (pB.x - pA.x), pA.y + mu * (pB.y - pA.y), pA.z + mu * (pB.z - pA.z)};
}

namespace {

// Bit x of word x / 64 in row j of a plane: the value at (x, j) of one layer is below iso.
void classifyLayer(const float* layer, int64_t nx, int64_t ny, int64_t words, float iso, uint64_t* plane) {
  const __m256 isoV = _mm256_set1_ps(iso);
  for (int64_t j = 0; j < ny; ++j) {
    const float* row = layer + j * nx;
    uint64_t* bits = plane + j * words;
    int64_t x = 0;
    for (int64_t w = 0; w < words; ++w) {
      const int64_t base = w * 64;
      const int64_t end = std::min(nx, base + 64);
      uint64_t word = 0;
      // x resumes where the previous word stopped. For full words it lands on base, so each
      // vector's 8-bit movemask shifts to bit (x − base), which is at most 56. The scalar loop
      // only takes the tail that is shorter than 8. _CMP_LT_OQ and the scalar < both give false
      // for NaN.
      for (; x + 8 <= end; x += 8) {
        const __m256 below = _mm256_cmp_ps(_mm256_loadu_ps(row + x), isoV, _CMP_LT_OQ);
        word |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_ps(below))) << (x - base);
      }
      for (; x < end; ++x) word |= static_cast<uint64_t>(row[x] < iso) << (x - base);
      bits[w] = word;
    }
  }
}

// Meshes one pool into `tris`. False when triangles were lost for want of memory.
bool meshPool(const sdfPool_t& pool, float iso, GArray<triangle_t>& tris) {
  const CDataField3D<float>& field = pool.distance;
  const fieldTopology_t& t = field.topology;
  // There are no cubes along an axis with fewer than two points, or when there is no data. Nothing
  // was lost, so the result is true.
  if (t.nx < 2 || t.ny < 2 || t.nz < 2 || field.data.data == nullptr) return true;
  const int64_t nx = t.nx, ny = t.ny, nz = t.nz;

  // Room for the triangles of a surface crossing the grid's face areas, to limit regrowth.
  // Without it the array grows as it fills.
  const double guess =
      (static_cast<double>(ny + nx) * static_cast<double>(nz) + static_cast<double>(ny) * static_cast<double>(nx)) *
      4.0;
  // For nx = ny = nz = 100, the guess is (200·100 + 100·100)·4 = 120000 triangles. Guesses of 1e12
  // or more skip the reserve.
  if (guess < 1e12) tris.reserve(static_cast<int64_t>(guess));

  // Two bit planes (layers z and z + 1), swapped as z advances.
  const int64_t words = (nx + 63) / 64;
  GArray<uint64_t> planes;
  // A failed resize returns false before any triangle of this pool is added.
  if (!planes.resize(2 * ny * words)) return false;
  uint64_t* lower = planes.data;
  uint64_t* upper = planes.data + ny * words;

  const float* values = field.data.data;
  const float vs = t.voxel;
  bool complete = true;
  // Layer 0 is classified once, before the loop. Each step then classifies only layer z + 1 into
  // upper, and the swap below reuses it as lower for the next step.
  classifyLayer(values, nx, ny, words, iso, lower);
  for (int64_t z = 0; z + 1 < nz; ++z) {
    classifyLayer(values + (z + 1) * t.slice, nx, ny, words, iso, upper);
    for (int64_t y = 0; y + 1 < ny; ++y) {
      const uint64_t* a = lower + y * words;        // (y, z)
      const uint64_t* b = lower + (y + 1) * words;  // (y + 1, z)
      const uint64_t* c = upper + y * words;        // (y, z + 1)
      const uint64_t* d = upper + (y + 1) * words;  // (y + 1, z + 1)
      for (int64_t w = 0; w < words; ++w) {
        // For column x, `any` is set when a grid point of the four rows (y and y+1, z and z+1) is
        // below iso, and `all` is set when all four are.
        const uint64_t any = a[w] | b[w] | c[w] | d[w];
        const uint64_t all = a[w] & b[w] & c[w] & d[w];
        const bool more = w + 1 < words;
        const uint64_t anyNext = more ? (a[w + 1] | b[w + 1] | c[w + 1] | d[w + 1]) : 0;
        const uint64_t allNext = more ? (a[w + 1] & b[w + 1] & c[w + 1] & d[w + 1]) : 0;
        // Cube x has a crossing when its eight corners (columns x and x + 1) disagree.
        const uint64_t any2 = any | (any >> 1) | (anyNext << 63);
        const uint64_t all2 = all & ((all >> 1) | (allNext << 63));
        uint64_t mixed = any2 & ~all2;
        const int64_t cubes = nx - 1 - w * 64;  // cubes starting in this word
        // There are nx − 1 cubes in all. With nx = 70, word 0 holds 69 and needs no mask, while
        // word 1 keeps its low 5 bits (0x1F). This drops the last column, which has no x + 1.
        if (cubes < 64) mixed &= (uint64_t(1) << cubes) - 1;
        while (mixed) {
          // The lowest set bit gives the next cube, and the line below clears it.
          const int64_t x = w * 64 + __builtin_ctzll(mixed);
          mixed &= mixed - 1;

          float v[8];
          int index = 0;
          bool hasNaN = false;
          for (int m = 0; m < 8; ++m) {
            const uint8_t* o = kIsoCornerOffsets[m];
            v[m] = values[(x + o[0]) + (y + o[1]) * nx + (z + o[2]) * t.slice];
            hasNaN |= std::isnan(v[m]);
            // The case index is rebuilt from the values with the same < test as the planes, so it
            // agrees with the mask.
            if (v[m] < iso) index |= 1 << m;
          }
          const uint32_t edges = kIsoEdgeTable[index];
          // NaN is never below iso, so a cube with a NaN corner can still be marked mixed. It is
          // dropped here.
          if (edges == 0 || hasNaN) continue;

          vec3_t<float> vertex[12];
          for (int e = 0; e < 12; ++e) {
            if (!(edges & (1u << e))) continue;
            const uint8_t* oa = kIsoCornerOffsets[kIsoEdgeCorners[e][0]];
            const uint8_t* ob = kIsoCornerOffsets[kIsoEdgeCorners[e][1]];
            const vec3_t<float> pa(static_cast<float>(t.ox + x + oa[0]) * vs, static_cast<float>(t.oy + y + oa[1]) * vs,
                                   static_cast<float>(t.oz + z + oa[2]) * vs);
            const vec3_t<float> pb(static_cast<float>(t.ox + x + ob[0]) * vs, static_cast<float>(t.oy + y + ob[1]) * vs,
                                   static_cast<float>(t.oz + z + ob[2]) * vs);
            // The end points follow kIsoEdgeCorners order, which determines which end vA and vB
            // belong to.
            vertex[e] = vertexInterp(iso, pa, pb, v[kIsoEdgeCorners[e][0]], v[kIsoEdgeCorners[e][1]]);
          }
          const int8_t* row = kIsoTriangleTable[index];
          for (int i = 0; row[i] >= 0; i += 3) {
            const triangle_t tri{{vertex[row[i]], vertex[row[i + 1]], vertex[row[i + 2]]}};
            // A failed push_back clears `complete`, but meshing goes on, so later triangles are
            // still added if memory allows.
            complete &= tris.push_back(tri);
          }
        }
      }
    }
    std::swap(lower, upper);
  }
  return complete;
}

}  // namespace

bool StaticIsoMesher(GArray<triangle_t>& out, const GArray<sdfPool_t*>& pools, float iso) {
  // With no pools, `out` keeps its previous contents.
  if (pools.size == 0) return true;

  GArray<GArray<triangle_t>> perPool;
  if (!perPool.resize(pools.size)) {
    logError("[StaticIsoMesher]: Unable to allocate triangle buffer!");
    out.release();
    return false;
  }
  bool ok = true;
  int64_t total = 0;
  for (int64_t p = 0; p < pools.size; ++p) {
    // A null entry leaves its per-pool array empty, which adds nothing to the total.
    if (pools[p] == nullptr) continue;
    if (!meshPool(*pools[p], iso, perPool[p])) {
      logError("[StaticIsoMesher]: Unable to allocate memory for triangles, the mesh of a pool is incomplete!");
      ok = false;
    }
    // A pool that lost triangles still contributes those it kept.
    total += perPool[p].size;
  }

  if (total == 0) {
    // Only the size is reset; `out` keeps its storage. ok may still be false from a pool.
    out.size = 0;
    return ok;
  }
  if (!out.resize(total)) {
    logError("[StaticIsoMesher]: Unable to allocate triangle buffer!");
    out.release();
    return false;
  }
  int64_t at = 0;
  for (int64_t p = 0; p < perPool.size; ++p) {
    const GArray<triangle_t>& tris = perPool[p];
    // Pools are copied in index order, each at the running offset `at`.
    if (tris.size > 0) std::copy(tris.data, tris.data + tris.size, out.data + at);
    at += tris.size;
  }
  return ok;
}

bool shadeTriangles(GArray<triangle_t>& triangles, GArray<triangle_t>& normals, GArray<triangle_t>& colours) {
  const char* failure = nullptr;
  if (!normals.resize(triangles.size)) {
    failure = "[GLTriangleArrayDraw]: Unable to allocate memory for triangle normals!";
  } else if (!colours.resize(triangles.size)) {
    failure = "[GLTriangleArrayDraw]: Unable to allocate memory for triangle color!";
  }
  if (failure) {
    logError(failure);
    triangles.release();
    normals.release();
    colours.release();
    return false;
  }
  // 1 / sqrt(3), computed in single precision: |cos| between the face and (1, 1, 1).
  const float k = 1000.0f / std::sqrt(3000000.0f);
  for (int64_t i = 0; i < triangles.size; ++i) {
    vec3_t<float> n;
    triangleNormal(triangles[i], n);
    const float shade = std::fabs((n.x + n.y + n.z) * k);
    const vec3_t<float> colour(0.43f * shade, 0.47f * shade, 0.54f * shade);
    normals[i] = triangle_t{{n, n, n}};
    colours[i] = triangle_t{{colour, colour, colour}};
  }
  return true;
}

bool updateSdfMeshArrays(GArray<triangle_t>& triangles, GArray<triangle_t>& normals, GArray<triangle_t>& colours,
                         const GArray<sdfPool_t*>& pools, float iso) {
  // The mesher resizes the moved storage. With no pools it leaves it untouched, so the previous
  // mesh comes back.
  GArray<triangle_t> work(std::move(triangles));
  const bool meshed = StaticIsoMesher(work, pools, iso);
  triangles = std::move(work);
  // Shading runs even when meshing failed. If the mesher released the buffer, the three arrays end
  // up empty.
  const bool shaded = shadeTriangles(triangles, normals, colours);
  return meshed && shaded;
}

}  // namespace dravcore
