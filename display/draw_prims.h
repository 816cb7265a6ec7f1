// Draw primitives: items the preview windows draw with OpenGL 1.1 when their type bit is
// in the window's mask and their channel is the window's channel. Owners fill the arrays,
// set the channel, register the item (display/draw_registry.h) and keep it alive while it
// is registered.
#pragma once

#include <cstdint>

#include "core_system/garray.h"
#include "math/bbox.h"
#include "math/vec.h"

namespace dravcore {

class CGLDrawPrimBase {
 public:
  int64_t drawChannel = 1;

  // Draws the item when it is selected by typeMask and channel.
  virtual void draw(uint64_t typeMask, int64_t channel) = 0;
  // Draws what stays on top of every item (a label), after every item's draw; the same test.
  virtual void drawOverlay(uint64_t, int64_t) {}
  virtual ~CGLDrawPrimBase() = default;
  // Stores the channel clamped to 0..9.
  virtual void setDrawChannel(int64_t channel);
  // The item's box in `out`, or the empty box when it is not selected.
  virtual bbox_t<float>& boundingBox(bbox_t<float>& out, uint64_t typeMask, int64_t channel) = 0;
  // The item's type: exactly one bit set.
  virtual uint64_t typeCode() const = 0;

 protected:
  bool selected(uint64_t typeMask, int64_t channel) const {
    return (typeMask & typeCode()) != 0 && drawChannel == channel;
  }
};

// Grows `box` per axis by the point p.
inline void growBox(bbox_t<float>& box, const vec3_t<float>& p) { bboxUnion(box, bbox_t<float>{p, p}); }

// Boxes drawn as their twelve edges, or as six filled faces.
class CGLBBox : public CGLDrawPrimBase {
 public:
  GArray<bbox_t<float>> boxes;
  float lineWidth = 1.0f;
  float colour[3] = {0.0f, 0.0f, 0.0f};
  uint8_t filled = 0;

  void draw(uint64_t typeMask, int64_t channel) override;
  bbox_t<float>& boundingBox(bbox_t<float>& out, uint64_t typeMask, int64_t channel) override;
  uint64_t typeCode() const override { return 2; }
};

// Line segments: two consecutive points per segment.
class CGLSegmentArray : public CGLDrawPrimBase {
 public:
  GArray<vec3_t<float>> points;
  float colour[3] = {1.0f, 1.0f, 1.0f};
  float lineWidth = 1.0f;

  void draw(uint64_t typeMask, int64_t channel) override;
  bbox_t<float>& boundingBox(bbox_t<float>& out, uint64_t typeMask, int64_t channel) override;
  uint64_t typeCode() const override { return 8; }
};

// Triangles with a normal and an RGB colour per vertex (the three arrays have the same
// count), filled and optionally wired.
class CGLTriangleArray : public CGLDrawPrimBase {
 public:
  GArray<triangle_t> triangles;
  GArray<triangle_t> normals;
  GArray<triangle_t> colours;
  uint8_t wire = 0;
  uint8_t fill = 1;
  float lineWidth = 2.0f;
  float wireColour[3] = {0.0f, 0.0f, 0.0f};

  CGLTriangleArray() = default;
  // Copies everything; an array is reallocated to the exact size when too small.
  CGLTriangleArray& operator=(const CGLTriangleArray& o);

  void draw(uint64_t typeMask, int64_t channel) override;
  bbox_t<float>& boundingBox(bbox_t<float>& out, uint64_t typeMask, int64_t channel) override;
  uint64_t typeCode() const override { return 8; }
};

}  // namespace dravcore
