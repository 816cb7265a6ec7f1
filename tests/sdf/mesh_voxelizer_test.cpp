// Point-triangle distance, the closed- and open-shell voxelizers, shells and bad input.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>

#include "math/field_limits.h"
#include "mesh_fixtures.h"
#include "sdf/mesh_voxelizer.h"
#include "sdf/triangle_distance.h"
#include "sdf_test_util.h"

using namespace sdftest;
using dravcore::GArray;
using dravcore::sdfStream_t;
using dravcore::triangle_t;
using dravcore::voxelizerParams_t;
using vec3d = dravcore::vec3_t<double>;

namespace {

vec3d toD(const vec3f& v) { return {v.x, v.y, v.z}; }

// The voxel of `pool` at world lattice index (x, y, z).
float at(const sdfPool_t& pool, int64_t x, int64_t y, int64_t z) {
  float d = 0.0f;
  EXPECT_TRUE(poolDistanceAt(pool, x, y, z, 0, d)) << x << " " << y << " " << z;
  return d;
}

GArray<uint32_t> identityIndices(int64_t n) {
  GArray<uint32_t> idx;
  for (int64_t i = 0; i < n; ++i) idx.push_back(static_cast<uint32_t>(i));
  return idx;
}

bool voxelizeClosed(const indexedMesh_t& mesh, sdfPool_t& pool, voxelizerParams_t p) {
  dravcore::sdfPoolList unused;
  const GArray<triangle_t> soup = soupOf(mesh);
  const GArray<uint32_t> idx = identityIndices(soup.size);
  return dravcore::Voxelizator(unused, soup, idx, pool, p);
}

voxelizerParams_t params(float e, float p, float s, float v, float outsideBand = 2.1f) {
  voxelizerParams_t r;
  r.exactBand = e;
  r.proxyBand = p;
  r.proximityScale = s;
  r.voxel = v;
  r.outsideBand = outsideBand;
  return r;
}

// FNV-1a digest of a pool's grid, distances, records and largest value (chained over pools).
uint64_t poolDigest(const sdfPool_t& p, uint64_t h = 1469598103934665603ull) {
  auto mix = [&h](const void* data, size_t n) {
    const unsigned char* c = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ c[i]) * 1099511628211ull;
  };
  const dravcore::fieldTopology_t& t = p.distance.topology;
  const int64_t grid[6] = {t.nx, t.ny, t.nz, t.ox, t.oy, t.oz};
  mix(grid, sizeof(grid));
  mix(p.distance.data.data, static_cast<size_t>(p.distance.data.size) * sizeof(float));
  mix(p.records.data, static_cast<size_t>(p.records.size) * sizeof(dravcore::sdfTriRef_t));
  mix(&p.largestValue, sizeof(float));
  return h;
}

void appendMesh(indexedMesh_t& m, const indexedMesh_t& a) {
  const int base = static_cast<int>(m.points.size());
  m.points.insert(m.points.end(), a.points.begin(), a.points.end());
  for (int t : a.triangles) m.triangles.push_back(t + base);
}

}  // namespace

// ---------------------------------------------------------------------- distance

