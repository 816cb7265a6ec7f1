// Iso-surface mesher: the case tables, vertex placement, closed meshes of real SDFs,
// degenerate grids, memory failures and the flat shading.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "display/iso_mesher.h"
#include "mesh_check.h"
#include "obj_reader.h"
#include "sdf/mesh_voxelizer.h"
#include "tests/sdf/sdf_test_util.h"

namespace {

using dravcore::GArray;
using dravcore::sdfPool_t;
using dravcore::triangle_t;
using dravcore::vec3_t;
using sdftest::LogCapture;
using vec3f = vec3_t<float>;

// A pool of nx x ny x nz points at voxel size vs and origin o, values from value(i, j, k).
template <typename Fn>
void makePool(sdfPool_t& pool, float vs, int64_t ox, int64_t oy, int64_t oz, int64_t nx, int64_t ny, int64_t nz,
              Fn value) {
  // ASSERT inside a void helper only returns from the helper, so a failed resize leaves the pool
  // unfilled and the calling test goes on until its own checks fail.
  ASSERT_TRUE(pool.distance.resize(vs, ox, oy, oz, nx, ny, nz, 2));
  // With k outermost and i innermost, every one of the nx * ny * nz points is written exactly
  // once, and value sees each (i, j, k) once.
  for (int64_t k = 0; k < nz; ++k)
    for (int64_t j = 0; j < ny; ++j)
      for (int64_t i = 0; i < nx; ++i) pool.distance.at(i, j, k) = value(i, j, k);
}

// One cube whose corners in `below` (bit m: corner m) hold lo and the others hi.
void makeCube(sdfPool_t& pool, int below, float lo, float hi, float vs = 1.0f, int64_t ox = 0, int64_t oy = 0,
              int64_t oz = 0) {
  // A 2 x 2 x 2 pool holds exactly one cube, so its eight lattice points are the cube's eight
  // corners.
  makePool(pool, vs, ox, oy, oz, 2, 2, 2, [&](int64_t i, int64_t j, int64_t k) {
    for (int m = 0; m < 8; ++m) {
      // kIsoCornerOffsets gives corner m's (i, j, k) offset within the cube, and the loop finds
      // which corner this lattice point is; with below = 1, only the point at corner 0's offset
      // takes lo.
      const uint8_t* o = dravcore::kIsoCornerOffsets[m];
      if (o[0] == i && o[1] == j && o[2] == k) return (below >> m) & 1 ? lo : hi;
    }
    // This is reached only if no corner offset matches the point, and it keeps every path
    // returning a float.
    return hi;
  });
}

GArray<sdfPool_t*> poolList(std::initializer_list<sdfPool_t*> pools) {
  GArray<sdfPool_t*> list;
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value; a
  // failed push_back is recorded and the shorter list is returned.
  for (sdfPool_t* p : pools) EXPECT_TRUE(list.push_back(p));
  return list;
}

// The comparison is per axis within tol rather than by distance, and what tags each failure so
// that a failure inside a loop names its case and vertex.
void expectNear(const vec3f& a, const vec3f& b, float tol, const std::string& what) {
  EXPECT_NEAR(a.x, b.x, tol) << what;
  EXPECT_NEAR(a.y, b.y, tol) << what;
  EXPECT_NEAR(a.z, b.z, tol) << what;
}

// ---------------------------------------------------------------------- single cubes

TEST(IsoMesher, SingleCubeRowsPlaceTheirTrianglesOnTheInterpolatedEdgePoints) {
  // Below corners hold -1, the others 3, iso 0: a crossing lies a quarter of the edge away
  // from its below corner. Expected points in lattice units, worked out by hand.
  struct Row {
    int index;
    std::vector<std::array<vec3f, 3>> tris;
  };
  // Case 254 is built as mask 1 with lo and hi swapped, so corner 0 holds 3 and corners 1 to 7
  // hold -1. It crosses the same edges as case 1, but three quarters of the way from corner 0,
  // with the opposite winding.
  const std::vector<Row> rows = {
      {1, {{{{0.25f, 0, 0}, {0, 0.25f, 0}, {0, 0, 0.25f}}}}},  // edges 0, 8, 3
      {2, {{{{0.75f, 0, 0}, {1, 0, 0.25f}, {1, 0.25f, 0}}}}},  // edges 0, 1, 9
      {3, {{{{1, 0, 0.25f}, {0, 0.25f, 0}, {0, 0, 0.25f}}}, {{{1, 0.25f, 0}, {0, 0.25f, 0}, {1, 0, 0.25f}}}}},
      {254, {{{{0.75f, 0, 0}, {0, 0, 0.75f}, {0, 0.75f, 0}}}}},  // edges 0, 3, 8
  };
  // Voxel 0.5 at origin (2, 0, -2): lattice point l lies at ((2 + l.x) / 2, l.y / 2, (l.z - 2) / 2).
  const auto world = [](const vec3f& l) { return vec3f((2 + l.x) * 0.5f, l.y * 0.5f, (l.z - 2) * 0.5f); };
  for (const Row& row : rows) {
    sdfPool_t pool;
    // With the values swapped, makeCube's single-bit mask puts every corner except corner 0 below
    // the iso value.
    const float lo = row.index == 254 ? 3.0f : -1.0f;
    const float hi = row.index == 254 ? -1.0f : 3.0f;
    makeCube(pool, row.index == 254 ? 1 : row.index, lo, hi, 0.5f, 2, 0, -2);
    GArray<triangle_t> out;
    ASSERT_TRUE(StaticIsoMesher(out, poolList({&pool}), 0.0f));
    // Triangle order and vertex order are compared, not just the set of points, so the winding of
    // each case is pinned down too.
    ASSERT_EQ(out.size, static_cast<int64_t>(row.tris.size())) << "case " << row.index;
    for (size_t t = 0; t < row.tris.size(); ++t)
      for (int v = 0; v < 3; ++v)
        expectNear(
            out[t].v[v], world(row.tris[t][v]), 1e-6f,
            "case " + std::to_string(row.index) + " triangle " + std::to_string(t) + " vertex " + std::to_string(v));
  }
}

TEST(IsoMesher, EveryCaseUsesExactlyTheEdgesThatCross) {
  // Corners at -1 (below) and +1, iso 0: every vertex is the midpoint of its edge.
  for (int index = 0; index < 256; ++index) {
    // Bit e is set when edge e's two corners lie on different sides, which rebuilds the edge table
    // from the corner and edge definitions alone.
    uint32_t crossing = 0;
    vec3f mid[12];
    for (int e = 0; e < 12; ++e) {
      const int a = dravcore::kIsoEdgeCorners[e][0], b = dravcore::kIsoEdgeCorners[e][1];
      if (((index >> a) & 1) != ((index >> b) & 1)) crossing |= 1u << e;
      const uint8_t* oa = dravcore::kIsoCornerOffsets[a];
      const uint8_t* ob = dravcore::kIsoCornerOffsets[b];
      // With corners at -1 and +1 and iso 0, interpolation lands halfway, e.g. offsets (0,0,0) and
      // (1,0,0) give (0.5, 0, 0).
      mid[e] = vec3f((oa[0] + ob[0]) * 0.5f, (oa[1] + ob[1]) * 0.5f, (oa[2] + ob[2]) * 0.5f);
    }
    EXPECT_EQ(dravcore::kIsoEdgeTable[index], crossing) << "edge table, case " << index;

    sdfPool_t pool;
    makeCube(pool, index, -1.0f, 1.0f);
    GArray<triangle_t> out;
    ASSERT_TRUE(StaticIsoMesher(out, poolList({&pool}), 0.0f));
    uint32_t used = 0;
    for (int64_t t = 0; t < out.size; ++t) {
      for (const vec3f& p : out[t].v) {
        int edge = -1;
        // Exact float equality is used, so the mesher must yield exactly these midpoints at voxel
        // size 1 and origin 0.
        for (int e = 0; e < 12; ++e)
          if (p == mid[e]) edge = e;
        ASSERT_GE(edge, 0) << "case " << index << ": a vertex off every edge midpoint";
        EXPECT_TRUE(crossing & (1u << edge)) << "case " << index << " uses edge " << edge << " that does not cross";
        used |= 1u << edge;
      }
    }
    // Together with the per-vertex check, this proves the mesher uses the crossing edges and only
    // those; cases 0 and 255 need no triangles at all.
    EXPECT_EQ(used, crossing) << "case " << index << " leaves a crossing edge unused";
  }
}

TEST(IsoMesher, VertexInterpSnapsToCornersNearTheIsoValue) {
  const vec3f a(0, 0, 0), b(2, 0, 0);
  struct Case {
    float iso, va, vb;
    vec3f expected;
  };
  // Worked example for the quarter-way case: (0.5 - 0) / (2 - 0) = 0.25 of the segment length 2
  // gives x = 0.5. In the last case the fraction is -2e-5 / (2.5 - 2e-5), a point just behind a,
  // so the result is not clamped to the segment.
  const Case cases[] = {
      {0.5f, 0.5f + 9e-6f, 3.0f, a},                                            // A within 1e-5 of iso
      {0.5f, -1.0f, 0.5f - 9e-6f, b},                                           // B within 1e-5 of iso
      {0.5f, 0.2f, 0.2f + 5e-6f, a},                                            // A and B within 1e-5 of each other
      {0.5f, 0.0f, 2.0f, vec3f(0.5f, 0, 0)},                                    // a quarter of the way
      {0.5f, 0.5f + 2e-5f, 3.0f, vec3f(-2e-5f / (2.5f - 2e-5f) * 2.0f, 0, 0)},  // just outside the snap
  };
  for (const Case& c : cases) expectNear(vertexInterp(c.iso, a, b, c.va, c.vb), c.expected, 1e-7f, "interp");

  // In the mesher: corner 0 below iso by less than 1e-5 puts all three vertices on it.
  sdfPool_t pool;
  // Corner 0 is 5e-6 below 0.5, so it counts as below (mask 1) yet lies inside the snap distance,
  // and all three crossings collapse onto it at the origin (4, 5, 6).
  makeCube(pool, 1, 0.5f - 5e-6f, 3.0f, 1.0f, 4, 5, 6);
  GArray<triangle_t> out;
  ASSERT_TRUE(StaticIsoMesher(out, poolList({&pool}), 0.5f));
  ASSERT_EQ(out.size, 1);
  // The fully degenerate triangle is still emitted; the mesher does not drop it.
  for (const vec3f& p : out[0].v) EXPECT_EQ(p, vec3f(4, 5, 6));
}

// ---------------------------------------------------------------------- closed meshes

void expectClosed(const GArray<triangle_t>& tris, float tol) {
  // An empty mesh would pass the edge check trivially, so it is rejected first.
  ASSERT_GT(tris.size, 0);
  const meshcheck::closure_t c = meshcheck::checkClosed(tris, tol);
  EXPECT_EQ(c.openEdges, 0) << "edges not shared by exactly two oppositely wound triangles";
  // Collapsed triangles must stay under one in a hundred: 5 of 600 passes (500 < 600), while 6
  // fails.
  EXPECT_LT(c.collapsed * 100, tris.size) << "many triangles collapse when welded";
}

TEST(IsoMesher, SphereOfRadiusTwentyVoxelsIsClosedAndOnItsRadius) {
  // A radius of 2 at voxel size 0.1 is twenty voxels; the centre is offset by fractions of a voxel
  // so the crossings do not line up with lattice points.
  const float vs = 0.1f, r = 2.0f;
  const sdftest::sphere_t sphere{vec3f(0.05f, -0.02f, 0.03f), r, vs};
  sdfPool_t pool;
  sdftest::buildPool(pool, vs, -25, -25, -25, 51, 51, 51, sphere, false);
  GArray<triangle_t> out;
  ASSERT_TRUE(StaticIsoMesher(out, poolList({&pool}), 0.0f));
  for (int64_t t = 0; t < out.size; ++t)
    for (const vec3f& p : out[t].v) ASSERT_NEAR(dravcore::length(p - sphere.c), r, 0.5f * vs) << "triangle " << t;
  // A weld tolerance of 1e-4 of a voxel merges only the last-bit noise on shared edges, never
  // distinct vertices.
  expectClosed(out, 1e-4f * vs);
}

TEST(IsoMesher, TorusVoxelizedFromItsMeshIsClosed) {
  vlxhost::ObjMesh mesh;
  std::string error;
  ASSERT_TRUE(vlxhost::ReadObjFile(std::string(VLX_SOURCE_DIR) + "/examples/meshes/torus.obj", mesh, error)) << error;
  GArray<triangle_t> soup;
  // The reader gives a flat index list, three per triangle, and points as doubles, three per
  // point; the bound t + 2 < size ignores a trailing partial triangle.
  for (size_t t = 0; t + 2 < mesh.triangles.size(); t += 3) {
    triangle_t tri;
    for (int v = 0; v < 3; ++v) {
      const double* p = &mesh.points[3 * static_cast<size_t>(mesh.triangles[t + v])];
      tri.v[v] = vec3f(static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]));
    }
    ASSERT_TRUE(soup.push_back(tri));
  }
  sdftest::sizedPool();
  dravcore::sdfStream_t stream;
  const float vs = 0.05f;
  ASSERT_TRUE(dravcore::buildVoxelGrids(stream, soup, true, true, vs, 0.0f, 3.0f, 20.0f, 4.0f));
  GArray<sdfPool_t*> pools;
  // collectSdfPools returns how many pools it gathered from the stream, and the mesher then runs
  // over all of them.
  ASSERT_GT(dravcore::collectSdfPools(stream.pools, pools), 0);
  GArray<triangle_t> out;
  ASSERT_TRUE(StaticIsoMesher(out, pools, 0.01f));
  expectClosed(out, 1e-4f * vs);
}

