// Field-field operations: combine a source field into a destination field voxel by voxel
// over the part of space both grids cover, whatever their origins and voxel sizes.
//
// How each destination voxel gets its source value s (planFieldOverlap, field3d.h):
//  - equal voxel sizes (or a NaN one): the source voxel at the same lattice index;
//  - coarser source: the trilinear sample at the destination voxel's world position;
//  - finer source: the box sample of radius "destination voxel" at that position + 0.001.
// Destination voxels outside the overlap keep their values. With differing voxel sizes the
// overlap runs from the first to the last destination voxel inside both world boxes.
//
// Calling contract (every function here): every participant of a running pool job calls it
// with the same arguments; the voxels are shared out by one CThreadPool::parallelFor over
// z layers (chunks of 2 layers), and there is no closing barrier: end the job there, or call
// CThreadPool::barrier before anything reads the destination. Outside a job the caller does
// all the work alone. The destination and the source may be one field (then the voxel sizes
// are equal and every voxel reads only itself).
#pragma once

#include <cstdint>

#include "core_system/thread_pool.h"
#include "math/field3d.h"

namespace dravcore {

// The rules, numbered as the FieldMath node's two-field Op selects them. d is the destination
// value, s the source value or sample, p the parameter, s' = s * p.
enum fieldBinaryRule_t : int32_t {
  kBinarySet = 0,          // d = s'
  kBinaryAdd = 1,          // d = d + s'
  kBinarySub = 2,          // d = d - s'
  kBinaryMul = 3,          // d = d * s'
  kBinaryDiv = 4,          // d = d / s' where s' < 0 or s' > 0, else 0
  kBinaryMin = 5,          // d = s' where d >= s'
  kBinaryMax = 6,          // d stays where d > s', else s'
  kBinarySubClamp = 7,     // t = d - s'; d = t where t >= 0, else 0 (NaN too)
  kBinaryBlend = 8,        // d = d + (s - d) * p
  kBinaryIfDAtMost = 9,    // d stays where d > p, else s            (samples only where it writes)
  kBinaryIfDAtLeast = 10,  // d = s where d >= p                      (samples only where it writes)
  kBinaryIfDNot = 11,      // d = s where d < p or d > p              (samples only where it writes)
  kBinaryIfSAtMost = 12,   // d stays where s > p, else s
  kBinaryIfSAtLeast = 13,  // d = s where s >= p
  kBinaryIfSNot = 14,      // d = s where s < p or s > p
  kBinaryRuleCount = 15,
};

namespace binary_rules {

// Each rule: operator()(float& d, const Sample& sample, float p); sample() gives s. Rules that
// test d first call sample() only when they write.
struct Set {
  template <class S>
  void operator()(float& d, const S& s, float p) const {
    d = s() * p;
  }
};
struct Add {
  template <class S>
  void operator()(float& d, const S& s, float p) const {
    d = d + s() * p;
  }
};
struct Sub {
  template <class S>
  void operator()(float& d, const S& s, float p) const {
    d = d - s() * p;
  }
};
struct Mul {
  template <class S>
  void operator()(float& d, const S& s, float p) const {
    d = d * (s() * p);
  }
};
struct Div {
  template <class S>
  void operator()(float& d, const S& s, float p) const {
    const float q = s() * p;
    d = (q < 0.0f || q > 0.0f) ? d / q : 0.0f;
  }
};
struct Min {
  template <class S>
  void operator()(float& d, const S& s, float p) const {
    const float q = s() * p;
    d = d >= q ? q : d;
  }
};
struct Max {
  template <class S>
  void operator()(float& d, const S& s, float p) const {
    const float q = s() * p;
    d = d > q ? d : q;
  }
};
struct SubClamp {
  template <class S>
  void operator()(float& d, const S& s, float p) const {
    const float t = d - s() * p;
    d = t >= 0.0f ? t : 0.0f;
  }
};
struct Blend {
  template <class S>
  void operator()(float& d, const S& s, float p) const {
    d = d + (s() - d) * p;
  }
};
struct IfDAtMost {
  template <class S>
  void operator()(float& d, const S& s, float p) const {
    if (!(d > p)) d = s();
  }
};
struct IfDAtLeast {
  template <class S>
  void operator()(float& d, const S& s, float p) const {
    if (d >= p) d = s();
  }
};
struct IfDNot {
  template <class S>
  void operator()(float& d, const S& s, float p) const {
    if (d < p || d > p) d = s();
  }
};
struct IfSAtMost {
  template <class S>
  void operator()(float& d, const S& s, float p) const {
    const float v = s();
    if (!(v > p)) d = v;
  }
};
struct IfSAtLeast {
  template <class S>
  void operator()(float& d, const S& s, float p) const {
    const float v = s();
    if (v >= p) d = v;
  }
};
struct IfSNot {
  template <class S>
  void operator()(float& d, const S& s, float p) const {
    const float v = s();
    if (v < p || v > p) d = v;
  }
};
// d = s (the parameter is not read).
struct Copy {
  template <class S>
  void operator()(float& d, const S& s, float) const {
    d = s();
  }
};

}  // namespace binary_rules

// One rule applied over the overlap of src onto dst (collective, see above).
template <class Rule>
void fieldBinaryOp(CDataField3D<float>& dst, const CDataField3D<float>& src, float p, Rule rule = Rule()) {
  const fieldOverlap_t plan = planFieldOverlap(dst, src);
  const int64_t layers = plan.mode == overlapMode_t::none ? 0 : plan.hi[2] - plan.lo[2];
  globalThreadPool().parallelFor(0, layers, 2, [&](int64_t& first, int64_t& last) {
    applyFieldOverlap(dst, src, plan, first, last, [&](float& d, const auto& sample) { rule(d, sample, p); });
  });
}

// The two-field dispatch: the rule numbered `op` (read as unsigned: 0 .. 14); any other value
// does nothing (on every participant alike, so no loop is entered).
void fieldBinaryOp(int32_t op, CDataField3D<float>& dst, const CDataField3D<float>& src, float p);

// dst takes src's values over the overlap (collective, see above). The stamping nodes copy
// a grown field's old content back with it.
void copyFieldOverlap(CDataField3D<float>& dst, const CDataField3D<float>& src);

}  // namespace dravcore
