// The OBJ reader of scene meshes.
#include "obj_reader.h"

#include <gtest/gtest.h>

#include <sstream>

using vlxhost::ObjMesh;

TEST(ObjReader, FacesBecomeTriangleFans) {
  const struct {
    const char* what;
    const char* text;
    // Expected zero-based vertex indices, three per triangle. A face with n corners c0..cn-1
    // becomes n-2 triangles (c0, ci, ci+1); a pentagon gives 9 indices.
    std::vector<int32_t> triangles;
  } cases[] = {
      {"triangle", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", {0, 1, 2}},
      {"quad", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n", {0, 1, 2, 0, 2, 3}},
      {"pentagon with texture and normal indices",
       "v 0 0 0\nv 1 0 0\nv 2 1 0\nv 1 2 0\nv 0 1 0\nvt 0 0\nvn 0 0 1\nf 1/1/1 2//1 3/1 4 5/1/1\n",
       {0, 1, 2, 0, 2, 3, 0, 3, 4}},
      {"negative indices count back",
       "v 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\nv 0 0 1\nf -4 -1 -2\n",
       {0, 1, 2, 0, 3, 2}},
      {"other lines skipped",
       "# cube\no thing\ng part\nusemtl m\ns off\nv 0 0 0 1\nv 1 0 0\nv 0 1 0\n\nf 1 2 3\n",
       {0, 1, 2}},
  };
  // Negative indices count back from the vertices read so far. With 3 vertices, -3 is index 0.
  // After a fourth vertex, -4, -1, -2 give 0, 3, 2. Texture and normal parts of a corner are
  // dropped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::istringstream in(c.text);
    ObjMesh mesh;
    std::string error;
    ASSERT_TRUE(vlxhost::ParseObj(in, mesh, error)) << error;
    EXPECT_EQ(mesh.triangles, c.triangles);
  }
  // Coordinates are read as doubles, including exponent form (3e2 gives 300), and stored flat as
  // x, y, z.
  std::istringstream in("v 1.5 -2 3e2\n");
  ObjMesh mesh;
  std::string error;
  ASSERT_TRUE(vlxhost::ParseObj(in, mesh, error));
  EXPECT_EQ(mesh.points, (std::vector<double>{1.5, -2.0, 300.0}));
}

// Each error names its 1-based line. Index 0 and an index counting back past the first vertex (-4
// of 3) are out of range, just like 4.
TEST(ObjReader, MalformedLinesNameTheirLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"v 0 0 0\nv 1 0\n", "line 2: expected \"v x y z\""},
      {"v 0 0 x\n", "line 1: expected \"v x y z\""},
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n", "line 4: face index 4 out of range (3 vertices)"},
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n", "line 4: face index 0 out of range (3 vertices)"},
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf -4 1 2\n", "line 4: face index -4 out of range (3 vertices)"},
      {"v 0 0 0\nv 1 0 0\nf 1 2\n", "line 3: a face needs at least 3 corners"},
      {"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 a 2\n", "line 4: bad face corner \"a\""},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    ObjMesh mesh;
    std::string error;
    EXPECT_FALSE(vlxhost::ParseObj(in, mesh, error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
}
