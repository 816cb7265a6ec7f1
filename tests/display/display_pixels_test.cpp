// What the slices and the SDF mesh put on screen, in an off-screen context looking down z:
// the ramp colours of a blockwise field, a uniform vector field's segments, the sphere
// mesh's disc and the shade of its face towards the viewer, and isolation.
#include <gtest/gtest.h>

#include <GL/gl.h>

#include <cmath>
#include <string>

#include "display/draw_registry.h"
#include "display/sdf_display.h"
#include "display/slices.h"
#include "gl_test_context.h"

namespace {

using namespace dravcore;
using vlxtest::glTestContext;

constexpr uint64_t kAll = ~uint64_t{0};

CColorGradient fiveColours() {
  CColorGradient r;
  EXPECT_TRUE(r.fill(5, {0, 0, 0}));
  const vec3_t<float> c[5] = {
      {0.1f, 0.2f, 0.9f}, {0.2f, 0.8f, 0.3f}, {0.9f, 0.9f, 0.1f}, {1.0f, 0.5f, 0.0f}, {0.8f, 0.1f, 0.6f}};
  for (int i = 0; i < 5; ++i) r.colours[i] = c[i];
  return r;
}

class DisplayPixels : public ::testing::Test {
 protected:
  glTestContext gl{128, 128};
  void SetUp() override {
    ASSERT_TRUE(gl.ok());
    gl.pixelProjection();
    glTranslatef(0.5f, 0.5f, 0.0f);  // world integers at pixel centres
    glClearColor(1.0f, 0.0f, 0.0f, 0.0f);
    glEnable(GL_DEPTH_TEST);
  }
  void TearDown() override {
    glDisable(GL_DEPTH_TEST);
    CGLDrawRegistry& r = CGLDrawRegistry::instance();
    r.items.clear();
    r.isolated = nullptr;
  }
  std::vector<uint8_t> frame() {
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    CGLDrawRegistry::instance().drawAll(kAll, 1);
    glFinish();
    return gl.readPixels();
  }
  static void expectColour(const uint8_t* px, const vec3_t<float>& c, int tol, const std::string& where) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], std::lround(c[k] * 255.0f), tol) << where << " channel " << k;
  }
  bool isClear(const uint8_t* px) const { return px[0] == 255 && px[1] == 0 && px[2] == 0; }
};

TEST_F(DisplayPixels, BlockCentresShowTheRampColourOfTheReferenceSample) {
  CDataField3D<float> f;  // 4 x 4 voxel blocks, 4 pixels per voxel
  ASSERT_TRUE(f.resize(4.0f, 0, 0, 0, 32, 32, 2, 2));
  for (int64_t k = 0; k < 2; ++k)
    for (int64_t j = 0; j < 32; ++j)
      for (int64_t i = 0; i < 32; ++i) f.at(i, j, k) = float((i / 4 + 3 * (j / 4)) % 5) / 5.0f + 0.1f;
  const CColorGradient ramp = fiveColours();
  CGLSliseScalar s;
  ASSERT_TRUE(ScalarSlice(s, f, ramp, 2, 0.5f, false, false));
  CGLDrawRegistry::instance().registerItem(&s);
  const auto rgba = frame();
  for (int bj = 0; bj < 8; ++bj)
    for (int bi = 0; bi < 8; ++bi) {
      const int x = 16 * bi + 6, y = 16 * bj + 6;  // between the block's two middle voxel centres
      const float ref = f.sampleTrilinear(float(x), float(y), 2.0f);
      expectColour(gl.pixel(rgba, x, y), ramp.lookup(ref), 1, "block " + std::to_string(bi) + "," + std::to_string(bj));
    }
}

TEST_F(DisplayPixels, UniformVectorsDrawRampColouredSegments) {
  CDataField3D<float> x, zero;
  ASSERT_TRUE(x.resize(16.0f, 0, 0, 0, 6, 6, 2, 2));
  ASSERT_TRUE(zero.resize(16.0f, 0, 0, 0, 6, 6, 2, 2));
  for (float& v : x.data) v = 1.0f;
  CColorGradient r = fiveColours();  // length 1 over [0, 2.5]: entry 2
  r.lo = 0.0f, r.hi = 2.5f;
  CGLSliseVec3 s;
  ASSERT_TRUE(VectorSlice(s, x, zero, zero, r, 2, false, 8.0f, 1.0f, 0.5f, false));
  CGLDrawRegistry::instance().registerItem(&s);
  const auto rgba = frame();
  for (int j = 0; j < 6; ++j)
    for (int i = 0; i < 6; ++i) {
      const std::string at = std::to_string(i) + "," + std::to_string(j);
      for (int dx : {1, 4, 7}) expectColour(gl.pixel(rgba, 16 * i + dx, 16 * j), r.colours[2], 1, at);
      EXPECT_TRUE(isClear(gl.pixel(rgba, 16 * i + 12, 16 * j))) << at;  // past the segment's end
      EXPECT_TRUE(isClear(gl.pixel(rgba, 16 * i + 4, 16 * j + 3))) << at;
    }
}

