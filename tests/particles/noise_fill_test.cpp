// Noise fills: the scalar remap and ops against the scalar noise functions, determinism per
// seed, and the vector noise's grids, mask, multiplier, slices and ops.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core_system/thread_pool.h"
#include "math/mathop_binary.h"
#include "math/noise_fill.h"
#include "tests/common/field_builder.h"
#include "xsi/host_runtime.h"

using namespace dravcore;
using Field = CDataField3D<float>;

namespace {

void makeField(Field& f, float voxel, int64_t origin, int64_t n, float value) {
  vlxtest::makeField(
      f, voxel, origin, origin - 1, origin + 2, n, n + 1, n + 2, [value](int64_t, int64_t, int64_t) { return value; },
      kReallocNever);
}

vec3_t<float> worldOf(const Field& f, int64_t i, int64_t j, int64_t k) {
  const fieldTopology_t& t = f.topology;
  const float s = t.voxel;
  return {static_cast<float>(i) * s + static_cast<float>(t.ox) * s,
          static_cast<float>(j) * s + static_cast<float>(t.oy) * s,
          static_cast<float>(k) * s + static_cast<float>(t.oz) * s};
}

bool sameBits(const Field& a, const Field& b) {
  return a.topology.count == b.topology.count &&
         std::memcmp(a.data.data, b.data.data, sizeof(float) * static_cast<size_t>(a.topology.count)) == 0;
}

noiseScalarParams_t scalarParams(uint32_t seed, int32_t type, int32_t op) {
  return {seed, 0.7f, -2.0f, 6.0f, 0.3f, 2.0f, 0.5f, 3, type, op};
}

}  // namespace

TEST(NoiseScalarFill, MatchesTheScalarNoiseUnderEveryOp) {
  for (int32_t type : {kNoiseSimplex, kNoiseCellular}) {
    for (int32_t op = 0; op <= 6; ++op) {
      SCOPED_TRACE(::testing::Message() << "type " << type << " op " << op);
      noiseScalarCache_t cache;
      Field f;
      makeField(f, 0.25f, -5, 11, 1.5f);
      ASSERT_TRUE(noiseScalar(cache, f, scalarParams(77, type, op)));
      const int64_t voxels[3][3] = {{0, 0, 0}, {10, 11, 12}, {3, 7, 5}};
      for (const int64_t* v : voxels) {
        const vec3_t<float> p = worldOf(f, v[0], v[1], v[2]);
        const float n = type == kNoiseSimplex ? simplexFbm(cache.simplex, p) : cellularFbm(cache.cellular, p);
        float expected = 1.5f;
        const float x = ((n + 1.0f) * 4.0f) + -2.0f;
        mathop_binary::scalarOpFromIndex(op)(expected, x);
        EXPECT_EQ(f.at(v[0], v[1], v[2]), expected);
      }
    }
  }
}

TEST(NoiseScalarFill, DeterministicPerSeedAndEdgeParameters) {
  noiseScalarCache_t a, b;
  Field fa, fb;
  makeField(fa, 0.1f, 3, 20, 0.0f);
  makeField(fb, 0.1f, 3, 20, 0.0f);
  ASSERT_TRUE(noiseScalar(a, fa, scalarParams(5, kNoiseSimplex, 0)));
  ASSERT_TRUE(noiseScalar(b, fb, scalarParams(5, kNoiseSimplex, 0)));
  EXPECT_TRUE(sameBits(fa, fb));
  ASSERT_TRUE(noiseScalar(b, fb, scalarParams(6, kNoiseSimplex, 0)));
  EXPECT_FALSE(sameBits(fa, fb));
  ASSERT_TRUE(noiseScalar(b, fb, scalarParams(5, kNoiseSimplex, 0)));  // back to the first seed
  EXPECT_TRUE(sameBits(fa, fb));

  // Octaves 0 act as 1.
  noiseScalarParams_t one = scalarParams(5, kNoiseSimplex, 0), none = one;
  one.octaves = 1;
  none.octaves = -3;
  ASSERT_TRUE(noiseScalar(a, fa, one));
  ASSERT_TRUE(noiseScalar(b, fb, none));
  EXPECT_TRUE(sameBits(fa, fb));

  // lo = hi with Set writes lo; an unknown type or op changes nothing; an empty field is refused.
  noiseScalarParams_t flat = one;
  flat.lo = flat.hi = 2.5f;
  ASSERT_TRUE(noiseScalar(a, fa, flat));
  for (int64_t i = 0; i < fa.topology.count; ++i) ASSERT_EQ(fa.data[i], 2.5f);
  noiseScalarParams_t badType = one, badOp = one;
  badType.type = 2;
  badOp.op = 7;
  EXPECT_TRUE(noiseScalar(a, fa, badType));
  EXPECT_TRUE(noiseScalar(a, fa, badOp));
  for (int64_t i = 0; i < fa.topology.count; ++i) ASSERT_EQ(fa.data[i], 2.5f);
  Field empty;
  EXPECT_FALSE(noiseScalar(a, empty, one));
  // Non-finite parameters only give non-finite values.
  for (int32_t type : {kNoiseSimplex, kNoiseCellular}) {
    noiseScalarParams_t wild = one;
    wild.type = type;
    wild.frequency = std::nanf("");
    wild.w = INFINITY;
    EXPECT_TRUE(noiseScalar(a, fa, wild));
  }
}

