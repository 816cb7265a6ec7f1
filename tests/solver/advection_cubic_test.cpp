// Smart and sharp advection against data their curves reproduce exactly, their limiters, and a
// moved blob.
#include "advection_test_util.h"

using namespace advection_test;

namespace {

// Monotone on the grid: g(x) = 0.002 x^3 + 0.05 x, and its derivative.
double cubicOf(double x) { return 0.002 * x * x * x + 0.05 * x; }
double cubicSlope(double x) { return 0.006 * x * x + 0.05; }

}  // namespace

// A sum of one cubic per axis, with its exact gradients, is reproduced exactly by the Hermite
// curves: the value and the gradient output at the traced point match the function.
TEST(SmartAdvection, ReproducesSeparableCubicsAndTheirGradient) {
  schemeFields_t f;
  f.make(14, 12, 12);
  const auto value = [](double x, double y, double z) { return cubicOf(x) + 0.5 * cubicOf(y) - cubicOf(z); };
  fill(f.src, [&](int64_t i, int64_t j, int64_t k) { return float(value(double(i), double(j), double(k))); });
  fill(f.gx, [](int64_t i, int64_t, int64_t) { return float(cubicSlope(double(i))); });
  fill(f.gy, [](int64_t, int64_t j, int64_t) { return float(0.5 * cubicSlope(double(j))); });
  fill(f.gz, [](int64_t, int64_t, int64_t k) { return float(-cubicSlope(double(k))); });
  const double d[3] = {0.3, -0.6, 0.45};
  f.uniformVelocity(float(d[0]), float(d[1]), float(d[2]));
  ASSERT_TRUE(runScheme(dravcore::kSchemeSmart, f));
  for (int64_t k = 2; k < 10; ++k)
    for (int64_t j = 2; j < 10; ++j)
      for (int64_t i = 2; i < 12; ++i) {
        const double p[3] = {double(i) - d[0], double(j) - d[1], double(k) - d[2]};
        const int64_t idx = f.src.index(i, j, k);
        ASSERT_NEAR(f.dst.data[idx], value(p[0], p[1], p[2]), 2e-5) << i << "," << j << "," << k;
        ASSERT_NEAR(f.aux1.data[idx], cubicSlope(p[0]), 2e-5);
        ASSERT_NEAR(f.aux2.data[idx], 0.5 * cubicSlope(p[1]), 2e-5);
        ASSERT_NEAR(f.aux3.data[idx], -cubicSlope(p[2]), 2e-5);
      }
}

// With zero gradients each axis curve is the smooth step 3t^2 - 2t^3 between its two voxels.
TEST(SmartAdvection, ZeroGradientsBlendWithTheSmoothStep) {
  schemeFields_t f;
  f.make(8, 8, 8);
  fill(f.src, [](int64_t i, int64_t, int64_t) { return i == 3 ? 0.0f : i == 4 ? 1.0f : i < 3 ? 0.0f : 1.0f; });
  f.uniformVelocity(-0.3f, 0.0f, 0.0f);  // voxel 3 traces to x = 3.3
  ASSERT_TRUE(runScheme(dravcore::kSchemeSmart, f));
  const float t = 0.3f, smooth = 3 * t * t - 2 * t * t * t;
  EXPECT_NEAR(f.dst.at(3, 4, 4), smooth, 1e-6f);
  EXPECT_NEAR(f.aux1.at(3, 4, 4), 6 * t - 6 * t * t, 1e-5f);
}

// A sum of one quadratic per axis is reproduced exactly by Catmull-Rom curves.
TEST(SharpAdvection, ReproducesSeparableQuadratics) {
  schemeFields_t f;
  f.make(14, 12, 12);
  const auto value = [](double x, double y, double z) { return 0.01 * x * x + 0.02 * y * y - 0.015 * z * z + 0.1 * x; };
  fill(f.src, [&](int64_t i, int64_t j, int64_t k) { return float(value(double(i), double(j), double(k))); });
  const double d[3] = {-0.4, 0.7, 0.25};
  f.uniformVelocity(float(d[0]), float(d[1]), float(d[2]));
  ASSERT_TRUE(runScheme(dravcore::kSchemeSharp, f));
  // Where the curves read no voxel of the zeroed faces (nor of the zeroed layers z = 1, 10).
  for (int64_t k = 4; k <= 8; ++k)
    for (int64_t j = 3; j <= 9; ++j)
      for (int64_t i = 2; i <= 10; ++i)
        ASSERT_NEAR(f.dst.at(i, j, k), value(double(i) - d[0], double(j) - d[1], double(k) - d[2]), 2e-5)
            << i << "," << j << "," << k;
}

// Both cubic schemes stay within the eight source voxels around the traced point on noise, and
// the sharp scheme's layers 1 and nz - 2 are copies of layers 2 and nz - 3.
TEST(CubicAdvection, StayWithinTheTracedCell) {
  for (const int code : {dravcore::kSchemeSmart, dravcore::kSchemeSharp}) {
    SCOPED_TRACE(schemeName(code));
    schemeFields_t f;
    f.make(15, 13, 10);
    std::mt19937 rng(13);
    fillRandom(f.src, rng, -1.0f, 1.0f);
    for (Field* g : {&f.gx, &f.gy, &f.gz}) fillRandom(*g, rng, -2.0f, 2.0f);
    fillRandom(f.vx, rng, -2.5f, 2.5f);
    fillRandom(f.vy, rng, -2.5f, 2.5f);
    fillRandom(f.vz, rng, -2.5f, 2.5f);
    ASSERT_TRUE(runScheme(code, f));
    const bool sharp = code == dravcore::kSchemeSharp;
    for (int64_t k = sharp ? 2 : 1; k < (sharp ? 8 : 9); ++k)
      for (int64_t j = 0; j < 13; ++j)
        for (int64_t i = 0; i < 15; ++i) {
          float lo, hi;
          tracedCellRange(f.src, f.vx, f.vy, f.vz, i, j, k, lo, hi, sharp ? 1 : 0);
          ASSERT_GE(f.dst.at(i, j, k), lo) << i << "," << j << "," << k;
          ASSERT_LE(f.dst.at(i, j, k), hi) << i << "," << j << "," << k;
        }
    if (sharp) {
      for (int64_t j = 0; j < 13; ++j)
        for (int64_t i = 0; i < 15; ++i) {
          ASSERT_EQ(f.dst.at(i, j, 1), f.dst.at(i, j, 2));
          ASSERT_EQ(f.dst.at(i, j, 8), f.dst.at(i, j, 7));
        }
    }
  }
}

// Both keep a moved blob's shape far better than linear interpolation (whose error is about 0.25
// here, see the semi-Lagrangian tests).
TEST(CubicAdvection, TranslatedBlobKeepsItsShape) {
  const float d[3] = {0.7f, 0.35f, -0.45f};
  for (const int code : {dravcore::kSchemeSmart, dravcore::kSchemeSharp}) {
    const blobResult_t r = translateBlob(code, 6, d);
    std::printf("blob after 6 steps, %s: max error %.4f centroid %.4f\n", schemeName(code), r.maxError,
                r.centroidError);
    EXPECT_LT(r.centroidError, 0.05) << schemeName(code);
    EXPECT_LT(r.maxError, 0.06) << schemeName(code);
  }
}