// ---------------------------------------------------------------------- degenerate input

TEST(IsoMesher, DegenerateInputGivesNoTrianglesOrKeepsThePreviousMesh) {
  // Only the i == 0 layer is below the iso value. The single-point cases have no cube at all,
  // while in the NaN case the one cube crosses and the NaN alone must silence it.
  const auto crossing = [](int64_t i, int64_t, int64_t) { return i == 0 ? -1.0f : 1.0f; };
  const triangle_t old{{vec3f(1, 2, 3), vec3f(4, 5, 6), vec3f(7, 8, 9)}};

  struct Case {
    const char* what;
    int64_t nx, ny, nz;
    bool nanCorner;
  };
  const Case cases[] = {{"one point along x", 1, 3, 3, false},
                        {"one point along y", 3, 1, 3, false},
                        {"one point along z", 3, 3, 1, false},
                        {"NaN corner", 2, 2, 2, true}};
  for (const Case& c : cases) {
    sdfPool_t pool;
    makePool(pool, 1.0f, 0, 0, 0, c.nx, c.ny, c.nz, crossing);
    // In a 2 x 2 x 2 pool, (1, 1, 1) is a corner of the only cube.
    if (c.nanCorner) pool.distance.at(1, 1, 1) = std::numeric_limits<float>::quiet_NaN();
    GArray<triangle_t> out;
    // out starts non-empty so that a successful run is seen to clear it, not merely append
    // nothing.
    ASSERT_TRUE(out.push_back(old));
    EXPECT_TRUE(StaticIsoMesher(out, poolList({&pool}), 0.0f)) << c.what;
    EXPECT_EQ(out.size, 0) << c.what;
  }

  // A NaN corner silences its own cube only.
  sdfPool_t nanRow;
  // Four points along x give three cubes. The cube at x 0..1 holds the NaN; the cube at 1..2 has
  // its x = 1 face below; the cube at 2..3 does not cross.
  makePool(nanRow, 1.0f, 0, 0, 0, 4, 2, 2, [](int64_t i, int64_t, int64_t) { return i == 1 ? -1.0f : 1.0f; });
  nanRow.distance.at(0, 0, 0) = std::numeric_limits<float>::quiet_NaN();
  GArray<triangle_t> out;
  ASSERT_TRUE(StaticIsoMesher(out, poolList({&nanRow}), 0.0f));
  EXPECT_EQ(out.size, 2);  // the cube x = 1, 2 (corners 0, 3, 4, 7 below): two triangles
  // Any vertex with x below 1 would come from the cube the NaN should silence.
  for (int64_t t = 0; t < out.size; ++t)
    for (const vec3f& p : out[t].v) EXPECT_GE(p.x, 1.0f);

  // No crossing, and pools that are all empty: an empty mesh.
  sdfPool_t positive, empty1, empty2;
  makePool(positive, 1.0f, 0, 0, 0, 5, 5, 5, [](int64_t, int64_t, int64_t) { return 2.0f; });
  // One pool that never crosses, and two pools that were never sized; both cases must clear the
  // mesh.
  for (const std::vector<sdfPool_t*>& list : {std::vector<sdfPool_t*>{&positive}, {&empty1, &empty2}}) {
    GArray<sdfPool_t*> pools;
    for (sdfPool_t* p : list) ASSERT_TRUE(pools.push_back(p));
    GArray<triangle_t> mesh;
    ASSERT_TRUE(mesh.push_back(old));
    EXPECT_TRUE(StaticIsoMesher(mesh, pools, 0.0f));
    EXPECT_EQ(mesh.size, 0);
  }

  // No pools: the previous mesh stays.
  GArray<triangle_t> kept;
  ASSERT_TRUE(kept.push_back(old));
  // An empty pool list differs from empty pools: the call still succeeds, but the previous mesh is
  // left untouched.
  EXPECT_TRUE(StaticIsoMesher(kept, GArray<sdfPool_t*>(), 0.0f));
  ASSERT_EQ(kept.size, 1);
  EXPECT_EQ(kept[0].v[2], old.v[2]);
}

