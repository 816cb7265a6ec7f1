// What every advection scheme shares: the 8-wide and one-voxel paths agree, passes cover exactly
// their layers on grids of any size, refused inputs change nothing, zero velocity keeps the field.
#include <cstring>
#include <limits>

#include "advection_test_util.h"

using namespace advection_test;

namespace {

constexpr int kAllSchemes[] = {dravcore::kSchemeLinear, dravcore::kSchemeMaccormack, dravcore::kSchemeSmart,
                               dravcore::kSchemeFDA1,   dravcore::kSchemeFDA3,       dravcore::kSchemeSharp};

// Random fields for a scheme: values in [0.2, 1], gradients in [-0.5, 0.5], displacements up to
// 2.5 voxels (0.4 for the finite differences), or one displacement everywhere when `uniform` (so
// neighbouring voxels trace into neighbouring cells), a few non-finite or huge velocities, and
// written fields filled with a NaN sentinel.
void randomInputs(schemeFields_t& f, int code, uint32_t seed, bool uniform = false) {
  std::mt19937 rng(seed);
  const float reach = code == dravcore::kSchemeFDA1 || code == dravcore::kSchemeFDA3 ? 0.4f : 2.5f;
  fillRandom(f.vx, rng, -reach, reach);
  fillRandom(f.vy, rng, -reach, reach);
  fillRandom(f.vz, rng, -reach, reach);
  if (uniform) {
    fillConstant(f.vx, 0.3f * reach);
    fillConstant(f.vy, -0.55f * reach);
    fillConstant(f.vz, 0.15f * reach);
  }
  fillRandom(f.src, rng, 0.2f, 1.0f);
  for (Field* g : {&f.gx, &f.gy, &f.gz}) fillRandom(*g, rng, -0.5f, 0.5f);
  for (Field* w : {&f.dst, &f.aux1, &f.aux2, &f.aux3}) fillConstant(*w, std::numeric_limits<float>::quiet_NaN());
  if (code == dravcore::kSchemeFDA1 || code == dravcore::kSchemeFDA3) return;
  const int64_t c = f.vx.topology.count;
  f.vx.data[c / 2] = std::numeric_limits<float>::quiet_NaN();
  f.vy.data[c / 3] = std::numeric_limits<float>::infinity();
  f.vz.data[c - 3] = -std::numeric_limits<float>::infinity();
  f.vx.data[c / 5] = 1e30f;
}

bool sameBits(const Field& a, const Field& b) {
  return a.topology.count == b.topology.count &&
         std::memcmp(a.data.data, b.data.data, sizeof(float) * size_t(a.topology.count)) == 0;
}

}  // namespace

// Grids whose slices are not multiples of 8, or narrower than a packet, put packets across rows
// and layers and leave ranges with a short tail; ASan sees any access past a field. A uniform
// velocity sends whole packets into neighbouring cells (their gathers load rows), a random one
// scatters them.
TEST(AdvectionSchemes, VectorAndScalarPathsAgreeAndCoverTheirLayers) {
  const int64_t sizes[][3] = {{13, 7, 9}, {5, 3, 11}, {16, 8, 8}, {9, 9, 5}, {2, 2, 4}, {27, 11, 6}};
  for (const auto& n : sizes) {
    for (size_t run = 0; run < 2 * sizeof(kAllSchemes) / sizeof(kAllSchemes[0]); ++run) {
      const int code = kAllSchemes[run / 2];
      const bool uniform = run % 2 == 1;
      SCOPED_TRACE(std::string(schemeName(code)) + " on " + std::to_string(n[0]) + "x" + std::to_string(n[1]) + "x" +
                   std::to_string(n[2]) + (uniform ? ", uniform velocity" : ""));
      if (code == dravcore::kSchemeFDA3 && n[2] < 5) continue;  // refused: its stencil needs 5 layers
      schemeFields_t wide, scalar;
      wide.make(n[0], n[1], n[2]);
      scalar.make(n[0], n[1], n[2]);
      randomInputs(wide, code, 7, uniform);
      randomInputs(scalar, code, 7, uniform);
      ASSERT_TRUE(runScheme(code, wide));
      {
        const scalarPathScope onePath;
        ASSERT_TRUE(runScheme(code, scalar));
      }

      const std::vector<Field*> a = wide.all(), b = scalar.all();
      for (size_t k = 0; k < a.size(); ++k) EXPECT_TRUE(sameBits(*a[k], *b[k])) << "field " << k;

      // The destination's layers 1 .. nz - 2 are all written, layers 0 and nz - 1 never.
      const Field& dst = wide.dst;
      for (int64_t k = 0; k < n[2]; ++k) {
        const bool inner = k > 0 && k < n[2] - 1;
        int64_t written = 0;
        for (int64_t j = 0; j < n[1]; ++j)
          for (int64_t i = 0; i < n[0]; ++i) written += std::isnan(dst.at(i, j, k)) ? 0 : 1;
        EXPECT_EQ(written, inner ? n[0] * n[1] : 0) << "layer " << k;
      }
    }
  }
}

