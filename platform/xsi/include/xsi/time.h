// CTime: the evaluation time the host hands to nodes (ICENodeContext::GetTime).
#pragma once

#include <cstdint>

#include "xsi/export.h"

namespace XSI {

// A frame number at a frame rate. Units for GetTime: 0 = seconds (frame / rate), 3 = frames.
// Nodes only compare times (later, equal, earlier), so any monotone unit does; other unit
// codes give NaN. Default-constructed: frame 1 at 24 frames per second.
class XSI_API CTime {
 public:
  enum Unit : int32_t { Seconds = 0, Frames = 3 };

  CTime() = default;
  explicit CTime(double frame, double framesPerSecond = 24.0)
      : mFrame(frame), mRate(framesPerSecond) {}

  double GetTime(int32_t unit = Frames) const;
  double GetFrameRate() const { return mRate; }

 private:
  double mFrame = 1.0;
  double mRate = 24.0;
};

}  // namespace XSI
