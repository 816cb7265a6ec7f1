// Sampling plans: one or more roots of a medium graph made ready to be sampled with every
// distinct medium evaluated once per sample or packet. A graph in which a medium is taken by
// several mediums (a diamond: a_k and b_k each taking m_a(k-1) and m_b(k-1)) would evaluate the
// shared one once per path when sampled directly, two to the depth for a diamond. The plan
// rebuilds the part of the graph above each shared medium with a stand-in that keeps the
// medium's value for the points at hand, so a sample costs one evaluation per distinct
// medium. A graph without shared mediums is sampled as it is.
//
// The plan borrows the roots (their owner keeps them alive while the plan lives) and holds
// the rebuilt mediums. The stand-ins keep their values in a samplingScope_t, one per thread
// and batch of calls.
#pragma once

#include <cstdint>

#include "core_system/garray.h"
#include "mediums/medium_base.h"

namespace dravcore {
namespace mediums {

class samplingPlan_t {
 public:
  samplingPlan_t() = default;
  ~samplingPlan_t();
  samplingPlan_t(const samplingPlan_t&) = delete;
  samplingPlan_t& operator=(const samplingPlan_t&) = delete;

  // Plans the roots (null roots stay null). False when memory runs out: the roots are then
  // sampled as they are.
  bool build(const mdScalarBase_t* const* scalars, int scalarCount, const mdVectorBase_t* const* colours,
             int colourCount);

  const mdScalarBase_t* scalar(int i) const { return m_scalars[i]; }
  const mdVectorBase_t* colour(int i) const { return m_colours[i]; }
  // The shared mediums, each of which keeps its value in a place of the scope.
  int64_t sharedCount() const { return m_shared; }

 private:
  void release();

  static constexpr int kMostRoots = 4;
  const mdScalarBase_t* m_scalars[kMostRoots] = {};
  const mdVectorBase_t* m_colours[kMostRoots] = {};
  GArray<mdScalarBase_t*> m_ownScalars;  // rebuilt mediums and stand-ins
  GArray<mdVectorBase_t*> m_ownColours;
  int64_t m_shared = 0;
};

// The values of a plan's shared mediums on this thread while the scope is open: every
// sample8, sample or isZero8 made through it starts afresh (the values of the previous call
// are not reused). Without the memory for the values a stand-in evaluates its medium each time.
class samplingScope_t {
 public:
  explicit samplingScope_t(const samplingPlan_t& plan);
  ~samplingScope_t();
  samplingScope_t(const samplingScope_t&) = delete;
  samplingScope_t& operator=(const samplingScope_t&) = delete;

  // The root's sample8, sample or isZero8 (M: mdScalarBase_t or mdVectorBase_t).
  template <class M>
  auto sample8(const M& root, const vec3_t<avxsf>& p) {
    ++m_call;
    return root.sample8(p);
  }
  template <class M>
  auto sample(const M& root, const vec3_t<float>& p) {
    ++m_call;
    return root.sample(p);
  }
  template <class M>
  bool isZero8(const M& root, const vec3_t<avxsf>& p) {
    ++m_call;
    return root.isZero8(p);
  }

  // The place of one shared medium's values.
  struct slot_t {
    uint64_t at8 = 0, atZero = 0, at1 = 0;  // the call that filled each value
    vec3_t<avxsf> value8;
    vec3_t<float> value1;
    bool zero;
  };
  // This thread's open scope for `plan`, or null.
  static samplingScope_t* openFor(const samplingPlan_t* plan);
  uint64_t call() const { return m_call; }
  slot_t& slot(int64_t i) { return m_slots.data[i]; }

 private:
  const samplingPlan_t* m_plan;
  samplingScope_t* m_outer;
  GArray<slot_t> m_slots;  // zeroed: call 0 is never made
  uint64_t m_call = 0;
};

}  // namespace mediums
}  // namespace dravcore