// ------------------------------------------------------------------------------ vector noise

namespace {

struct VectorNoise : ::testing::Test {
  void SetUp() override {
    XSI::Host::SetLogEcho(nullptr);
    XSI::Host::ClearLog();
    for (Field* f : {&X, &Y, &Z}) makeField(*f, 0.2f, -4, 8, 1.0f);
  }
  noiseVectorResult_t run(noiseVectorParams_t p) {
    Field* fields[5] = {&X, &Y, &Z, &mask, &mult};
    return noiseVector(generator, fields, p);
  }
  static noiseVectorParams_t params(int32_t op, int32_t kind) {
    return {9, 0.8f, 1.0f, 0.1f, 2.0f, 0.5f, 0.0f, 2, op, kind, false, false};
  }
  SimplexNoiseGenerator generator;
  Field X, Y, Z, mask, mult;
};

}  // namespace

TEST_F(VectorNoise, MatchesScalarNoiseAndKeepsEndSlices) {
  for (int32_t kind : {0, 1}) {
    SetUp();
    const noiseVectorResult_t r = run(params(1, kind));
    EXPECT_TRUE(r.ran);
    const fieldTopology_t& t = X.topology;
    for (int64_t k : {int64_t(0), int64_t(1), t.nz - 2, t.nz - 1}) {
      const vec3_t<float> p = worldOf(X, 3, 2, k);
      const vec3_t<float> n = kind == 0 ? gradientNoiseFbm(generator, p) : curlNoise(generator, p);
      const bool end = k == 0 || k == t.nz - 1;
      EXPECT_EQ(X.at(3, 2, k), end ? 1.0f : 1.0f + n.x);
      EXPECT_EQ(Y.at(3, 2, k), end ? 1.0f : 1.0f + n.y);
      EXPECT_EQ(Z.at(3, 2, k), end ? 1.0f : 1.0f + n.z);
    }
  }
}

// The amplitude scales the noise as the generator would, bit for bit; an amplitude whose
// product with finite noise is not finite is told apart from octave sums that are not finite
// themselves (a gain whose weights overflow).
TEST_F(VectorNoise, AmplitudeScalesExactlyAndItsOverflowIsTold) {
  const struct {
    float amplitude, gain;
    bool overflow;
  } rows[] = {
      {3.0f, 0.5f, false},  {-0.0f, 0.5f, false},   {1e-30f, 0.5f, false}, {3e38f, 0.5f, true},
      {-3e38f, 0.5f, true}, {INFINITY, 0.5f, true}, {1.0f, 3e38f, false},  {3e38f, 3e38f, false},
  };
  for (int32_t kind : {0, 1}) {
    for (const auto& row : rows) {
      SCOPED_TRACE("kind " + std::to_string(kind) + ", amplitude " + std::to_string(row.amplitude) + ", gain " +
                   std::to_string(row.gain));
      SetUp();
      noiseVectorParams_t p = params(0, kind);
      p.amplitude = row.amplitude;
      p.gain = row.gain;
      p.octaves = 3;
      EXPECT_EQ(run(p).amplitudeOverflow, row.overflow);
      EXPECT_EQ(generator.amplitude, row.amplitude);
      for (int64_t k : {int64_t(1), int64_t(4)}) {
        const vec3_t<float> at = worldOf(X, 3, 2, k);
        const vec3_t<float> n = kind == 0 ? gradientNoiseFbm(generator, at) : curlNoise(generator, at);
        for (const auto& [field, value] : {std::pair{&X, n.x}, std::pair{&Y, n.y}, std::pair{&Z, n.z}}) {
          const float got = field->at(3, 2, k);
          EXPECT_EQ(std::memcmp(&got, &value, sizeof got), 0) << got << " " << value;
        }
      }
    }
  }
}

