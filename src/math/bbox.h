// Axis-aligned boxes: minimum x, y, z then maximum x, y, z.
#pragma once

#include <cfloat>

#include "math/vec.h"

namespace dravcore {

template <typename T>
struct bbox_t {
  vec3_t<T> min, max;
};

static_assert(sizeof(bbox_t<float>) == 24, "bbox_t<float> is six packed floats");

// The inverted infinite box: the identity of bboxUnion.
inline bbox_t<float> emptyBox() { return {{FLT_MAX, FLT_MAX, FLT_MAX}, {-FLT_MAX, -FLT_MAX, -FLT_MAX}}; }

// Grows `box` by `other`, per axis: min takes other's where box.min >= other.min,
// max takes other's unless box.max > other.max.
inline void bboxUnion(bbox_t<float>& box, const bbox_t<float>& other) {
  for (int a = 0; a < 3; ++a) {
    if (box.min[a] >= other.min[a]) box.min[a] = other.min[a];
    if (!(box.max[a] > other.max[a])) box.max[a] = other.max[a];
  }
}

}  // namespace dravcore
