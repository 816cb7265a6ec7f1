// mediumStream_t, the object behind a medium value: its root set, replaced and freed.
#include "mediums/medium_stream.h"

#include "core_system/timestamp.h"

namespace dravcore {

mediumStream_t::~mediumStream_t() {
  if (kind == kScalar) mediums::destroy(scalar);
  else mediums::destroy(colour);
}

namespace {
// The clock's milliseconds; a second replacement within one millisecond still changes the stamp.
void stampReplacement(mediumStream_t& stream) {
  const uint32_t now = monotonicMillis();
  stream.stamp = now == stream.stamp ? now + 1 : now;
}
}  // namespace

void setScalarMedium(mediumStream_t& stream, mediums::mdScalarBase_t* medium) {
  if (stream.kind != mediumStream_t::kScalar) {
    mediums::destroy(medium);
    return;
  }
  mediums::destroy(stream.scalar);
  stream.scalar = medium;
  stampReplacement(stream);
}

void setColourMedium(mediumStream_t& stream, mediums::mdVectorBase_t* medium) {
  if (stream.kind != mediumStream_t::kColour) {
    mediums::destroy(medium);
    return;
  }
  mediums::destroy(stream.colour);
  stream.colour = medium;
  stampReplacement(stream);
}

}  // namespace dravcore