TEST_F(VectorNoise, OtherGridsMaskAndMultiplier) {
  // Y on another grid takes X's, keeping its values where the boxes overlap.
  makeField(Y, 0.2f, -2, 8, 3.0f);
  makeField(mask, 0.1f, 0, 4, 0.0f);  // flag off: neither resized nor read
  noiseVectorParams_t p = params(6, 1);
  p.amplitude = 0.0f;  // zero noise: Max raises negatives to 0 only
  noiseVectorResult_t r = run(p);
  EXPECT_TRUE(r.ran);
  EXPECT_TRUE(r.resized[1]);
  EXPECT_FALSE(r.resized[2] || r.resized[3] || r.resized[4]);
  EXPECT_TRUE(Field::sameTopology(X, Y));
  EXPECT_EQ(mask.topology.voxel, 0.1f);
  EXPECT_EQ(Y.at(2, 1, 0), 0.0f);  // outside Y's old box
  EXPECT_EQ(Y.at(6, 5, 5), 3.0f);  // inside it

  // Mask on with an empty mask field: a zero mask on X's grid; threshold 0 writes everywhere,
  // above 0 nowhere. The multiplier on and empty: zero noise, so Set writes 0.
  mask.free();
  p = params(0, 1);
  p.useMask = true;
  p.useMultiplier = true;
  p.maskThreshold = 0.5f;
  r = run(p);
  EXPECT_TRUE(r.resized[3] && r.resized[4]);
  EXPECT_TRUE(Field::sameTopology(X, mask) && Field::sameTopology(X, mult));
  EXPECT_EQ(X.at(3, 3, 3), 1.0f);
  p.maskThreshold = 0.0f;
  r = run(p);
  EXPECT_FALSE(r.resized[3] || r.resized[4]);
  EXPECT_EQ(X.at(3, 3, 3), 0.0f);
  EXPECT_EQ(X.at(3, 3, 0), 1.0f);

  // A multiplier of 2 doubles the noise; the mask equal to the threshold is written.
  SetUp();
  for (int64_t i = 0; i < mult.topology.count; ++i) mult.data[i] = 2.0f;
  for (int64_t i = 0; i < mask.topology.count; ++i) mask.data[i] = i % 2 ? 0.5f : 0.25f;
  p.maskThreshold = 0.5f;
  r = run(p);
  const vec3_t<float> n = curlNoise(generator, worldOf(X, 2, 2, 2));
  const int64_t i = X.index(2, 2, 2);
  EXPECT_EQ(X.data[i], i % 2 ? n.x * 2.0f : 1.0f);
  EXPECT_EQ(X.data[i + 1], (i + 1) % 2 ? curlNoise(generator, worldOf(X, 3, 2, 2)).x * 2.0f : 1.0f);
}

TEST_F(VectorNoise, OpsRefusalsAndEmptyFields) {
  // op 7: no voxel changes, the streams are still to be stamped.
  noiseVectorResult_t r = run(params(7, 1));
  EXPECT_TRUE(r.ran);
  for (int64_t i = 0; i < X.topology.count; ++i) ASSERT_EQ(X.data[i], 1.0f);

  // Div with a zero vector (amplitude 0) zeroes all three.
  noiseVectorParams_t p = params(4, 0);
  p.amplitude = 0.0f;
  run(p);
  EXPECT_EQ(X.at(1, 1, 1), 0.0f);
  EXPECT_EQ(Z.at(1, 1, 1), 0.0f);
  EXPECT_EQ(Z.at(1, 1, 0), 1.0f);

  // An empty X: nothing is resized or changed.
  X.free();
  makeField(Y, 0.3f, 0, 4, 1.0f);
  r = run(params(0, 1));
  EXPECT_FALSE(r.ran);
  EXPECT_FALSE(r.resized[1]);
  EXPECT_EQ(Y.topology.voxel, 0.3f);
  EXPECT_TRUE(XSI::Host::GetLogEntries().empty());
}