TEST(IsoMesher, PoolsFollowEachOtherInOrder) {
  sdfPool_t a, b;
  // Cube a at x 0..1 yields one triangle (case 1), and cube b at x 10..11 yields two (case 3); the
  // x values on either side of 5 show that the pools' triangles follow the list order.
  makeCube(a, 1, -1.0f, 3.0f, 1.0f, 0, 0, 0);
  makeCube(b, 3, -1.0f, 3.0f, 1.0f, 10, 0, 0);
  GArray<triangle_t> out;
  ASSERT_TRUE(StaticIsoMesher(out, poolList({&a, &b}), 0.0f));
  ASSERT_EQ(out.size, 3);
  EXPECT_LT(out[0].v[0].x, 5.0f);
  EXPECT_GT(out[1].v[0].x, 5.0f);
  EXPECT_GT(out[2].v[0].x, 5.0f);
}

// ---------------------------------------------------------------------- memory failures

struct AllocationSeam {
  // The failure injection is armed with the given count, and the destructor disarms it even when
  // an ASSERT leaves the scope early.
  explicit AllocationSeam(int64_t after) { dravcore::testing::failAllocationsAfter(after); }
  ~AllocationSeam() { dravcore::testing::resetAllocationFailures(); }
};

TEST(IsoMesher, MemoryFailuresAreReportedAndLeaveAConsistentMesh) {
  const float vs = 0.1f;
  sdfPool_t pool;
  sdftest::buildPool(pool, vs, -8, -8, -8, 17, 17, 17, sdftest::sphere_t{vec3f(0.0f), 0.5f, vs}, false);
  GArray<sdfPool_t*> pools = poolList({&pool});
  GArray<triangle_t> reference;
  ASSERT_TRUE(StaticIsoMesher(reference, pools, 0.0f));
  ASSERT_GT(reference.size, 0);

  const std::string dropped =
      "[StaticIsoMesher]: Unable to allocate memory for triangles, the mesh of a pool is incomplete!";
  const std::string buffer = "[StaticIsoMesher]: Unable to allocate triangle buffer!";
  bool sawDropped = false, sawBuffer = false;
  // Each pass lets one more allocation succeed, and the first successful run ends the loop; 64
  // caps the number of passes.
  for (int64_t after = 0; after < 64; ++after) {
    LogCapture log;
    GArray<triangle_t> out;
    bool ok;
    {
      AllocationSeam seam(after);
      ok = StaticIsoMesher(out, pools, 0.0f);
    }
    if (ok) {
      EXPECT_EQ(out.size, reference.size);
      EXPECT_TRUE(LogCapture::errors().empty());
      break;
    }
    ASSERT_FALSE(LogCapture::errors().empty()) << "failure without a line, after " << after;
    for (const std::string& line : LogCapture::errors()) {
      EXPECT_TRUE(line == dropped || line == buffer) << line;
      sawDropped |= line == dropped;
      sawBuffer |= line == buffer;
    }
    // With a single pool, at most one per-pool line plus one buffer line can appear.
    EXPECT_LE(LogCapture::errors().size(), 2u) << "one line per pool and one for the buffer at most";
    // When the buffer line comes last, the output is emptied; after a per-pool line alone, a
    // partial mesh may stay, but it is never larger than the reference.
    if (LogCapture::errors().back() == buffer) {
      EXPECT_EQ(out.size, 0);
    }
    EXPECT_LE(out.size, reference.size);
  }
  // Within 64 steps, the loop must reach both failure points.
  EXPECT_TRUE(sawDropped);
  EXPECT_TRUE(sawBuffer);
}

