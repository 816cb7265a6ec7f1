// Gradient, divergence, curl, Laplacian and curvature: analytic fields against their exact
// derivatives, and odd-sized grids against the flat-index formulas voxel by voxel (these
// sizes leave partial packets at both ends of every range).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <utility>

#include "fieldops_test_util.h"
#include "math/field_stencils.h"

using namespace fieldops;

namespace {

using worldFn = std::function<float(float, float, float)>;

// Grid description for the builders below: voxel size, origin o in voxel units and size n per
// axis; voxel i on axis a sits at world coordinate (o[a] + i) * voxel.
struct grid_t {
  float voxel;
  int64_t o[3], n[3];
};

// Samples fn at each voxel's world position, so in kGrid voxel (0, 0, 0) gets fn(-2.5, 1, -1.5).
void makeWorldField(Field& f, const grid_t& g, const worldFn& fn) {
  makeField(f, g.voxel, g.o[0], g.o[1], g.o[2], g.n[0], g.n[1], g.n[2], [&](int64_t i, int64_t j, int64_t k) {
    return fn(float(g.o[0] + i) * g.voxel, float(g.o[1] + j) * g.voxel, float(g.o[2] + k) * g.voxel);
  });
}

void makeZero(Field& f, const grid_t& g) {
  makeWorldField(f, g, [](float, float, float) { return 0.0f; });
}

// Calls check(i, j, k, x, y, z) for every voxel at least `margin` voxels from every face.
template <class Check>
void forInterior(const grid_t& g, int64_t margin, Check check) {
  // The margin keeps stencil reads off the faces, which the kernels clear or rewrite; with margin
  // 2 and kGrid's 12 voxels along x, i runs from 2 to 9.
  for (int64_t k = margin; k < g.n[2] - margin; ++k)
    for (int64_t j = margin; j < g.n[1] - margin; ++j)
      for (int64_t i = margin; i < g.n[0] - margin; ++i)
        check(i, j, k, float(g.o[0] + i) * g.voxel, float(g.o[1] + j) * g.voxel, float(g.o[2] + k) * g.voxel);
}

// Unequal sizes and a negative origin, so a swapped axis or stride gives wrong values instead of
// matching by symmetry.
const grid_t kGrid{0.5f, {-5, 2, -3}, {12, 11, 10}};

}  // namespace

TEST(FieldStencils, GradientOfLinearAndQuadraticFields) {
  struct gradientCase_t {
    const char* name;
    worldFn f;
    std::function<dravcore::vec3_t<float>(float, float, float)> grad;
  };
  const gradientCase_t cases[] = {
      {"linear", [](float x, float y, float z) { return 0.5f * x - 2.0f * y + 3.0f * z; },
       [](float, float, float) {
         return dravcore::vec3_t<float>{0.5f, -2.0f, 3.0f};
       }},
      {"quadratic", [](float x, float y, float z) { return x * x + 2.0f * y * y - 3.0f * z * z; },
       [](float x, float y, float z) {
         return dravcore::vec3_t<float>{2.0f * x, 4.0f * y, -6.0f * z};
       }},
  };
  for (const gradientCase_t& c : cases)
    for (bool normalise : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (normalise ? ", normalised" : ""));
      Field s, gx, gy, gz;
      makeWorldField(s, kGrid, c.f);
      makeZero(gx, kGrid);
      makeZero(gy, kGrid);
      makeZero(gz, kGrid);
      // Central differences are exact for linear and quadratic functions ((x+h)² - (x-h)²) / 2h =
      // 2x, so only float rounding separates the result from the analytic gradient.
      onPool([&] { dravcore::fieldGradient(s, gx, gy, gz, 1.0f, normalise); });
      forInterior(kGrid, 2, [&](int64_t i, int64_t j, int64_t k, float x, float y, float z) {
        dravcore::vec3_t<float> g = c.grad(x, y, z);
        // On kGrid's interior y runs from 2 to 5, so the quadratic gradient is never zero and this
        // division is always defined.
        if (normalise) g = g / dravcore::length(g);
        // The tolerance grows with the expected value: 1e-4 absolute near zero, about 1e-4
        // relative for large components.
        EXPECT_NEAR(gx.at(i, j, k), g.x, 1e-4f * (1.0f + std::fabs(g.x)));
        EXPECT_NEAR(gy.at(i, j, k), g.y, 1e-4f * (1.0f + std::fabs(g.y)));
        EXPECT_NEAR(gz.at(i, j, k), g.z, 1e-4f * (1.0f + std::fabs(g.z)));
      });
      // The gradient zeroes the source's own faces; (0, 4, 4) lies on the x-min face.
      EXPECT_EQ(s.at(0, 4, 4), 0.0f);  // the source's faces are cleared
    }
}

