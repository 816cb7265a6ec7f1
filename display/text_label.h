// Text labels: lines of bitmap text standing on an underline, each with a leader line.
#pragma once

#include <list>

#include "display/draw_prims.h"

namespace dravcore {

// One line of text. The text starts at rasterPos (its lower left corner); the leader line
// runs from rasterPos to lineEnd.
struct textLabel_t {
  vec3_t<float> rasterPos{0.0f, 0.0f, 0.0f};
  vec3_t<float> lineEnd{0.0f, 0.0f, 0.0f};
  vec3_t<float> colour{1.0f, 1.0f, 1.0f};
  int32_t opaqueBackground = 1;
  text_t text{""};

  textLabel_t() = default;
  textLabel_t(const textLabel_t& o) { *this = o; }
  textLabel_t& operator=(const textLabel_t& o);
};

class CGLTextLabel : public CGLDrawPrimBase {
 public:
  std::list<textLabel_t> lines;

  void draw(uint64_t typeMask, int64_t channel) override;
  bbox_t<float>& boundingBox(bbox_t<float>& out, uint64_t typeMask, int64_t channel) override;
  uint64_t typeCode() const override { return 64; }
};

}  // namespace dravcore
