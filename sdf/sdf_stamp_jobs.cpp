// The StampSDF nodes' drivers.
#include "sdf/sdf_stamp_jobs.h"

#include <cctype>
#include <cfloat>
#include <cmath>

#include "core_system/dcheck.h"
#include "core_system/text.h"
#include "core_system/thread_pool.h"
#include "core_system/timestamp.h"
#include "math/clamp.h"
#include "math/field3d.h"
#include "math/field_voxel_size.h"
#include "math/mathop_binary.h"
#include "sdf/sdf_field_stamps.h"
#include "sdf/sdf_stamps.h"

namespace dravcore {
namespace {

// Combines a stamped value into a scalar voxel, attenuated by fractal noise at the voxel.
struct sdfsc_ns_op {
  // The binary combine of the voxel and the stamped value, chosen by op index.
  mathop_binary::scalarOp_t op;
  float amount;
  const SimplexNoiseGenerator* generator;

  float factor(const vec3_t<float>& p) const {
    const float n = simplexFbm(*generator, p);
    // Maps the noise n to a factor: n = -1 gives 1 - amount, n = 1 gives 1, and n = 0 with amount
    // 0.5 gives 0.75.
    return ((n + 1.0f) * 0.5f - 1.0f) * amount + 1.0f;
  }
  // A zero or NaN amount skips the noise evaluation, so the value passes unchanged.
  bool noisy() const { return amount != 0.0f && !std::isnan(amount); }
  void operator()(float& d, float value, const vec3_t<float>& p) const { op(d, noisy() ? factor(p) * value : value); }
  void operator()(float& d, float value, float weight, const vec3_t<float>& p) const {
    // In the weighted form the noise factor is applied first, then the weight.
    op(d, noisy() ? (factor(p) * value) * weight : value * weight);
  }
};

// Combines (curl x amount + C [+ v]) x value into a vector voxel.
struct sdfv3_ns_op {
  mathop_binary::vectorOp_t op;
  vec3_t<float> constant;
  float amount;
  const SimplexNoiseGenerator* generator;

