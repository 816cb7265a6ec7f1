// Draw primitives and text labels, checked by GL feedback (what was drawn, in which order)
// and by pixels read back.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "display/bitmap_font.h"
#include "display/draw_prims.h"
#include "display/text_label.h"
#include "gl_test_context.h"

using namespace dravcore;
using vlxtest::feedbackToken_t;
using vlxtest::glTestContext;
using vlxtest::tokensOf;

namespace {

// Every type bit set, so in these tests the draw channel alone decides whether an item is
// selected.
constexpr uint64_t kAll = ~uint64_t{0};

// The empty box has min at FLT_MAX and max at -FLT_MAX; only min.x, max.x and min.z are checked,
// which is enough to tell it apart from any real box.
bool isEmpty(const bbox_t<float>& b) { return b.min.x == FLT_MAX && b.max.x == -FLT_MAX && b.min.z == FLT_MAX; }

// World point of a feedback vertex under the pixel projection.
vec3_t<float> world(const std::vector<float>& v) { return {v[0], v[1], (1.0f - 2.0f * v[2]) * 1000.0f}; }

// Z gets a looser tolerance because world() multiplies window depth by 2000, so a depth rounding
// of 1e-5 already becomes 0.02 in world z.
void expectNear(const vec3_t<float>& a, const vec3_t<float>& b) {
  EXPECT_NEAR(a.x, b.x, 1e-2f);
  EXPECT_NEAR(a.y, b.y, 1e-2f);
  EXPECT_NEAR(a.z, b.z, 0.1f);
}

// Each test gets its own 128 x 96 context, already in the pixel projection; SetUp stops the test
// if that context could not be made current.
class DrawPrims : public ::testing::Test {
 protected:
  glTestContext gl{128, 96};
  void SetUp() override { ASSERT_TRUE(gl.ok()); }
};

}  // namespace

// The input is clamped, not wrapped: -3 is stored as 0 and 12 as 9, while values already in range
// are kept.
TEST(DrawPrimBase, ChannelIsClampedToZeroToNine) {
  const struct { int64_t in, stored; } cases[] = {{-3, 0}, {12, 9}, {5, 5}, {0, 0}, {9, 9}};
  for (const auto& c : cases) {
    CGLBBox box;
    box.setDrawChannel(c.in);
    EXPECT_EQ(box.drawChannel, c.stored) << c.in;
  }
}

TEST_F(DrawPrims, BoxEdgesAndFacesInOrder) {
  CGLBBox box;
  box.boxes.push_back({{10, 20, -5}, {30, 50, 7}});
  box.boxes.push_back({{60, 10, 0}, {70, 20, 1}});
  // Wire mode on channel 1: the two boxes give 2 x 12 = 24 line tokens, and any line-reset tokens
  // are counted with them.
  auto lines = tokensOf(gl.feedback([&] { box.draw(kAll, 1); }), GL_LINE_TOKEN);
  EXPECT_EQ(lines.size(), 24u);  // twelve edges per box

  // Keeps only the first box, so the filled draw yields exactly that box's six faces, in the order
  // the faces table lists them.
  box.boxes.resize(1);
  box.filled = 1;
  auto quads = tokensOf(gl.feedback([&] { box.draw(kAll, 1); }), GL_POLYGON_TOKEN);
  const float x0 = 10, y0 = 20, z0 = -5, x1 = 30, y1 = 50, z1 = 7;
  using v = vec3_t<float>;
  const v faces[6][4] = {
      {{x0, y0, z0}, {x1, y0, z0}, {x1, y1, z0}, {x0, y1, z0}},
      {{x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}},
      {{x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}, {x0, y0, z1}},
      {{x0, y1, z0}, {x1, y1, z0}, {x1, y1, z1}, {x0, y1, z1}},
      {{x0, y0, z0}, {x0, y1, z0}, {x0, y1, z1}, {x0, y0, z1}},
      {{x1, y0, z0}, {x1, y1, z0}, {x1, y1, z1}, {x1, y0, z1}},
  };
  // The rasteriser hands each quad v0 v1 v2 v3 back as the triangles (v0, v1, v3), (v1, v2, v3).
  ASSERT_EQ(quads.size(), 12u);
  // Each face arrives as two triangles, a = (v0, v1, v3) and b = (v1, v2, v3), so the corners are
  // a[0], a[1], b[1] and a[2].
  for (int f = 0; f < 6; ++f) {
    const auto& a = quads[2 * f].vertices;
    const auto& b = quads[2 * f + 1].vertices;
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    const std::vector<float>* corners[4] = {&a[0], &a[1], &b[1], &a[2]};
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(::testing::Message() << "face " << f << " corner " << k);
      expectNear(world(*corners[k]), faces[f][k]);
    }
  }
  // Mask 2 still selects the box item, and both boxes merge: min (10, 10, -5) takes x and z from
  // the first box and y from the second; max (70, 50, 7) takes x from the second and y and z from
  // the first.
  bbox_t<float> b;
  box.boxes.push_back({{60, 10, 0}, {70, 20, 1}});
  box.boundingBox(b, 2, 1);
  EXPECT_EQ(b.min, v(10, 10, -5));
  EXPECT_EQ(b.max, v(70, 50, 7));
}

