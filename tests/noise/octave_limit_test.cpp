// Octave counts cost only the octaves that matter and give the sums of every octave, bit for
// bit, scalar and 8-wide, up to kMaxOctaves; larger counts stop there whatever the gain, and
// the fills say so where the octaves left out could matter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "math/noise_cellular.h"
#include "math/noise_fill.h"
#include "math/noise_octaves.h"
#include "math/noise_simplex.h"
#include "tests/common/field_builder.h"
#include "tests/common/log_capture.h"
#include "tests/noise/noise_test_util.h"

using dravcore::avxsf;
using dravcore::vec3_t;
using noise_test::sameFloat;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct octaveRow_t {
  float gain, lacunarity;
};

// Rows whose weights shrink; their sums stop early only where no later octave matters.
const octaveRow_t kShrinking[] = {{0.5f, 2.0f}, {0.65f, -2.0f},       {0.5f, 1.0f},  {-0.7f, 1.0001f},
                                  {0.9f, 0.5f}, {-0.9f, -0.5f},       {0.3f, 1e30f}, {0.65f, 1.0000001f},
                                  {0.0f, 0.0f}, {0.99f, -1.0000001f}, {0.5f, kInf},  {0.7f, -1.0f}};

// Every row, the weights that never shrink and the ones that are not numbers included.
const octaveRow_t kEveryRow[] = {
    {1.0f, 1.0f},  {-1.0f, 1.0f},       {1.0f, -2.0f},    {-1.0f, -1.0f},    {1.5f, 1.0000001f}, {1.0f, 1.0001f},
    {2.0f, 0.5f},  {-1.5f, -2.0f},      {kNaN, 2.0f},     {0.5f, kNaN},      {kInf, 1.0f},       {1.0f, 0.0f},
    {0.5f, -2.0f}, {0.99f, 1.0000001f}, {0.99999f, 2.0f}, {-0.99999f, 2.0f}, {0.9999999f, 1.5f}};

std::vector<vec3_t<float>> points() {
  return {{0.3f, -1.7f, 2.2f}, {5.1f, 0.25f, -3.9f}, {-0.6f, 0.0f, 1.4f},    {0.0f, 0.0f, 0.0f},
          {2.0f, kInf, 0.5f},  {1e20f, -3.0f, 7.0f}, {-2.5f, 4.75f, 0.125f}, {0.7f, 0.7f, 0.7f}};
}

void addTerm(float& sum, float a, float n) { sum = sum + a * n; }
void addTerm(vec3_t<float>& sum, float a, const vec3_t<float>& n) {
  for (int c = 0; c < 3; ++c) sum[c] = sum[c] + a * n[c];
}

// The plain sum over every one of `octaves` octaves of noiseAt(scaled point).
template <typename G, typename S, typename NoiseAt>
S plainSum(const G& g, const vec3_t<float>& p, int32_t octaves, S sum, NoiseAt noiseAt) {
  float a = 1.0f, fx = g.frequencyX, fy = g.frequencyY, fz = g.frequencyZ;
  for (int32_t o = 0; o < octaves; ++o) {
    addTerm(sum, a, noiseAt(vec3_t<float>(p.x * fx, p.y * fy, p.z * fz)));
    a = a * g.gain, fx = fx * g.lacunarity, fy = fy * g.lacunarity, fz = fz * g.lacunarity;
  }
  return sum;
}
float plainFbm(const dravcore::SimplexNoiseGenerator& g, const vec3_t<float>& p, int32_t octaves) {
  return g.amplitude *
         plainSum(g, p, octaves, 0.0f, [&](const vec3_t<float>& q) { return dravcore::simplexNoise4D(g, q, g.w); });
}
vec3_t<float> plainGradient(const dravcore::SimplexNoiseGenerator& g, const vec3_t<float>& p, int32_t octaves) {
  const vec3_t<float> sum = plainSum(g, p, octaves, vec3_t<float>(0.0f),
                                     [&](const vec3_t<float>& q) { return dravcore::simplexNoise4DGrad(g, q, g.w); });
  return {g.amplitude * sum.x, g.amplitude * sum.y, g.amplitude * sum.z};
}
float plainCellular(const dravcore::CellularNoiseGenerator& g, const vec3_t<float>& p, int32_t octaves) {
  return g.amplitude *
         plainSum(g, p, octaves, 0.0f, [&](const vec3_t<float>& q) { return dravcore::cellularNoise(g, q, g.time); });
}

