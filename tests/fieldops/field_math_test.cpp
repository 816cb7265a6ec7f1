// Scalar, look-up table and vector operations against per-voxel scalar references, on grids
// whose ranges are not multiples of eight.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "fieldops_test_util.h"
#include "math/field_math.h"

using namespace fieldops;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
// The samples include signed zeros, NaN, both infinities and 1e30, so every op meets its edge
// cases.
const float kSamples[] = {-2.5f, -0.0f, 0.0f, 1.0f, 3.75f, kNaN, kInf, -kInf, 1e30f, 7.0f, 0.5f};
constexpr int kSampleCount = sizeof(kSamples) / sizeof(kSamples[0]);

// The salt shifts the pattern so that each field of a family gets different values at the same
// voxel.
float sample(int64_t i, int64_t j, int64_t k, int salt = 0) {
  return kSamples[(i + 3 * j + 7 * k + salt) % kSampleCount];
}

// The same ops 0 to 7 as the field-field rules, with the constant v in place of the scaled source;
// any other op keeps x.
float scalarReference(int op, float x, float v) {
  switch (op) {
    case 0: return v;
    case 1: return x + v;
    case 2: return x - v;
    case 3: return x * v;
    case 4: return (v < 0.0f || v > 0.0f) ? x / v : 0.0f;
    case 5: return x >= v ? v : x;
    case 6: return x > v ? x : v;
    case 7: return x - v >= 0.0f ? x - v : 0.0f;
    default: return x;
  }
}

// False for both zeros and for NaN.
bool nonZero(float x) { return x < 0.0f || x > 0.0f; }

// The vector families per voxel: `a` holds the voxel's values of the 3, 4 or 6 fields and is
// updated in place.
void vectorReference(int fields, int op, float v, float* a) {
  // Op 4 with v zero or NaN leaves every field of the voxel unchanged, before anything else is
  // computed.
  if (op == 4 && !nonZero(v)) return;
  // The squared length of the first three fields, summed in this order. r is 1 / length, or 0 for
  // a zero length.
  const float q = (a[0] * a[0] + a[1] * a[1]) + a[2] * a[2];
  const float len = std::sqrt(q);
  const float r = len > 0.0f ? 1.0f / len : 0.0f;
  if (fields == 6) {
    float old[6];
    // The old values are copied first so that ops 9 and 10 read the inputs even after the
    // component loop has written a.
    std::copy(a, a + 6, old);
    for (int c = 0; c < 3; ++c) {
      const float p = old[c], b = old[3 + c], w = b * v;
      switch (op) {
        case 0: a[c] = w; break;
        case 1: a[c] = p + w; break;
        case 2: a[c] = p - w; break;
        case 3: a[c] = p * w; break;
        // The guard tests b, not w; v cannot be zero or NaN here, because op 4 already returned in
        // that case.
        case 4: a[c] = nonZero(b) ? p / w : 0.0f; break;
        case 5: a[c] = p >= w ? w : p; break;
        case 6: a[c] = p > w ? p : w; break;
        case 7: a[c] = p - w >= 0.0f ? p - w : 0.0f; break;
        case 8: a[c] = p + (b - p) * v; break;
        default: break;
      }
    }
    // Op 9 writes the dot product times v into the first field only. Op 10 writes the cross
    // product times v into the first three.
    if (op == 9) a[0] = ((old[0] * old[3] + old[1] * old[4]) + old[2] * old[5]) * v;
    if (op == 10) {
      a[0] = (old[1] * old[5] - old[2] * old[4]) * v;
      a[1] = (old[2] * old[3] - old[0] * old[5]) * v;
      a[2] = (old[0] * old[4] - old[1] * old[3]) * v;
    }
    return;
  }
  // With 4 fields the operand is the fourth field times v. Op 10 stores the squared length times v
  // and op 11 the length times v in that field; neither touches the components.
  const float t = fields == 4 ? a[3] * v : v;
  if (fields == 4 && op == 10) a[3] = q * v;
  if (fields == 4 && op == 11) a[3] = len * v;
  if (op > 9) return;
  for (int c = 0; c < 3; ++c) {
    const float x = a[c];
    switch (op) {
      case 0: a[c] = t; break;
      case 1: a[c] = x + t; break;
      case 2: a[c] = x - t; break;
      case 3: a[c] = x * t; break;
      // With 4 fields the guard tests the fourth field, not the product t.
      case 4: a[c] = fields == 4 ? (nonZero(a[3]) ? x / t : 0.0f) : x / t; break;
      case 5: a[c] = x >= t ? t : x; break;
      case 6: a[c] = x > t ? x : t; break;
      case 7: a[c] = x - t >= 0.0f ? x - t : 0.0f; break;
      // Scales the unit vector by t. For example, (3, 0, 4) with t = 2 gives (1.2, 0, 1.6).
      case 8: a[c] = (x * r) * t; break;
      case 9: a[c] = nonZero(x) ? t / x : 0.0f; break;
    }
  }
}

}  // namespace