// ---------------------------------------------------------------------- shading

TEST(IsoMesher, ShadingIsTheAbsoluteCosineToTheDiagonal) {
  GArray<triangle_t> tris, normals, colours;
  ASSERT_TRUE(tris.push_back({{vec3f(0, 0, 0), vec3f(1, 0, 0), vec3f(0, 1, 0)}}));  // normal (0, 0, 1)
  ASSERT_TRUE(tris.push_back({{vec3f(0, 0, 0), vec3f(1, 1, 0), vec3f(0, 0, 1)}}));  // normal (1, -1, 0) / sqrt 2
  ASSERT_TRUE(tris.push_back({{vec3f(0, 0, 0), vec3f(0, 1, 0), vec3f(1, 0, 0)}}));  // normal (0, 0, -1)
  ASSERT_TRUE(shadeTriangles(tris, normals, colours));
  ASSERT_EQ(normals.size, 3);
  ASSERT_EQ(colours.size, 3);
  // k = 1000 / sqrt(3e6) = 1 / sqrt 3, the cosine between the normal (0, 0, 1) and the unit
  // diagonal; the normal (1, -1, 0) is at right angles to the diagonal, which gives black.
  const float k = 1000.0f / std::sqrt(3000000.0f);
  const vec3f lit(0.43f * k, 0.47f * k, 0.54f * k);
  const float h = std::sqrt(0.5f);
  for (int v = 0; v < 3; ++v) {
    // Flat shading gives all three vertices the face normal and the face colour.
    EXPECT_EQ(normals[0].v[v], vec3f(0, 0, 1));
    EXPECT_EQ(colours[0].v[v], lit);
    expectNear(normals[1].v[v], vec3f(h, -h, 0), 1e-6f, "diagonal normal");
    EXPECT_EQ(colours[1].v[v], vec3f(0, 0, 0));
    EXPECT_EQ(colours[2].v[v], lit);  // a face turned away is as bright
  }
}

