// Divergence and projection: the pieces the pressure solve sits between, and the whole
// Divergence -> solve -> Pressure pass with faces and obstacles.
#include "solver/projection.h"

#include <gtest/gtest.h>

#include "pressure_test_util.h"
#include "solver/divergence.h"

namespace pressure_test {
namespace {

struct velocity_t {
  Field ux, uy, uz, div;
  void make(int64_t nx, int64_t ny, int64_t nz) {
    for (Field* f : {&ux, &uy, &uz, &div}) makeField(*f, nx, ny, nz);
  }
};

// One pass: divergence (div cleared first), solve, projection. Returns the projection's speed.
float project(velocity_t& v, solveFields_t& s, uint8_t mask, const sdfPoolList& pools, float tol = 1e-5f) {
  for (int64_t i = 0; i < v.div.topology.count; ++i) v.div.data[i] = 0.0f;
  float speed = 0.0f;
  dravcore::CMGDispatcher plain;
  dravcore::CMGDispatcherSDF sdf;
  runOnPool([&] {
    dravcore::Divergence(v.ux, v.uy, v.uz, v.div, mask, pools);
    dravcore::globalThreadPool().parallelFor(0, v.div.topology.count, 4096, [&](int64_t& f, int64_t& l) {
      std::copy(v.div.data.data + f, v.div.data.data + l, s.r.data.data + f);
    });
    if (mask == 0 && pools.empty()) dravcore::SolverMG(s.r, s.x, s.q, s.p, s.ref, plain, tol, 100);
    else dravcore::SolverMGSDF(s.r, s.x, s.q, s.p, s.ref, sdf, mask, pools, 1, tol, 100);
    const float sp = dravcore::Pressure(v.ux, v.uy, v.uz, s.x, mask, pools);
    if (dravcore::globalThreadPool().isOwnerThread()) speed = sp;
  });
  return speed;
}

float divergenceMax(velocity_t& v, uint8_t mask, const sdfPoolList& pools) {
  Field ux, uy, uz;
  ux.copyFrom(v.ux, "ux");
  uy.copyFrom(v.uy, "uy");
  uz.copyFrom(v.uz, "uz");
  for (int64_t i = 0; i < v.div.topology.count; ++i) v.div.data[i] = 0.0f;
  runOnPool([&] { dravcore::Divergence(ux, uy, uz, v.div, mask, pools); });
  return maxAbs(v.div);
}

// A smooth velocity: the central-difference gradient of a Gaussian potential (sigma 4 voxels)
// plus a central-difference curl. The projection takes out the gradient part up to what the
// collocated scheme allows: its divergence (wide stencil of the gradients) and the compact
// Laplacian of the solve agree only for long waves, so a field of this width loses about 95 % of
// its divergence per pass; the curl part has no divergence and stays.
TEST(Projection, DivergenceOfASmoothFieldDropsAndItsCurlPartStays) {
  const int64_t n = 32;
  velocity_t v;
  v.make(n, n, n);
  solveFields_t s;
  s.make(n, n, n);
  auto phi = [](double x, double y, double z) {
    const double c = 15.5;
    return std::exp(-((x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c)) / 32.0);
  };
  auto psi = [](double x, double y, double z) {
    const double c = 15.5;
    return std::exp(-((x - c - 2) * (x - c - 2) + (y - c) * (y - c) + (z - c + 1) * (z - c + 1)) / 40.0);
  };
  Field curlX, curlY;
  makeField(curlX, n, n, n);
  makeField(curlY, n, n, n);
  fill(curlX, [&](int64_t i, int64_t j, int64_t k) { return float(0.5 * (psi(i, j + 1, k) - psi(i, j - 1, k))); });
  fill(curlY, [&](int64_t i, int64_t j, int64_t k) { return float(-0.5 * (psi(i + 1, j, k) - psi(i - 1, j, k))); });
  fill(v.ux, [&](int64_t i, int64_t j, int64_t k) {
    return float(0.5 * (phi(i + 1, j, k) - phi(i - 1, j, k))) + curlX.at(i, j, k);
  });
  fill(v.uy, [&](int64_t i, int64_t j, int64_t k) {
    return float(0.5 * (phi(i, j + 1, k) - phi(i, j - 1, k))) + curlY.at(i, j, k);
  });
  fill(v.uz, [&](int64_t i, int64_t j, int64_t k) { return float(0.5 * (phi(i, j, k + 1) - phi(i, j, k - 1))); });
  const sdfPoolList none;
  const float before = divergenceMax(v, 0, none);
  project(v, s, 0, none);
  const float after = divergenceMax(v, 0, none);
  EXPECT_LT(after, before / 15.0f) << before << " -> " << after;
  float curlError = 0.0f, curlSize = 0.0f;
  for (int64_t k = 6; k < n - 6; ++k)
    for (int64_t j = 6; j < n - 6; ++j)
      for (int64_t i = 6; i < n - 6; ++i) {
        curlError = std::max(curlError, std::fabs(v.ux.at(i, j, k) - curlX.at(i, j, k)));
        curlSize = std::max(curlSize, std::fabs(curlX.at(i, j, k)));
      }
  EXPECT_LT(curlError, 0.15f * curlSize);
}

// A channel (closed y and z walls, open x ends) fully blocked by an obstacle slab: no fluid can
// flow into the solid, so after one pass the flow stops upstream and downstream, also in the
// rows next to the channel walls; only the voxel next to the slab keeps half the inflow (the
// collocated velocity half a voxel off the wall, whose own flux the divergence counts as 0).
TEST(Projection, NoFluidFlowsIntoABlockingObstacle) {
  const int64_t nx = 36, ny = 12, nz = 12;
  velocity_t v;
  v.make(nx, ny, nz);
  solveFields_t s;
  s.make(nx, ny, nz);
  sdfPoolList slab;
  slab.emplace_back();
  ASSERT_TRUE(slab.back().distance.resize(1.0f, 0, 0, 0, nx, ny, nz, 2));
  fill(slab.back().distance, [](int64_t i, int64_t, int64_t) {
    return i < 20 ? float(i - 19) - 1.0f : i > 23 ? float(24 - i) - 1.0f : 1.0f;  // solid for x in 20 .. 23
  });
  ASSERT_TRUE(dravcore::cacheSdfBorder(slab.back()));
  fill(v.ux, [&](int64_t i, int64_t j, int64_t k) { return solidAt(slab, i, j, k) ? 0.0f : 1.0f; });
  const uint8_t walls = dravcore::kWallAll & ~(dravcore::kWallXMin | dravcore::kWallXMax);
  project(v, s, walls, slab);
  for (int64_t k = 1; k < nz - 1; ++k)
    for (int64_t j = 1; j < ny - 1; ++j) {
      for (int64_t i = 2; i < 18; ++i) ASSERT_LT(std::fabs(v.ux.at(i, j, k)), 0.02f) << i << "," << j << "," << k;
      for (int64_t i = 26; i < nx - 2; ++i) ASSERT_LT(std::fabs(v.ux.at(i, j, k)), 0.02f) << i << "," << j << "," << k;
      EXPECT_LE(v.ux.at(19, j, k), 0.55f);
      EXPECT_GE(v.ux.at(24, j, k), -0.55f);
    }
}

TEST(Projection, PressureFacesAndTheLargestSpeed) {
  const int64_t n = 12;
  velocity_t v;
  v.make(n, n, n);
  fill(v.ux, [](int64_t i, int64_t j, int64_t k) { return 0.1f * float(i + 2 * j + 3 * k); });
  fill(v.uy, [](int64_t, int64_t, int64_t) { return -0.5f; });
  Field p;
  makeField(p, n, n, n);
  const sdfPoolList none;
  // p = 0: nothing moves; the result is the largest speed outside the first and last z planes.
  float speed = 0.0f;
  Field ux0;
  ux0.copyFrom(v.ux, "ux0");
  runOnPool([&] {
    const float s = dravcore::Pressure(v.ux, v.uy, v.uz, p, 0, none);
    if (dravcore::globalThreadPool().isOwnerThread()) speed = s;
  });
  for (int64_t i = 0; i < v.ux.topology.count; ++i) ASSERT_EQ(v.ux.data[i], ux0.data[i]);
  const float top = 0.1f * float(11 + 22 + 30);
  EXPECT_FLOAT_EQ(speed, std::sqrt(top * top + 0.25f));
  // A closed x-min face mirrors the pressure two voxels in (zero gradient at x = 1); an open face
  // gets 0.
  fill(p, [](int64_t i, int64_t j, int64_t k) { return float(1 + i * i + j + k); });
  runOnPool([&] { dravcore::Pressure(v.ux, v.uy, v.uz, p, dravcore::kWallXMin, none); });
  for (int64_t k = 1; k < n - 1; ++k)
    for (int64_t j = 1; j < n - 1; ++j) {
      EXPECT_EQ(p.at(0, j, k), p.at(2, j, k));
      EXPECT_EQ(p.at(n - 1, j, k), 0.0f);
      EXPECT_EQ(p.at(j, 0, k), 0.0f);
    }
}

TEST(Divergence, FacesAndCentralDifferences) {
  const int64_t n = 10;
  velocity_t v;
  v.make(n, n, n);
  const sdfPoolList none;
  // u = x, all faces open: the faces first copy the layer next to them, so the divergence is 1
  // from x = 2 to n - 3, 0.5 on x = 1 and x = n - 2, 0 on the faces.
  fill(v.ux, [](int64_t i, int64_t, int64_t) { return float(i); });
  runOnPool([&] { dravcore::Divergence(v.ux, v.uy, v.uz, v.div, 0, none); });
  for (int64_t i = 0; i < n; ++i) {
    const float want = i == 0 || i == n - 1 ? 0.0f : i == 1 || i == n - 2 ? 0.5f : 1.0f;
    EXPECT_EQ(v.div.at(i, 4, 5), want) << i;
  }
  EXPECT_EQ(v.div.at(4, 0, 5), 0.0f);
  // A closed x-min face: u on x = 0 and x = 1 becomes 0 first.
  fill(v.ux, [](int64_t i, int64_t, int64_t) { return float(i); });
  fill(v.div, [](int64_t, int64_t, int64_t) { return 0.0f; });
  runOnPool([&] { dravcore::Divergence(v.ux, v.uy, v.uz, v.div, dravcore::kWallXMin, none); });
  EXPECT_EQ(v.ux.at(1, 4, 5), 0.0f);
  EXPECT_EQ(v.div.at(1, 4, 5), 1.0f);  // 0.5 (u[2] - u[0]) = 0.5 (2 - 0)
  EXPECT_EQ(v.div.at(2, 4, 5), 1.5f);  // 0.5 (u[3] - u[1]) = 0.5 (3 - 0)
  // Fields of another size: one warning, the divergence keeps its content.
  Field small;
  makeField(small, n, n, n - 2);
  fill(v.div, [](int64_t, int64_t, int64_t) { return 7.0f; });
  LogCapture log;
  runOnPool([&] { dravcore::Divergence(v.ux, v.uy, small, v.div, 0, none); });
  EXPECT_EQ(LogCapture::count("[Divergence]: Some of input fields are invalid or have different topology!"), 1);
  EXPECT_EQ(v.div.at(3, 3, 3), 7.0f);
}

}  // namespace
}  // namespace pressure_test