TEST(TriangleDistance, MatchesDoubleReferenceOverShapesAndDegenerates) {
  const triangle_t shapes[] = {
      {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}},                                            // right
      {{{0, 0, 0}, {4, 0, 0}, {3.9f, 0.2f, 0.1f}}},                                   // obtuse, thin
      {{{0, 0, 0}, {1, 0, 0}, {0.5f, 1e-4f, 0}}},                                     // sliver
      {{{1e4f, 1e4f, 1e4f}, {1e4f + 1, 1e4f, 1e4f}, {1e4f, 1e4f + 1, 1e4f + 0.5f}}},  // far from the origin
      {{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}},                                            // collinear
      {{{1, 2, 3}, {1, 2, 3}, {1, 2, 3}}},                                            // one point
  };
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-2.0f, 3.0f);
  for (const triangle_t& t : shapes) {
    for (int i = 0; i < 400; ++i) {
      const vec3f p = t.v[0] + vec3f(u(rng), u(rng), u(rng));
      uint16_t w[2];
      const float d2 = dravcore::pointTriangleDistSq(t, p, w);
      ASSERT_TRUE(std::isfinite(d2));
      const double ref = triangleDistance2(toD(p), toD(t.v[0]), toD(t.v[1]), toD(t.v[2]));
      EXPECT_NEAR(std::sqrt(d2), std::sqrt(ref), 2e-4 * (1.0 + std::sqrt(ref)));
      // The weights give back the closest point.
      const double a = w[0] / 65534.0, b = w[1] / 65534.0;
      const vec3d q = toD(t.v[0]) * a + toD(t.v[1]) * b + toD(t.v[2]) * (1.0 - a - b);
      EXPECT_NEAR(std::sqrt(dravcore::dot(q - toD(p), q - toD(p))), std::sqrt(ref),
                  1e-3 * (1.0 + dravcore::length(toD(t.v[1]) - toD(t.v[0])) + std::sqrt(ref)));
    }
  }
  // Weights above the corners; limit 0 refuses everything; a point in the plane passes.
  const triangle_t t = shapes[0];
  uint16_t w[2] = {7, 7};
  dravcore::pointTriangleDistSq(t, {0, 0, 1}, w);
  EXPECT_EQ(w[0], 65534);
  EXPECT_EQ(w[1], 0);
  dravcore::pointTriangleDistSq(t, {1, 0, 1}, w);
  EXPECT_EQ(w[0], 0);
  EXPECT_EQ(w[1], 65534);
  dravcore::pointTriangleDistSq(t, {0, 1, 1}, w);
  EXPECT_EQ(w[0], 0);
  EXPECT_EQ(w[1], 0);
  EXPECT_EQ(dravcore::pointTriangleDistSqBary(t, {0.2f, 0.2f, 0.5f}, 0.0f, w), FLT_MAX);
  EXPECT_NEAR(dravcore::pointTriangleDistSqBary(t, {5, 0, 0}, 0.01f, w), 16.0f, 1e-4f);
}

// ---------------------------------------------------------------------- closed shells

TEST(ClosedVoxelizer, CubeGridBandsAndProxyInterior) {
  sdfPool_t pool;
  ASSERT_TRUE(voxelizeClosed(boxMesh({-1, -1, -1}, {1, 1, 1}), pool, params(2.1f, 20, 4, 0.25f)));
  const auto& t = pool.distance.topology;
  EXPECT_EQ(t.nx, 16);
  EXPECT_EQ(t.nz, 16);
  EXPECT_EQ(t.ox, -8);
  EXPECT_EQ(pool.records.size, t.count);
  // Voxels on the surface count as inside on the + faces and outside on the - faces.
  int inside = 0;
  for (float d : pool.distance.data) inside += d > 0.0f || (d == 0.0f && !std::signbit(d));
  EXPECT_EQ(inside, 512);
  EXPECT_FLOAT_EQ(at(pool, 1, 0, 0), 0.75f);   // from the proxy grid
  EXPECT_FLOAT_EQ(at(pool, 2, 0, 0), 0.5f);    // exact band
  EXPECT_FLOAT_EQ(at(pool, 5, 0, 0), -0.25f);  // outside band
  EXPECT_EQ(at(pool, -8, -8, -8), -FLT_MAX);
  EXPECT_FLOAT_EQ(pool.largestValue, 1.0f);

  // Reversed winding: nothing inside.
  indexedMesh_t rev = boxMesh({-1, -1, -1}, {1, 1, 1});
  reverseWinding(rev);
  sdfPool_t r;
  ASSERT_TRUE(voxelizeClosed(rev, r, params(2.1f, 20, 4, 0.25f)));
  for (float d : r.distance.data) EXPECT_LE(d, 0.0f);
  EXPECT_EQ(r.largestValue, 0.0f);
}

