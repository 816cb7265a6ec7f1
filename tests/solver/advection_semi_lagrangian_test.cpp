// Linear and MacCormack advection: where a moved blob lands, the MacCormack limiter, and the
// three-field form against three single calls.
#include "advection_test_util.h"

using namespace advection_test;

TEST(SemiLagrangianAdvection, TranslatedBlobLandsWhereItShould) {
  const float d[3] = {0.7f, 0.35f, -0.45f};
  const blobResult_t linear = translateBlob(dravcore::kSchemeLinear, 6, d);
  const blobResult_t mac = translateBlob(dravcore::kSchemeMaccormack, 6, d);
  std::printf("blob after 6 steps: linear max error %.4f centroid %.4f; MacCormack %.4f %.4f\n", linear.maxError,
              linear.centroidError, mac.maxError, mac.centroidError);
  // Both carry the blob to its target within a small fraction of a voxel; linear smears it,
  // MacCormack keeps its shape about three times better.
  EXPECT_LT(linear.centroidError, 0.05);
  EXPECT_LT(mac.centroidError, 0.05);
  EXPECT_LT(linear.maxError, 0.3);
  EXPECT_LT(mac.maxError, 0.4 * linear.maxError);
}

// An exact whole-voxel shift moves every interior value unchanged.
TEST(SemiLagrangianAdvection, WholeVoxelShiftIsExact) {
  schemeFields_t f;
  f.make(12, 10, 9);
  std::mt19937 rng(5);
  fillRandom(f.src, rng, 0.0f, 1.0f);
  const std::vector<float> original = valuesOf(f.src);
  f.uniformVelocity(2.0f, -1.0f, 1.0f);
  for (const int code : {dravcore::kSchemeLinear, dravcore::kSchemeMaccormack}) {
    SCOPED_TRACE(schemeName(code));
    std::copy(original.begin(), original.end(), f.src.data.data);
    ASSERT_TRUE(runScheme(code, f));
    // Where the backward and forward traces both stay off the zeroed faces.
    for (int64_t k = 2; k <= 6; ++k)
      for (int64_t j = 2; j <= 7; ++j)
        for (int64_t i = 3; i <= 8; ++i) ASSERT_EQ(f.dst.at(i, j, k), original[size_t(f.src.index(i - 2, j + 1, k - 1))]);
  }
}

// The limiter keeps every MacCormack value within the eight source voxels around its traced point,
// even on noise moved by a rough velocity, where the uncorrected steps overshoot.
TEST(SemiLagrangianAdvection, MaccormackStaysWithinTheTracedCell) {
  schemeFields_t f;
  f.make(17, 13, 11);
  std::mt19937 rng(9);
  fillRandom(f.src, rng, -1.0f, 1.0f);
  fillRandom(f.vx, rng, -2.5f, 2.5f);
  fillRandom(f.vy, rng, -2.5f, 2.5f);
  fillRandom(f.vz, rng, -2.5f, 2.5f);
  ASSERT_TRUE(runScheme(dravcore::kSchemeMaccormack, f));
  int64_t limited = 0;
  for (int64_t k = 1; k < 10; ++k)
    for (int64_t j = 0; j < 13; ++j)
      for (int64_t i = 0; i < 17; ++i) {
        float lo, hi;
        tracedCellRange(f.src, f.vx, f.vy, f.vz, i, j, k, lo, hi);
        const float v = f.dst.at(i, j, k);
        ASSERT_GE(v, lo) << i << "," << j << "," << k;
        ASSERT_LE(v, hi) << i << "," << j << "," << k;
        const int64_t idx = f.src.index(i, j, k);
        const float unlimited = f.aux1.data[idx] + 0.5f * (f.src.data[idx] - f.aux2.data[idx]);
        limited += unlimited < lo || unlimited > hi;
      }
  EXPECT_GT(limited, 0);  // the case exercises the limiter
}

TEST(SemiLagrangianAdvection, TripleMatchesThreeSingleCalls) {
  schemeFields_t f;
  f.make(13, 9, 7);
  std::mt19937 rng(21);
  fillRandom(f.vx, rng, -1.5f, 1.5f);
  fillRandom(f.vy, rng, -1.5f, 1.5f);
  fillRandom(f.vz, rng, -1.5f, 1.5f);
  Field sources[3], singles[3], triples[3];
  for (int c = 0; c < 3; ++c) {
    makeField(sources[c], 13, 9, 7);
    makeField(singles[c], 13, 9, 7);
    makeField(triples[c], 13, 9, 7);
    fillRandom(sources[c], rng, 0.0f, 1.0f);
  }
  for (int c = 0; c < 3; ++c)
    ASSERT_TRUE(runOnPool([&] { return dravcore::AdvectLinear(f.vx, f.vy, f.vz, sources[c], singles[c], 0.8f, 1.0f); }));
  ASSERT_TRUE(runOnPool([&] {
    return dravcore::AdvectLinearTriple(f.vx, f.vy, f.vz, sources[0], sources[1], sources[2], triples[0], triples[1],
                                        triples[2], 0.8f, 1.0f);
  }));
  for (int c = 0; c < 3; ++c) EXPECT_EQ(valuesOf(triples[c]), valuesOf(singles[c])) << "field " << c;
}

// The displacement is velocity x dt / (space scale x voxel size), in voxels.
TEST(SemiLagrangianAdvection, StepScalesWithVoxelSizeAndSpaceScale) {
  schemeFields_t f;
  for (Field* g : f.all()) makeField(*g, 10, 8, 8, /*voxel=*/0.5f);
  fill(f.src, [](int64_t i, int64_t, int64_t) { return float(i); });
  f.uniformVelocity(0.25f, 0.0f, 0.0f);
  // 0.25 x 4 / (2 x 0.5) = 1 voxel to the right.
  ASSERT_TRUE(runScheme(dravcore::kSchemeLinear, f, /*dt=*/4.0f, /*spaceScale=*/2.0f));
  EXPECT_EQ(f.dst.at(5, 4, 4), 4.0f);
}