TEST(IsoMesher, MeshArraysAreRebuiltKeptOrEmptied) {
  sdfPool_t pool;
  makeCube(pool, 1, -1.0f, 3.0f);
  GArray<triangle_t> tris, normals, colours;
  // A single triangle yields exactly one normal entry and one colour entry.
  ASSERT_TRUE(updateSdfMeshArrays(tris, normals, colours, poolList({&pool}), 0.0f));
  ASSERT_EQ(tris.size, 1);
  EXPECT_EQ(normals.size, 1);
  EXPECT_EQ(colours.size, 1);

  // No pools: the mesh shown so far stays.
  ASSERT_TRUE(updateSdfMeshArrays(tris, normals, colours, GArray<sdfPool_t*>(), 0.0f));
  EXPECT_EQ(tris.size, 1);
  EXPECT_EQ(colours.size, 1);

  // Shading arrays that cannot be sized: every array is freed, with the line.
  GArray<triangle_t> t2, n2, c2;
  ASSERT_TRUE(t2.push_back(tris[0]));
  LogCapture log;
  {
    // Failing from the first allocation leaves the shading arrays unsized, so all three arrays,
    // the input triangles among them, are freed and one line is logged.
    AllocationSeam seam(0);
    EXPECT_FALSE(shadeTriangles(t2, n2, c2));
  }
  EXPECT_EQ(t2.size + n2.size + c2.size, 0);
  ASSERT_EQ(LogCapture::errors().size(), 1u);
  EXPECT_EQ(LogCapture::errors()[0], "[GLTriangleArrayDraw]: Unable to allocate memory for triangle normals!");
}

}  // namespace
