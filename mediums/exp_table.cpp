#include "mediums/exp_table.h"

#include <cmath>

namespace dravcore {

namespace {
// -8191/7 as a float: x = -7 gives index 8191 exactly.
constexpr float kIndexScale = -1170.1428f;
}  // namespace

bool CExpTable::build() {
  if (!m_table.resize(kEntries)) {
    m_table.release();
    return false;
  }
  // From the last entry down, the exponent growing from -7 by 7/8192 per entry.
  double exponent = -7.0;
  for (int64_t i = kEntries - 1; i >= 0; --i) {
    m_table[i] = static_cast<float>(std::exp(exponent));
    exponent += 7.0 / 8192.0;
  }
  m_table[0] = 1.0f;
  return true;
}

avxsf CExpTable::lookup8(avxsf x) const {
  // vmin returns its second operand for NaN, so a NaN lane becomes 0.
  const avxsf clamped = vmax(vmin(x, avxsf::zero()), avxsf(-7.0f));
  const avxsi index = truncToInt(clamped * avxsf(kIndexScale));
  const float* t = m_table.data;
  return avxsf(t[index.lane[0]], t[index.lane[1]], t[index.lane[2]], t[index.lane[3]], t[index.lane[4]],
               t[index.lane[5]], t[index.lane[6]], t[index.lane[7]]);
}

float CExpTable::lookup(float x) const {
  float c = x < 0.0f ? x : 0.0f;  // NaN gives 0
  c = c > -7.0f ? c : -7.0f;
  return m_table.data[static_cast<int32_t>(c * kIndexScale)];
}

}  // namespace dravcore