TEST(ClosedVoxelizer, OutsideBandTakesTheNearestTriangle) {
  // Above a triangulated face every voxel 0.5 voxel out reads -0.5 voxel (not the distance to
  // the first triangle reaching it, which is up to the face's diagonal).
  sdfPool_t pool;
  ASSERT_TRUE(voxelizeClosed(boxMesh({0.5f, 0.5f, 0.5f}, {10.5f, 10.5f, 10.5f}), pool, params(2.1f, 20, 4, 1.0f)));
  for (int y = 1; y <= 10; ++y)
    for (int x = 1; x <= 10; ++x) EXPECT_FLOAT_EQ(at(pool, x, y, 11), -0.5f) << x << " " << y;
}

TEST(ClosedVoxelizer, ZeroAreaTrianglesGiveNoNaN) {
  indexedMesh_t m = boxMesh({0, 0, 0}, {4, 4, 4});
  m.points.push_back({2, 0, 0});  // on the edge from point 0 to point 1
  const int mid = static_cast<int>(m.points.size()) - 1;
  m.triangles.insert(m.triangles.end(), {0, 1, mid, 3, 3, 3, 0, 1, 0});
  sdfPool_t pool;
  ASSERT_TRUE(voxelizeClosed(m, pool, params(2.1f, 20, 4, 0.5f)));
  for (float d : pool.distance.data) ASSERT_FALSE(std::isnan(d));
  EXPECT_GT(at(pool, 4, 4, 4), 0.0f);
}

TEST(ClosedVoxelizer, InteriorIsPositiveWhereTheProxyGridEndsEarly) {
  // Coarse proxy voxels (s = 8) and the minimum exact band: the proxy grid can end before the
  // field's last interior voxels; they must stay inside.
  for (int w = 20; w <= 36; w += 3) {
    sdfPool_t pool;
    const float hi = static_cast<float>(w) + 0.3f;
    ASSERT_TRUE(voxelizeClosed(boxMesh({0.3f, 0.3f, 0.3f}, {hi, hi, hi}), pool, params(2.1f, 20, 8, 1.0f)));
    for (int z = 1; z < w; ++z)
      for (int y = 1; y < w; ++y)
        for (int x = 1; x < w; ++x) ASSERT_GT(at(pool, x, y, z), 0.0f) << w << ": " << x << " " << y << " " << z;
  }
}

TEST(ClosedVoxelizer, MatchesExactDistanceAndSignInTheBand) {
  // Lattice-aligned vertices (the cube) and a generic mesh (the torus).
  const float v = 1.0f / 16.0f;
  const indexedMesh_t meshes[] = {boxMesh({-1, -1, -1}, {1, 1, 1}),
                                  torusMesh({0.01f, 0.02f, 0.0f}, 1.0f, 0.4f, 24, 12)};
  for (const indexedMesh_t& m : meshes) {
    sdfStream_t s;
    ASSERT_TRUE(dravcore::buildVoxelGrids(s, soupOf(m), true, true, v, 0, 3.0f, 20, 4, 3.0f));
    ASSERT_EQ(s.pools.size(), 1u);
    const sdfPool_t& pool = s.pools.front();
    const auto& t = pool.distance.topology;
    double worst = 0.0;
    for (int64_t k = 0; k < t.nz; ++k)
      for (int64_t j = 0; j < t.ny; ++j)
        for (int64_t i = 0; i < t.nx; ++i) {
          const vec3f p = latticePos(t.ox + i, t.oy + j, t.oz + k, v);
          const double ref = meshDistance(m, toD(p)) / v;
          if (ref >= 2.9 || ref < 1e-4) continue;
          const float d = pool.distance.at(i, j, k) / v;
          worst = std::max(worst, std::fabs(std::fabs(d) - ref));
        }
    EXPECT_LT(worst, 1e-3);
  }
  // Signs of the torus against its analytic inside test.
  const indexedMesh_t& torus = meshes[1];
  sdfStream_t s;
  ASSERT_TRUE(dravcore::buildVoxelGrids(s, soupOf(torus), true, true, v, 0, 3.0f, 20, 4, 3.0f));
  const sdfPool_t& pool = s.pools.front();
  const auto& t = pool.distance.topology;
  for (int64_t k = 0; k < t.nz; ++k)
    for (int64_t j = 0; j < t.ny; ++j)
      for (int64_t i = 0; i < t.nx; ++i) {
        const vec3f p = latticePos(t.ox + i, t.oy + j, t.oz + k, v);
        const double ref = meshDistance(torus, toD(p)) / v;
        if (ref < 0.05 || ref > 2.9) continue;
        const double rho = std::hypot(p.x - 0.01, p.y - 0.02) - 1.0;
        const bool in = rho * rho + double(p.z) * p.z < 0.16;  // the mesh is within 0.03 of the smooth torus
        if (std::fabs(std::sqrt(rho * rho + double(p.z) * p.z) - 0.4) < 0.04) continue;
        ASSERT_EQ(pool.distance.at(i, j, k) > 0.0f, in) << i << " " << j << " " << k;
      }
}