struct generators_t {
  dravcore::SimplexNoiseGenerator simplex;
  dravcore::CellularNoiseGenerator cellular;
  generators_t(const octaveRow_t& row, int32_t octaves) {
    simplex.gain = cellular.gain = row.gain;
    simplex.lacunarity = cellular.lacunarity = row.lacunarity;
    simplex.w = cellular.time = 0.37f;
    simplex.octaves = cellular.octaves = octaves;
  }
};

// Every sum at the points: the 8-wide forms give the scalar ones lane by lane, and each
// scalar sum is what `expected` says for it.
template <typename Expect>
void checkSums(const generators_t& g, Expect&& expected) {
  const std::vector<vec3_t<float>> pts = points();
  const vec3_t<avxsf> p8 = noise_test::pack8(pts, 0);
  const avxsf s8 = dravcore::simplexFbm(g.simplex, p8), c8 = dravcore::cellularFbm(g.cellular, p8);
  const vec3_t<avxsf> g8 = dravcore::gradientNoiseFbm(g.simplex, p8), k8 = dravcore::curlNoise(g.simplex, p8);
  for (size_t n = 0; n < pts.size(); ++n) {
    SCOPED_TRACE(n);
    const int l = static_cast<int>(n);
    const float s = dravcore::simplexFbm(g.simplex, pts[n]), c = dravcore::cellularFbm(g.cellular, pts[n]);
    const vec3_t<float> gr = dravcore::gradientNoiseFbm(g.simplex, pts[n]), k = dravcore::curlNoise(g.simplex, pts[n]);
    EXPECT_TRUE(sameFloat(s8[l], s)) << s8[l] << " " << s;
    EXPECT_TRUE(sameFloat(c8[l], c)) << c8[l] << " " << c;
    for (int a = 0; a < 3; ++a) {
      EXPECT_TRUE(sameFloat(noise_test::lane(g8, l)[a], gr[a]));
      EXPECT_TRUE(sameFloat(noise_test::lane(k8, l)[a], k[a]));
    }
    expected(pts[n], s, c, gr);
  }
}

}  // namespace

TEST(OctaveLimit, HugeOctaveCountsGiveTheSumsOfAThousandOctaves) {
  const vec3_t<float> p(0.3f, -1.7f, 2.2f);
  const vec3_t<avxsf> p8(avxsf(p.x), avxsf(p.y), avxsf(p.z));
  for (const float gain : {0.65f, 1.5f}) {
    SCOPED_TRACE(gain);
    dravcore::SimplexNoiseGenerator s;
    dravcore::CellularNoiseGenerator c;
    s.gain = c.gain = gain;
    s.octaves = c.octaves = 1000;
    const float sRef = dravcore::simplexFbm(s, p), cRef = dravcore::cellularFbm(c, p);
    const vec3_t<float> gRef = dravcore::gradientNoiseFbm(s, p), kRef = dravcore::curlNoise(s, p);
    s.octaves = c.octaves = INT32_MAX;
    EXPECT_EQ(noise_test::bitsOf(dravcore::simplexFbm(s, p)), noise_test::bitsOf(sRef));
    EXPECT_EQ(noise_test::bitsOf(dravcore::simplexFbm(s, p8)[0]), noise_test::bitsOf(sRef));
    EXPECT_EQ(noise_test::bitsOf(dravcore::cellularFbm(c, p)), noise_test::bitsOf(cRef));
    EXPECT_EQ(noise_test::bitsOf(dravcore::cellularFbm(c, p8)[0]), noise_test::bitsOf(cRef));
    const vec3_t<float> g = dravcore::gradientNoiseFbm(s, p), k = dravcore::curlNoise(s, p);
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(noise_test::bitsOf(g[a]), noise_test::bitsOf(gRef[a]));
      EXPECT_EQ(noise_test::bitsOf(k[a]), noise_test::bitsOf(kRef[a]));
    }
  }
}

