// Which shells count as closed: triangles without area take no part in the edge check, and a
// T-junction does not open a mesh that bounds a volume; a real hole still does.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "mesh_fixtures.h"
#include "sdf/mesh_voxelizer.h"
#include "sdf_test_util.h"

using namespace sdftest;
using dravcore::sdfStream_t;

namespace {

using vec3 = dravcore::vec3_t<float>;

void addTriangle(indexedMesh_t& m, vec3 a, vec3 b, vec3 c) {
  const int32_t n = static_cast<int32_t>(m.points.size());
  m.points.insert(m.points.end(), {a, b, c});
  m.triangles.insert(m.triangles.end(), {n, n + 1, n + 2});
}

// The cube [-1, 1]^3 voxelized as a closed mesh; the warnings it logged go to `warnings`.
void voxelize(sdfStream_t& s, const indexedMesh_t& m, std::vector<std::string>& warnings) {
  LogCapture log;
  EXPECT_TRUE(dravcore::buildVoxelGrids(s, soupOf(m), true, true, 1.0f / 8.0f, 0, 3.0f, 20, 4, 3.0f));
  warnings = LogCapture::warnings();
}

}  // namespace

TEST(ShellClosure, DegenerateTrianglesAndTJunctionsKeepACubeClosed) {
  const indexedMesh_t cube = boxMesh({-1, -1, -1}, {1, 1, 1});
  std::vector<std::string> warnings;
  sdfStream_t plain;
  voxelize(plain, cube, warnings);
  ASSERT_EQ(plain.pools.size(), 1u);
  ASSERT_TRUE(warnings.empty());
  const sdfPool_t& ref = plain.pools.front();

  const vec3 p0 = cube.points[0], p4 = cube.points[4], p6 = cube.points[6];
  const vec3 mid04{(p0.x + p4.x) / 2, (p0.y + p4.y) / 2, (p0.z + p4.z) / 2};
  struct case_t {
    const char* what;
    indexedMesh_t mesh;
  };
  std::vector<case_t> cases;
  cases.push_back({"three equal corners", cube});
  addTriangle(cases.back().mesh, p0, p0, p0);
  cases.push_back({"two equal corners", cube});
  addTriangle(cases.back().mesh, p0, p0, p4);
  cases.push_back({"sliver whose corners lie on one edge", cube});
  addTriangle(cases.back().mesh, p0, p4, mid04);
  cases.push_back({"sliver the other way round", cube});
  addTriangle(cases.back().mesh, p0, mid04, p4);
  // T-junction: the face x = -1 is (0, 4, 6) + (0, 6, 2); the first is split at the middle of
  // its edge 6-0, so that edge meets two half edges on one side.
  {
    indexedMesh_t t = cube;
    const vec3 m{(p0.x + p6.x) / 2, (p0.y + p6.y) / 2, (p0.z + p6.z) / 2};
    t.points.push_back(m);
    const int32_t mi = static_cast<int32_t>(t.points.size() - 1);
    ASSERT_EQ(std::vector<int32_t>(t.triangles.begin(), t.triangles.begin() + 3), (std::vector<int32_t>{0, 4, 6}));
    t.triangles.erase(t.triangles.begin(), t.triangles.begin() + 3);
    t.triangles.insert(t.triangles.end(), {0, 4, mi, 4, 6, mi});
    cases.push_back({"T-junction", t});
  }

  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    sdfStream_t s;
    voxelize(s, c.mesh, warnings);
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    ASSERT_EQ(s.pools.size(), 1u);
    const sdfPool_t& pool = s.pools.front();
    ASSERT_TRUE(dravcore::topologyEqual(pool.distance.topology, ref.distance.topology));
    double worst = 0.0;
    for (int64_t i = 0; i < ref.distance.topology.count; ++i)
      worst = std::fmax(worst, std::fabs(double(pool.distance.data[i]) - double(ref.distance.data[i])));
    EXPECT_LT(worst, 1e-4);
    float centre = 0.0f;
    ASSERT_TRUE(poolDistanceAt(pool, 0, 0, 0, 0, centre));
    EXPECT_GT(centre, 0.0f) << "the cube's centre is inside (positive)";
  }
}

TEST(ShellClosure, ACubeMissingAFaceStillWarns) {
  indexedMesh_t open = boxMesh({-1, -1, -1}, {1, 1, 1});
  open.triangles.resize(open.triangles.size() - 6);
  std::vector<std::string> warnings;
  sdfStream_t s;
  voxelize(s, open, warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("[Voxelizator]: Shell 0 is not closed (4 unmatched edges)"), std::string::npos)
      << warnings[0];
}