TEST(ClosedVoxelizer, SameBytesOnOneThreadAndOnThePool) {
  // The one-thread voxelizer and the pool's slab-parallel one give the same bytes.
  const indexedMesh_t torus = torusMesh({0.1f, 0, 0}, 1.0f, 0.35f, 40, 20);
  sdfPool_t a;
  ASSERT_TRUE(voxelizeClosed(torus, a, params(2.1f, 20, 4, 0.03f)));
  sdfStream_t b;
  sizedPool();
  ASSERT_TRUE(dravcore::buildVoxelGrids(b, soupOf(torus), true, true, 0.03f, 0, 2.1f, 20, 4));
  const sdfPool_t& pb = b.pools.front();
  ASSERT_TRUE(dravcore::topologyEqual(a.distance.topology, pb.distance.topology));
  EXPECT_EQ(std::memcmp(a.distance.data.data, pb.distance.data.data, a.distance.data.size * 4), 0);
  EXPECT_EQ(std::memcmp(a.records.data, pb.records.data, a.records.size * 8), 0);
  EXPECT_EQ(a.largestValue, pb.largestValue);
}

TEST(ClosedVoxelizer, KnownResultsOnOneThreadAndOnThePool) {
  // Every distance, record and largest value of these fixtures, as digests of results that
  // the reference checks above accept. The one-thread voxelizer and the pool must both give
  // them: ties between triangles (the lattice cube), a proxy band that fills the whole
  // interior (torus) or none (band 0), triangles larger than proxy voxels (coarse sphere),
  // faces slightly off the lattice axes (tilted box).
  indexedMesh_t tilted = boxMesh({-0.6f, -0.45f, -0.3f}, {0.6f, 0.45f, 0.3f});
  for (vec3f& q : tilted.points) {
    const float y = q.y, z = q.z;
    q.y = y * 0.9998f - z * 0.02f;
    q.z = y * 0.02f + z * 0.9998f;
  }
  const struct {
    const char* name;
    indexedMesh_t mesh;
    voxelizerParams_t p;
    uint64_t digest;
  } cases[] = {
      {"torus", torusMesh({0.1f, 0, 0}, 1.0f, 0.35f, 40, 20), params(2.1f, 20, 4, 0.03f), 0xcc8727124def25efull},
      {"torus without proxy band", torusMesh({0.1f, 0, 0}, 1.0f, 0.35f, 40, 20), params(3, 0, 4, 0.03f, 3),
       0xd90eb8e15dceff81ull},
      {"lattice cube", boxMesh({-1, -1, -1}, {1, 1, 1}), params(2.1f, 20, 4, 0.25f), 0xe33aa3b12a1027b6ull},
      {"tilted box", tilted, params(2.5f, 9, 2.5f, 0.04f, 1.5f), 0x26b56e2115401b4bull},
      {"coarse sphere", sphereMesh({0.02f, -0.01f, 0.03f}, 1.0f, 16, 10), params(3, 6, 2.5f, 0.05f, 3),
       0x3c2ac6f0f2d99e8aull},
  };
  for (const auto& c : cases) {
    sdfPool_t one;
    ASSERT_TRUE(voxelizeClosed(c.mesh, one, c.p)) << c.name;
    EXPECT_EQ(poolDigest(one), c.digest) << c.name;
    sdfStream_t s;
    ASSERT_TRUE(dravcore::buildVoxelGrids(s, soupOf(c.mesh), true, true, c.p.voxel, 0, c.p.exactBand, c.p.proxyBand,
                                          c.p.proximityScale, c.p.outsideBand))
        << c.name;
    ASSERT_EQ(s.pools.size(), 1u) << c.name;
    EXPECT_EQ(poolDigest(s.pools.front()), c.digest) << c.name;
  }

  // A soup of several shells on the pool: two overlapping cubes (united), a far sphere, and a
  // box without its top face (an open sheet).
  indexedMesh_t soup = boxMesh({0, 0, 0}, {1, 1, 1});
  appendMesh(soup, boxMesh({0.5f, 0.3f, 0.2f}, {1.4f, 1.2f, 0.9f}));
  appendMesh(soup, sphereMesh({4.0f, 0.5f, 0.5f}, 0.6f, 14, 9));
  indexedMesh_t open = boxMesh({-3, 0, 0}, {-2, 1, 1});
  open.triangles.resize(open.triangles.size() - 6);
  appendMesh(soup, open);
  LogCapture log;
  sdfStream_t s;
  ASSERT_TRUE(dravcore::buildVoxelGrids(s, soupOf(soup), true, true, 0.05f, 0, 2.5f, 10, 3, 2.1f));
  ASSERT_EQ(s.pools.size(), 3u);
  uint64_t h = 1469598103934665603ull;
  for (const sdfPool_t& p : s.pools) h = poolDigest(p, h);
  EXPECT_EQ(h, 0x93d291a588602295ull);
}