// Every refusal leaves every field as it was and gives one warning, from the owner thread only.
TEST(AdvectionSchemes, RefusedInputsChangeNothing) {
  struct refusal_t {
    const char* what;
    std::function<void(schemeFields_t&, std::vector<Field*>&)> make;
  };
  const refusal_t cases[] = {
      {"empty destination", [](schemeFields_t& f, std::vector<Field*>&) { f.dst.free(); }},
      {"source on another origin", [](schemeFields_t& f, std::vector<Field*>&) { makeField(f.src, 8, 6, 6, 1.0f, 4); }},
      {"auxiliary on another voxel size",
       [](schemeFields_t& f, std::vector<Field*>&) { makeField(f.aux2, 8, 6, 6, 0.5f); }},
      {"destination is the source", [](schemeFields_t& f, std::vector<Field*>& p) { p[4] = &f.src; }},
      {"destination is a velocity", [](schemeFields_t& f, std::vector<Field*>& p) { p[4] = &f.vy; }},
      {"auxiliary is the destination", [](schemeFields_t& f, std::vector<Field*>& p) { p[6] = &f.dst; }},
      {"one voxel along x",
       [](schemeFields_t& f, std::vector<Field*>&) {
         for (Field* g : f.all()) makeField(*g, 1, 6, 6);
       }},
  };
  const char* const routine[] = {"AdvectLinear", "AdvectMaccormack", "AdvectSmart",
                                 "AdvectFDA1",   "AdvectFDA3",       "AdvectSharp"};
  for (const int code : kAllSchemes) {
    for (const refusal_t& c : cases) {
      // Linear has no auxiliary fields.
      if (code == dravcore::kSchemeLinear && std::string(c.what).find("auxiliary") != std::string::npos) continue;
      SCOPED_TRACE(std::string(schemeName(code)) + ": " + c.what);
      schemeFields_t f;
      f.make(8, 6, 6);
      std::mt19937 rng(3);
      for (Field* g : f.all()) fillRandom(*g, rng, 0.0f, 1.0f);
      std::vector<Field*> p = f.all();
      c.make(f, p);
      std::vector<std::vector<float>> before;
      for (Field* g : f.all()) before.push_back(valuesOf(*g));

      clearWarnings();
      EXPECT_FALSE(runScheme(code, p));
      const std::vector<Field*> after = f.all();
      for (size_t k = 0; k < after.size(); ++k) EXPECT_EQ(valuesOf(*after[k]), before[k]) << "field " << k;
      const std::vector<std::string> w = warnings();
      ASSERT_EQ(w.size(), 1u);
      EXPECT_EQ(w[0], std::string("[VLX][") + routine[code] +
                          "]: Some of input fields are invalid or have mismatched topology!");
    }
  }
  // The sharp scheme's z curves need 4 layers, the third-order stencil 5.
  schemeFields_t f;
  f.make(8, 6, 4);
  EXPECT_TRUE(runScheme(dravcore::kSchemeSharp, f));
  EXPECT_FALSE(runScheme(dravcore::kSchemeFDA3, f));
  f.make(8, 6, 3);
  EXPECT_FALSE(runScheme(dravcore::kSchemeSharp, f));
}

