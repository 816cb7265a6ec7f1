// The slice display nodes' colour ramp, read from their "ColorGrad" port.
#include "nodes/display_ramp.h"

#include "node_support/node_helpers.h"

using namespace XSI;

namespace vlx {

// lo and hi are set before any return, so the range holds even when fill fails; a port that is not
// an array gives one grey entry, and an array with no sub-arrays gives one black entry.
bool readColourRamp(const ICENodeContext& ctx, uint32_t port, float start, float end, dravcore::CColorGradient& ramp) {
  ramp.lo = start;
  ramp.hi = end;
  if (!isArrayPort(ctx, port)) return ramp.fill(1, {0.5f, 0.5f, 0.5f});
  const CDataArray2D<CColor4f> colours(ctx, port);
  if (colours.GetCount() == 0) return ramp.fill(1, {0.0f, 0.0f, 0.0f});
  const CDataArrayView<CColor4f> sub = colours.GetSubArray(0);
  const uint32_t count = sub.GetCount();
  if (!ramp.fill(count, {0.0f, 0.0f, 0.0f})) return false;
  for (uint32_t i = 0; i < count; ++i) {
    // A constant sub-array repeats its element 0 for every entry; alpha is dropped.
    const CColor4f& c = sub[sub.IsConstant() ? 0 : i];
    ramp.colours[i] = {c.GetR(), c.GetG(), c.GetB()};
  }
  return true;
}

}  // namespace vlx