TEST(FieldStencils, DivergenceAndCurlOfRotationAndLinearFields) {
  // (-y, x, 0): no divergence, curl (0, 0, 2) / scale. (x, 2y, -z): divergence 2, no curl.
  struct vectorCase_t {
    worldFn fx, fy, fz;
    float divergence;
    float curlZ;
  };
  // The kernels divide by scale, so each expected value is the analytic one over 2: curl z of (-y,
  // x, 0) is 2 / 2 = 1.
  const float scale = 2.0f;
  const vectorCase_t cases[] = {
      {[](float, float y, float) { return -y; }, [](float x, float, float) { return x; },
       [](float, float, float) { return 0.0f; }, 0.0f, 2.0f / scale},
      {[](float x, float, float) { return x; }, [](float, float y, float) { return 2.0f * y; },
       [](float, float, float z) { return -z; }, 2.0f / scale, 0.0f},
  };
  for (const vectorCase_t& c : cases) {
    Field x, y, z, div, rx, ry, rz;
    makeWorldField(x, kGrid, c.fx);
    makeWorldField(y, kGrid, c.fy);
    makeWorldField(z, kGrid, c.fz);
    for (Field* f : {&div, &rx, &ry, &rz}) makeZero(*f, kGrid);
    // Curl runs first because divergence rewrites the boundary layers of its inputs, as the
    // odd-grid reference below reproduces.
    onPool([&] { dravcore::fieldCurl(x, y, z, rx, ry, rz, scale); });
    onPool([&] { dravcore::fieldDivergence(x, y, z, div, scale); });
    forInterior(kGrid, 2, [&](int64_t i, int64_t j, int64_t k, float, float, float) {
      EXPECT_NEAR(div.at(i, j, k), c.divergence, 1e-5f);
      EXPECT_NEAR(rx.at(i, j, k), 0.0f, 1e-5f);
      EXPECT_NEAR(ry.at(i, j, k), 0.0f, 1e-5f);
      EXPECT_NEAR(rz.at(i, j, k), c.curlZ, 1e-5f);
    });
    // Only divergence clears its result's faces; gradient and curl leave them as they were.
    EXPECT_EQ(div.at(0, 5, 5), 0.0f);  // the result's faces are cleared
  }
}

TEST(FieldStencils, LaplacianOfQuadraticAndCurvatureOfSphere) {
  Field s, lap, ax, ay, az;
  makeWorldField(s, kGrid, [](float x, float y, float z) { return x * x + 2.0f * y * y + 3.0f * z * z; });
  for (Field* f : {&lap, &ax, &ay, &az}) makeZero(*f, kGrid);
  onPool([&] { dravcore::fieldLaplacianCurvature(s, lap, ax, ay, az, 1.0f, false); });
  forInterior(kGrid, 3, [&](int64_t i, int64_t j, int64_t k, float, float, float) {
    // The Laplacian of x² + 2y² + 3z² is 2 + 4 + 6 = 12 at every voxel.
    EXPECT_NEAR(lap.at(i, j, k), 12.0f, 1e-3f);
  });

  // Distance to a point: mean curvature div(grad / |grad|) = 2 / r.
  const grid_t g{1.0f, {0, 0, 0}, {28, 28, 28}};
  // The centre lies between voxels, so no voxel sits at r = 0, where the distance has no
  // derivative.
  const float cx = 13.3f, cy = 13.6f, cz = 13.1f;
  makeWorldField(s, g, [=](float x, float y, float z) {
    return std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz));
  });
  for (Field* f : {&lap, &ax, &ay, &az}) makeZero(*f, g);
  onPool([&] { dravcore::fieldLaplacianCurvature(s, lap, ax, ay, az, 1.0f, true); });
  int checked = 0;
  forInterior(g, 3, [&](int64_t i, int64_t j, int64_t k, float x, float y, float z) {
    const float r = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz));
    // Only a shell from 6 to 9 is checked: near the centre 2 / r grows and the discrete error with
    // it, and r ≤ 9 stays inside the margin-3 interior.
    if (r < 6.0f || r > 9.0f) return;
    EXPECT_NEAR(lap.at(i, j, k), 2.0f / r, 0.1f * 2.0f / r) << "r " << r;
    ++checked;
  });
  // Guards against an empty shell that would pass with no checks.
  EXPECT_GT(checked, 100);
}

