// Finite-difference advection: a moved blob at a small step, and the third-order limiter.
#include "advection_test_util.h"

using namespace advection_test;

// At a third of a voxel per step both schemes carry the blob to its target; the third-order
// differences smear it far less than the first-order ones.
TEST(FiniteDifferenceAdvection, TranslatedBlobAtSmallSteps) {
  const float d[3] = {0.3f, -0.15f, 0.2f};
  const blobResult_t first = translateBlob(dravcore::kSchemeFDA1, 10, d, 3.0f, 32);
  const blobResult_t third = translateBlob(dravcore::kSchemeFDA3, 10, d, 3.0f, 32);
  std::printf("blob after 10 steps: FDA1 max error %.4f centroid %.4f; FDA3 %.4f %.4f\n", first.maxError,
              first.centroidError, third.maxError, third.centroidError);
  EXPECT_LT(first.centroidError, 0.1);
  EXPECT_LT(third.centroidError, 0.1);
  EXPECT_LT(first.maxError, 0.3);
  EXPECT_LT(third.maxError, 0.3 * first.maxError);
}

// Nothing moves at zero velocity, not even an isolated peak; moved noise gains no new extremes
// under the third-order limiter.
TEST(FiniteDifferenceAdvection, ThirdOrderLimiterKeepsValuesInRange) {
  for (const int code : {dravcore::kSchemeFDA1, dravcore::kSchemeFDA3}) {
    schemeFields_t f;
    f.make(9, 9, 9);
    f.uniformVelocity(0.0f, 0.0f, 0.0f);
    fillConstant(f.src, 0.25f);
    f.src.at(4, 4, 4) = 1.0f;
    ASSERT_TRUE(runScheme(code, f));
    EXPECT_NEAR(f.dst.at(4, 4, 4), 1.0f, 1e-6f) << schemeName(code);
    EXPECT_NEAR(f.dst.at(4, 4, 3), 0.25f, 1e-6f) << schemeName(code);
  }
  schemeFields_t f;
  f.make(14, 12, 11);
  std::mt19937 rng(17);
  fillRandom(f.src, rng, 0.2f, 1.0f);
  fillRandom(f.vx, rng, -0.4f, 0.4f);
  fillRandom(f.vy, rng, -0.4f, 0.4f);
  fillRandom(f.vz, rng, -0.4f, 0.4f);
  ASSERT_TRUE(runScheme(dravcore::kSchemeFDA3, f));
  for (int64_t k = 1; k < 10; ++k)
    for (int64_t j = 1; j < 11; ++j)
      for (int64_t i = 1; i < 13; ++i) {
        ASSERT_GE(f.dst.at(i, j, k), 0.0f);  // the faces are 0
        ASSERT_LE(f.dst.at(i, j, k), 1.0f);
      }
}
