#include "math/noise_octaves.h"

#include <cstdio>

#include "core_system/logging.h"

namespace dravcore {

void warnOctaveCap(const char* who, int32_t octaves, float gain) {
  if (!octavesCapped(octaves, gain)) return;
  char line[160];
  std::snprintf(line, sizeof line, "[%s]: Octaves capped at %d, the gain does not shrink the weights!", who,
                static_cast<int>(kMaxUnshrinkingOctaves));
  logWarning(line);
}

}  // namespace dravcore
