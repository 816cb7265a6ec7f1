// The transmittance table: e^x on [-7, 0] from stored values, and its look-ups.
#include "mediums/exp_table.h"

#include <cmath>

#include "core_system/dcheck.h"

namespace dravcore {

namespace {
// x * -8192 / 7 is the position of e^x among the entries, entry i (i >= 1) sitting at
// position i + 1 and entry 0 at position 0. The product is exact and the quotient rounded
// once, so -7 falls on the last entry exactly.
constexpr float kPositionScale = -8192.0f;
constexpr float kPositionDivisor = 7.0f;
constexpr float kSixth = 0.16666667f;
// Below this position (the depth of entry 1) the polynomial replaces the table.
constexpr float kFirstInterval = 2.0f;
constexpr float kLastPosition = 8191.0f;  // entries 8190 and 8191 hold the last interval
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

// Both look-ups below make the same float operations in the same order.

avxsf CExpTable::lookup8(avxsf x) const {
  VLX_DCHECK(ready());
  // vmin returns its second operand for NaN, so a NaN lane becomes 0.
  const avxsf c = vmax(vmin(x, avxsf::zero()), avxsf(-7.0f));
  const avxsf near = avxsf(1.0f) + c * (avxsf(1.0f) + c * (avxsf(0.5f) + c * avxsf(kSixth)));
  const avxsf p = c * avxsf(kPositionScale) / avxsf(kPositionDivisor);
  // Entry q - 1 sits at position q, entry q at q + 1 (q in 2..8191), and w = p - q in [0, 1].
  const avxsf q = vmin(vmax(vfloor(p), avxsf(kFirstInterval)), avxsf(kLastPosition));
  const avxsf w = p - q;
  const avxsi index = truncToInt(q);
  const float* t = m_table.data;
  alignas(32) float lo[8], hi[8];
  for (int i = 0; i < 8; ++i) {
    lo[i] = t[index.lane[i] - 1];
    hi[i] = t[index.lane[i]];
  }
  const avxsf a = avxsf::loadAligned(lo), b = avxsf::loadAligned(hi);
  const avxsf far = a + w * (b - a);
  return select(cmpLt(p, avxsf(kFirstInterval)), near, far);
}

float CExpTable::lookup(float x) const {
  VLX_DCHECK(ready());
  float c = x < 0.0f ? x : 0.0f;  // NaN gives 0
  c = c > -7.0f ? c : -7.0f;
  const float p = c * kPositionScale / kPositionDivisor;
  if (p < kFirstInterval) return 1.0f + c * (1.0f + c * (0.5f + c * kSixth));
  float q = std::floor(p);
  q = q > kFirstInterval ? q : kFirstInterval;
  q = q < kLastPosition ? q : kLastPosition;
  const float w = p - q;
  const int32_t index = static_cast<int32_t>(q);
  const float a = m_table.data[index - 1], b = m_table.data[index];
  return a + w * (b - a);
}

}  // namespace dravcore
