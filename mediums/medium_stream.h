// mediumStream_t: the object behind a "VLX_ScalarMeduim_1.0" or "VLX_ColorMeduim_1.0" value.
// The node that produced it owns it and its root; consumers borrow it for one evaluation,
// check the root for null, and keep a clone when they need the graph for longer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mediums/medium_base.h"

namespace dravcore {

struct mediumStream_t {
  static constexpr uint8_t kScalar = 3;
  static constexpr uint8_t kColour = 4;

  uint8_t kind;  // first byte: 3 scalar, 4 colour
  union {
    mediums::mdScalarBase_t* scalar;
    mediums::mdVectorBase_t* colour;
  };
  uint32_t stamp = 0;  // monotonic milliseconds of the last root replacement; 0 until then

  explicit mediumStream_t(uint8_t streamKind) : kind(streamKind), scalar(nullptr) {}
  ~mediumStream_t();
  mediumStream_t(const mediumStream_t&) = delete;
  mediumStream_t& operator=(const mediumStream_t&) = delete;

  // The root of the stream's own family, or null (empty root or a stream of the other kind).
  mediums::mdScalarBase_t* scalarRoot() const { return kind == kScalar ? scalar : nullptr; }
  mediums::mdVectorBase_t* colourRoot() const { return kind == kColour ? colour : nullptr; }
};

static_assert(offsetof(mediumStream_t, kind) == 0, "the kind byte comes first");
static_assert(offsetof(mediumStream_t, scalar) == 8 && offsetof(mediumStream_t, stamp) == 16, "medium stream layout");
static_assert(sizeof(mediumStream_t) == 24, "medium stream layout");

// Destroys the stream's root, stores `medium` (null after a failed allocation) and stamps it. A medium
// of the other family than the stream's is destroyed and the stream left as it was.
void setScalarMedium(mediumStream_t& stream, mediums::mdScalarBase_t* medium);
void setColourMedium(mediumStream_t& stream, mediums::mdVectorBase_t* medium);

}  // namespace dravcore