// Ops -1 and 8 are outside the scalar rules and must leave each voxel unchanged. The 7x5x3 grid
// has 105 voxels, not a multiple of eight.
TEST(FieldScalarOp, EveryOpMatchesTheScalarRuleOnEveryVoxel) {
  const float values[] = {2.0f, -0.5f, 0.0f, kNaN};
  for (int op = -1; op <= 8; ++op)
    for (float v : values) {
      SCOPED_TRACE(testing::Message() << "op " << op << " v " << v);
      Field f;
      makeField(f, 1.0f, 0, 0, 0, 7, 5, 3, [](int64_t i, int64_t j, int64_t k) { return sample(i, j, k); });
      onPool([&] { dravcore::fieldScalarOp(op, f, v); });
      for (int64_t k = 0; k < 3; ++k)
        for (int64_t j = 0; j < 5; ++j)
          for (int64_t i = 0; i < 7; ++i)
            ASSERT_TRUE(same(f.at(i, j, k), scalarReference(op, sample(i, j, k), v))) << i << "," << j << "," << k;
    }
}

TEST(FieldLookupTable, MapsBinsAndLeavesTheOuterLayers) {
  // V0 = 0, V1 = 1, entries 10, 20, 30, 40.
  const float inputs[] = {0.1f, 0.5f, 1.0f, 7.0f, -5.0f, kNaN, 0.24f, 0.25f};
  // Each input maps to entry floor((x - V0) / (V1 - V0) * 4), clamped to 0..3, with NaN in entry
  // 0. For example, 0.5 gives 2, which is 30, and 0.25 gives 1, which is 20.
  const float expected[] = {10, 30, 40, 40, 10, 10, 10, 20};
  Field f;
  // Only the middle z layer gets the inputs; layers 0 and 2 hold 99 and must keep it.
  makeField(f, 1.0f, 0, 0, 0, 8, 1, 3, [&](int64_t i, int64_t, int64_t k) { return k == 1 ? inputs[i] : 99.0f; });
  dravcore::fieldLookupTable_t lut;
  ASSERT_TRUE(lut.init(0.0f, 1.0f, 4));
  for (int e = 0; e < 4; ++e) lut.table[e] = 10.0f * float(e + 1);
  onPool([&] { dravcore::fieldLookupTableOp(f, lut); });
  for (int64_t i = 0; i < 8; ++i) {
    EXPECT_EQ(f.at(i, 0, 1), expected[i]) << inputs[i];
    EXPECT_EQ(f.at(i, 0, 0), 99.0f);
    EXPECT_EQ(f.at(i, 0, 2), 99.0f);
  }

  // V0 = V1: above takes the last entry, below and equal the first; 2 layers change nothing.
  Field g;
  makeField(g, 1.0f, 0, 0, 0, 3, 1, 3, [](int64_t i, int64_t, int64_t) { return float(i); });
  ASSERT_TRUE(lut.init(1.0f, 1.0f, 4));
  for (int e = 0; e < 4; ++e) lut.table[e] = 10.0f * float(e + 1);
  onPool([&] { dravcore::fieldLookupTableOp(g, lut); });
  EXPECT_EQ(g.at(0, 0, 1), 10.0f);
  EXPECT_EQ(g.at(1, 0, 1), 10.0f);
  EXPECT_EQ(g.at(2, 0, 1), 40.0f);
  Field thin;
  // With 2 z layers there is no inner layer, so every voxel stays 0.5.
  makeField(thin, 1.0f, 0, 0, 0, 4, 4, 2, [](int64_t, int64_t, int64_t) { return 0.5f; });
  onPool([&] { dravcore::fieldLookupTableOp(thin, lut); });
  for (float x : thin.data) EXPECT_EQ(x, 0.5f);
}

