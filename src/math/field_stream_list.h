// Small helpers over the lists of field streams that the field nodes receive.
#pragma once

#include "core_system/garray.h"
#include "math/field_stream.h"

namespace dravcore {

// True when every stream of the list holds a field (a stream whose field could not be
// allocated holds none and must never be dereferenced).
inline bool allStreamsHoldFields(const GArray<fieldStream_t*>& streams) {
  for (const fieldStream_t* s : streams)
    if (!s->field) return false;
  return true;
}

// The field of stream k.
inline CDataField3D<float>& fieldOf(const GArray<fieldStream_t*>& streams, int64_t k) { return *streams[k]->field; }

// A fresh change stamp in every stream of the list, or in streams [first, last).
inline void touchStreams(const GArray<fieldStream_t*>& streams, int64_t first = 0, int64_t last = -1) {
  const int64_t end = last < 0 ? streams.size : last;
  for (int64_t k = first; k < end; ++k) streams[k]->touch();
}

}  // namespace dravcore