// ---------------------------------------------------------------------- open shells

TEST(OpenVoxelizer, SheetAroundOneTriangle) {
  sdfPool_t pool;
  dravcore::sdfPoolList unused;
  GArray<triangle_t> tri;
  tri.push_back({{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}});
  const GArray<uint32_t> idx = identityIndices(1);
  ASSERT_TRUE(dravcore::voxelizatorOpen(unused, tri, idx, pool, params(2.1f, 0, 1, 1.0f)));
  const float band = 2.1f;
  const float dmax = pool.largestValue + band;
  EXPECT_LE(dmax, 4.2f);
  EXPECT_FLOAT_EQ(at(pool, 1, 1, 0), dmax - band);      // on the surface
  EXPECT_FLOAT_EQ(at(pool, 1, 1, 2), dmax - 2 - band);  // two voxels above
  EXPECT_FLOAT_EQ(at(pool, 1, 1, 5), -band);            // beyond the reach
}

// ---------------------------------------------------------------------- shells and bad input

TEST(BuildVoxelGrids, ShellsUnionAndOffsets) {
  // Two far cubes give two pools; moved close they overlap and are merged.
  indexedMesh_t a = boxMesh({0, 0, 0}, {1, 1, 1}), b = boxMesh({5, 0, 0}, {6, 1, 1});
  GArray<triangle_t> soup = soupOf(a);
  const GArray<triangle_t> sb = soupOf(b);
  for (const triangle_t& t : sb) soup.push_back(t);
  sdfStream_t s;
  ASSERT_TRUE(dravcore::buildVoxelGrids(s, soup, true, true, 0.25f, -3.0f, 2.1f, 20, 4));
  ASSERT_EQ(s.pools.size(), 2u);
  EXPECT_EQ(s.triangleCount, 24u);
  for (const sdfPool_t& p : s.pools) EXPECT_EQ(p.collisionOffset, 0.0f);
  EXPECT_EQ(s.pools.front().records[s.pools.front().distance.index(6, 6, 6)].triangle < 12, true);

  for (int64_t t = 12; t < 24; ++t)
    for (int c = 0; c < 3; ++c) soup[t].v[c].x -= 3.5f;  // now 1.5 apart: the grids overlap
  ASSERT_TRUE(dravcore::buildVoxelGrids(s, soup, true, true, 0.25f, 2.0f, 2.1f, 20, 4));
  ASSERT_EQ(s.pools.size(), 1u);
  EXPECT_EQ(s.pools.front().collisionOffset, 2.0f);
  float d;
  ASSERT_TRUE(poolDistanceAt(s.pools.front(), 2, 2, 2, 0, d));  // (0.5, 0.5, 0.5): inside the first cube
  EXPECT_GT(d, 0.0f);
  ASSERT_TRUE(poolDistanceAt(s.pools.front(), 8, 2, 2, 0, d));  // (2, 0.5, 0.5): inside the second
  EXPECT_GT(d, 0.0f);

  // -0 and +0 are one position: the soup stays one shell.
  GArray<triangle_t> signedZero = soupOf(boxMesh({0, 0, 0}, {1, 1, 1}));
  for (triangle_t& t : signedZero)
    if (t.v[0].x == 0.0f) t.v[0].x = -0.0f;
  LogCapture log;
  ASSERT_TRUE(dravcore::buildVoxelGrids(s, signedZero, true, true, 0.25f, 0, 2.1f, 20, 4));
  EXPECT_EQ(s.pools.size(), 1u);
  EXPECT_TRUE(log.warnings().empty());
}