  vec3_t<float> curl(const vec3_t<float>& p) const {
    // A zero or NaN amount gives no curl, so w reduces to the constant.
    if (amount == 0.0f || std::isnan(amount)) return vec3_t<float>(0.0f);
    return curlNoise(*generator, p);
  }
  void operator()(vec3_t<float>& d, float value, const vec3_t<float>& p) const {
    const vec3_t<float> c = curl(p);
    // For example, curl (1, 0, 0), amount 2 and C (0, 0, 1) give w (2, 0, 1); value 0.5 then
    // combines (1, 0, 0.5) into d.
    const vec3_t<float> w(c.x * amount + constant.x, c.y * amount + constant.y, c.z * amount + constant.z);
    op(d, vec3_t<float>(w.x * value, w.y * value, w.z * value));
  }
  void operator()(vec3_t<float>& d, float value, const vec3_t<float>& v, const vec3_t<float>& p) const {
    const vec3_t<float> c = curl(p);
    // The extra vector v is added after the constant and before the scaling by value.
    const vec3_t<float> w((c.x * amount + constant.x) + v.x, (c.y * amount + constant.y) + v.y,
                          (c.z * amount + constant.z) + v.z);
    op(d, vec3_t<float>(w.x * value, w.y * value, w.z * value));
  }
};

}  // namespace

void stampSDFScalar(SimplexNoiseGenerator& generator, fieldStream_t& target, fieldStream_t& scratch, sdfStream_t& sdf,
                    const scalarStampParams_t& params) {
  // The refit moves content through scratch, so both fields must exist and must be different
  // objects.
  VLX_DCHECK(target.field && scratch.field);
  VLX_DCHECK_NE(target.field.get(), scratch.field.get());
  CThreadPool& pool = globalThreadPool();
  pool.resize(0);
  // The refit voxel size is clamped so the refit never asks for a size below kFieldSmallestVoxel.
  const float voxel = clampTo(params.voxel, kFieldSmallestVoxel, FLT_MAX);
  const float amount = clampTo(params.amount, 0.0f, 1.0f);
  // The shared generator is rewritten on every call, so this stamp uses its own frequency, time
  // and octaves whatever set them before.
  generator.amplitude = 1.0f;
  generator.gain = 0.6f;
  generator.lacunarity = 2.0f;
  generator.w = params.time;
  generator.frequencyX = generator.frequencyY = generator.frequencyZ = params.frequency;
  generator.octaves = params.octaves < 1 ? 1 : params.octaves;
  // Lower-cased once, so "SDF" and "sdf" take the same branch.
  const std::string name = lowerCased(params.name);

  // Op indices outside 0..6 skip the job entirely, while the touches below still run.
  if (params.op >= 0 && params.op <= 6) {
    CDataField3D<float>& t = *target.field;
    CDataField3D<float>& s = *scratch.field;
    const sdfsc_ns_op fn{mathop_binary::scalarOpFromIndex(params.op), amount, &generator};
    // Every thread runs the same body, because the stamp routines are collective and each
    // participant must make the same calls in the same order.
    pool.runOnAllThreads([&] {
      const char* tag = "[Node:StampSDFScalar]";
      // The memory check comes before the refit, so an oversized grid is refused before the target
      // moves. Both calls give the same answer on every participant.
      if (params.expand && refitWithinMemoryLimit(t, 1, voxel, sdf.pools, params.boxMin, params.boxMax, tag))
        expandTargetField(t, s, voxel, sdf.pools, params.boxMin, params.boxMax, tag);
      // "sdf" weights by distance, any other non-empty name by that scalar attribute, and an empty
      // name stamps the value with no weight.
      if (name == "sdf") {
        SDFStamp(sdf.pools, t, params.f0, params.f1, params.f2, params.f3, scalarStamp4_t(fn));
      } else if (!name.empty()) {
        SDFScalarAttrStamp(sdf.pools, t, params.f0, params.f1, params.f2, params.f3, name, scalarStamp4_t(fn));
      } else {
        SDFTrimeshScalarStamp(sdf.pools, t, params.f0, params.f1, params.f2, params.f3, scalarStamp3_t(fn));
      }
    });
  }
  target.touch();
  scratch.touch();
  sdf.stampBuildClock();
}

void stampSDFVectorSetup(SimplexNoiseGenerator& generator, fieldStream_t& X, fieldStream_t& Y, fieldStream_t& Z,
                         fieldStream_t& scratch, sdfStream_t& sdf, const vectorStampParams_t& params) {
  CThreadPool& pool = globalThreadPool();
  pool.resize(0);
  generator.amplitude = 0.5f;
  generator.gain = 0.65f;
  generator.lacunarity = 2.0f;
  generator.w = params.time;
  generator.frequencyX = generator.frequencyY = generator.frequencyZ = params.frequency;
  generator.octaves = params.octaves < 1 ? 1 : params.octaves;
  const std::string name = lowerCased(params.name);
  CDataField3D<float>& x = *X.field;
  CDataField3D<float>& y = *Y.field;
  CDataField3D<float>& z = *Z.field;
  CDataField3D<float>& s = *scratch.field;
  const vectorStamp3_t setPosition = [](vec3_t<float>& d, float, const vec3_t<float>& p) { d = p; };
  const vectorStamp3_t addPosition = [](vec3_t<float>& d, float, const vec3_t<float>& p) { d = d + p; };

  pool.runOnAllThreads([&] {
    // X, Y and Z share X's grid (Evaluate matched them), so their three refits make three
    // grids of one size, checked together before the first.
    const char* tag = "[Node:StampSDFVector]";
    if (params.expand && refitWithinMemoryLimit(x, 3, params.voxel, sdf.pools, params.boxMin, params.boxMax, tag)) {
      // Each refit goes through the same scratch, which afterwards holds the previous grid of the
      // field refitted last.
      for (CDataField3D<float>* f : {&x, &y, &z})
        expandTargetField(*f, s, params.voxel, sdf.pools, params.boxMin, params.boxMax, tag);
    }
    // Refits still happen for other op values; only the stamping is skipped.
    if (params.op != 0 && params.op != 1) return;
    const sdfv3_ns_op fn{mathop_binary::vectorOpFromIndex(params.op), params.constant, params.amount, &generator};
    if (name == "sdfgradient") {
      SDFGradientStamp(sdf.pools, x, y, z, params.f0, params.f1, params.f2, params.f3, vectorStamp4_t(fn));
    } else if (name == "worldposition") {
      SDFVectorValueStamp(sdf.pools, x, y, z, params.f0, params.f1, params.f2, params.f3,
                          params.op == 0 ? setPosition : addPosition);
    } else if (name.empty()) {
      SDFVectorValueStamp(sdf.pools, x, y, z, params.f0, params.f1, params.f2, params.f3, vectorStamp3_t(fn));
    } else {
      // Any other name is a vector attribute. The true argument scales f0 and f1 by each pool's
      // largest value, and f2 and f3 become the weights.
      SDFVectorAttributeStamp(sdf.pools, x, y, z, name, params.f0, params.f1, params.f2, params.f3, true,
                              sdfVectorCombine_t(fn));
    }
  });
  // Scratch is touched too, since a refit leaves the previous grid in it.
  for (fieldStream_t* f : {&X, &Y, &Z, &scratch}) f->touch();
  sdf.stampBuildClock();
}

}  // namespace dravcore