TEST_F(DrawPrims, WireEdgesFollowTheFillAndLeaveNoOffsetBehind) {
  CGLTriangleArray tris;
  tris.triangles.push_back({{{10, 10, 0}, {50, 10, 0}, {10, 50, 0}}});
  tris.triangles.push_back({{{60, 10, 0}, {90, 10, 0}, {60, 40, 0}}});
  tris.normals.resize(2);
  tris.colours.resize(2);
  tris.wire = 1;
  // Wire on with fill left on: two filled polygons come first, then three edges for each triangle,
  // so 2 + 6 tokens with no polygon among the edges.
  auto all = gl.feedback([&] { tris.draw(kAll, 1); });
  ASSERT_EQ(all.size(), 2u + 6u);
  EXPECT_EQ(all[0].type, GL_POLYGON_TOKEN);
  EXPECT_EQ(all[1].type, GL_POLYGON_TOKEN);
  for (size_t i = 2; i < all.size(); ++i) EXPECT_NE(all[i].type, GL_POLYGON_TOKEN) << i;
  // Edges of the first triangle: v0-v1, v1-v2, v2-v0.
  expectNear(world(all[2].vertices[0]), {10, 10, 0});
  // Each edge token's second vertex walks the first triangle in the order v1, v2, v0, closing the
  // outline at its start.
  expectNear(world(all[2].vertices[1]), {50, 10, 0});
  expectNear(world(all[3].vertices[1]), {10, 50, 0});
  expectNear(world(all[4].vertices[1]), {10, 10, 0});
  // The wire pass must turn polygon offset off again; otherwise later fills in the same context
  // would be drawn offset.
  EXPECT_FALSE(glIsEnabled(GL_POLYGON_OFFSET_FILL));

  // With fill off only the edges are drawn, so no polygon token remains.
  tris.fill = 0;
  EXPECT_TRUE(tokensOf(gl.feedback([&] { tris.draw(kAll, 1); }), GL_POLYGON_TOKEN).empty());
}

TEST_F(DrawPrims, UnselectedOrEmptyItemsDrawNothingAndHaveTheEmptyBox) {
  auto box = std::make_unique<CGLBBox>();
  box->boxes.push_back({{1, 1, 1}, {2, 2, 2}});
  auto segs = std::make_unique<CGLSegmentArray>();
  segs->points.push_back({1, 1, 1});
  segs->points.push_back({5, 5, 5});
  auto tris = std::make_unique<CGLTriangleArray>();
  tris->triangles.push_back({{{1, 1, 0}, {5, 1, 0}, {1, 5, 0}}});
  // Normals and colours are sized one entry per triangle, matching the triangle list.
  tris->normals.resize(1);
  tris->colours.resize(1);
  tris->wire = 1;
  auto label = std::make_unique<CGLTextLabel>();
  label->lines.emplace_back();
  label->lines.back().text.assign("ab");
  label->lines.back().rasterPos = {5, 5, 0};
  CGLDrawPrimBase* items[] = {box.get(), segs.get(), tris.get(), label.get()};

  // A freshly made item draws on channel 1, as this loop relies on: its own type bit draws
  // something and gives a real box.
  for (CGLDrawPrimBase* item : items) {
    const uint64_t bit = item->typeCode();
    bbox_t<float> b;
    EXPECT_FALSE(gl.feedback([&] { item->draw(bit, 1); }).empty()) << bit;
    EXPECT_FALSE(isEmpty(item->boundingBox(b, bit, 1))) << bit;
    // Type bit absent, or another channel.
    for (auto [mask, channel] : {std::pair<uint64_t, int64_t>{kAll & ~bit, 1}, {kAll, 2}}) {
      EXPECT_TRUE(gl.feedback([&] { item->draw(mask, channel); }).empty()) << bit;
      EXPECT_TRUE(isEmpty(item->boundingBox(b, mask, channel))) << bit;
    }
  }
  // Selected but empty.
  CGLBBox noBoxes;
  CGLSegmentArray noPoints;
  CGLTriangleArray noTriangles;
  for (CGLDrawPrimBase* item : {static_cast<CGLDrawPrimBase*>(&noBoxes), static_cast<CGLDrawPrimBase*>(&noPoints),
                                static_cast<CGLDrawPrimBase*>(&noTriangles)}) {
    bbox_t<float> b;
    EXPECT_TRUE(gl.feedback([&] { item->draw(kAll, 1); }).empty());
    EXPECT_TRUE(isEmpty(item->boundingBox(b, kAll, 1)));
  }
}

