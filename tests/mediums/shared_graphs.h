// Medium graphs with shared inputs for the tests: a colour leaf that counts how often it is
// sampled and prepared, and the diamond in which a_k and b_k each take a_(k-1) and b_(k-1),
// which a walk once per use would evaluate two to the depth times.
#pragma once

#include <atomic>
#include <cstdint>

#include "mediums/mediums.h"

namespace mdtest {

struct callCounts_t {
  std::atomic<int64_t> sample8{0}, sample{0}, isZero8{0}, prepare{0};
};

// The position times `scale`; isZero8 answers `zero` (true makes every math medium above
// ask all its inputs).
class countingColour_t final : public dravcore::mediums::mdVectorBase_t {
 public:
  countingColour_t(callCounts_t* counts, float scale, bool zero) : m_counts(counts), m_scale(scale), m_zero(zero) {}
  dravcore::mediums::mdVectorBase_t* clone() const override {
    return dravcore::mediums::create<countingColour_t>(m_counts, m_scale, m_zero);
  }
  dravcore::vec3_t<dravcore::avxsf> sample8(const dravcore::vec3_t<dravcore::avxsf>& p) const override {
    ++m_counts->sample8;
    const dravcore::avxsf s(m_scale);
    return {p.x * s, p.y * s, p.z * s};
  }
  dravcore::vec3_t<float> sample(const dravcore::vec3_t<float>& p) const override {
    ++m_counts->sample;
    return {p.x * m_scale, p.y * m_scale, p.z * m_scale};
  }
  bool isZero8(const dravcore::vec3_t<dravcore::avxsf>&) const override {
    ++m_counts->isZero8;
    return m_zero;
  }
  bool isValid() const override { return true; }
  dravcore::bbox_t<float> bounds() const override { return {{-1.0f, -1.0f, -1.0f}, {1.0f, 1.0f, 1.0f}}; }
  void prepare() override { ++m_counts->prepare; }
  uint64_t kind() const override { return dravcore::mediums::kVectorConstant; }

 private:
  callCounts_t* m_counts;
  float m_scale;
  bool m_zero;
};

// The two tops of a diamond of `levels` levels over two counting leaves: a_k = a + b x 0.5,
// b_k = a + (b - a) x 0.5.
struct diamond_t {
  callCounts_t leafA, leafB;
  dravcore::mediums::colourInput_t a, b;

  diamond_t(int levels, bool leavesZero = false) {
    using namespace dravcore::mediums;
    a.reset(create<countingColour_t>(&leafA, 0.75f, leavesZero));
    b.reset(create<countingColour_t>(&leafB, -1.5f, leavesZero));
    for (int k = 0; k < levels; ++k) {
      colourInput_t nextA(create<mdVectorMath>(a.get(), b.get(), 0.5f, kMathAdd));
      colourInput_t nextB(create<mdVectorMath>(a.get(), b.get(), 0.5f, kMathLerp));
      a = std::move(nextA);
      b = std::move(nextB);
    }
  }
};

}  // namespace mdtest
