// How a march reads its per-sample shader parameters: a value from the parameter block, a
// value of one of the march's direct readers (grids and fields of this library's scalar
// shaders, see direct_scalar.h), or a call through the renderer. Parameters are classified
// once per march and read at every sample.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "math/field3d.h"
#include "mray_shaders/direct_scalar.h"
#include "mray_shaders/mi_frame.h"

namespace vlxmi {

// How one per-sample parameter is read during a march: its value from the block, a value
// of one of the march's direct readers, or a call through the renderer.
struct Source {
  enum Kind : uint8_t { kConst, kReader, kCall };
  Kind kind = kConst;
  uint8_t reader = 0;
  float v[3] = {0, 0, 0};  // kConst: the colour, or the scalar in v[0]
  const void* param = nullptr;
};

constexpr int kMaxReaders = 8;

// The direct readers of one march (a grid or a field each) and their values at the
// current sample.
struct Readers {
  const ScalarGridSampler* grid[kMaxReaders];
  const dravcore::CDataField3D<float>* field[kMaxReaders];
  float value[kMaxReaders];
  int count = 0;
  bool objectSpace = false;  // a grid reader: needs the object-space point

  // Reads every reader at the state's current point (set to the sample's world position).
  void evaluate(miState* state, const PointTransforms& transforms) {
    if (count == 0) return;
    miVector object = state->point;
    if (objectSpace) transforms.toObject(state, &object, &state->point);
    evaluateAt(state->point, object);
  }
  // The same at a world point and its object-space point.
  __attribute__((always_inline)) void evaluateAt(const miVector& world, const miVector& object) {
    if (count == 1 && grid[0]) {
      value[0] = grid[0]->sampleObject(object);
      return;
    }
    for (int i = 0; i < count; ++i)
      value[i] = grid[i] ? grid[i]->sampleObject(object) : field[i]->sampleTrilinear(world.x, world.y, world.z);
  }
};

// The object-space box outside which every reader reads exactly 0: the union of the grids'
// boxes (lo > hi when none reads anything but 0). False when a reader has no such box (a
// field, a grid with another background or map).
inline bool readersZeroOutside(const Readers& readers, double lo[3], double hi[3]) {
  for (int a = 0; a < 3; ++a) lo[a] = HUGE_VAL, hi[a] = -HUGE_VAL;
  for (int i = 0; i < readers.count; ++i) {
    double l[3], h[3];
    if (!readers.grid[i] || !readers.grid[i]->zeroOutside(l, h)) return false;
    if (l[0] > h[0] || l[1] > h[1] || l[2] > h[2]) continue;
    for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], l[a]), hi[a] = std::max(hi[a], h[a]);
  }
  return true;
}

// Whether a product of sources is exactly 0 wherever every reader reads 0: nothing is read
// through the renderer, every constant is finite (0 times infinity is no 0), and some factor
// is a reader or a constant of all zeros.
inline bool productZeroOffReaders(std::initializer_list<const Source*> factors) {
  bool zero = false;
  for (const Source* f : factors) {
    if (f->kind == Source::kCall) return false;
    if (f->kind == Source::kReader) {
      zero = true;
      continue;
    }
    for (int c = 0; c < 3; ++c)
      if (!std::isfinite(f->v[c])) return false;
    zero = zero || (f->v[0] == 0.0f && f->v[1] == 0.0f && f->v[2] == 0.0f);
  }
  return zero;
}

// A parameter of `words` words (1: scalar, 4: colour).
inline Source classify(miState* state, const void* param, int words, Readers& readers) {
  Source s;
  s.param = param;
  if (miParameterBinding(state, param) == 0) {
    const float* v = static_cast<const float*>(param);
    for (int c = 0; c < (words == 1 ? 1 : 3); ++c) s.v[c] = v[c];
    return s;
  }
  const DirectScalar d = directScalarSource(state, param);
  switch (d.kind) {
    case DirectScalar::kZero: return s;  // bound to an instance that gives 0
    case DirectScalar::kGrid:
    case DirectScalar::kField:
      for (int i = 0; i < readers.count; ++i)
        if (readers.grid[i] == d.grid && readers.field[i] == d.field) {
          s.kind = Source::kReader;
          s.reader = static_cast<uint8_t>(i);
          return s;
        }
      if (readers.count < kMaxReaders) {
        s.kind = Source::kReader;
        s.reader = static_cast<uint8_t>(readers.count);
        readers.grid[readers.count] = d.kind == DirectScalar::kGrid ? d.grid : nullptr;
        readers.field[readers.count] = d.kind == DirectScalar::kGrid ? nullptr : d.field;
        ++readers.count;
        readers.objectSpace = readers.objectSpace || d.kind == DirectScalar::kGrid;
        return s;
      }
      break;
    case DirectScalar::kCall: break;
  }
  s.kind = Source::kCall;
  return s;
}

// A scalar source's value at the current sample: a scalar result as is.
inline float scalarAt(miState* state, const Source& s, const Readers& r) {
  if (s.kind == Source::kConst) return s.v[0];
  if (s.kind == Source::kReader) return r.value[s.reader];
  return callParam(state, static_cast<const miScalar*>(s.param));
}

// A colour source's r, g, b: a scalar result in all three.
inline void colourAt(miState* state, const Source& s, const Readers& r, float out[3]) {
  if (s.kind == Source::kConst) {
    out[0] = s.v[0], out[1] = s.v[1], out[2] = s.v[2];
  } else if (s.kind == Source::kReader) {
    out[0] = out[1] = out[2] = r.value[s.reader];
  } else {
    const miColor c = callParam(state, static_cast<const miColor*>(s.param));
    out[0] = c.r, out[1] = c.g, out[2] = c.b;
  }
}

}  // namespace vlxmi
