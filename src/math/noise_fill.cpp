// Voxel fields filled with procedural noise in place, on the library's thread pool.
#include "math/noise_fill.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "math/avxsf.h"
#include "math/mathop_binary.h"
#include "math/noise_octaves.h"

namespace dravcore {
namespace {

// ---------------------------------------------------------------------- scalar noise
inline avxsf fbm8(const SimplexNoiseGenerator& g, const vec3_t<avxsf>& p) { return simplexFbm(g, p); }
inline avxsf fbm8(const CellularNoiseGenerator& g, const vec3_t<avxsf>& p) { return cellularFbm(g, p); }

// Remap of a noise value into [lo, hi] and its combination with the voxel.
template <typename Op>
struct sc_ns_op {
  float lo;
  float halfRange;
  Op op;
  void operator()(float& voxel, float n) const { op(voxel, ((n + 1.0f) * halfRange) + lo); }
};

// Some lane infinite or not a number.
inline bool anyNotFinite(avxsf n) {
  return anyLane(_mm256_cmp_ps(vabs(n).v, _mm256_set1_ps(std::numeric_limits<float>::infinity()), _CMP_NLT_UQ));
}

// One z slab: rows of x, eight voxels per noise call. True when some noise value was not a
// finite number (the lanes past the row's end repeat its first voxel).
template <typename Gen, typename Op>
bool noiseScalarSlab(const Gen& g, CDataField3D<float>& f, const sc_ns_op<Op>& apply, int64_t k) {
  const fieldTopology_t& t = f.topology;
  const float s = t.voxel;
  const float oxs = static_cast<float>(t.ox) * s, oys = static_cast<float>(t.oy) * s,
              ozs = static_cast<float>(t.oz) * s;
  const avxsf pz(static_cast<float>(k) * s + ozs);
  alignas(32) float px[8], n[8];
  bool notFinite = false;
  for (int64_t j = 0; j < t.ny; ++j) {
    const avxsf py(static_cast<float>(j) * s + oys);
    float* row = f.data.data + t.nx * j + t.slice * k;
    for (int64_t i = 0; i < t.nx; i += 8) {
      const int m = t.nx - i < 8 ? static_cast<int>(t.nx - i) : 8;
      for (int l = 0; l < 8; ++l) px[l] = static_cast<float>(i + (l < m ? l : 0)) * s + oxs;
      const avxsf sums = fbm8(g, vec3_t<avxsf>(avxsf::loadAligned(px), py, pz));
      notFinite = notFinite || anyNotFinite(sums);
      sums.storeAligned(n);
      for (int l = 0; l < m; ++l) apply(row[i + l], n[l]);
    }
  }
  return notFinite;
}

// True when some noise value was not a finite number.
template <typename Gen, typename Op>
bool noiseScalarPass(const Gen& g, CDataField3D<float>& f, float lo, float hi) {
  CThreadPool& pool = globalThreadPool();
  std::atomic<bool> notFinite{false};
  pool.runOnAllThreads([&] {
    const sc_ns_op<Op> apply{lo, (hi - lo) * 0.5f, Op()};
    bool mine = false;
    pool.parallelFor(0, f.topology.nz, 1, [&](int64_t& first, int64_t& last) {
      for (int64_t k = first; k < last; ++k) mine = noiseScalarSlab(g, f, apply, k) || mine;
    });
    if (mine) notFinite.store(true, std::memory_order_relaxed);
  });
  return notFinite.load(std::memory_order_relaxed);
}

template <typename Gen>
bool noiseScalarDispatch(const Gen& g, CDataField3D<float>& f, float lo, float hi, int32_t op) {
  namespace mo = mathop_binary;
  switch (op) {
    case 0: return noiseScalarPass<Gen, mo::Set>(g, f, lo, hi);
    case 1: return noiseScalarPass<Gen, mo::Add>(g, f, lo, hi);
    case 2: return noiseScalarPass<Gen, mo::Sub>(g, f, lo, hi);
    case 3: return noiseScalarPass<Gen, mo::Mul>(g, f, lo, hi);
    case 4: return noiseScalarPass<Gen, mo::Div>(g, f, lo, hi);
    case 5: return noiseScalarPass<Gen, mo::Min>(g, f, lo, hi);
    case 6: return noiseScalarPass<Gen, mo::Max>(g, f, lo, hi);
    default: return false;
  }
}

// ---------------------------------------------------------------------- vector noise
// Combination of a noise vector with the three fields' voxels: per component, except Div,
// which zeroes all three when the whole vector is zero.
template <typename Op>
struct vectorOp {
  void operator()(float& x, float& y, float& z, float nx, float ny, float nz) const {
    const Op op;
    op(x, nx);
    op(y, ny);
    op(z, nz);
  }
};
struct vectorDiv {
  void operator()(float& x, float& y, float& z, float nx, float ny, float nz) const {
    if (nx == 0.0f && ny == 0.0f && nz == 0.0f) {
      x = y = z = 0.0f;
      return;
    }
    x = x / nx;
    y = y / ny;
    z = z / nz;
  }
};

struct vectorKernelArgs_t {
  CDataField3D<float>* X;
  CDataField3D<float>* Y;
  CDataField3D<float>* Z;
  const SimplexNoiseGenerator* generator;
  const CDataField3D<float>* multiplier;  // empty: none
  const CDataField3D<float>* mask;        // empty: none
  float threshold;
  // Factor on the generator's vectors: the amplitude, taken out of the generator so that an
  // overflow of it can be told from an octave sum that is itself not finite.
  float amplitude;
  std::atomic<bool>* amplitudeOverflow;  // set when amplitude times a finite vector is not finite
  std::atomic<bool>* sumNotFinite;       // set when a vector itself is not finite
};

// The voxels [first, last) of X's array, eight per noise call, positions from float
// counters advanced voxel by voxel.
template <bool Curl, bool Masked, typename Op>
void noiseVectorChunk(const vectorKernelArgs_t& a, int64_t first, int64_t last) {
  const fieldTopology_t& t = a.X->topology;
  const float v = t.voxel;
  const float ox = static_cast<float>(t.ox) * v, oy = static_cast<float>(t.oy) * v, oz = static_cast<float>(t.oz) * v;
  const float fnx = static_cast<float>(t.nx), fny = static_cast<float>(t.ny);
  float x = static_cast<float>(first % t.nx);
  float y = static_cast<float>((first % t.slice) / t.nx);
  float z = static_cast<float>(first / t.slice);
  float* X = a.X->data.data;
  float* Y = a.Y->data.data;
  float* Z = a.Z->data.data;
  const float* mult = a.multiplier->empty() ? nullptr : a.multiplier->data.data;
  const float* mask = Masked ? a.mask->data.data : nullptr;
  const Op op;
  alignas(32) float px[8], py[8], pz[8], nx[8], ny[8], nz[8];
  const float amplitude = a.amplitude;
  bool overflow = false, notFinite = false;
  for (int64_t i = first; i < last; i += 8) {
    const int m = last - i < 8 ? static_cast<int>(last - i) : 8;
    int write = 0;
    for (int l = 0; l < 8; ++l) {
      if (l >= m) {
        px[l] = px[0], py[l] = py[0], pz[l] = pz[0];
        continue;
      }
      if (x == fnx) {
        x = 0.0f;
        y = y + 1.0f;
        if (y == fny) {
          y = 0.0f;
          z = z + 1.0f;
        }
      }
      px[l] = x * v + ox;
      py[l] = y * v + oy;
      pz[l] = z * v + oz;
      x = x + 1.0f;
      if (!Masked || !(a.threshold > mask[i + l])) write |= 1 << l;
    }
    if (write == 0) continue;
    const vec3_t<avxsf> p(avxsf::loadAligned(px), avxsf::loadAligned(py), avxsf::loadAligned(pz));
    const vec3_t<avxsf> n = Curl ? curlNoise(*a.generator, p) : gradientNoiseFbm(*a.generator, p);
    n.x.storeAligned(nx);
    n.y.storeAligned(ny);
    n.z.storeAligned(nz);
    for (int l = 0; l < m; ++l) {
      if (!(write & (1 << l))) continue;
      const int64_t k = i + l;
      float cx = amplitude * nx[l], cy = amplitude * ny[l], cz = amplitude * nz[l];
      if (!(std::isfinite(cx) && std::isfinite(cy) && std::isfinite(cz))) {
        const bool sumFinite = std::isfinite(nx[l]) && std::isfinite(ny[l]) && std::isfinite(nz[l]);
        overflow = overflow || sumFinite;
        notFinite = notFinite || !sumFinite;
      }
      if (mult) {
        cx = cx * mult[k];
        cy = cy * mult[k];
        cz = cz * mult[k];
      }
      op(X[k], Y[k], Z[k], cx, cy, cz);
    }
  }
  if (overflow) a.amplitudeOverflow->store(true, std::memory_order_relaxed);
  if (notFinite) a.sumNotFinite->store(true, std::memory_order_relaxed);
}

// Run by every participant: the checks (same answer everywhere, the owner logs), then one
// shared loop over all but the first and last z slices.
template <bool Curl, typename Op>
void noiseVectorKernel(const vectorKernelArgs_t& a) {
  CThreadPool& pool = globalThreadPool();
  const char* const bad = Curl ? "[CurlNoise]: Some of input fields are invalid or have mismatched topology!"
                               : "[GradientNoise]: Some of input fields are invalid or have mismatched topology!";
  const CDataField3D<float>& X = *a.X;
  const bool fieldsOk = CDataField3D<float>::sameTopology(X, *a.Y) && CDataField3D<float>::sameTopology(X, *a.Z);
  const char* refusal = nullptr;
  if (!fieldsOk) refusal = bad;
  else if (!a.mask->empty() && !topologyEqual(a.mask->topology, X.topology))
    refusal = Curl ? "[CurlNoise]: Invalid mask field!" : "[GradientNoise]: Invalid mask field!";
  else if (!a.multiplier->empty() && !topologyEqual(a.multiplier->topology, X.topology))
    refusal = Curl ? "[CurlNoise]: Invalid multiplicator field!" : "[GradientNoise]: Invalid multiplicator field!";
  if (refusal) {
    if (pool.isOwnerThread()) logWarning(refusal);
    return;
  }
  const int64_t first = X.topology.slice, last = X.topology.count - X.topology.slice;
  const bool masked = !a.mask->empty();
  pool.parallelFor(first, last, 4096, [&](int64_t& b, int64_t& e) {
    if (masked) noiseVectorChunk<Curl, true, Op>(a, b, e);
    else noiseVectorChunk<Curl, false, Op>(a, b, e);
  });
}

template <bool Curl>
void noiseVectorDispatch(const vectorKernelArgs_t& a, int32_t op) {
  namespace mo = mathop_binary;
  switch (op) {
    case 0: return noiseVectorKernel<Curl, vectorOp<mo::Set>>(a);
    case 1: return noiseVectorKernel<Curl, vectorOp<mo::Add>>(a);
    case 2: return noiseVectorKernel<Curl, vectorOp<mo::Sub>>(a);
    case 3: return noiseVectorKernel<Curl, vectorOp<mo::Mul>>(a);
    case 4: return noiseVectorKernel<Curl, vectorDiv>(a);
    case 5: return noiseVectorKernel<Curl, vectorOp<mo::Min>>(a);
    case 6: return noiseVectorKernel<Curl, vectorOp<mo::Max>>(a);
    default: return;
  }
}

}  // namespace

noiseScalarResult_t noiseScalar(noiseScalarCache_t& cache, CDataField3D<float>& field, const noiseScalarParams_t& p) {
  globalThreadPool().resize(0);
  noiseScalarResult_t result;
  if (field.empty()) return result;
  result.ran = true;
  const int32_t octaves = p.octaves < 1 ? 1 : p.octaves;
  if (p.type == kNoiseCellular || p.type == kNoiseSimplex) warnOctaveCap("Node:NoiseScalar", octaves, p.gain);
  if (p.type == kNoiseCellular) {
    CellularNoiseGenerator& g = cache.cellular;
    g.seed = p.seed;  // no table depends on the seed
    g.amplitude = 1.0f;
    g.gain = p.gain;
    g.lacunarity = p.lacunarity;
    g.time = p.w;
    g.frequencyX = g.frequencyY = g.frequencyZ = p.frequency;
    g.octaves = octaves;
    result.sumNotFinite = noiseScalarDispatch(g, field, p.lo, p.hi, p.op);
  } else if (p.type == kNoiseSimplex) {
    SimplexNoiseGenerator& g = cache.simplex;
    g.setSeed(p.seed, true);
    g.amplitude = 1.0f;
    g.gain = p.gain;
    g.lacunarity = p.lacunarity;
    g.w = p.w;
    g.frequencyX = g.frequencyY = g.frequencyZ = p.frequency;
    g.octaves = octaves;
    result.sumNotFinite = noiseScalarDispatch(g, field, p.lo, p.hi, p.op);
  }
  return result;
}

noiseVectorResult_t noiseVector(SimplexNoiseGenerator& generator, CDataField3D<float>* const fields[5],
                                const noiseVectorParams_t& p) {
  CThreadPool& pool = globalThreadPool();
  pool.resize(0);
  noiseVectorResult_t result;
  CDataField3D<float>& X = *fields[0];
  if (X.empty() || fields[1]->empty() || fields[2]->empty()) return result;

  // Y, Z and the enabled mask and multiplier take X's grid, keeping their content. Every one
  // is tried, also after a failure.
  CDataField3D<float> scratch;
  bool matched = true;
  const fieldTopology_t grid = X.topology;
  const auto match = [&](int k) {
    const fieldTopology_t before = fields[k]->topology;
    matched = fields[k]->resizeFrom(&grid, &scratch, true) && matched;
    result.resized[k] = !topologyEqual(before, fields[k]->topology);
  };
  match(1);
  match(2);
  if (p.useMask) match(3);
  if (p.useMultiplier) match(4);
  if (!matched) {
    logWarning("[Node:NoiseVector]: Unable to match fields topology to sourceX!");
    return result;
  }
  scratch.free();

  generator.setSeed(p.seed, true);
  generator.amplitude = p.amplitude;
  generator.gain = p.gain;
  generator.lacunarity = p.lacunarity;
  generator.w = p.w;
  generator.frequencyX = generator.frequencyY = generator.frequencyZ = p.frequency;
  generator.octaves = p.octaves < 1 ? 1 : p.octaves;
  warnOctaveCap("Node:NoiseVector", generator.octaves, generator.gain);

  result.ran = true;
  if (p.op < 0 || p.op > 6) return result;
  const CDataField3D<float> none;
  // The kernel multiplies by the amplitude (the same float product the generator would take)
  // and the generator gives it the octave sums; an amplitude of 0 stays in the generator,
  // whose vectors are then exactly 0. The generator gets the amplitude back afterwards.
  generator.amplitude = p.amplitude == 0.0f ? p.amplitude : 1.0f;
  std::atomic<bool> amplitudeOverflow{false}, sumNotFinite{false};
  const vectorKernelArgs_t args{&X,
                                fields[1],
                                fields[2],
                                &generator,
                                p.useMultiplier ? fields[4] : &none,
                                p.useMask ? fields[3] : &none,
                                p.maskThreshold,
                                p.amplitude == 0.0f ? 1.0f : p.amplitude,
                                &amplitudeOverflow,
                                &sumNotFinite};
  pool.runOnAllThreads([&] {
    if (p.kind == 0) noiseVectorDispatch<false>(args, p.op);
    else noiseVectorDispatch<true>(args, p.op);
  });
  generator.amplitude = p.amplitude;
  result.amplitudeOverflow = amplitudeOverflow.load(std::memory_order_relaxed);
  result.sumNotFinite = sumNotFinite.load(std::memory_order_relaxed);
  return result;
}

}  // namespace dravcore
