// fieldStream_t: the object behind a "VLX_Stream_1.4" value. The Field node owns it;
// other nodes (and the I/O plug-in, in the same process) borrow it, resize and fill the
// field in place and write a fresh change stamp when they change it. Its layout is a
// contract between the plug-ins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "math/field3d.h"

namespace dravcore {

using fieldGrid_t = CDataField3D<float>;

struct fieldStream_t {
  uint8_t kind = 1;
  std::shared_ptr<fieldGrid_t> field;
  uint64_t changeStamp = 0;
  uint32_t frame = 0x80000000u;  // kept by the I/O plug-in: the last frame it read or wrote

  // A stream with a new empty field named "voxel_grid" (allocated 64-byte aligned); the
  // field is null when it cannot be allocated.
  fieldStream_t();

  // Empties the field (storage kept for reuse), names it (at most 2047 characters) and
  // writes a fresh change stamp. A null field is left alone; only the stamp is written.
  void reset(const char* name);
  // Only names the field, keeping its content; the stamp changes only when the name does.
  void rename(const char* name);
  // Writes a fresh change stamp.
  void touch();
};

static_assert(offsetof(fieldStream_t, kind) == 0, "the kind byte comes first");
static_assert(offsetof(fieldStream_t, field) == 8 && sizeof(std::shared_ptr<fieldGrid_t>) == 16, "field stream layout");
static_assert(offsetof(fieldStream_t, changeStamp) == 24 && offsetof(fieldStream_t, frame) == 32,
              "field stream layout");
static_assert(sizeof(fieldStream_t) == 40, "field stream layout");

// Deleter of the stream's field: empties it, frees its storage and the object; runs when
// the last holder lets go (possibly after the Field node's Term).
void deleteFieldGrid(fieldGrid_t*& field);

}  // namespace dravcore
