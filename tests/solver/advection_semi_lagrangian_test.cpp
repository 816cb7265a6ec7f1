// Linear and MacCormack advection: where a moved blob lands, the MacCormack limiter, the
// three-field form against three single calls, and packets whose lanes straddle a cell change.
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
        for (int64_t i = 3; i <= 8; ++i)
          ASSERT_EQ(f.dst.at(i, j, k), original[size_t(f.src.index(i - 2, j + 1, k - 1))]);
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

// The triples against three single calls, on rough and smooth velocities (per-lane, two-row and
// row gathers), on both lane paths, with separate sources and with the velocity advecting itself.
// The single calls then run on a velocity whose faces are already 0, as the triple makes them
// before it traces any voxel.
TEST(SemiLagrangianAdvection, TriplesMatchThreeSingleCalls) {
  const int64_t n[3] = {21, 9, 7};
  for (const bool smooth : {false, true})
    for (const bool selfAdvected : {false, true})
      for (const bool scalarPath : {false, true})
        for (const int scheme : {dravcore::kSchemeLinear, dravcore::kSchemeMaccormack}) {
          SCOPED_TRACE(testing::Message() << schemeName(scheme) << (smooth ? " smooth" : " rough")
                                          << (selfAdvected ? " self" : "") << (scalarPath ? " scalar" : ""));
          std::mt19937 rng(21);
          Field vel[3], sources[3], singles[3], triples[3], aux[3];
          for (int c = 0; c < 3; ++c) {
            for (Field* f : {&vel[c], &sources[c], &singles[c], &triples[c], &aux[c]}) makeField(*f, n[0], n[1], n[2]);
            if (smooth)
              fill(vel[c],
                   [c](int64_t i, int64_t j, int64_t k) { return 0.3f + 0.05f * float(c + 1) * float(i + j - k); });
            else fillRandom(vel[c], rng, -1.5f, 1.5f);
            fillRandom(sources[c], rng, 0.0f, 1.0f);
          }
          Field refVel[3];
          for (int c = 0; c < 3; ++c) ASSERT_TRUE(refVel[c].copyFrom(vel[c], "ref"));
          Field* src = selfAdvected ? vel : sources;
          Field* refSrc = selfAdvected ? refVel : sources;
          if (selfAdvected)
            for (Field& f : refVel)
              fill(f, [&](int64_t i, int64_t j, int64_t k) {
                const bool face = i == 0 || j == 0 || k == 0 || i == n[0] - 1 || j == n[1] - 1 || k == n[2] - 1;
                return face ? 0.0f : f.at(i, j, k);
              });
          for (int c = 0; c < 3; ++c)
            ASSERT_TRUE(runOnPool([&] {
              return scheme == dravcore::kSchemeLinear
                         ? dravcore::AdvectLinear(refVel[0], refVel[1], refVel[2], refSrc[c], singles[c], 0.8f, 1.0f)
                         : dravcore::AdvectMaccormack(refVel[0], refVel[1], refVel[2], refSrc[c], singles[c], aux[0],
                                                      aux[1], 0.8f, 1.0f);
            }));
          const scalarPathScope onePath(scalarPath);
          const bool ok = runOnPool([&] {
            return scheme == dravcore::kSchemeLinear
                       ? dravcore::AdvectLinearTriple(vel[0], vel[1], vel[2], src[0], src[1], src[2], triples[0],
                                                      triples[1], triples[2], 0.8f, 1.0f)
                       : dravcore::AdvectMaccormackTriple(vel[0], vel[1], vel[2], src[0], src[1], src[2], triples[0],
                                                          triples[1], triples[2], aux[0], aux[1], aux[2], 0.8f, 1.0f);
          });
          ASSERT_TRUE(ok);
          for (int c = 0; c < 3; ++c) EXPECT_EQ(valuesOf(triples[c]), valuesOf(singles[c])) << "field " << c;
        }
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

// A velocity whose cell changes inside packets of 8 voxels (a shear, and the clamps at the
// faces) sends packets to the gathers that blend two row loads, some of them at the end of the
// grid; every scheme that gathers cell corners gives the one-voxel path's values bit for bit,
// and reads stay inside the fields (ASan).
TEST(SemiLagrangianAdvection, PacketsStraddlingACellChangeMatchTheOneVoxelPath) {
  const auto shear = [](schemeFields_t& f) {
    fill(f.vx, [](int64_t i, int64_t j, int64_t k) { return float(0.8 * std::sin(0.9 * i + 0.7 * j + 0.3 * k)); });
    fill(f.vy, [](int64_t i, int64_t, int64_t k) { return float(0.2 + 0.3 * std::cos(0.5 * i + 0.6 * k)); });
    fill(f.vz, [](int64_t i, int64_t j, int64_t) { return float(-0.3 + 0.25 * std::sin(0.4 * i - 0.5 * j)); });
  };
  const int64_t sizes[][3] = {{21, 6, 5}, {16, 4, 4}, {8, 3, 3}, {37, 5, 4}};
  int64_t straddling = 0;
  for (const auto& n : sizes) {
    for (const int code : {dravcore::kSchemeLinear, dravcore::kSchemeMaccormack, dravcore::kSchemeSmart}) {
      SCOPED_TRACE(std::string(schemeName(code)) + " on " + std::to_string(n[0]) + "x" + std::to_string(n[1]) + "x" +
                   std::to_string(n[2]));
      schemeFields_t wide, scalar;
      for (schemeFields_t* f : {&wide, &scalar}) {
        f->make(n[0], n[1], n[2]);
        std::mt19937 rng(17);
        for (Field* g : {&f->src, &f->gx, &f->gy, &f->gz}) fillRandom(*g, rng, -1.0f, 1.0f);
        shear(*f);
      }
      ASSERT_TRUE(runScheme(code, wide));
      {
        const scalarPathScope onePath;
        ASSERT_TRUE(runScheme(code, scalar));
      }
      const std::vector<Field*> a = wide.all(), b = scalar.all();
      for (size_t k = 0; k < a.size(); ++k) EXPECT_EQ(valuesOf(*a[k]), valuesOf(*b[k])) << "field " << k;
    }
    // Packets (from layer 1 on, 8 voxels apart) whose lanes trace back to cells v0 + l or
    // v0 + l + d with both kinds present: the case this test is about.
    schemeFields_t f;
    f.make(n[0], n[1], n[2]);
    shear(f);
    const int64_t slice = n[0] * n[1], count = slice * n[2];
    for (int64_t first = slice; first + 8 <= count - slice; first += 8) {
      int64_t offsets[8];
      for (int l = 0; l < 8; ++l) {
        const int64_t idx = first + l, k = idx / slice, j = (idx % slice) / n[0], i = idx % n[0];
        const float p[3] = {float(i) - f.vx.data[idx], float(j) - f.vy.data[idx], float(k) - f.vz.data[idx]};
        int64_t cell = 0;
        const int64_t stride[3] = {1, n[0], slice};
        for (int a = 0; a < 3; ++a) {
          const float q = std::max(0.0f, std::min(float(n[a]) - 1.0001f, p[a]));
          cell += stride[a] * std::min<int64_t>(int64_t(std::floor(q)), n[a] - 2);
        }
        offsets[l] = cell - l;
      }
      int64_t other = offsets[0];
      bool two = true;
      for (int l = 1; l < 8; ++l) {
        if (offsets[l] == offsets[0]) continue;
        if (other == offsets[0]) other = offsets[l];
        two = two && offsets[l] == other;
      }
      straddling += two && other != offsets[0];
    }
  }
  EXPECT_GT(straddling, 10);
}

// The three-field MacCormack pass refuses mismatched fields under the scheme's one tag.
TEST(SemiLagrangianAdvection, TheThreeFieldMacCormackRefusalUsesTheSchemeTag) {
  Field vel[3], src[3], dst[3], aux[3];
  for (Field* g : {&vel[0], &vel[1], &vel[2], &src[0], &src[1], &src[2], &dst[0], &dst[1], &dst[2], &aux[0], &aux[1]})
    makeField(*g, 8, 6, 6);
  makeField(aux[2], 8, 6, 6, /*voxel=*/0.5f);
  clearWarnings();
  EXPECT_FALSE(runOnPool([&] {
    return dravcore::AdvectMaccormackTriple(vel[0], vel[1], vel[2], src[0], src[1], src[2], dst[0], dst[1], dst[2],
                                            aux[0], aux[1], aux[2], 0.8f, 1.0f);
  }));
  const std::vector<std::string> w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "[VLX][AdvectMaccormack]: Some of input fields are invalid or have mismatched topology!");
}