TEST_F(DisplayPixels, SphereMeshCoversItsDiscAndFacesTheViewerWithTheShade) {
  constexpr float R = 30.0f, c = 35.5f;  // the pole lies in the middle of a cube: a flat cap
  gl.pixelProjection();                  // pixel 35's centre is world 35.5, over the pole
  sdfStream_t stream;
  stream.pools.emplace_back();
  CDataField3D<float>& d = stream.pools.back().distance;
  ASSERT_TRUE(d.resize(1.0f, 0, 0, 0, 72, 72, 72, 2));
  for (int64_t k = 0; k < 72; ++k)
    for (int64_t j = 0; j < 72; ++j)
      for (int64_t i = 0; i < 72; ++i)
        d.at(i, j, k) = R - std::sqrt((i - c) * (i - c) + (j - c) * (j - c) + (k - 36.2f) * (k - 36.2f));
  GArray<sdfPool_t*> pools;
  collectSdfPools(stream.pools, pools);
  CGLBBox other;  // another item, hidden while the mesh is isolated
  other.boxes.push_back({{100, 100, 0}, {120, 120, 0}});
  other.filled = 1;
  other.colour[1] = 1.0f;
  CGLDrawRegistry::instance().registerItem(&other);
  CGLTriangleArray mesh;
  ASSERT_TRUE(updateSdfMesh(mesh, pools, 0.0f, true, 1));
  ASSERT_GT(mesh.triangles.size, 0);
  auto rgba = frame();
  for (int y = 0; y < 72; ++y)
    for (int x = 0; x < 72; ++x) {
      const float r = std::hypot(x + 0.5f - c, y + 0.5f - c);
      if (r < R - 1.0f) {
        EXPECT_FALSE(isClear(gl.pixel(rgba, x, y))) << x << "," << y;
      }
      if (r > R + 1.0f) {
        EXPECT_TRUE(isClear(gl.pixel(rgba, x, y))) << x << "," << y;
      }
    }
  const float k = 1.0f / std::sqrt(3.0f);
  expectColour(gl.pixel(rgba, 35, 35), {0.43f * k, 0.47f * k, 0.54f * k}, 2, "centre");
  EXPECT_TRUE(isClear(gl.pixel(rgba, 110, 110)));  // the isolated mesh alone
  ASSERT_TRUE(updateSdfMesh(mesh, pools, 0.0f, false, 1));
  rgba = frame();
  EXPECT_EQ(gl.pixel(rgba, 110, 110)[1], 255);
  releaseSdfMesh(mesh);
  rgba = frame();
  EXPECT_TRUE(isClear(gl.pixel(rgba, 35, 35)));
}

}  // namespace

// A slice's statistics label is drawn after every item and over them, even over an item
// nearer the viewer, and a line too long for the window starts at its left edge.
TEST_F(DisplayPixels, TheStatisticsLabelShowsOverEveryItem) {
  CDataField3D<float> f;
  ASSERT_TRUE(f.resize(1.0f, 40, 40, 0, 16, 16, 2, 2));
  f.setName("density");
  CGLSliseScalar s;
  ASSERT_TRUE(ScalarSlice(s, f, fiveColours(), 2, 0.5f, false, true));
  CGLBBox cover;  // nearer than the label, over the whole window
  cover.boxes.push_back({{-10.0f, -10.0f, 50.0f}, {200.0f, 200.0f, 50.0f}});
  cover.filled = 1;
  cover.colour[1] = 1.0f;
  CGLDrawRegistry::instance().registerItem(&s);
  CGLDrawRegistry::instance().registerItem(&cover);
  const auto rgba = frame();
  int underline = -1;  // the row of white underline across the window
  for (int y = 0; y < gl.height() && underline < 0; ++y) {
    int white = 0;
    for (int x = 0; x < gl.width(); ++x) {
      const uint8_t* p = gl.pixel(rgba, x, y);
      white += p[0] == 255 && p[1] == 255 && p[2] == 255;
    }
    if (white == gl.width()) underline = y;
  }
  ASSERT_GE(underline, 0) << "the label is covered";
  int background = 0, covered = 0;  // above the underline: black behind the white text
  for (int y = underline + 1; y < underline + 16 && y < gl.height(); ++y)
    for (int x = 0; x < gl.width(); ++x) {
      const uint8_t* p = gl.pixel(rgba, x, y);
      background += p[0] + p[1] + p[2] == 0;
      covered += p[0] == 0 && p[1] == 255 && p[2] == 0;
    }
  EXPECT_GT(background, gl.width() * 8);
  EXPECT_EQ(covered, 0);
}
