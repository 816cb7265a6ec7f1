// Scalar and vector slices of fields, their labels, and the field ruler and box.
#include "display/slices.h"

#include <GL/gl.h>

#include <cfloat>
#include <cmath>

#include "core_system/logging.h"
#include "core_system/text.h"

namespace dravcore {

namespace {

// A plane through a field's grid: its axis, the two in-plane axes, the layers around it.
struct slicePlane_t {
  // The defaults describe a z plane with x as the inner axis and y as the outer axis; placePlane
  // sets all three for the chosen axis.
  int axis = 2, inner = 0, outer = 1;
  int64_t dims[3] = {0, 0, 0};
  // These are float offsets for one step along x, y and z, so a voxel's index is x + y*nx +
  // z*slice.
  int64_t strides[3] = {0, 0, 0};
  vec3_t<float> lo, hi;
  float coordinate = 0.0f;
  int64_t layer = 0;    // lower of the two layers around the plane
  float weight = 0.0f;  // of the upper layer

  int64_t m() const { return dims[inner]; }
  int64_t n() const { return dims[outer]; }
  // The sample at in-plane voxel (a, b), interpolated between the two layers.
  float sample(const float* data, int64_t a, int64_t b) const {
    // p is the voxel on the lower layer, and p[strides[axis]] is the same voxel one layer up. This
    // needs layer + 1 < dims[axis], which placePlane's clamp provides.
    const float* p = data + a * strides[inner] + b * strides[outer] + layer * strides[axis];
    const float v0 = p[0];
    return v0 + (p[strides[axis]] - v0) * weight;
  }
};

// False when the plane misses the field (or the field is empty).
bool placePlane(const CDataField3D<float>& field, int64_t axis, float position, bool world, slicePlane_t& plane) {
  const fieldTopology_t& t = field.topology;
  if (t.count == 0 || field.data.data == nullptr) return false;
  // Axis 0 maps to x, 1 to y, and any other value to z. inner and outer are the two remaining axes
  // in increasing order: axis 0 gives (1, 2), axis 1 gives (0, 2), axis 2 gives (0, 1).
  plane.axis = axis == 0 ? 0 : (axis == 1 ? 1 : 2);
  plane.inner = plane.axis == 0 ? 1 : 0;
  plane.outer = plane.axis == 2 ? 1 : 2;
  plane.dims[0] = t.nx, plane.dims[1] = t.ny, plane.dims[2] = t.nz;
  plane.strides[0] = 1, plane.strides[1] = t.nx, plane.strides[2] = t.slice;
  const bbox_t<float> span = field.worldBounds();
  plane.lo = span.min, plane.hi = span.max;
  const int a = plane.axis;
  const float lo = plane.lo[a], hi = plane.hi[a];
  // A fraction is measured along the span between the first and last voxel centres. For example,
  // lo 0, hi 10 and position 0.25 give coordinate 2.5.
  plane.coordinate = world ? position : lo + (hi - lo) * position;
  // hi is excluded, so a field with one layer on this axis (lo == hi) has no plane.
  if (!(lo <= plane.coordinate && plane.coordinate < hi)) return false;  // NaN fails as well
  const int64_t origin[3] = {t.ox, t.oy, t.oz};
  // s is the plane's position in voxel units counted from the grid's first layer. For example,
  // voxel 0.5, origin 4 and coordinate 3.3 give s 2.6, so the layer is 2 and the weight 0.6.
  const float s = plane.coordinate / t.voxel - static_cast<float>(origin[a]);
  // A coordinate just below hi can round to the last layer: keep both layers inside.
  int64_t i0 = static_cast<int64_t>(s);
  if (i0 < 0) i0 = 0;
  // The clamp ensures the upper layer exists. With 10 layers, s 9.0 gives layer 8 and weight 1.0,
  // so the sample reads the last layer exactly.
  if (i0 > plane.dims[a] - 2) i0 = plane.dims[a] - 2;
  plane.layer = i0;
  plane.weight = s - static_cast<float>(i0);
  return true;
}

// Per-index coordinates lo + k * voxel along one in-plane axis, accumulated.
bool axisCoordinates(float lo, float voxel, int64_t count, GArray<float>& out) {
  if (!out.resize(count)) return false;
  float c = lo;
  // Coordinates are summed rather than multiplied, so float rounding can build up toward the far
  // end of a long axis.
  for (int64_t k = 0; k < count; ++k, c += voxel) out[k] = c;
  return true;
}

// The point sits at the plane coordinate on the slice axis and at (u, v) on the inner and outer
// axes.
vec3_t<float> planePoint(const slicePlane_t& plane, float u, float v) {
  vec3_t<float> p;
  p[plane.axis] = plane.coordinate;
  p[plane.inner] = u;
  p[plane.outer] = v;
  return p;
}

// "; xyz=nx,ny,nz; vxsz=voxel"
bool appendGrid(text_t& text, const fieldTopology_t& t) {
  // The && chain stops at the first append that fails and returns false, leaving the text partly
  // built.
  return text.append(text_t("; xyz=")) && appendInteger(text, t.nx) && text.append(text_t(",")) &&
         appendInteger(text, t.ny) && text.append(text_t(",")) && appendInteger(text, t.nz) &&
         text.append(text_t("; vxsz=")) && text.append(floatToText(t.voxel, 1, 4, '0'));
}

// The label's one line placed at `anchor` with `text`.
void placeLabel(CGLTextLabel& label, const vec3_t<float>& anchor, text_t& text) {
  // There is nothing to place until the constructor has given the label its one line.
  if (label.lines.empty()) return;
  textLabel_t& line = label.lines.front();
  line.lineEnd = anchor;
  // The text starts 5 units below the anchor on every axis, so the leader line runs from the
  // text's corner to the slice corner.
  line.rasterPos = anchor - vec3_t<float>(5.0f, 5.0f, 5.0f);
  // The caller's text is moved out and should not be used afterwards.
  line.text = std::move(text);
}

void clearLabelText(CGLTextLabel& label) {
  if (!label.lines.empty()) label.lines.front().text.makeEmpty();
}

bool labelHasText(const CGLTextLabel& label) { return !label.lines.empty() && label.lines.front().text.length() > 0; }

// The label's box while it has text, grown by two points of the item when it is selected.
bbox_t<float>& sliceBox(CGLTextLabel& label, bool selected, const vec3_t<float>& a, const vec3_t<float>& b,
                        bbox_t<float>& out, uint64_t typeMask, int64_t channel) {
  // Starting from the empty box, an unselected slice with a blank label adds nothing.
  out = emptyBox();
  if (labelHasText(label)) label.boundingBox(out, typeMask, channel);
  if (selected) {
    growBox(out, a);
    growBox(out, b);
  }
  return out;
}

// Each vertex takes the colour at the same index, so colours must have at least as many entries as
// vertices. The client states are disabled afterwards so later drawing does not read these arrays.
void drawColouredArrays(GLenum mode, const GArray<vec3_t<float>>& vertices, const GArray<vec3_t<float>>& colours) {
  glEnableClientState(GL_VERTEX_ARRAY);
  glEnableClientState(GL_COLOR_ARRAY);
  glVertexPointer(3, GL_FLOAT, 0, vertices.data);
  glColorPointer(3, GL_FLOAT, 0, colours.data);
  glDrawArrays(mode, 0, static_cast<GLsizei>(vertices.size));
  glDisableClientState(GL_VERTEX_ARRAY);
  glDisableClientState(GL_COLOR_ARRAY);
}

}  // namespace

// ---------------------------------------------------------------- both slices

CGLSlicePrim::CGLSlicePrim() {
  // This creates the single line that placeLabel and clearLabelText work on.
  statLabel.lines.emplace_back();
  // The qualified call runs this class's version, which starts both the slice and its label on
  // channel 1.
  CGLSlicePrim::setDrawChannel(1);
}

// The slice keeps the channel as given and passes it on to its label.
void CGLSlicePrim::setDrawChannel(int64_t channel) {
  drawChannel = channel;
  statLabel.setDrawChannel(channel);
}

// ---------------------------------------------------------------- scalar slice

void CGLSliseScalar::draw(uint64_t typeMask, int64_t channel) {
  if (!selected(typeMask, channel) || vertices.size == 0) return;
  drawColouredArrays(GL_QUADS, vertices, colours);
}

void CGLSliseScalar::drawOverlay(uint64_t typeMask, int64_t channel) {
  if (selected(typeMask, channel) && vertices.size > 0) statLabel.draw(typeMask, channel);
}

bbox_t<float>& CGLSliseScalar::boundingBox(bbox_t<float>& out, uint64_t typeMask, int64_t channel) {
  // At least one full quad is needed before there are corners to grow the box by.
  const bool shown = selected(typeMask, channel) && vertices.size >= 4;
  // The far corner is the third vertex of the last quad.
  return sliceBox(statLabel, shown, shown ? vertices[0] : vec3_t<float>(),
                  shown ? vertices[vertices.size - 2] : vec3_t<float>(), out, typeMask, channel);
}

bool ScalarSlice(CGLSliseScalar& slice, const CDataField3D<float>& field, const CColorGradient& ramp, int64_t axis,
                 float position, bool worldPositioning, bool showStat) {
  // The slice is cleared first so that every early return leaves it empty with a blank label.
  slice.vertices.size = 0;
  slice.colours.size = 0;
  slice.samples.size = 0;
  slice.maxValue = slice.minValue = 0.0f;
  clearLabelText(slice.statLabel);

  slicePlane_t plane;
  // A plane that misses the field is not an error: the result is an empty slice and true.
  if (!placePlane(field, axis, position, worldPositioning, plane)) return true;

  const int64_t m = plane.m(), n = plane.n();
  // The grid is m x n samples, giving (m-1)(n-1) quads of four vertices each. For example, a 3 x 4
  // plane gives 6 quads, 24 vertices and 12 samples.
  const int64_t quads = (m - 1) * (n - 1);
  GArray<float> us, vs;
  if (!slice.vertices.resize(4 * quads) || !slice.colours.resize(4 * quads) || !slice.samples.resize(m * n) ||
      !axisCoordinates(plane.lo[plane.inner], field.topology.voxel, m, us) ||
      !axisCoordinates(plane.lo[plane.outer], field.topology.voxel, n, vs)) {
    // If any allocation fails, all three arrays are emptied together so draw and boundingBox see
    // no partial slice.
    slice.vertices.size = slice.colours.size = slice.samples.size = 0;
    logError("[ScalarSlice]: Unable to alloc memory for slice!");
    return false;
  }

  // A NaN fails both comparisons and does not affect the range. If every sample is NaN, max stays
  // at -FLT_MAX and min at FLT_MAX.
  float lo = FLT_MAX, hi = -FLT_MAX;
  const float* data = field.data.data;
  for (int64_t b = 0; b < n; ++b) {
    for (int64_t a = 0; a < m; ++a) {
      const float v = plane.sample(data, a, b);
      // Samples are stored row by row, with the inner index running fastest.
      slice.samples[b * m + a] = v;
      if (v > hi) hi = v;
      if (v < lo) lo = v;
    }
  }
  slice.maxValue = hi;
  slice.minValue = lo;

  int64_t k = 0;
  for (int64_t b = 0; b + 1 < n; ++b) {
    for (int64_t a = 0; a + 1 < m; ++a) {
      // The corners go around the cell in order, which is the vertex order GL_QUADS needs for one
      // face.
      const int64_t corners[4][2] = {{a, b}, {a + 1, b}, {a + 1, b + 1}, {a, b + 1}};
      for (const auto& c : corners) {
        slice.vertices[k] = planePoint(plane, us[c[0]], vs[c[1]]);
        slice.colours[k] = ramp.lookup(slice.samples[c[1] * m + c[0]]);
        ++k;
      }
    }
  }
  // The samples are used only while the colours are looked up.
  slice.samples.size = 0;

  // A plane one sample wide has no quads, so it gets no label.
  if (showStat && slice.vertices.size > 0) {
    text_t text(field.name);
    const bool ok = text.append(text_t("; slc-rng:[")) && text.append(floatToText(slice.minValue, 1, 4, '0')) &&
                    text.append(text_t(", ")) && text.append(floatToText(slice.maxValue, 1, 4, '0')) &&
                    text.append(text_t("]")) && appendGrid(text, field.topology);
    // If any append failed, the label keeps the blank text set at the start.
    if (ok) placeLabel(slice.statLabel, slice.vertices[0], text);
  }
  return true;
}

// ---------------------------------------------------------------- vector slice

void CGLSliseVec3::draw(uint64_t typeMask, int64_t channel) {
  if (!selected(typeMask, channel) || vertices.size == 0) return;
  glLineWidth(lineWidth);
  drawColouredArrays(GL_LINES, vertices, colours);
}

void CGLSliseVec3::drawOverlay(uint64_t typeMask, int64_t channel) {
  if (selected(typeMask, channel) && vertices.size > 0) statLabel.draw(typeMask, channel);
}

bbox_t<float>& CGLSliseVec3::boundingBox(bbox_t<float>& out, uint64_t typeMask, int64_t channel) {
  const bool shown = selected(typeMask, channel) && vertices.size > 0;
  return sliceBox(statLabel, shown, shown ? vertices[0] : vec3_t<float>(),
                  shown ? vertices[vertices.size - 1] : vec3_t<float>(), out, typeMask, channel);
}

bool VectorSlice(CGLSliseVec3& slice, const CDataField3D<float>& x, const CDataField3D<float>& y,
                 const CDataField3D<float>& z, const CColorGradient& ramp, int64_t axis, bool showStat,
                 float lengthScale, float lineWidth, float position, bool worldPositioning) {
  // The slice is reset so that every return, including the failing ones, leaves an empty slice.
  slice.vertices.size = 0;
  slice.colours.size = 0;
  slice.maxLength = 0.0f;
  slice.lineWidth = 1.0f;
  clearLabelText(slice.statLabel);

  const bool xEmpty = x.topology.count == 0, yEmpty = y.topology.count == 0, zEmpty = z.topology.count == 0;
  // Three empty fields count as nothing to show, not as an error.
  if (xEmpty && yEmpty && zEmpty) return true;
  // From here on, y and z share x's grid, so the plane placed on x indexes all three fields. Empty
  // data in x makes placePlane return false.
  if (xEmpty || yEmpty || zEmpty || !topologyEqual(x.topology, y.topology) || !topologyEqual(x.topology, z.topology) ||
      !y.data.data || !z.data.data) {
    logWarning("[VectorSlice]: Topology mimatch between fields!");
    return false;
  }
  slice.lineWidth = lineWidth;

  slicePlane_t plane;
  if (!placePlane(x, axis, position, worldPositioning, plane)) return true;

  const int64_t m = plane.m(), n = plane.n();
  GArray<float> us, vs;
  // Each plane voxel gives one segment, which takes two vertices and two colours.
  if (!slice.vertices.resize(2 * m * n) || !slice.colours.resize(2 * m * n) ||
      !axisCoordinates(plane.lo[plane.inner], x.topology.voxel, m, us) ||
      !axisCoordinates(plane.lo[plane.outer], x.topology.voxel, n, vs)) {
    slice.vertices.size = slice.colours.size = 0;
    slice.lineWidth = 1.0f;
    logError("[VectorSlice]: Unable to alloc memory for slice!");
    return false;
  }

  float maxLength = 0.0f;
  int64_t k = 0;
  for (int64_t b = 0; b < n; ++b) {
    for (int64_t a = 0; a < m; ++a) {
      // All three components are interpolated between the same two layers with the same weight.
      const vec3_t<float> v(plane.sample(x.data.data, a, b), plane.sample(y.data.data, a, b),
                            plane.sample(z.data.data, a, b));
      const vec3_t<float> p = planePoint(plane, us[a], vs[b]);
      const float len = length(v);
      if (len > maxLength) maxLength = len;
      const vec3_t<float>& colour = ramp.lookup(len);
      slice.vertices[k] = p;
      // For example, v (1, 0, 0) with lengthScale 0.5 ends the segment 0.5 further along x.
      slice.vertices[k + 1] = p + v * lengthScale;
      // Both ends share one colour, so the whole segment has a single colour.
      slice.colours[k] = slice.colours[k + 1] = colour;
      k += 2;
    }
  }
  slice.maxLength = maxLength;

  // The label is anchored at the first segment's start.
  if (showStat) {
    text_t text("slc-maxlen=");
    if (text.append(floatToText(maxLength, 1, 4, '0')) && appendGrid(text, x.topology))
      placeLabel(slice.statLabel, slice.vertices[0], text);
  }
  return true;
}

// ---------------------------------------------------------------- ruler and box

bool buildFieldRuler(CGLSegmentArray& ruler, const CDataField3D<float>& field) {
  // The ruler is reset so that an empty field or a failed push leaves no segments.
  ruler.points.size = 0;
  ruler.colour[0] = ruler.colour[1] = ruler.colour[2] = 0.0f;
  ruler.lineWidth = 1.0f;
  const fieldTopology_t& t = field.topology;
  if (t.count == 0) return true;
  const vec3_t<float> lo = field.worldBounds().min, hi = field.worldBounds().max;
  const int64_t dims[3] = {t.nx, t.ny, t.nz};
  // Per layer axis: the two lines on that layer, each from lo to hi along one other axis.
  // Order: z layers (along y, then along x), y layers (along z, then x), x layers (along z, then y).
  const int order[3][3] = {{2, 1, 0}, {1, 2, 0}, {0, 2, 1}};
  for (const auto& o : order) {
    const int layerAxis = o[0];
    for (int side = 1; side <= 2; ++side) {
      const int along = o[side];
      float c = lo[layerAxis];
      // Along each axis there is one line per voxel layer, starting at the layer's coordinate; the
      // third axis stays at lo. A 10 x 10 x 10 field gives 60 segments (120 points).
      for (int64_t k = 0; k < dims[layerAxis]; ++k, c += t.voxel) {
        vec3_t<float> p0 = lo;
        p0[layerAxis] = c;
        vec3_t<float> p1 = p0;
        p1[along] = hi[along];
        // One failed push drops every segment built so far.
        if (!ruler.points.push_back(p0) || !ruler.points.push_back(p1)) {
          ruler.points.size = 0;
          return false;
        }
      }
    }
  }
  return true;
}

bool buildFieldBox(CGLBBox& box, const CDataField3D<float>& field) {
  // The box list is emptied first so an empty field shows no box.
  box.boxes.size = 0;
  box.lineWidth = 2.0f;
  box.colour[0] = 1.0f, box.colour[1] = 0.5f, box.colour[2] = 0.2f;
  if (field.topology.count == 0) return true;
  // The field's world bounds become the single box, and the result of the push is returned.
  return box.boxes.push_back(field.worldBounds());
}

}  // namespace dravcore
