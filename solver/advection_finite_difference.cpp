// First- and third-order upwind finite-difference advection with three Runge-Kutta stages,
// 8 voxels per step.
#include "solver/advection_finite_difference.h"

#include "math/field_kernels.h"
#include "solver/advection_lanes.h"

namespace dravcore {

using namespace advection_detail;

namespace {

// f[i] - f[i - d] where the velocity component c is positive, else f[i + d] - f[i].
template <class V>
inline V upwind1(const float* f, int64_t i, int64_t d, V c) {
  const V fi = load<V>(f + i);
  return select(cmpGt(c, V(0.0f)), fi - load<V>(f + i - d), load<V>(f + i + d) - fi);
}

// Third-order upwind-biased difference, six times the derivative.
template <class V>
inline V upwind3(const float* f, int64_t i, int64_t d, V c) {
  const V fm2 = load<V>(f + i - 2 * d), fm1 = load<V>(f + i - d), f0 = load<V>(f + i);
  const V fp1 = load<V>(f + i + d), fp2 = load<V>(f + i + 2 * d);
  const V positive = V(2.0f) * fp1 + V(3.0f) * f0 - V(6.0f) * fm1 + fm2;
  const V negative = V(6.0f) * fp1 - V(3.0f) * f0 - V(2.0f) * fm1 - fp2;
  return select(cmpGt(c, V(0.0f)), positive, negative);
}

// The spatial operators L1(f, i) = -(u D1x + v D1y + w D1z) and L3(f, i) = -(u D3x + v D3y + w D3z) / 6.
struct upwindOperator_t {
  const float *vx, *vy, *vz;
  int64_t nx, slice;

  template <class V>
  V first(const float* f, int64_t i) const {
    const V u = load<V>(vx + i), v = load<V>(vy + i), w = load<V>(vz + i);
    return -(u * upwind1(f, i, 1, u) + v * upwind1(f, i, nx, v) + w * upwind1(f, i, slice, w));
  }
  template <class V>
  V third(const float* f, int64_t i) const {
    const V u = load<V>(vx + i), v = load<V>(vy + i), w = load<V>(vz + i);
    return -(u * upwind3(f, i, 1, u) + v * upwind3(f, i, nx, v) + w * upwind3(f, i, slice, w)) * V(1.0f / 6.0f);
  }
};

// The three stage weights: out = a s + b (in + step L(in)).
struct stageWeights_t {
  float a, b;
};
constexpr stageWeights_t kStage1{0.0f, 1.0f}, kStage2{0.75f, 0.25f}, kStage3{1.0f / 3.0f, 2.0f / 3.0f};

// One Runge-Kutta stage over [first, last); stage 1 reads the source as `in` and is out = in + step L(in).
template <int Order>
void rungeKuttaStage(const upwindOperator_t& op, float step, int64_t first, int64_t last, const float* s,
                     const float* in, float* out, stageWeights_t w) {
  indexPass(first, last, [&, step, w](int64_t i, auto tag) {
    using V = decltype(tag);
    const V l = Order == 1 ? op.first<V>(in, i) : op.third<V>(in, i);
    const V advanced = load<V>(in + i) + V(step) * l;
    store(out + i, w.a == 0.0f ? advanced : V(w.a) * load<V>(s + i) + V(w.b) * advanced);
  });
}

}  // namespace

bool AdvectFDA1(const CDataField3D<float>& velocityX, const CDataField3D<float>& velocityY,
                const CDataField3D<float>& velocityZ, CDataField3D<float>& source, CDataField3D<float>& destination,
                CDataField3D<float>& aux1, CDataField3D<float>& aux2, float dt, float spaceScale) {
  const field_t* fields[] = {&velocityX, &velocityY, &velocityZ, &source, &destination, &aux1, &aux2};
  if (!checkAdvectionFields("AdvectFDA1", fields, 7, 4)) return false;
  const fieldTopology_t& t = velocityX.topology;
  const float step = advectionStep(dt, spaceScale, velocityX);
  const upwindOperator_t op{velocityX.data.data, velocityY.data.data, velocityZ.data.data, t.nx, t.slice};
  const float* s = source.data.data;
  const int64_t first = t.slice, last = t.count - t.slice;

  fillBordersParallel(source);
  rungeKuttaStage<1>(op, step, first, last, s, s, aux1.data.data, kStage1);
  fillBordersParallel(aux1);
  rungeKuttaStage<1>(op, step, first, last, s, aux1.data.data, aux2.data.data, kStage2);
  fillBordersParallel(aux2);
  rungeKuttaStage<1>(op, step, first, last, s, aux2.data.data, destination.data.data, kStage3);
  return true;
}

bool AdvectFDA3(const CDataField3D<float>& velocityX, const CDataField3D<float>& velocityY,
                const CDataField3D<float>& velocityZ, CDataField3D<float>& source, CDataField3D<float>& destination,
                CDataField3D<float>& aux1, CDataField3D<float>& aux2, float dt, float spaceScale) {
  const field_t* fields[] = {&velocityX, &velocityY, &velocityZ, &source, &destination, &aux1, &aux2};
  if (!checkAdvectionFields("AdvectFDA3", fields, 7, 4, /*minZ=*/5)) return false;
  const fieldTopology_t& t = velocityX.topology;
  const float step = advectionStep(dt, spaceScale, velocityX);
  const upwindOperator_t op{velocityX.data.data, velocityY.data.data, velocityZ.data.data, t.nx, t.slice};
  const float* s = source.data.data;
  const int64_t first = 2 * t.slice, last = t.count - 2 * t.slice;

  fillBordersParallel(source);
  rungeKuttaStage<3>(op, step, first, last, s, s, aux1.data.data, kStage1);
  fillBordersParallel(aux1);
  copyInnerZLayersParallel(aux1);
  rungeKuttaStage<3>(op, step, first, last, s, aux1.data.data, aux2.data.data, kStage2);
  fillBordersParallel(aux2);
  copyInnerZLayersParallel(aux2);

  // Last stage, limited to the range of the 13 source voxels the stencil reads (the voxel and
  // its neighbours one and two steps away along each axis).
  const float* a2 = aux2.data.data;
  float* dst = destination.data.data;
  const int64_t strides[3] = {1, t.nx, t.slice};
  indexPass(first, last, [&, step](int64_t i, auto tag) {
    using V = decltype(tag);
    const V advanced = load<V>(a2 + i) + V(step) * op.third<V>(a2, i);
    const V value = V(kStage3.a) * load<V>(s + i) + V(kStage3.b) * advanced;
    V lo = load<V>(s + i), hi = lo;
    for (const int64_t d : strides) {
      for (const int64_t o : {-2 * d, -d, d, 2 * d}) {
        const V n = load<V>(s + i + o);
        lo = vmin(lo, n);
        hi = vmax(hi, n);
      }
    }
    store(dst + i, clampTo(value, lo, hi));
  });
  copyInnerZLayersParallel(destination);
  return true;
}

}  // namespace dravcore