TEST(BuildVoxelGrids, BadInputIsRefusedCleanly) {
  sdfStream_t s;
  s.triangleCount = 77;
  GArray<triangle_t> none;
  EXPECT_TRUE(dravcore::buildVoxelGrids(s, none, true, true, 0.25f, 0, 2.1f, 20, 4));
  EXPECT_TRUE(s.pools.empty());
  EXPECT_EQ(s.triangleCount, 77u);

  LogCapture log;
  GArray<triangle_t> nan = soupOf(boxMesh({0, 0, 0}, {1, 1, 1}));
  nan[3].v[1].y = std::nanf("");
  EXPECT_FALSE(dravcore::buildVoxelGrids(s, nan, true, true, 0.25f, 0, 2.1f, 20, 4));
  EXPECT_TRUE(s.pools.empty());
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_EQ(log.errors()[0], "[Voxelizator]: Triangle 3 has a corner that is not a finite number!");

  // A grid above the size limit: refused before anything is allocated.
  log.clear(vlxtest::kLogError);
  const int64_t saved = dravcore::setFieldVoxelLimit(1 << 20);
  EXPECT_FALSE(
      dravcore::buildVoxelGrids(s, soupOf(boxMesh({0, 0, 0}, {1000, 1000, 1000})), true, true, 1.0f, 0, 2.1f, 20, 4));
  dravcore::setFieldVoxelLimit(saved);
  ASSERT_EQ(log.errors().size(), 2u);
  EXPECT_NE(log.errors()[0].find("[Voxelizator]: Grid of "), std::string::npos);
  EXPECT_EQ(log.errors()[1], "[Voxelizator]: Unable to init SDF grid!");

  // An open shell where a closed one is expected: a warning, and a sheet.
  log.clear(vlxtest::kLogWarning);
  indexedMesh_t open = boxMesh({0, 0, 0}, {2, 2, 2});
  open.triangles.resize(open.triangles.size() - 6);  // without its top face
  ASSERT_TRUE(dravcore::buildVoxelGrids(s, soupOf(open), true, true, 0.25f, 0, 2.1f, 20, 4));
  ASSERT_EQ(log.warnings().size(), 1u);
  EXPECT_EQ(log.warnings()[0],
            "[Voxelizator]: Shell 0 is not closed (4 unmatched edges); it is voxelized as an open surface!");
  ASSERT_EQ(s.pools.size(), 1u);
  float centre = 0;
  ASSERT_TRUE(poolDistanceAt(s.pools.front(), 4, 4, 4, 0, centre));  // 1 from every face: a sheet's value
  EXPECT_NEAR(centre, s.pools.front().largestValue - 1.0f, 1e-5f);

  // Allocation failure: false, no pool presented as built.
  const GArray<triangle_t> cube = soupOf(boxMesh({0, 0, 0}, {1, 1, 1}));
  {
    NoMemory nomem;
    EXPECT_FALSE(dravcore::buildVoxelGrids(s, cube, true, true, 0.25f, 0, 2.1f, 20, 4));
  }
  EXPECT_TRUE(s.pools.empty() || s.pools.front().distance.empty());
}
