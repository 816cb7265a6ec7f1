// Boxes, segment arrays and triangle arrays drawn with OpenGL 1.1.
#include "display/draw_prims.h"

#include <GL/gl.h>

namespace dravcore {

// The channel is clamped to 0..9, so -3 gives 0 and 12 gives 9. drawChannel is a public field, so
// assigning it directly skips this clamp.
void CGLDrawPrimBase::setDrawChannel(int64_t channel) { drawChannel = channel < 0 ? 0 : (channel > 9 ? 9 : channel); }

// ---------------------------------------------------------------- boxes

void CGLBBox::draw(uint64_t typeMask, int64_t channel) {
  // This is the same type-and-channel test that boundingBox uses. The line width and colour are
  // set only for an item that passes it.
  if (!selected(typeMask, channel)) return;
  glLineWidth(lineWidth);
  glColor3f(colour[0], colour[1], colour[2]);
  for (const bbox_t<float>& b : boxes) {
    const float x0 = b.min.x, y0 = b.min.y, z0 = b.min.z, x1 = b.max.x, y1 = b.max.y, z1 = b.max.z;
    // In wire mode each box is 24 line vertices: 8 edge pairs round the faces at z min and z max,
    // plus 4 pairs joining them along z, for the twelve edges.
    if (!filled) {
      glBegin(GL_LINES);
      for (float z : {z0, z1}) {  // the four edges of the faces z = min and z = max
        glVertex3f(x0, y0, z), glVertex3f(x1, y0, z);
        glVertex3f(x1, y0, z), glVertex3f(x1, y1, z);
        glVertex3f(x1, y1, z), glVertex3f(x0, y1, z);
        glVertex3f(x0, y1, z), glVertex3f(x0, y0, z);
      }
      for (float x : {x0, x1})  // the four edges along z
        for (float y : {y0, y1}) glVertex3f(x, y, z0), glVertex3f(x, y, z1);
      glEnd();
    } else {
      // Filled mode draws six quads of four vertices each: the faces at z min and max, then y min
      // and max, then x min and max.
      glBegin(GL_QUADS);
      for (float z : {z0, z1})
        glVertex3f(x0, y0, z), glVertex3f(x1, y0, z), glVertex3f(x1, y1, z), glVertex3f(x0, y1, z);
      for (float y : {y0, y1})
        glVertex3f(x0, y, z0), glVertex3f(x1, y, z0), glVertex3f(x1, y, z1), glVertex3f(x0, y, z1);
      for (float x : {x0, x1})
        glVertex3f(x, y0, z0), glVertex3f(x, y1, z0), glVertex3f(x, y1, z1), glVertex3f(x, y0, z1);
      glEnd();
    }
  }
}

bbox_t<float>& CGLBBox::boundingBox(bbox_t<float>& out, uint64_t typeMask, int64_t channel) {
  // The output starts empty, so an unselected item or an empty boxes array returns the empty box;
  // each box then widens it per axis.
  out = emptyBox();
  if (!selected(typeMask, channel)) return out;
  for (const bbox_t<float>& b : boxes) bboxUnion(out, b);
  return out;
}

// ---------------------------------------------------------------- segments

void CGLSegmentArray::draw(uint64_t typeMask, int64_t channel) {
  if (!selected(typeMask, channel)) return;
  glLineWidth(lineWidth);
  glColor3f(colour[0], colour[1], colour[2]);
  // Fewer than two points draws nothing, though the width and colour were already set. With an odd
  // count, GL_LINES drops the unpaired last point.
  if (points.size < 2) return;
  glEnableClientState(GL_VERTEX_ARRAY);
  // Stride 0 reads the points as packed triples of floats, so vec3_t<float> must be exactly three
  // floats.
  glVertexPointer(3, GL_FLOAT, 0, points.data);
  glDrawArrays(GL_LINES, 0, static_cast<GLsizei>(points.size));
  glDisableClientState(GL_VERTEX_ARRAY);
}

bbox_t<float>& CGLSegmentArray::boundingBox(bbox_t<float>& out, uint64_t typeMask, int64_t channel) {
  out = emptyBox();
  if (!selected(typeMask, channel)) return out;
  for (const vec3_t<float>& p : points) growBox(out, p);
  return out;
}

// ---------------------------------------------------------------- triangles

CGLTriangleArray& CGLTriangleArray::operator=(const CGLTriangleArray& o) {
  // The guard keeps copyFrom from copying an array onto itself. Registration in the registry is by
  // address, so the assigned object is not registered by this copy.
  if (this == &o) return *this;
  drawChannel = o.drawChannel;
  triangles.copyFrom(o.triangles);
  normals.copyFrom(o.normals);
  colours.copyFrom(o.colours);
  wire = o.wire;
  fill = o.fill;
  lineWidth = o.lineWidth;
  for (int i = 0; i < 3; ++i) wireColour[i] = o.wireColour[i];
  return *this;
}

void CGLTriangleArray::draw(uint64_t typeMask, int64_t channel) {
  if (!selected(typeMask, channel)) return;
  // n counts triangles, not vertices. Each triangle_t of the triangles, normals and colours arrays
  // gives three per-vertex entries.
  const int64_t n = triangles.size;
  // The fill is pushed back while it is drawn so the wire edges show on top of it; the
  // offset is taken off again so nothing drawn later is offset.
  if (fill && n > 0 && normals.size >= n && colours.size >= n) {
    // The polygon offset is enabled only when wires will be drawn over the fill.
    if (wire) {
      glPolygonOffset(1.0f, 1.0f);
      glEnable(GL_POLYGON_OFFSET_FILL);
    }
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_NORMAL_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);
    glVertexPointer(3, GL_FLOAT, 0, triangles.data);
    glNormalPointer(GL_FLOAT, 0, normals.data);
    glColorPointer(3, GL_FLOAT, 0, colours.data);
    // For example, 10 triangles draw 30 vertices. The fill is skipped entirely when normals or
    // colours hold fewer entries than triangles.
    glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(3 * n));
    glDisableClientState(GL_VERTEX_ARRAY);
    glDisableClientState(GL_NORMAL_ARRAY);
    glDisableClientState(GL_COLOR_ARRAY);
    if (wire) glDisable(GL_POLYGON_OFFSET_FILL);
  }
  // Wires are drawn whether or not fill is on. Each triangle adds three edges (six vertices), so
  // an edge shared by two triangles is drawn twice.
  if (wire && n > 0) {
    glLineWidth(lineWidth);
    glColor3f(wireColour[0], wireColour[1], wireColour[2]);
    glBegin(GL_LINES);
    for (const triangle_t& t : triangles) {
      for (int e = 0; e < 3; ++e) {
        const vec3_t<float>& a = t.v[e];
        // The modulo closes the loop: edge 2 joins v[2] back to v[0].
        const vec3_t<float>& b = t.v[(e + 1) % 3];
        glVertex3f(a.x, a.y, a.z);
        glVertex3f(b.x, b.y, b.z);
      }
    }
    glEnd();
  }
}

// The box covers every vertex whatever the fill and wire settings are.
bbox_t<float>& CGLTriangleArray::boundingBox(bbox_t<float>& out, uint64_t typeMask, int64_t channel) {
  out = emptyBox();
  if (!selected(typeMask, channel)) return out;
  for (const triangle_t& t : triangles)
    for (const vec3_t<float>& v : t.v) growBox(out, v);
  return out;
}

}  // namespace dravcore