// Sums that stop early give the plain sum of every octave, bit for bit, up to the cap.
TEST(OctaveLimit, EarlyStopsGiveTheSumOfEveryOctave) {
  constexpr int32_t kOctaves = dravcore::kMaxOctaves;
  for (const octaveRow_t& row : kShrinking) {
    SCOPED_TRACE(testing::Message() << "gain " << row.gain << " lacunarity " << row.lacunarity);
    const generators_t g(row, kOctaves);
    checkSums(g, [&](const vec3_t<float>& p, float s, float c, const vec3_t<float>& gr) {
      EXPECT_TRUE(sameFloat(s, plainFbm(g.simplex, p, kOctaves))) << s;
      EXPECT_TRUE(sameFloat(c, plainCellular(g.cellular, p, kOctaves))) << c;
      const vec3_t<float> plain = plainGradient(g.simplex, p, kOctaves);
      for (int a = 0; a < 3; ++a) EXPECT_TRUE(sameFloat(gr[a], plain[a]));
    });
  }
}

// 2^31 - 1 octaves end for every gain and lacunarity, a gain just below 1 included, with the
// sums of the first kMaxOctaves octaves.
TEST(OctaveLimit, EveryGainAndLacunarityEnds) {
  for (const std::vector<octaveRow_t>& rows : {std::vector<octaveRow_t>(std::begin(kShrinking), std::end(kShrinking)),
                                               std::vector<octaveRow_t>(std::begin(kEveryRow), std::end(kEveryRow))}) {
    for (const octaveRow_t& row : rows) {
      SCOPED_TRACE(testing::Message() << "gain " << row.gain << " lacunarity " << row.lacunarity);
      const generators_t g(row, INT32_MAX);
      checkSums(g, [&](const vec3_t<float>& p, float s, float c, const vec3_t<float>& gr) {
        constexpr int32_t kCap = dravcore::kMaxOctaves;
        EXPECT_TRUE(sameFloat(s, plainFbm(g.simplex, p, kCap))) << s;
        EXPECT_TRUE(sameFloat(c, plainCellular(g.cellular, p, kCap))) << c;
        const vec3_t<float> plain = plainGradient(g.simplex, p, kCap);
        for (int a = 0; a < 3; ++a) EXPECT_TRUE(sameFloat(gr[a], plain[a]));
      });
    }
  }
}

