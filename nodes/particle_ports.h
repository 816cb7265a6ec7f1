// Reading particle arrays (positions, radii, data) from the particle stamp nodes' ports.
#pragma once

#include "math/particle_stamp.h"
#include "node_support/node_helpers.h"

namespace vlx {

// Sub-array 0 of a particle port that evaluates as an array of exactly one sub-array, viewed
// in place as `T` values (the host's constant flag is kept); false otherwise.
template <class Host, class T>
bool readParticles(const XSI::ICENodeContext& ctx, uint32_t port, dravcore::particleArray_t<T>& out) {
  static_assert(sizeof(Host) == sizeof(T), "host elements are viewed in place");
  if (!isArrayPort(ctx, port)) return false;
  XSI::CDataArray2D<Host> values(ctx, port);
  if (values.GetCount() != 1) return false;
  const XSI::CDataArrayView<Host> sub = values.GetSubArray(0);
  out.count = sub.GetCount();
  out.constant = sub.IsConstant();
  out.data = out.count > 0 ? reinterpret_cast<const T*>(&sub[0]) : nullptr;
  return true;
}

}  // namespace vlx