// Each character gives one draw-pixel token at the running x: for "Mi" starting at 4, 'M' lands at
// 4 and 'i' at 4 + 11 = 15.
TEST_F(DrawPrims, LabelCharactersAdvanceByTheFontTable) {
  const struct {
    std::string text;
    std::vector<int> advances;
  } cases[] = {
      {"Mi", {11, 3}},
      {"A\xe9z", {8, 7, 7}},  // a byte above 127 is a 7-pixel space
      {"\x01W", {7, 14}},     // so is a control byte
      {"", {}},               // the empty text still draws its leader line
  };
  for (const auto& c : cases) {
    CGLTextLabel label;
    label.lines.emplace_back();
    // The length is passed explicitly, so bytes such as 0xE9 and 0x01 are stored exactly as given.
    label.lines.back().text.assign(c.text.c_str(), static_cast<int64_t>(c.text.size()));
    label.lines.back().rasterPos = {4, 30, 0};
    label.lines.back().lineEnd = {40, 80, 0};
    // The leader line runs from rasterPos to lineEnd, so its second vertex must be lineEnd (40,
    // 80) even for the empty text.
    auto all = gl.feedback([&] { label.draw(kAll, 1); });
    auto pixels = tokensOf(all, GL_DRAW_PIXEL_TOKEN);
    ASSERT_EQ(pixels.size(), c.advances.size()) << c.text;
    float x = 4;
    for (size_t i = 0; i < pixels.size(); ++i) {
      EXPECT_FLOAT_EQ(pixels[i].vertices[0][0], x) << c.text << " char " << i;
      x += static_cast<float>(c.advances[i]);
    }
    auto lines = tokensOf(all, GL_LINE_TOKEN);
    ASSERT_EQ(lines.size(), 1u) << c.text;
    expectNear(world(lines[0].vertices[1]), {40, 80, 0});
  }
  // '~' has its own 5-pixel advance, so it is not treated like the bytes above 127.
  EXPECT_EQ(glyphAdvance(glyphIndex('~')), 5);
}

// A line that would run past the window's right or top edge is moved inside it by whole
// pixels; one wider than the window starts at its left edge.
TEST_F(DrawPrims, LabelLinesStayInsideTheWindow) {
  // With w = 128 and h = 96: x 123 + 14 runs past 128 and moves to 114; y 93 + 16 runs past 96 and
  // moves to 80.
  const float w = static_cast<float>(gl.width()), h = static_cast<float>(gl.height());
  const struct {
    const char* text;
    vec3_t<float> at;
    float x, y;  // where the first glyph lands
  } cases[] = {
      {"Mi", {4, 30, 0}, 4, 30},           // inside: not moved
      {"Mi", {w - 5, 30, 0}, w - 14, 30},  // 14 pixels wide
      {"Mi", {4, h - 3, 0}, 4, h - 16},    // 16 rows high
      {"Mi", {w - 1, h - 1, 0}, w - 14, h - 16},
  };
  for (const auto& c : cases) {
    CGLTextLabel label;
    label.lines.emplace_back();
    label.lines.back().text.assign(c.text);
    // The leader has zero length here, so only where the glyphs land is checked.
    label.lines.back().rasterPos = label.lines.back().lineEnd = c.at;
    const auto pixels = tokensOf(gl.feedback([&] { label.draw(kAll, 1); }), GL_DRAW_PIXEL_TOKEN);
    ASSERT_EQ(pixels.size(), 2u) << c.at.x << "," << c.at.y;
    EXPECT_FLOAT_EQ(pixels[0].vertices[0][0], c.x) << c.at.x << "," << c.at.y;
    EXPECT_FLOAT_EQ(pixels[0].vertices[0][1], c.y) << c.at.x << "," << c.at.y;
  }
  // 128 / 7 + 2 = 20 spaces make 140 pixels, wider than the 128-pixel window, so the line starts
  // at x 0.
  std::string wide(static_cast<size_t>(gl.width() / 7 + 2), ' ');  // spaces: 7 pixels each
  CGLTextLabel label;
  label.lines.emplace_back();
  label.lines.back().text.assign(wide.c_str());
  label.lines.back().rasterPos = {20, 30, 0};
  const auto pixels = tokensOf(gl.feedback([&] { label.draw(kAll, 1); }), GL_DRAW_PIXEL_TOKEN);
  ASSERT_FALSE(pixels.empty());
  EXPECT_FLOAT_EQ(pixels[0].vertices[0][0], 0.0f);
}