TEST(FieldVectorOps, EveryFamilyAndOpMatchesTheReferenceInsideAndKeepsTheEndLayers) {
  // 3 x 5 x 4: the inner range [15, 45) starts off a packet boundary and ends mid-packet.
  struct familyCase_t {
    int fields, ops;
  };
  // Op counts per family; the loop also runs op -1 and the first op past each family's count.
  const familyCase_t families[] = {{3, 11}, {4, 13}, {6, 12}};
  const float values[] = {2.0f, 0.25f, 0.0f, -1.5f};
  for (const familyCase_t& fam : families)
    for (int op = -1; op < fam.ops; ++op)
      for (float v : values) {
        SCOPED_TRACE(testing::Message() << fam.fields << " fields, op " << op << ", v " << v);
        Field f[6];
        for (int n = 0; n < fam.fields; ++n)
          makeField(f[n], 0.5f, 1, 2, 3, 3, 5, 4,
                    [n](int64_t i, int64_t j, int64_t k) { return sample(i, j, k, 2 * n); });
        onPool([&] {
          if (fam.fields == 3) dravcore::fieldVectorUnaryOp(op, v, f[0], f[1], f[2]);
          if (fam.fields == 4) dravcore::fieldVectorScalarOp(op, v, f[0], f[1], f[2], f[3]);
          if (fam.fields == 6) dravcore::fieldVectorBinaryOp(op, v, f[0], f[1], f[2], f[3], f[4], f[5]);
        });
        for (int64_t k = 0; k < 4; ++k)
          for (int64_t j = 0; j < 5; ++j)
            for (int64_t i = 0; i < 3; ++i) {
              float a[6];
              for (int n = 0; n < fam.fields; ++n) a[n] = sample(i, j, k, 2 * n);
              // Only z layers 1 and 2 change; the first and last layers must keep their built
              // values.
              if (k > 0 && k < 3) vectorReference(fam.fields, op, v, a);
              for (int n = 0; n < fam.fields; ++n)
                ASSERT_TRUE(same(f[n].at(i, j, k), a[n])) << "field " << n << " at " << i << "," << j << "," << k;
            }
      }
}

TEST(FieldVectorOps, SpecificValuesAndMismatchedGrids) {
  Field x, y, z;
  auto fill = [](Field& f, float value) {
    makeField(f, 1.0f, 0, 0, 0, 2, 2, 3, [=](int64_t, int64_t, int64_t) { return value; });
  };
  fill(x, 3.0f);
  fill(y, 0.0f);
  fill(z, 4.0f);
  // (3, 0, 4) has length 5, so op 8 with v = 2 gives (1.2, 0, 1.6) on the single inner layer k =
  // 1.
  onPool([&] { dravcore::fieldVectorUnaryOp(8, 2.0f, x, y, z); });
  EXPECT_NEAR(x.at(0, 0, 1), 1.2f, 1e-6f);
  EXPECT_EQ(y.at(0, 0, 1), 0.0f);
  EXPECT_NEAR(z.at(0, 0, 1), 1.6f, 1e-6f);

  // A field on another grid: the family refuses and nothing changes.
  Field other;
  // An origin shifted by 4 in x gives a different grid, so the call must change nothing, x
  // included.
  makeField(other, 1.0f, 4, 0, 0, 2, 2, 3, [](int64_t, int64_t, int64_t) { return 1.0f; });
  const std::vector<float> before = values(x);
  onPool([&] { dravcore::fieldVectorUnaryOp(1, 5.0f, x, y, other); });
  EXPECT_EQ(values(x), before);
}
