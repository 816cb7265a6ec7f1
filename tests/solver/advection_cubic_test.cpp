// Smart and sharp advection against data their curves reproduce exactly, their limiters, and a
// moved blob.
#include <algorithm>

#include "advection_test_util.h"

using namespace advection_test;

namespace {

// Monotone on the grid: g(x) = 0.002 x^3 + 0.05 x, and its derivative.
double cubicOf(double x) { return 0.002 * x * x * x + 0.05 * x; }
double cubicSlope(double x) { return 0.006 * x * x + 0.05; }

// The smart interpolant at voxel (i, j, k) in double precision, straight from its definition:
// twelve Hermite curves, each axis's four blended linearly along the other two axes, F = Cx +
// Cy + Cz - 2 T limited to the cell's corners, and the gradient of F before the limit. The
// traced position and its cell are found in float, as the scheme does.
// out = {limited F, dF/dx, dF/dy, dF/dz, F}.
void smartReference(const schemeFields_t& f, int64_t i, int64_t j, int64_t k, double out[5]) {
  const dravcore::fieldTopology_t& t = f.src.topology;
  const int64_t idx = f.src.index(i, j, k);
  const float p[3] = {float(i) - f.vx.data[idx], float(j) - f.vy.data[idx], float(k) - f.vz.data[idx]};
  const int64_t n[3] = {t.nx, t.ny, t.nz};
  int64_t b[3];
  double w[3];
  for (int a = 0; a < 3; ++a) {
    const float q = std::max(0.0f, std::min(float(n[a]) - 1.0001f, p[a]));
    b[a] = std::min<int64_t>(int64_t(std::floor(q)), n[a] - 2);
    w[a] = double(q - float(b[a]));
  }
  const Field* grad[3] = {&f.gx, &f.gy, &f.gz};
  double s[8], m[3][8];
  for (int c = 0; c < 8; ++c) {
    const int64_t o = f.src.index(b[0] + (c & 1), b[1] + ((c >> 1) & 1), b[2] + (c >> 2));
    s[c] = f.src.data[o];
    for (int a = 0; a < 3; ++a) m[a][c] = grad[a]->data[o];
  }
  double value = 0, gradient[3] = {0, 0, 0};
  for (int a = 0; a < 3; ++a) {
    const int o1 = (a + 1) % 3, o2 = (a + 2) % 3;
    const double x = w[a], x2 = x * x, x3 = x2 * x;
    for (int e = 0; e < 4; ++e) {
      const int e1 = e & 1, e2 = e >> 1;
      const int c0 = (e1 << o1) | (e2 << o2), c1 = c0 | (1 << a);
      const double curve = (2 * x3 - 3 * x2 + 1) * s[c0] + (x3 - 2 * x2 + x) * m[a][c0] + (3 * x2 - 2 * x3) * s[c1] +
                           (x3 - x2) * m[a][c1];
      const double slope = (6 * x2 - 6 * x) * s[c0] + (3 * x2 - 4 * x + 1) * m[a][c0] + (6 * x - 6 * x2) * s[c1] +
                           (3 * x2 - 2 * x) * m[a][c1];
      const double w1 = e1 ? w[o1] : 1 - w[o1], w2 = e2 ? w[o2] : 1 - w[o2];
      value += w1 * w2 * curve;
      gradient[a] += w1 * w2 * slope;
      gradient[o1] += (e1 ? 1 : -1) * w2 * curve;
      gradient[o2] += w1 * (e2 ? 1 : -1) * curve;
    }
  }
  double lo = s[0], hi = s[0];
  for (int c = 0; c < 8; ++c) {
    const int bit[3] = {c & 1, (c >> 1) & 1, c >> 2};
    double weight[3], slope[3];
    for (int a = 0; a < 3; ++a) {
      weight[a] = bit[a] ? w[a] : 1 - w[a];
      slope[a] = bit[a] ? 1 : -1;
    }
    value -= 2 * weight[0] * weight[1] * weight[2] * s[c];
    gradient[0] -= 2 * slope[0] * weight[1] * weight[2] * s[c];
    gradient[1] -= 2 * weight[0] * slope[1] * weight[2] * s[c];
    gradient[2] -= 2 * weight[0] * weight[1] * slope[2] * s[c];
    lo = std::min(lo, s[c]);
    hi = std::max(hi, s[c]);
  }
  out[0] = std::max(lo, std::min(hi, value));
  for (int a = 0; a < 3; ++a) out[1 + a] = gradient[a];
  out[4] = value;
}

}  // namespace

// On smooth data with gradients that do not fit the values (so the limiter acts too) and a
// velocity of up to 1.5 voxels per step (packets in neighbouring cells and scattered ones),
// the value and the gradient output equal the formula to float rounding.
TEST(SmartAdvection, MatchesTheFormulaToFloatRounding) {
  schemeFields_t f;
  f.make(21, 13, 11);
  const auto wave = [](double a, double b, double c, double phase) {
    return std::sin(a + phase) * std::cos(b - 0.5 * phase) + 0.3 * std::sin(c + phase);
  };
  fill(f.src, [&](int64_t i, int64_t j, int64_t k) { return float(0.5 + 0.4 * wave(0.5 * i, 0.4 * j, 0.6 * k, 0.0)); });
  fill(f.gx, [&](int64_t i, int64_t j, int64_t k) { return float(0.3 * wave(0.3 * j, 0.5 * k, 0.4 * i, 1.0)); });
  fill(f.gy, [&](int64_t i, int64_t j, int64_t k) { return float(0.3 * wave(0.4 * k, 0.3 * i, 0.5 * j, 2.0)); });
  fill(f.gz, [&](int64_t i, int64_t j, int64_t k) { return float(0.3 * wave(0.5 * i, 0.4 * j, 0.3 * k, 3.0)); });
  fill(f.vx, [&](int64_t i, int64_t j, int64_t k) { return float(1.5 * wave(0.2 * j, 0.3 * k, 0.1 * i, 0.5)); });
  fill(f.vy, [&](int64_t i, int64_t j, int64_t k) { return float(1.2 * wave(0.3 * k, 0.2 * i, 0.1 * j, 1.5)); });
  fill(f.vz, [&](int64_t i, int64_t j, int64_t k) { return float(1.0 * wave(0.2 * i, 0.3 * j, 0.1 * k, 2.5)); });
  ASSERT_TRUE(runScheme(dravcore::kSchemeSmart, f));  // clears the faces of the source and gradients
  const Field* out[4] = {&f.dst, &f.aux1, &f.aux2, &f.aux3};
  int64_t limited = 0;
  for (int64_t k = 1; k < 10; ++k)
    for (int64_t j = 0; j < 13; ++j)
      for (int64_t i = 0; i < 21; ++i) {
        double ref[5];
        smartReference(f, i, j, k, ref);
        for (int q = 0; q < 4; ++q)
          ASSERT_NEAR(out[q]->at(i, j, k), ref[q], 2e-6) << "output " << q << " at " << i << "," << j << "," << k;
        limited += ref[4] != ref[0];
      }
  EXPECT_GT(limited, 20);  // the case exercises the limiter
}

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