// With zero velocity every scheme gives back the source away from the zeroed faces (and, for the
// sharp scheme, the copied layers 1 and nz - 2); the finite differences to rounding.
TEST(AdvectionSchemes, ZeroVelocityKeepsTheField) {
  for (const int code : kAllSchemes) {
    SCOPED_TRACE(schemeName(code));
    schemeFields_t f;
    f.make(11, 10, 12);
    f.uniformVelocity(0.0f, 0.0f, 0.0f);
    fill(f.src,
         [](int64_t i, int64_t j, int64_t k) { return 0.5f + 0.03f * float(i) - 0.02f * float(j) + 0.01f * float(k); });
    const std::vector<float> original = valuesOf(f.src);
    const auto at = [&](int64_t i, int64_t j, int64_t k) { return original[size_t(f.src.index(i, j, k))]; };
    ASSERT_TRUE(runScheme(code, f));
    const bool exact = code == dravcore::kSchemeLinear || code == dravcore::kSchemeMaccormack;
    const int64_t inset = code == dravcore::kSchemeFDA3 || code == dravcore::kSchemeSharp ? 2 : 1;
    for (int64_t k = inset; k < 12 - inset; ++k)
      for (int64_t j = inset; j < 10 - inset; ++j)
        for (int64_t i = inset; i < 11 - inset; ++i) {
          if (exact) ASSERT_EQ(f.dst.at(i, j, k), at(i, j, k)) << i << "," << j << "," << k;
          else ASSERT_NEAR(f.dst.at(i, j, k), at(i, j, k), 1e-6f) << i << "," << j << "," << k;
        }
  }

  // Linear at the x and y faces: the zeroed face itself, and 1e-4 of the inner neighbour at the
  // upper faces (the clamp puts them 0.9999 of the way towards the face).
  schemeFields_t f;
  f.make(6, 6, 6);
  f.uniformVelocity(0.0f, 0.0f, 0.0f);
  fillConstant(f.src, 1.0f);
  ASSERT_TRUE(runScheme(dravcore::kSchemeLinear, f));
  EXPECT_EQ(f.dst.at(0, 3, 3), 0.0f);
  EXPECT_EQ(f.dst.at(3, 0, 3), 0.0f);
  EXPECT_NEAR(f.dst.at(5, 3, 3), 1e-4f, 2e-6f);
  EXPECT_NEAR(f.dst.at(3, 5, 3), 1e-4f, 2e-6f);
  EXPECT_EQ(f.dst.at(3, 3, 0), 0.0f);  // layer z = 0 is not written
}

// A tiny space scale makes the step huge: positions land on the grid's edges, values stay finite.
TEST(AdvectionSchemes, HugeStepsStayInsideTheGrid) {
  for (const int code :
       {dravcore::kSchemeLinear, dravcore::kSchemeMaccormack, dravcore::kSchemeSmart, dravcore::kSchemeSharp}) {
    SCOPED_TRACE(schemeName(code));
    schemeFields_t f;
    f.make(9, 7, 6);
    std::mt19937 rng(11);
    fillRandom(f.vx, rng, -1.0f, 1.0f);
    fillRandom(f.vy, rng, -1.0f, 1.0f);
    fillRandom(f.vz, rng, -1.0f, 1.0f);
    fillRandom(f.src, rng, 0.0f, 1.0f);
    ASSERT_TRUE(runScheme(code, f, 1.0f, /*spaceScale=*/0.0f));
    for (int64_t i = f.dst.topology.slice; i < f.dst.topology.count - f.dst.topology.slice; ++i)
      ASSERT_TRUE(std::isfinite(f.dst.data[i])) << i;
  }
}