// The fills behind the noise nodes end too, give the fields of kMaxOctaves octaves, and name
// the cap once per fill where the octaves left out could matter.
TEST(OctaveLimit, NoiseFillsEndAndNameTheCap) {
  using Field = dravcore::CDataField3D<float>;
  const auto makeField = [](Field& f) {
    vlxtest::makeField(
        f, 0.5f, -2, -2, -2, 4, 4, 4, [](int64_t, int64_t, int64_t) { return 0.0f; }, dravcore::kReallocNever);
  };
  const std::string cap = "Octaves capped at " + std::to_string(dravcore::kMaxOctaves) + ", the gain ";
  const std::string flat = "does not shrink the weights!", slow = "shrinks the weights too slowly!";
  const struct {
    octaveRow_t row;
    std::string why;  // empty: no line
  } rows[] = {{{1.0f, 1.0f}, flat},      {{-1.0f, -2.0f}, flat},   {{0.5f, -2.0f}, ""},
              {{0.65f, 1.0000001f}, ""}, {{0.99999f, 2.0f}, slow}, {{-0.99999f, 2.0f}, slow}};
  for (const auto& r : rows) {
    const octaveRow_t& row = r.row;
    SCOPED_TRACE(testing::Message() << "gain " << row.gain << " lacunarity " << row.lacunarity);
    const int expected = r.why.empty() ? 0 : 1;
    vlxtest::LogCapture log;
    Field X, Y, Z, mask, multiplier;
    for (Field* f : {&X, &Y, &Z}) makeField(*f);
    Field* fields[5] = {&X, &Y, &Z, &mask, &multiplier};
    dravcore::SimplexNoiseGenerator generator;
    for (const int32_t kind : {0, 1}) {
      const dravcore::noiseVectorParams_t p{7,    0.8f,      1.0f, 0.1f, row.lacunarity, row.gain,
                                            0.0f, INT32_MAX, 0,    kind, false,          false};
      EXPECT_TRUE(dravcore::noiseVector(generator, fields, p).ran);
    }
    EXPECT_EQ(vlxtest::LogCapture::count("[Node:NoiseVector]: " + cap + (expected ? r.why : flat)), 2 * expected);
    EXPECT_EQ(vlxtest::LogCapture::count("[Node:NoiseVector]: " + cap), 2 * expected);
    dravcore::noiseScalarCache_t cache;
    for (const int32_t type : {0, 1}) {
      Field S, capped;
      makeField(S);
      makeField(capped);
      EXPECT_TRUE(
          dravcore::noiseScalar(cache, S, {7, 1.5f, 0.0f, 1.0f, 0.0f, row.lacunarity, row.gain, INT32_MAX, type, 0}));
      dravcore::noiseScalar(cache, capped,
                            {7, 1.5f, 0.0f, 1.0f, 0.0f, row.lacunarity, row.gain, dravcore::kMaxOctaves, type, 0});
      const std::vector<float> a = vlxtest::values(S), b = vlxtest::values(capped);
      for (size_t v = 0; v < a.size(); ++v) EXPECT_TRUE(sameFloat(a[v], b[v])) << type << " " << v;
    }
    EXPECT_EQ(vlxtest::LogCapture::count("[Node:NoiseScalar]: " + cap + (expected ? r.why : flat)), 2 * expected);
    EXPECT_EQ(vlxtest::LogCapture::count("[Node:NoiseScalar]: " + cap), 2 * expected);
    for (const float v : vlxtest::values(X)) EXPECT_FALSE(std::isinf(v));
  }
}

// Counts above kMaxOctaves are cut there. Whether the octaves left out change a sum is seen on
// the sums themselves: a grid of points summed with the cap against the plain sum of every
// octave. The fills name the cap at the gains whose cut changes sums, and say nothing at a gain
// whose sums stop early, within the cap, on the sum of every octave.
TEST(OctaveLimit, TheCapIsNamedWhereTheOctavesLeftOutChangeSums) {
  constexpr int32_t kOctaves = 2000;
  const struct {
    float gain;
    bool changed;  // the cut changes sums, and the fills name it
  } rows[] = {{0.98f, true}, {0.985f, true}, {0.99f, true}, {0.95f, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "gain " << r.gain);
    const generators_t g({r.gain, 1.01f}, kOctaves);
    int changed = 0;
    for (int i = 0; i < 512; ++i) {
      const vec3_t<float> p(0.37f * static_cast<float>(i % 8) - 1.1f, 0.41f * static_cast<float>(i / 8 % 8) - 1.3f,
                            0.29f * static_cast<float>(i / 64) + 0.2f);
      changed += sameFloat(dravcore::simplexFbm(g.simplex, p), plainFbm(g.simplex, p, kOctaves)) ? 0 : 1;
    }
    EXPECT_EQ(changed > 0, r.changed) << changed << " of 512 sums changed";
    vlxtest::LogCapture log;
    dravcore::noiseScalarCache_t cache;
    for (const int32_t type : {0, 1}) {
      dravcore::CDataField3D<float> field;
      vlxtest::makeField(
          field, 0.5f, -2, -2, -2, 4, 4, 4, [](int64_t, int64_t, int64_t) { return 0.0f; }, dravcore::kReallocNever);
      EXPECT_TRUE(
          dravcore::noiseScalar(cache, field, {7, 1.5f, 0.0f, 1.0f, 0.0f, 1.01f, r.gain, kOctaves, type, 0}).ran);
    }
    const std::string slow = "[Node:NoiseScalar]: Octaves capped at 1024, the gain shrinks the weights too slowly!";
    EXPECT_EQ(vlxtest::LogCapture::count(slow), r.changed ? 2 : 0);
    EXPECT_EQ(vlxtest::LogCapture::count("Octaves capped"), r.changed ? 2 : 0);
  }
}
