// The inputs of one family that one medium takes (the two operands of a math medium, the
// three channels of a colour): an input taken more than once is held once per place but
// counted, prepared, validated and evaluated once per sample or packet.
#pragma once

#include "mediums/medium_base.h"

namespace dravcore {
namespace mediums {

template <class Base, int N>
class inputSet_t {
 public:
  using input_t = std::unique_ptr<Base, mediumDeleter_t>;

  // Takes each input as cloneInput does; one given again is the one held before, once more.
  explicit inputSet_t(const Base* const (&given)[N]) {
    for (int i = 0; i < N; ++i) {
      m_first[i] = i;
      for (int k = 0; k < i; ++k)
        if (given[k] == given[i]) {
          m_first[i] = m_first[k];
          break;
        }
      m_in[i] = m_first[i] == i ? cloneInput(given[i]) : cloneInputAgain(m_in[m_first[i]], given[i], given[i]);
    }
  }

  bool complete() const {
    for (const input_t& m : m_in)
      if (!m) return false;
    return true;
  }
  const Base* get(int i) const { return m_in[i].get(); }

  // Each place's value; a place that repeats an input copies the value found first (callers
  // pass zeroed arrays: the compiler cannot see that a first place comes before its repeats).
  template <class V>
  void sample8(const vec3_t<avxsf>& p, V (&out)[N]) const {
    for (int i = 0; i < N; ++i) out[i] = m_first[i] == i ? m_in[i]->sample8(p) : out[m_first[i]];
  }
  template <class V>
  void sample(const vec3_t<float>& p, V (&out)[N]) const {
    for (int i = 0; i < N; ++i) out[i] = m_first[i] == i ? m_in[i]->sample(p) : out[m_first[i]];
  }
  // Every distinct input certainly 0, asked in order until one is not.
  bool isZero8(const vec3_t<avxsf>& p) const {
    for (int i = 0; i < N; ++i)
      if (m_first[i] == i && !m_in[i]->isZero8(p)) return false;
    return true;
  }
  bool isValid() const {
    for (int i = 0; i < N; ++i)
      if (m_first[i] == i && !m_in[i]->isValid()) return false;
    return true;
  }
  // The union of the distinct inputs' boxes, in order.
  bbox_t<float> bounds() const {
    bbox_t<float> box = m_in[0]->bounds();
    for (int i = 1; i < N; ++i)
      if (m_first[i] == i) bboxUnion(box, m_in[i]->bounds());
    return box;
  }
  void prepare() {
    for (int i = 0; i < N; ++i)
      if (m_first[i] == i) prepareInput(m_in[i].get());
  }
  void addTo(sampledInputs_t& in) const {
    for (const input_t& m : m_in) in.add(m.get());
  }

 private:
  input_t m_in[N];
  int m_first[N];  // the first place holding the same input
};

}  // namespace mediums
}  // namespace dravcore