TEST(FieldStencils, OddGridsMatchTheFlatIndexFormulasExactly) {
  // Sizes of 1 or 2 on an axis leave no interior at all there, and widths like 9, 13 and 21 leave
  // partial packets.
  const int64_t sizes[][3] = {{9, 3, 4}, {13, 11, 5}, {5, 5, 3},  {7, 2, 6},
                              {4, 4, 2}, {32, 5, 7},  {21, 6, 9}, {1, 4, 5}};
  for (const auto& n : sizes)
    for (bool normalise : {true, false}) {
      SCOPED_TRACE(testing::Message() << n[0] << "x" << n[1] << "x" << n[2] << (normalise ? " normalised" : ""));
      const grid_t g{0.25f, {1, -2, 0}, {n[0], n[1], n[2]}};
      auto pattern = [](int salt) {
        return [salt](int64_t i, int64_t j, int64_t k) {
          // The salt shifts the pattern for each input, and the k² term keeps it non-linear so
          // every difference is non-trivial.
          return std::sin(0.7f * float(i + salt) + 1.3f * float(j) - 0.4f * float(k * k));
        };
      };
      Field s, gx, gy, gz, vx, vy, vz, div, rx, ry, rz;
      makeField(s, g.voxel, 1, -2, 0, n[0], n[1], n[2], pattern(0));
      makeField(vx, g.voxel, 1, -2, 0, n[0], n[1], n[2], pattern(1));
      makeField(vy, g.voxel, 1, -2, 0, n[0], n[1], n[2], pattern(2));
      makeField(vz, g.voxel, 1, -2, 0, n[0], n[1], n[2], pattern(3));
      // Outputs start at 7, so any voxel a kernel leaves untouched still reads 7, matching the
      // reference's default.
      for (Field* f : {&gx, &gy, &gz, &div, &rx, &ry, &rz})
        makeField(*f, g.voxel, 1, -2, 0, n[0], n[1], n[2], [](int64_t, int64_t, int64_t) { return 7.0f; });
      // Copies of the inputs before the kernels change them (source and divergence faces).
      Field s0, x0, y0, z0, cx0, cy0, cz0;
      // The vector components are copied twice: x0, y0, z0 take divergence's boundary rewrite,
      // while cx0, cy0, cz0 stay raw for curl.
      const std::pair<Field*, Field*> copies[] = {{&s0, &s},   {&x0, &vx},  {&y0, &vy}, {&z0, &vz},
                                                  {&cx0, &vx}, {&cy0, &vy}, {&cz0, &vz}};
      for (const auto& [dst, src] : copies) ASSERT_TRUE(dst->copyFrom(*src, "copy"));

      onPool([&] {
        dravcore::fieldGradient(s, gx, gy, gz, 1.5f, normalise);
        dravcore::fieldCurl(vx, vy, vz, rx, ry, rz, 1.5f);
        // Every thread must finish curl's reads of vx, vy, vz before divergence rewrites their
        // boundary layers.
        dravcore::globalThreadPool().barrier();
        dravcore::fieldDivergence(vx, vy, vz, div, 1.5f);
      });

      // The same formulas, one voxel at a time.
      const int64_t nx = n[0], sl = n[0] * n[1], count = sl * n[2];
      // Half the central difference over scale times voxel: 0.5 / (1.5 * 0.25) = 4/3.
      const float c = 0.5f / (1.5f * g.voxel);
      // The reference source gets the same face clearing the gradient applies before differencing.
      s0.fillFaceXMin(0);
      s0.fillFaceXMax(0);
      s0.fillFaceYMin(0);
      s0.fillFaceYMax(0);
      s0.fillFaceZMin(0);
      s0.fillFaceZMax(0);
      // Each component's two outer layers along its own axis are rebuilt from their neighbours, as
      // divergence does to its inputs.
      x0.copyLayer(0, 0, 1);
      x0.copyLayer(0, nx - 1, nx - 2);
      y0.copyLayer(1, 0, 1);
      y0.copyLayer(1, n[1] - 1, n[1] - 2);
      z0.copyLayer(2, 0, 1);
      z0.copyLayer(2, n[2] - 1, n[2] - 2);
      const float* S = s0.data.data;
      const float* X = x0.data.data;
      const float* Y = y0.data.data;
      const float* Z = z0.data.data;
      for (int64_t i = 0; i < count; ++i) {
        // Every voxel outside the first and last z slices counts, including x and y faces, where i
        // ± 1 and i ± nx reach into the next row or slice; the kernels must give exactly those
        // values.
        const bool inner = i >= sl && i < count - sl;
        float ex = 7, ey = 7, ez = 7, cx = 7, cy = 7, cz = 7, d = 7;
        if (inner) {
          ex = c * (S[i + 1] - S[i - 1]);
          ey = c * (S[i + nx] - S[i - nx]);
          ez = c * (S[i + sl] - S[i - sl]);
          if (normalise) {
            // This grouping matters because float addition is not associative and the check below
            // needs identical bits.
            const float m = (ex * ex + ey * ey) + ez * ez;
            const float len = std::sqrt(m);
            // A squared length under 1e-5 gives a zero vector instead of a division by a near-zero
            // length.
            ex = m < 0.00001f ? 0.0f : ex / len;
            ey = m < 0.00001f ? 0.0f : ey / len;
            ez = m < 0.00001f ? 0.0f : ez / len;
          }
          const float* U = cx0.data.data;
          const float* V = cy0.data.data;
          const float* W = cz0.data.data;
          cx = c * ((W[i + nx] - W[i - nx]) - (V[i + sl] - V[i - sl]));
          cy = c * ((U[i + sl] - U[i - sl]) - (W[i + 1] - W[i - 1]));
          cz = c * ((V[i + 1] - V[i - 1]) - (U[i + nx] - U[i - nx]));
          d = c * (((X[i + 1] - X[i - 1]) + (Y[i + nx] - Y[i - nx])) + (Z[i + sl] - Z[i - sl]));
        }
        ASSERT_TRUE(same(gx.data[i], ex) && same(gy.data[i], ey) && same(gz.data[i], ez)) << "gradient at " << i;
        ASSERT_TRUE(same(s.data[i], S[i])) << "source at " << i;
        ASSERT_TRUE(same(rx.data[i], cx) && same(ry.data[i], cy) && same(rz.data[i], cz)) << "curl at " << i;
        // Flat index split back into voxel indices: with nx = 9 and n[1] = 3, i = 40 gives (4, 1,
        // 1).
        const int64_t xi = i % nx, yj = (i / nx) % n[1], zk = i / sl;
        const bool face = xi == 0 || xi == nx - 1 || yj == 0 || yj == n[1] - 1 || zk == 0 || zk == n[2] - 1;
        // Divergence is zero on all six faces, unlike gradient and curl, whose x and y faces keep
        // their computed values.
        ASSERT_TRUE(same(div.data[i], face ? 0.0f : d)) << "divergence at " << i;
      }
    }
}

TEST(FieldStencils, AFieldInTwoRolesOrAnotherGridIsRefused) {
  Field s, gy, gz, other;
  makeWorldField(s, kGrid, [](float x, float, float) { return x; });
  makeZero(gy, kGrid);
  makeZero(gz, kGrid);
  makeField(other, 1.0f, 0, 0, 0, 4, 4, 4, [](int64_t, int64_t, int64_t) { return 0.0f; });
  const std::vector<float> before = values(s);
  // First call passes the source as its own x output; the second passes an output on a different
  // grid.
  onPool([&] { dravcore::fieldGradient(s, s, gy, gz, 1.0f, false); });
  onPool([&] { dravcore::fieldGradient(s, other, gy, gz, 1.0f, false); });
  // An unchanged source shows the gradient did not even clear its faces, so each call was refused
  // before any work.
  EXPECT_EQ(values(s), before);
  EXPECT_EQ(values(gy), std::vector<float>(gy.data.size, 0.0f));
}
