// The colour ramp of the slice display nodes, read from their "ColorGrad" port.
#pragma once

#include "math/color_gradient.h"
#include "xsi/sdk.h"

namespace vlx {

// The ramp over [start, end]: one grey entry (0.5, 0.5, 0.5), or, when the port is connected
// as an array, one entry per colour of its first sub-array (colour 0 for all of them when the
// sub-array is constant; an empty array gives one black entry). A single colour is not read.
// False when the ramp cannot be sized.
bool readColourRamp(const XSI::ICENodeContext& ctx, uint32_t port, float start, float end,
                    dravcore::CColorGradient& ramp);

}  // namespace vlx