// In hud projection, y is measured in rows from the top; readPixels rows count from the bottom, so
// row 50 from the top is read back as height - 50.
TEST_F(DrawPrims, LabelPixelsUnderlineAndBackground) {
  const struct {
    vec3_t<float> colour;
    int opaque;
    uint8_t back[4];  // expected background pixel over the grey clear colour
  } cases[] = {
      {{1, 1, 1}, 1, {0, 0, 0, 255}},
      {{0.5f, 0.5f, 0.5f}, 1, {255, 255, 255, 255}},
      {{1, 0, 0}, 0, {128, 128, 128, 0}},  // transparent: the clear colour shows
  };
  for (const auto& c : cases) {
    glClearColor(0.5f, 0.5f, 0.5f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    gl.hudProjection();
    CGLTextLabel label;
    // Channel 0 on both the item and the draw call, so the label is selected.
    label.drawChannel = 0;
    label.lines.emplace_back();
    textLabel_t& line = label.lines.back();
    line.text.assign("  ");  // two spaces: nothing lit but the underline
    line.rasterPos = line.lineEnd = {10, 50, 0};
    line.colour = c.colour;
    line.opaqueBackground = c.opaque;
    // Drawn outside feedback, straight into the colour buffer, so the pixels can be read back.
    label.draw(kAll, 0);
    const auto rgba = gl.readPixels();
    const int y0 = gl.height() - 50;  // the raster position in bottom-up rows
    // White gives 255 and grey gives lround(127.5) = 128, matching how 0.5 is rounded when written
    // to the buffer.
    const uint8_t ur = static_cast<uint8_t>(std::lround(c.colour.x * 255));
    for (int x = 10; x < 24; ++x) EXPECT_EQ(gl.pixel(rgba, x, y0)[0], ur) << x;  // underline: 14 columns
    // Column 24 is 10 + 2 x 7, just past the two advances, and still shows the clear colour 128.
    EXPECT_EQ(gl.pixel(rgba, 24, y0)[0], 128);                                   // ends after the advances
    // Eight rows above the baseline lies inside the label box: black behind white text, white
    // behind grey text, and the clear colour with alpha 0 when transparent.
    const uint8_t* b = gl.pixel(rgba, 15, y0 + 8);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(b[k], c.back[k], 1) << k;
    // Puts the projection back to pixel coordinates for the next case, which calls hudProjection
    // again.
    gl.pixelProjection();
  }
}

// With depth testing on, the green edges must show over the red fill on the very first draw, with
// no earlier frame in the depth buffer.
TEST_F(DrawPrims, WireShowsOverTheFillInTheFirstFrame) {
  glEnable(GL_DEPTH_TEST);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  CGLTriangleArray tris;
  tris.triangles.push_back({{{10, 10, 0}, {90, 10, 0}, {10, 80, 0}}});
  tris.normals.resize(1);
  tris.colours.push_back({{{1, 0, 0}, {1, 0, 0}, {1, 0, 0}}});
  tris.wire = 1;
  tris.wireColour[1] = 1.0f;  // green edges
  tris.draw(kAll, 1);
  const auto rgba = gl.readPixels();
  // (40, 10) lies on the v0-v1 edge at y 10; pixel projection and readPixels both count rows from
  // the bottom, so it is the same row.
  const uint8_t* edge = gl.pixel(rgba, 40, 10);
  EXPECT_EQ(edge[1], 255);
  EXPECT_EQ(edge[0], 0);
  // (30, 30) lies well inside the triangle, away from every edge, so it shows the red fill.
  const uint8_t* inside = gl.pixel(rgba, 30, 30);
  EXPECT_EQ(inside[0], 255);
  glDisable(GL_DEPTH_TEST);
}
