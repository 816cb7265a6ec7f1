// Bitmap text drawn one glyph image per character, each standing on a row of the line
// colour, with a background that contrasts with the text.
#include "display/text_label.h"

#include <GL/gl.h>

#include <cmath>

#include "display/bitmap_font.h"

namespace dravcore {

textLabel_t& textLabel_t::operator=(const textLabel_t& o) {
  if (this == &o) return *this;
  rasterPos = o.rasterPos;
  lineEnd = o.lineEnd;
  colour = o.colour;
  opaqueBackground = o.opaqueBackground;
  if (!text.assign(o.text)) text.makeEmpty();
  return *this;
}

namespace {

// Moves the current raster position so that a line of `width` pixels drawn from it stays
// inside the viewport (its left end first when it cannot fit); a moved position is on a
// whole pixel, so the glyphs keep their spacing. Nothing when the position is not valid
// (its point is clipped away: nothing is drawn there).
void keepInsideViewport(int64_t width) {
  double valid = 0.0, pos[4] = {0, 0, 0, 0}, view[4] = {0, 0, 0, 0};
  glGetDoublev(GL_CURRENT_RASTER_POSITION_VALID, &valid);
  if (valid == 0.0) return;
  glGetDoublev(GL_CURRENT_RASTER_POSITION, pos);
  glGetDoublev(GL_VIEWPORT, view);
  const auto shift = [](double at, double size, double lo, double extent) {
    double to = at;
    if (at + size > lo + extent) to = std::floor(lo + extent - size);
    if (to < lo) to = lo;
    return to - at;
  };
  const double dx = shift(pos[0], static_cast<double>(width), view[0], view[2]);
  const double dy = shift(pos[1], kGlyphRows, view[1], view[3]);
  if (dx != 0.0 || dy != 0.0) glBitmap(0, 0, 0.0f, 0.0f, static_cast<float>(dx), static_cast<float>(dy), nullptr);
}

}  // namespace

void CGLTextLabel::draw(uint64_t typeMask, int64_t channel) {
  if (!selected(typeMask, channel)) return;
  GArray<float> pixels;  // one glyph image, reused for every character
  if (!pixels.resize(int64_t{kGlyphColumns} * kGlyphRows * 4)) return;
  // The text covers what is drawn before it, its own leader line included, whatever its depth.
  const bool depthTest = glIsEnabled(GL_DEPTH_TEST) == GL_TRUE;
  for (const textLabel_t& line : lines) {
    const vec3_t<float>& c = line.colour;
    glLineWidth(1.0f);
    glColor3f(c.x, c.y, c.z);
    glBegin(GL_LINES);
    glVertex3f(line.rasterPos.x, line.rasterPos.y, line.rasterPos.z);
    glVertex3f(line.lineEnd.x, line.lineEnd.y, line.lineEnd.z);
    glEnd();
    glRasterPos3f(line.rasterPos.x, line.rasterPos.y, line.rasterPos.z);
    const int64_t count = line.text.size > 0 ? line.text.size - 1 : 0;
    int64_t width = 0;
    for (int64_t i = 0; i < count; ++i) width += glyphAdvance(glyphIndex(line.text[i]));
    keepInsideViewport(width);
    if (depthTest) glDisable(GL_DEPTH_TEST);
    // White behind dark text, black behind bright text.
    const float back = std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z) > 1.0f ? 0.0f : 1.0f;
    const float backAlpha = (line.opaqueBackground & 0xff) ? 1.0f : 0.0f;
    for (int64_t i = 0; i < count; ++i) {
      const int g = glyphIndex(line.text[i]);
      const int adv = glyphAdvance(g);
      float* px = pixels.data;
      for (int row = 0; row < kGlyphRows; ++row) {
        for (int col = 0; col < adv; ++col, px += 4) {
          const bool lit = row == 0 || glyphLit(g, row, col);  // row 0 is the underline
          px[0] = lit ? c.x : back;
          px[1] = lit ? c.y : back;
          px[2] = lit ? c.z : back;
          px[3] = lit ? 1.0f : backAlpha;
        }
      }
      glDrawPixels(adv, kGlyphRows, GL_RGBA, GL_FLOAT, pixels.data);
      glBitmap(0, 0, 0.0f, 0.0f, static_cast<float>(adv), 0.0f, nullptr);
    }
    if (depthTest) glEnable(GL_DEPTH_TEST);
  }
}

bbox_t<float>& CGLTextLabel::boundingBox(bbox_t<float>& out, uint64_t typeMask, int64_t channel) {
  out = emptyBox();
  if (!selected(typeMask, channel)) return out;
  for (const textLabel_t& line : lines) {
    growBox(out, line.rasterPos);
    growBox(out, line.lineEnd);
  }
  return out;
}

}  // namespace dravcore
