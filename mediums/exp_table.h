// The transmittance table: e^x for x in [-7, 0] from 8192 stored values, so the volume
// marches attenuate without calling exp. Shared by the preview's integrator and the light maps.
//
// Entry 0 is 1; entry i (1..8191) is e^(-(i + 1) * 7 / 8192). A look-up clamps x to [-7, 0]
// (NaN reads as 0, that is 1) and interpolates linearly between the two entries around -x;
// below the depth of entry 1 (14/8192) it takes the cubic Taylor polynomial of e^x instead,
// which is exact to float precision there. Thin media attenuate a little per step over many
// steps, so every depth per step must follow e^x closely (within 4e-7 relative), not only
// the ones on the table's entries. The scalar and the 8-wide look-ups agree lane by lane.
#pragma once

#include "core_system/garray.h"
#include "math/avxsf.h"

namespace dravcore {

class CExpTable {
 public:
  static constexpr int64_t kEntries = 8192;

  // Fills the table; false (and an empty table) when it cannot be allocated.
  bool build();
  bool ready() const { return m_table.size == kEntries; }
  // The table must be ready.
  avxsf lookup8(avxsf x) const;
  float lookup(float x) const;
  const float* data() const { return m_table.data; }

 private:
  GArray<float> m_table;
};

}  // namespace dravcore
