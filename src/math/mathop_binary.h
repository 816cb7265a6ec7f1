// Combine functors: how a node writes a computed value b into a voxel holding a.
// The comparisons are exact on purpose: they fix the results for equal values,
// signed zeros and NaN.
#pragma once

#include <functional>

#include "math/vec.h"

namespace dravcore {
namespace mathop_binary {

struct Set {
  void operator()(float& a, float b) const { a = b; }
  void operator()(vec3_t<float>& a, const vec3_t<float>& b) const { a = b; }
};
struct Add {
  void operator()(float& a, float b) const { a = a + b; }
  void operator()(vec3_t<float>& a, const vec3_t<float>& b) const { a = a + b; }
};
struct Sub {
  void operator()(float& a, float b) const { a = a - b; }
};
struct Mul {
  void operator()(float& a, float b) const { a = a * b; }
};
struct Div {
  // Division by zero or by NaN writes 0.
  void operator()(float& a, float b) const { a = (b < 0.0f || b > 0.0f) ? a / b : 0.0f; }
};
struct Min {
  void operator()(float& a, float b) const { a = (a >= b) ? b : a; }
};
struct Max {
  void operator()(float& a, float b) const { a = (a > b) ? a : b; }
};

using scalarOp_t = std::function<void(float&, float)>;
using vectorOp_t = std::function<void(vec3_t<float>&, const vec3_t<float>&)>;

// Index order of the nodes' "operation" parameter: 0 Set, 1 Add, 2 Sub, 3 Mul, 4 Div,
// 5 Min, 6 Max. Indices outside 0..6 give an empty function (callers check).
inline scalarOp_t scalarOpFromIndex(int index) {
  switch (index) {
    case 0: return Set();
    case 1: return Add();
    case 2: return Sub();
    case 3: return Mul();
    case 4: return Div();
    case 5: return Min();
    case 6: return Max();
    default: return scalarOp_t();
  }
}

// The vector stamp offers Set (0) and Add (1).
inline vectorOp_t vectorOpFromIndex(int index) {
  switch (index) {
    case 0: return Set();
    case 1: return Add();
    default: return vectorOp_t();
  }
}

}  // namespace mathop_binary
}  // namespace dravcore
