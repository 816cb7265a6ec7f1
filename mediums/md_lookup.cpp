// The look-up mediums: a scalar input selecting an entry of a scalar or a colour table.
#include "mediums/md_lookup.h"

#include "core_system/dcheck.h"

namespace dravcore {
namespace mediums {

// ------------------------------------------------------------------ tables
CScalarGradient::CScalarGradient() { resize(1); }

// An n below 1 is raised to 1. If the allocation fails, the table falls back to one entry. Either
// way every entry is zeroed and count and last are recomputed from the actual size, so count
// matches entries.size as the sampling DCHECKs expect. The size guard keeps count at least 1.
bool CScalarGradient::resize(int64_t n) {
  const int64_t wanted = n < 1 ? 1 : n;
  const bool ok = entries.resize(wanted);
  if (!ok) entries.resize(1);
  for (float& e : entries) e = 0.0f;
  count = static_cast<float>(entries.size > 0 ? entries.size : 1);
  last = count - 1.0f;
  return ok;
}

// low and high are copied even when the entries are not. An empty or failed copy falls back to
// resize(1), which resets count and last to match.
void CScalarGradient::copyFrom(const CScalarGradient& o) {
  low = o.low;
  high = o.high;
  if (o.entries.size < 1 || !entries.copyFrom(o.entries)) {
    resize(1);
    return;
  }
  count = static_cast<float>(entries.size);
  last = count - 1.0f;
}

// Follows the same rules as copyFrom for colour tables, with one black entry through fill as the
// fallback.
void copyColourTable(CColorGradient& dst, const CColorGradient& src) {
  dst.lo = src.lo;
  dst.hi = src.hi;
  if (src.colours.size < 1 || !dst.colours.copyFrom(src.colours)) {
    dst.fill(1, vec3_t<float>(0.0f));
    return;
  }
  dst.count = static_cast<float>(dst.colours.size);
  dst.last = dst.count - 1.0f;
}

// Example with low 0, high 1, count 4, last 3: v = 0.6 gives x = 2.4 and index 2; v = 1 gives x =
// 4, capped to 3; v = -0.2 clamps to 0. The !(x >= 0) test also sends NaN to 0, as from high ==
// low with v == low (0/0).
int64_t lookupIndex(float v, float low, float high, float count, float last) {
  float x = (v - low) / (high - low) * count;
  if (!(x >= 0.0f)) x = 0.0f;
  if (x > last) x = last;
  return static_cast<int64_t>(x);
}

// The vector form keeps the same order: a false cmpGe, for negatives or NaN, selects 0, and +inf
// passes it but is then capped at last, so truncToInt only sees [0, last].
avxsi lookupIndex8(avxsf v, float low, float high, float count, float last) {
  avxsf x = (v - avxsf(low)) / (avxsf(high) - avxsf(low)) * avxsf(count);
  x = select(cmpGe(x, avxsf::zero()), x, avxsf::zero());
  x = select(cmpGt(x, avxsf(last)), avxsf(last), x);
  return truncToInt(x);
}

// The indexes are computed as a vector, then each lane's colour is read on its own into aligned
// arrays and reloaded as three vectors, since the table holds one vec3 per entry.
vec3_t<avxsf> gatherColours(const CColorGradient& table, avxsf v) {
  VLX_DCHECK(table.colours.size > 0 && table.count == static_cast<float>(table.colours.size));
  const avxsi index = lookupIndex8(v, table.lo, table.hi, table.count, table.last);
  alignas(32) float r[8], g[8], b[8];
  for (int i = 0; i < 8; ++i) {
    const vec3_t<float>& c = table.colours[index.lane[i]];
    r[i] = c.x;
    g[i] = c.y;
    b[i] = c.z;
  }
  return {avxsf::loadAligned(r), avxsf::loadAligned(g), avxsf::loadAligned(b)};
}

// ------------------------------------------------------------------ mdScalarLUTFilter
mdScalarLUTFilter::mdScalarLUTFilter(const mdScalarBase_t* input, const CScalarGradient& table, float multiplier)
    : m_input(cloneInput(input)), m_multiplier(multiplier) {
  // The table is copied before the zero check so that the check sees the fallback table when the
  // copy fails.
  m_table.copyFrom(table);
  const float atZero = m_table.entries[lookupIndex(0.0f, m_table.low, m_table.high, m_table.count, m_table.last)];
  // This records whether an input of 0 maps to an exact zero. For example, with low 0, high 1 and
  // entries (0, 5), input 0 selects entry 0 and gives 0, so isZero8 may pass the input's zero test
  // through. If entry 0 held 5, the flag would be false.
  m_zeroKept = atZero * multiplier == 0.0f;
}

mdScalarBase_t* mdScalarLUTFilter::clone() const {
  // The constructor is handed the current input, table and lane 0 of the multiplier, and it works
  // out m_zeroKept again from them.
  return create<mdScalarLUTFilter>(m_input.get(), m_table, m_multiplier[0]);
}

// Reports the single scalar input; withInputs takes its replacement from scalars[0] in the same
// position.
sampledInputs_t mdScalarLUTFilter::sampledInputs() const {
  sampledInputs_t in;
  in.add(m_input.get());
  return in;
}

mdScalarBase_t* mdScalarLUTFilter::withInputs(const sampledInputs_t& in) const {
  return create<mdScalarLUTFilter>(in.scalars[0], m_table, m_multiplier[0]);
}

avxsf mdScalarLUTFilter::sample8(const vec3_t<avxsf>& p) const {
  const CScalarGradient& t = m_table;
  VLX_DCHECK(m_input && t.entries.size > 0 && t.count == static_cast<float>(t.entries.size));
  // The indexes come from the input's eight samples at once; the entries are then read one lane at
  // a time.
  const avxsi index = lookupIndex8(m_input->sample8(p), t.low, t.high, t.count, t.last);
  alignas(32) float e[8];
  for (int i = 0; i < 8; ++i) e[i] = t.entries[index.lane[i]];
  return avxsf::loadAligned(e) * m_multiplier;
}

float mdScalarLUTFilter::sample(const vec3_t<float>& p) const {
  const CScalarGradient& t = m_table;
  VLX_DCHECK(m_input && t.entries.size > 0 && t.count == static_cast<float>(t.entries.size));
  return t.entries[lookupIndex(m_input->sample(p), t.low, t.high, t.count, t.last)] * m_multiplier[0];
}

// ------------------------------------------------------------------ mdRGBLUTFilter
mdRGBLUTFilter::mdRGBLUTFilter(const mdScalarBase_t* input, const CColorGradient& table, float multiplier)
    : m_input(cloneInput(input)), m_multiplier(multiplier) {
  copyColourTable(m_table, table);
  const CColorGradient& t = m_table;
  // The entry is read from m_table after the copy, so a failed copy checks the single black entry.
  const vec3_t<float> c = t.colours[lookupIndex(0.0f, t.lo, t.hi, t.count, t.last)] * multiplier;
  // The colour counterpart of the scalar check: every channel of the entry chosen by 0, times the
  // multiplier, must be exactly 0. A NaN multiplier makes the flag false.
  m_zeroKept = c.x == 0.0f && c.y == 0.0f && c.z == 0.0f;
}

mdVectorBase_t* mdRGBLUTFilter::clone() const {
  return create<mdRGBLUTFilter>(m_input.get(), m_table, m_multiplier[0]);
}

sampledInputs_t mdRGBLUTFilter::sampledInputs() const {
  sampledInputs_t in;
  in.add(m_input.get());
  return in;
}

mdVectorBase_t* mdRGBLUTFilter::withInputs(const sampledInputs_t& in) const {
  return create<mdRGBLUTFilter>(in.scalars[0], m_table, m_multiplier[0]);
}

vec3_t<avxsf> mdRGBLUTFilter::sample8(const vec3_t<avxsf>& p) const {
  // gatherColours DCHECKs the table's size invariant, and the one multiplier then scales all three
  // channels.
  const vec3_t<avxsf> c = gatherColours(m_table, m_input->sample8(p));
  return {c.x * m_multiplier, c.y * m_multiplier, c.z * m_multiplier};
}

vec3_t<float> mdRGBLUTFilter::sample(const vec3_t<float>& p) const {
  const CColorGradient& t = m_table;
  VLX_DCHECK(m_input && t.colours.size > 0 && t.count == static_cast<float>(t.colours.size));
  return t.colours[lookupIndex(m_input->sample(p), t.lo, t.hi, t.count, t.last)] * m_multiplier[0];
}

}  // namespace mediums
}  // namespace dravcore
