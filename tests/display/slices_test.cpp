// Scalar and vector slices: samples against the field's own trilinear sampler, the layer
// just below the top, the ramp's edge cases and NaN, the labels' text, the ruler's order
// and the slices' boxes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "display/slices.h"
#include "tests/common/field_builder.h"
#include "tests/sdf/sdf_test_util.h"

namespace {

using namespace dravcore;
using sdftest::LogCapture;
using vec3f = vec3_t<float>;
using field_t = CDataField3D<float>;

// A mask with every bit set, so boundingBox takes every part of a slice; SliceBoxes clears the bit
// of value 32 from it to leave the label alone.
constexpr uint64_t kAll = ~uint64_t{0};
// Quiet NaN, used both as a slice position, which must give an empty slice, and as field values,
// which must take ramp entry 0.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

using vlxtest::makeField;

// A ramp whose entry i has red i: a vertex's red is the ramp index of its sample.
CColorGradient indexRamp(int64_t n, float lo, float hi) {
  // The ramp starts as n black entries, then entry i gets red i, so a vertex colour's x is the
  // index the ramp picked for its sample. A failed fill only records a test failure and the
  // function goes on.
  CColorGradient r;
  EXPECT_TRUE(r.fill(n, {0, 0, 0}));
  for (int64_t i = 0; i < n; ++i) r.colours[i] = {float(i), 0, 0};
  r.lo = lo, r.hi = hi;
  return r;
}

// Three entries, red, green and blue, so a colour shows at a glance whether a value fell at the
// low end, the middle or the high end of the range.
CColorGradient rgbRamp(float lo, float hi) {
  CColorGradient r = indexRamp(3, lo, hi);
  r.colours[0] = {1, 0, 0}, r.colours[1] = {0, 1, 0}, r.colours[2] = {0, 0, 1};
  return r;
}

// A label is checked by the text of its first line only.
std::string labelText(const CGLTextLabel& l) { return l.lines.front().text.str(); }

// Each vertex colour must match, to within one ramp entry, the ramp index of the field's trilinear
// sample at that vertex. The lowest and highest compared samples must lie inside the slice's
// reported range.
TEST(ScalarSlice, SamplesEqualTheTrilinearSamplerAtPlanePoints) {
  field_t f;
  makeField(f, 0.5f, 1, -2, 3, 5, 4, 6,
            [](int64_t i, int64_t j, int64_t k) { return std::sin(0.7f * i + 1.3f * j) + 0.4f * k * k; });
  const CColorGradient ramp = indexRamp(4096, -2.0f, 12.0f);
  const int64_t origin[3] = {1, -2, 3}, dims[3] = {5, 4, 6};
  // Axis 7 is past z; the test expects it to slice along z, the same as axis 2.
  for (int64_t axis : {0, 1, 2, 7}) {
    const int a = axis > 2 ? 2 : int(axis);
    for (float layer : {1.0f, 2.0f, 1.25f, 2.6f, 0.0f}) {  // on and between layers, in voxels
      // World coordinate of the plane, (origin + layer) x voxel: along x, layer 1.25 gives (1 +
      // 1.25) x 0.5 = 1.125.
      const float coordinate = (origin[a] + layer) * 0.5f;
      CGLSliseScalar s;
      ASSERT_TRUE(ScalarSlice(s, f, ramp, axis, coordinate, true, false));
      // The two in-plane axes in increasing order: x gives y and z, y gives x and z, z gives x and
      // y.
      const int inner = a == 0 ? 1 : 0, outer = a == 2 ? 1 : 2;
      // One quad of four vertices for each cell between neighbouring voxel centres: along z, (5 -
      // 1) x (4 - 1) = 12 quads, 48 vertices.
      ASSERT_EQ(s.vertices.size, 4 * (dims[inner] - 1) * (dims[outer] - 1)) << axis;
      float lo = 1e9f, hi = -1e9f;
      int compared = 0;
      for (int64_t v = 0; v < s.vertices.size; ++v) {
        const vec3f p = s.vertices[v];
        EXPECT_FLOAT_EQ(p[a], coordinate);
        // The reference reads 0 at the last voxel centre of an axis: compare inside it.
        const float ri = p[inner] / 0.5f - origin[inner], ro = p[outer] / 0.5f - origin[outer];
        // Vertices within half a voxel of the last centre on either in-plane axis are skipped.
        if (ri > dims[inner] - 1.5f || ro > dims[outer] - 1.5f) continue;
        const float ref = f.sampleTrilinear(p);
        lo = std::min(lo, ref), hi = std::max(hi, ref);
        // The tolerance of one entry allows for a sample that rounds across an entry boundary.
        EXPECT_NEAR(s.colours[v].x, float(ramp.indexOf(ref, ramp.lo, ramp.hi)), 1.0f)
            << "axis " << axis << " layer " << layer << " vertex " << v;
        ++compared;
      }
      EXPECT_GT(compared, 0);
      EXPECT_LE(s.minValue, lo + 1e-5f);
      EXPECT_GE(s.maxValue, hi - 1e-5f);
      EXPECT_EQ(s.samples.size, 0);
    }
  }
}

// The test looks for a voxel size and origin where the largest float below the top layer's
// coordinate, turned back into voxels, still reaches layer n - 1. Slicing there must yield one
// quad whose maximum is the top layer's value.
TEST(ScalarSlice, CoordinateJustBelowTheTopStaysInsideTheField) {
  // Find a grid where the float coordinate just below the last layer rounds to that layer.
  for (float voxel : {0.1f, 0.3f, 0.7f, 1.1f, 0.013f})
    for (int64_t o = 0; o < 40; ++o) {
      const int64_t n = 3;
      const float hi = float(o + n - 1) * voxel;
      const float c = std::nextafter(hi, -1e9f);
      // Only grids where the division rounds up onto the top layer exercise the case.
      if (!(c / voxel - float(o) >= float(n - 1))) continue;
      for (int64_t axis : {0, 1, 2}) {
        field_t f;  // the slice axis is the one of length n; z reads past the array's end
        // The slice axis has the n layers; each in-plane axis has 2 voxels, so the slice holds
        // exactly one quad.
        const int64_t d[3] = {axis == 0 ? n : 2, axis == 1 ? n : 2, axis == 2 ? n : 2};
        makeField(f, voxel, o, o, o, d[0], d[1], d[2], [&](int64_t i, int64_t j, int64_t k) {
          const int64_t l = axis == 0 ? i : (axis == 1 ? j : k);
          // Layers hold 1, 2 and 3, so the top layer reads 3.
          return float(l + 1);
        });
        CGLSliseScalar s;
        ASSERT_TRUE(ScalarSlice(s, f, indexRamp(8, 0, 8), axis, c, true, false));
        ASSERT_EQ(s.vertices.size, 4);
        EXPECT_FLOAT_EQ(s.maxValue, 3.0f);  // the top layer itself
      }
      // The first grid that qualifies is enough; the failure below fires only if none does.
      return;
    }
  FAIL() << "no grid rounds the coordinate below the top to the top layer";
}

// Each row must still report success, but give no vertices, no label text and an inverted bounding
// box.
TEST(ScalarSlice, EmptyCases) {
  field_t f, layer, column, empty;
  makeField(f, 1.0f, 0, 0, 0, 3, 3, 3, [](int64_t, int64_t, int64_t) { return 0.5f; });
  makeField(layer, 1.0f, 0, 0, 0, 3, 3, 1, [](int64_t, int64_t, int64_t) { return 0.5f; });
  makeField(column, 1.0f, 0, 0, 0, 1, 3, 3, [](int64_t, int64_t, int64_t) { return 0.5f; });
  const struct {
    const field_t* field;
    int64_t axis;
    float position;
    const char* what;
  } rows[] = {
      {&f, 0, 1.0f, "position 1 is the top: outside"},
      {&f, 0, -0.01f, "below the field"},
      {&f, 0, kNaN, "NaN position"},
      {&layer, 2, 0.0f, "a single layer along the axis"},
      {&column, 2, 0.5f, "one voxel along an in-plane axis"},
      {&empty, 0, 0.5f, "an empty field"},
  };
  for (const auto& r : rows) {
    CGLSliseScalar s;
    // The last argument turns the statistics text on, so an empty label shows that no quad was
    // made.
    ASSERT_TRUE(ScalarSlice(s, *r.field, rgbRamp(0, 1), r.axis, r.position, false, true)) << r.what;
    EXPECT_EQ(s.vertices.size, 0) << r.what;
    EXPECT_EQ(labelText(s.statLabel), "") << r.what;  // no quad to place it on
    bbox_t<float> b;
    s.boundingBox(b, kAll, 1);
    // A min above the max is how an empty box shows.
    EXPECT_GT(b.min.x, b.max.x) << r.what;
  }
}

// With the ramp's start equal to its end, values at or below it take entry 0, values above take
// the last entry, and NaN takes entry 0. Slicing along z over 4 by 2 voxels gives 3 quads, 12
// vertices.
TEST(ScalarSlice, RampIndexAtEqualStartAndEndAndForNaN) {
  field_t f;  // x = 0: below, x = 1: equal, x = 2: above, x = 3: NaN
  const float values[4] = {0.2f, 0.5f, 0.9f, kNaN};
  makeField(f, 1.0f, 0, 0, 0, 4, 2, 2, [&](int64_t i, int64_t, int64_t) { return values[i]; });
  CGLSliseScalar s;
  ASSERT_TRUE(ScalarSlice(s, f, rgbRamp(0.5f, 0.5f), 2, 0.5f, false, false));
  const vec3f expected[4] = {{1, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 0}};
  ASSERT_EQ(s.vertices.size, 12);
  for (int64_t v = 0; v < s.vertices.size; ++v) {
    // A vertex's rounded x is the voxel column whose value coloured it.
    const int x = int(std::lround(s.vertices[v].x));
    EXPECT_EQ(s.colours[v], expected[x]) << "x " << x;
  }
}

TEST(SliceLabels, TextIsExactWithTruncatedDecimals) {
  field_t f;
  makeField(f, 0.1f, 0, 0, 0, 64, 64, 128, [](int64_t i, int64_t, int64_t) { return i == 63 ? 1.25f : 0.0f; });
  f.setName("density");
  CGLSliseScalar s;
  ASSERT_TRUE(ScalarSlice(s, f, rgbRamp(0, 1), 2, 0.5f, false, true));
  // Values carry four decimals: name, range of the slice, dimensions and voxel size.
  EXPECT_EQ(labelText(s.statLabel), "density; slc-rng:[0.0000, 1.2500]; xyz=64,64,128; vxsz=0.1000");
  const textLabel_t& line = s.statLabel.lines.front();
  // The label line ends at the first vertex; its raster position sits 5 units below it on every
  // axis.
  EXPECT_EQ(line.lineEnd, s.vertices[0]);
  EXPECT_EQ(line.rasterPos, s.vertices[0] - vec3f(5, 5, 5));

  field_t g;
  makeField(g, 1.0f, 0, 0, 0, 2, 2, 2, [](int64_t, int64_t, int64_t) { return 0.99999f; });
  g.setName("d");
  ASSERT_TRUE(ScalarSlice(s, g, rgbRamp(0, 1), 0, 0.5f, false, true));
  // 0.99999 is cut to 0.9999 rather than rounded to 1.0000.
  EXPECT_EQ(labelText(s.statLabel), "d; slc-rng:[0.9999, 0.9999]; xyz=2,2,2; vxsz=1.0000");
  // ShowStat off: the text goes, the label keeps its place.
  ASSERT_TRUE(ScalarSlice(s, g, rgbRamp(0, 1), 0, 0.5f, false, false));
  EXPECT_EQ(labelText(s.statLabel), "");

  field_t x, zero;
  makeField(x, 0.5f, 0, 0, 0, 2, 3, 2, [](int64_t, int64_t, int64_t) { return 0.75f; });
  makeField(zero, 0.5f, 0, 0, 0, 2, 3, 2, [](int64_t, int64_t, int64_t) { return 0.0f; });
  CGLSliseVec3 v;
  ASSERT_TRUE(VectorSlice(v, x, zero, zero, rgbRamp(0, 1), 0, true, 0.1f, 1.0f, 0.5f, false));
  // The vector label gives the longest vector, here |(0.75, 0, 0)| = 0.75.
  EXPECT_EQ(labelText(v.statLabel), "slc-maxlen=0.7500; xyz=2,3,2; vxsz=0.5000");
}

// Without text the box is the plane alone; with text it also takes in the label's raster position.
TEST(SliceBoxes, SpanTheWholePlaneAndTheLabelOnlyWithText) {
  field_t f;
  makeField(f, 1.0f, 10, 10, 10, 4, 3, 2, [](int64_t, int64_t, int64_t) { return 0.5f; });
  CGLSliseScalar s;
  ASSERT_TRUE(ScalarSlice(s, f, rgbRamp(0, 1), 2, 0.5f, false, false));
  bbox_t<float> b;
  s.boundingBox(b, kAll, 1);
  // The plane spans voxel centres 10 to 13 in x and 10 to 12 in y, at z 10.5.
  EXPECT_EQ(b.min, vec3f(10, 10, 10.5f));
  EXPECT_EQ(b.max, vec3f(13, 12, 10.5f));  // the far corner, last inner column included
  ASSERT_TRUE(ScalarSlice(s, f, rgbRamp(0, 1), 2, 0.5f, false, true));
  s.boundingBox(b, kAll, 1);
  EXPECT_EQ(b.min, vec3f(5, 5, 5.5f));  // the label's raster position
  // With the bit of value 32 cleared, only the label counts, so the max is its line end at the
  // first vertex.
  s.boundingBox(b, kAll & ~uint64_t{32}, 1);
  EXPECT_EQ(b.max, vec3f(10, 10, 10.5f));  // the label alone
  // The slice keeps channel 12 while its label is expected on channel 9.
  s.setDrawChannel(12);
  EXPECT_EQ(s.drawChannel, 12);
  EXPECT_EQ(s.statLabel.drawChannel, 9);
}

TEST(FieldRuler, SegmentsInLayerOrder) {
  field_t f;
  makeField(f, 1.0f, 0, 0, 0, 3, 2, 2, [](int64_t, int64_t, int64_t) { return 0.0f; });
  CGLSegmentArray ruler;
  ASSERT_TRUE(buildFieldRuler(ruler, f));
  // Each layer adds one segment along each in-plane axis, each segment joining the first and last
  // voxel centres on that axis. z layers come first, then y, then x; within a layer, the larger
  // in-plane axis comes first.
  const std::vector<std::pair<vec3f, vec3f>> expected = {
      {{0, 0, 0}, {0, 1, 0}}, {{0, 0, 1}, {0, 1, 1}},                          // z layers, along y
      {{0, 0, 0}, {2, 0, 0}}, {{0, 0, 1}, {2, 0, 1}},                          // z layers, along x
      {{0, 0, 0}, {0, 0, 1}}, {{0, 1, 0}, {0, 1, 1}},                          // y layers, along z
      {{0, 0, 0}, {2, 0, 0}}, {{0, 1, 0}, {2, 1, 0}},                          // y layers, along x
      {{0, 0, 0}, {0, 0, 1}}, {{1, 0, 0}, {1, 0, 1}}, {{2, 0, 0}, {2, 0, 1}},  // x layers, along z
      {{0, 0, 0}, {0, 1, 0}}, {{1, 0, 0}, {1, 1, 0}}, {{2, 0, 0}, {2, 1, 0}},  // x layers, along y
  };
  ASSERT_EQ(ruler.points.size, int64_t(2 * expected.size()));
  for (size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(ruler.points[2 * k], expected[k].first) << k;
    EXPECT_EQ(ruler.points[2 * k + 1], expected[k].second) << k;
  }
  // The ruler is drawn in black.
  EXPECT_EQ(ruler.colour[0] + ruler.colour[1] + ruler.colour[2], 0.0f);
  field_t empty;
  // An empty field still succeeds, with no segments and no boxes.
  ASSERT_TRUE(buildFieldRuler(ruler, empty));
  EXPECT_EQ(ruler.points.size, 0);
  CGLBBox box;
  ASSERT_TRUE(buildFieldBox(box, empty));
  EXPECT_EQ(box.boxes.size, 0);
}

TEST(VectorSlice, SegmentsLengthsAndColours) {
  field_t x, y, z;
  makeField(x, 1.0f, 0, 0, 0, 3, 3, 3, [](int64_t i, int64_t, int64_t) { return float(i); });
  makeField(y, 1.0f, 0, 0, 0, 3, 3, 3, [](int64_t, int64_t j, int64_t) { return 0.5f * j; });
  // The vectors are (i, 0.5 j, 0), except on the top z layer, where z is NaN.
  makeField(z, 1.0f, 0, 0, 0, 3, 3, 3, [](int64_t, int64_t, int64_t k) { return k == 2 ? kNaN : 0.0f; });
  const CColorGradient ramp = rgbRamp(0, 3);
  for (float scale : {0.5f, -0.5f}) {
    CGLSliseVec3 s;
    // Slicing the bottom z layer gives 9 grid points of two vertices each. Each segment runs from
    // p to p + v x scale, so a negative scale points it backwards. Both ends take the ramp colour
    // of |v|.
    ASSERT_TRUE(VectorSlice(s, x, y, z, ramp, 2, false, scale, 2.0f, 0.0f, true));
    ASSERT_EQ(s.vertices.size, 18);
    EXPECT_EQ(s.lineWidth, 2.0f);
    for (int64_t k = 0; k < 9; ++k) {
      const vec3f p = s.vertices[2 * k], v(p.x, 0.5f * p.y, 0.0f);
      EXPECT_EQ(p.z, 0.0f);
      EXPECT_EQ(s.vertices[2 * k + 1], p + v * scale);
      const vec3f& c = ramp.lookup(length(v));
      EXPECT_EQ(s.colours[2 * k], c);
      EXPECT_EQ(s.colours[2 * k + 1], c);
    }
    // The longest vector is at i = 2, j = 2: |(2, 1, 0)| = sqrt(5).
    EXPECT_FLOAT_EQ(s.maxLength, std::sqrt(4.0f + 1.0f));
    // Next to the NaN layer every length is NaN: ramp entry 0.
    ASSERT_TRUE(VectorSlice(s, x, y, z, rgbRamp(0, 3), 2, false, scale, 1.0f, 1.5f, true));
    for (const vec3f& c : s.colours) EXPECT_EQ(c, vec3f(1, 0, 0));
  }
}

// A component whose topology differs from the others fails, empties the slice and its label, and
// logs one warning. Three empty fields match each other and succeed without one.
TEST(VectorSlice, TopologyMismatchEmptiesTheSlice) {
  LogCapture log;
  field_t a, b, empty;
  makeField(a, 1.0f, 0, 0, 0, 3, 3, 3, [](int64_t, int64_t, int64_t) { return 1.0f; });
  makeField(b, 1.0f, 0, 0, 0, 3, 3, 4, [](int64_t, int64_t, int64_t) { return 1.0f; });
  CGLSliseVec3 s;
  ASSERT_TRUE(VectorSlice(s, a, a, a, rgbRamp(0, 1), 0, true, 1.0f, 1.0f, 0.5f, false));
  ASSERT_GT(s.vertices.size, 0);
  EXPECT_FALSE(VectorSlice(s, a, b, a, rgbRamp(0, 1), 0, true, 1.0f, 1.0f, 0.5f, false));
  EXPECT_EQ(s.vertices.size, 0);
  EXPECT_EQ(labelText(s.statLabel), "");
  EXPECT_FALSE(VectorSlice(s, a, a, empty, rgbRamp(0, 1), 0, true, 1.0f, 1.0f, 0.5f, false));
  EXPECT_TRUE(VectorSlice(s, empty, empty, empty, rgbRamp(0, 1), 0, true, 1.0f, 1.0f, 0.5f, false));
  EXPECT_EQ(LogCapture::warnings(), std::vector<std::string>(2, "[VectorSlice]: Topology mimatch between fields!"));
}

// Under NoMemory both builders fail, leave no vertices and log one error each, in call order.
TEST(Slices, OutOfMemoryEmptiesTheSliceWithItsLine) {
  LogCapture log;
  field_t f;
  makeField(f, 1.0f, 0, 0, 0, 4, 4, 4, [](int64_t, int64_t, int64_t) { return 1.0f; });
  CGLSliseScalar s;
  CGLSliseVec3 v;
  const CColorGradient ramp = rgbRamp(0, 1);
  {
    sdftest::NoMemory none;
    EXPECT_FALSE(ScalarSlice(s, f, ramp, 0, 0.5f, false, true));
    EXPECT_FALSE(VectorSlice(v, f, f, f, ramp, 0, true, 1.0f, 1.0f, 0.5f, false));
  }
  EXPECT_EQ(s.vertices.size + v.vertices.size, 0);
  EXPECT_EQ(LogCapture::errors(), (std::vector<std::string>{"[ScalarSlice]: Unable to alloc memory for slice!",
                                                            "[VectorSlice]: Unable to alloc memory for slice!"}));
}

}  // namespace
