// Simplex noise: the seeded table, values on any thread, failed allocations, 8-wide lanes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core_system/logging.h"
#include "core_system/memory.h"
#include "math/noise_random.h"
#include "math/noise_simplex.h"
#include "noise_test_util.h"
#include "tests/common/log_capture.h"

namespace {

using dravcore::avxsf;
using dravcore::SimplexNoiseGenerator;
using dravcore::vec3_t;
using noise_test::bitsOf;
using noise_test::sameFloat;

// The bytes are copied out, so tables compare by value with == and can be kept after the generator
// is gone; a released table gives an empty vector.
std::vector<uint8_t> tableOf(const SimplexNoiseGenerator& g) {
  return std::vector<uint8_t>(g.table.data, g.table.data + g.table.size);
}

// A generator with several octaves and unequal frequencies, so every fractal term shows.
SimplexNoiseGenerator busyGenerator(uint32_t seed) {
  SimplexNoiseGenerator g;
  // With keep set, setSeed skips the rebuild only when the seed is unchanged, so any seed but the
  // default 12345 still builds a fresh table.
  g.setSeed(seed, true);
  g.amplitude = 1.3f;
  g.gain = 0.55f;
  g.lacunarity = 2.1f;
  g.w = 0.37f;
  g.frequencyX = 0.9f;
  g.frequencyY = 1.1f;
  g.frequencyZ = 0.7f;
  // Three octaves make both gain and lacunarity matter, and the unequal per-axis frequencies catch
  // a swapped axis.
  g.octaves = 3;
  return g;
}

// ---------------------------------------------------------------- table and seed

TEST(NoiseRandom, DrawsTheClassicRuntimeSequence) {
  // The default state must give the same draws as seed(1), which the reseed below checks.
  dravcore::noiseRandom_t r;  // unseeded, as rand() before any srand()
  const int32_t expected[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464};
  for (int32_t e : expected) EXPECT_EQ(r.next(), e);
  // Reseeding restarts the sequence, so the first draw after seed(1) is again the first value of
  // the list.
  r.seed(1);
  EXPECT_EQ(r.next(), 41);
}

TEST(SimplexNoiseGenerator, NewGeneratorHasDefaultsAndARepeatedTable) {
  SimplexNoiseGenerator g;
  EXPECT_EQ(g.seed, 12345u);
  EXPECT_EQ(g.amplitude, 1.0f);
  EXPECT_EQ(g.gain, 0.65f);
  EXPECT_EQ(g.lacunarity, 2.0f);
  EXPECT_EQ(g.w, 0.0f);
  EXPECT_EQ(g.frequencyX, 1.0f);
  EXPECT_EQ(g.frequencyY, 1.0f);
  EXPECT_EQ(g.frequencyZ, 1.0f);
  EXPECT_EQ(g.octaves, 1);
  // The second 256 bytes repeat the first, so an index in 256..511 reads the same entry as its low
  // 8 bits.
  ASSERT_EQ(g.table.size, 512);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(g.table[256 + i], g.table[i]) << i;
}

TEST(SimplexNoiseGenerator, TableIsTheLowBytesOfTheSortedDraws) {
  // Draws rise (sorted), so the low bytes wrap around 0..255 several times.
  for (uint32_t seed : {0u, 1u, 12345u, 0xFFFFFFFFu}) {
    SimplexNoiseGenerator g;
    // Keep is false, so the table is rebuilt even for the default seed 12345.
    g.setSeed(seed, false);
    dravcore::noiseRandom_t r(seed);
    std::vector<int32_t> draws(256);
    for (int32_t& d : draws) d = r.next();
    std::sort(draws.begin(), draws.end());
    // Sorting the draws and keeping only their low byte means a draw of 300 stores 44.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(g.table[i], draws[i] & 0xFF) << "seed " << seed << " entry " << i;
  }
}

TEST(SimplexNoiseGenerator, SameSeedGivesSameTableAndValuesOnAnyThread) {
  const auto points = noise_test::samplePoints(200, 20.0f, 7);
  SimplexNoiseGenerator reference = busyGenerator(4242);
  std::vector<float> expected;
  for (const auto& p : points) expected.push_back(simplexFbm(reference, p));

  // Both vectors are sized before any thread starts, so each thread writes its own slot without
  // reallocation.
  std::vector<std::vector<uint8_t>> tables(6);
  std::vector<std::vector<float>> values(6);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value so each thread fills only tables[t] and values[t].
    threads.emplace_back([&, t] {
      SimplexNoiseGenerator g = busyGenerator(4242);
      tables[t] = tableOf(g);
      for (const auto& p : points) values[t].push_back(simplexFbm(g, p));
    });
  }
  // Every thread is joined before any result is read.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) {
    EXPECT_EQ(tables[t], tableOf(reference));
    ASSERT_EQ(values[t].size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_TRUE(sameFloat(values[t][i], expected[i])) << i;
  }

  // A seed one higher must already give a different table.
  SimplexNoiseGenerator other = busyGenerator(4243);
  EXPECT_NE(tableOf(other), tableOf(reference));
}

TEST(SimplexNoiseGenerator, SetSeedRebuildsOnlyWhenAsked) {
  SimplexNoiseGenerator g;
  const std::vector<uint8_t> original = tableOf(g);
  // Flipping bits of entry 0 leaves a mark that any rebuild would erase.
  g.table[0] = static_cast<uint8_t>(g.table[0] ^ 0x5A);  // marker: any rebuild removes it

  // The seed is the current one and keep is set, so the mark survives.
  g.setSeed(12345, true);  // same seed, keep: nothing is touched
  EXPECT_EQ(g.table[0], original[0] ^ 0x5A);

  g.setSeed(12345, false);  // forced rebuild
  EXPECT_EQ(tableOf(g), original);

  // A changed seed is stored and forces a rebuild even with keep set.
  g.setSeed(99, true);  // new seed rebuilds even with keep set
  EXPECT_EQ(g.seed, 99u);
  EXPECT_NE(tableOf(g), original);
}

TEST(SimplexNoiseGenerator, KeptSeedDoesNoWorkEvenWhenMemoryIsOut) {
  SimplexNoiseGenerator g;
  // With the table released, only a rebuild would allocate, so a failure warning would show that
  // one was attempted.
  g.table.release();  // a rebuild would now have to allocate
  vlxtest::LogCapture warnings({vlxtest::kLogWarning}, true);
  // Every allocation fails from here on; the reset below comes before the checks, which may
  // allocate themselves.
  dravcore::testing::failAllocationsAfter(0);
  g.setSeed(12345, true);
  dravcore::testing::resetAllocationFailures();
  // No warning and a still-empty table show that setSeed returned before trying to allocate.
  EXPECT_TRUE(warnings.warnings().empty());
  EXPECT_EQ(g.table.size, 0);
}

TEST(SimplexNoiseGenerator, FailedTableAllocationWarnsKeepsSeedAndEvaluatesToZero) {
  vlxtest::LogCapture warnings({vlxtest::kLogWarning}, true);
  dravcore::testing::failAllocationsAfter(0);
  // The constructor's build fails and warns once; the forced setSeed below fails and warns a
  // second time.
  SimplexNoiseGenerator g;  // construction cannot build its table
  g.setSeed(77, false);
  dravcore::testing::resetAllocationFailures();

  // The warning text itself cannot be allocated while memory is out; both attempts report.
  EXPECT_EQ(warnings.warnings().size(), 2u);
  // The seed is stored even though its table could not be built.
  EXPECT_EQ(g.seed, 77u);
  EXPECT_FALSE(g.hasTable());
  g.octaves = 2;
  const vec3_t<float> p(0.3f, 1.7f, -2.2f);
  // Every entry point returns zero when there is no table, including the fractal and curl sums
  // with two octaves.
  EXPECT_EQ(simplexNoise4D(g, p, 0.5f), 0.0f);
  EXPECT_EQ(simplexFbm(g, p), 0.0f);
  EXPECT_EQ(curlNoise(g, p), vec3_t<float>(0.0f));
  const vec3_t<avxsf> p8(avxsf(0.3f), avxsf(1.7f), avxsf(-2.2f));
  // Lane 3 is checked by its bits, so only +0.0 passes, not -0.0.
  EXPECT_EQ(bitsOf(simplexFbm(g, p8)[3]), 0u);

  g.setSeed(77, false);  // memory is back: the table is built
  EXPECT_TRUE(g.hasTable());
  // The count stays at 2, so the successful rebuild logs no warning.
  EXPECT_EQ(warnings.warnings().size(), 2u);
}

TEST(SimplexNoiseGenerator, CopyCarriesTableAndParameters) {
  const SimplexNoiseGenerator a = busyGenerator(31);
  SimplexNoiseGenerator b(a);
  // The copy owns a separate buffer with the same bytes, so both generators can be changed or
  // freed on their own.
  EXPECT_NE(b.table.data, a.table.data);
  EXPECT_EQ(tableOf(b), tableOf(a));
  const vec3_t<float> p(1.25f, -0.5f, 3.0f);
  EXPECT_EQ(bitsOf(simplexFbm(b, p)), bitsOf(simplexFbm(a, p)));
  SimplexNoiseGenerator c;
  // Copy assignment into a default generator must carry the table and all parameters, as the
  // curl's y bits show.
  c = a;
  EXPECT_EQ(bitsOf(curlNoise(c, p).y), bitsOf(curlNoise(a, p).y));
}

// ---------------------------------------------------------------- noise values

TEST(SimplexNoise, IsZeroAtTheOrigin) {
  for (uint32_t seed : {12345u, 1u, 987654u}) {
    SimplexNoiseGenerator g;
    g.setSeed(seed, true);
    EXPECT_EQ(simplexNoise4D(g, vec3_t<float>(0.0f), 0.0f), 0.0f) << seed;
  }
}

TEST(SimplexNoise, StaysWithinUnitRangeAndUsesIt) {
  SimplexNoiseGenerator g;
  const auto points = noise_test::samplePoints(200000, 50.0f, 11);
  float lo = 0.0f, hi = 0.0f;
  int nonZero = 0;
  for (size_t i = 0; i < 200000; ++i) {
    // w cycles through 37 values from 0 to 3.6; point 40 gets 0.1 × 3 = 0.3.
    const float n = simplexNoise4D(g, points[i], 0.1f * static_cast<float>(i % 37));
    ASSERT_LE(std::fabs(n), 1.0f) << i;
    lo = std::min(lo, n);
    hi = std::max(hi, n);
    nonZero += n != 0.0f;
  }
  // The extremes must pass ±0.6, so the range is used and not only bounded.
  EXPECT_LT(lo, -0.6f);
  EXPECT_GT(hi, 0.6f);
  // Fewer than 1000 of the 200000 values may be exactly zero.
  EXPECT_GT(nonZero, 199000);
}

TEST(SimplexNoise, GradientIsTheDerivativeScaledBy28Over27) {
  SimplexNoiseGenerator g;
  g.setSeed(2024, true);
  const auto points = noise_test::samplePoints(20000, 10.0f, 3);
  // The true step is taken from the rounded coordinates below, not from h, because p + h is
  // rounded for large p.
  const float h = 1.0f / 4096.0f;
  // The 0.6 kernel radius reaches past the simplex, so the noise has rare tiny jumps
  // where the cell changes; a difference across one is left out (forward and backward
  // differences disagree there).
  int straddled = 0, compared = 0;
  for (size_t i = 0; i < 20000; ++i) {
    const vec3_t<float> p = points[i];
    const float w = 0.25f * static_cast<float>(i % 8);
    const vec3_t<float> grad = simplexNoise4DGrad(g, p, w);
    const double here = simplexNoise4D(g, p, w);
    for (int a = 0; a < 3; ++a) {
      vec3_t<float> plus = p, minus = p;
      plus[a] = p[a] + h;
      minus[a] = p[a] - h;
      const double up = simplexNoise4D(g, plus, w), down = simplexNoise4D(g, minus, w);
      const double forward = (up - here) / (double(plus[a]) - double(p[a]));
      const double backward = (here - down) / (double(p[a]) - double(minus[a]));
      // Forward and backward differences that disagree by more than 0.01 mark a cell seam, so that
      // axis is skipped.
      if (std::fabs(forward - backward) > 0.01) {
        ++straddled;
        continue;
      }
      ++compared;
      const double central = (up - down) / (double(plus[a]) - double(minus[a]));
      // The returned gradient is 28/27 of the derivative, so a gradient of 0.56 must match a
      // central difference of 0.54.
      ASSERT_NEAR(central, double(grad[a]) * 27.0 / 28.0, 0.01) << "point " << i << " axis " << a;
    }
  }
  // Seams must be rare: at most 60000 comparisons allow fewer than 120 skips.
  EXPECT_LT(straddled, compared / 500);
}

// ---------------------------------------------------------------- fractal sums

TEST(SimplexFbm, ZeroWithoutOctavesOrAmplitude) {
  const vec3_t<float> p(0.7f, -1.3f, 2.9f);
  struct Case {
    float amplitude;
    int octaves;
  };
  // Zero amplitude, zero octaves, negative octaves and negative-zero amplitude; EXPECT_EQ accepts
  // either sign of zero.
  for (const Case c : {Case{0.0f, 4}, Case{1.0f, 0}, Case{2.0f, -3}, Case{-0.0f, 1}}) {
    SimplexNoiseGenerator g = busyGenerator(5);
    g.amplitude = c.amplitude;
    g.octaves = c.octaves;
    EXPECT_EQ(simplexFbm(g, p), 0.0f) << c.amplitude << " " << c.octaves;
    const vec3_t<avxsf> p8(avxsf(p.x), avxsf(p.y), avxsf(p.z));
    // The 8-wide path has to give zero in the same cases; lane 0 stands for all eight.
    EXPECT_EQ(simplexFbm(g, p8)[0], 0.0f);
  }
  SimplexNoiseGenerator g = busyGenerator(5);
  g.amplitude = 0.0f;
  EXPECT_EQ(gradientNoiseFbm(g, p), vec3_t<float>(0.0f));
  EXPECT_EQ(curlNoise(g, p), vec3_t<float>(0.0f));
}

TEST(SimplexFbm, SumsOctavesWithGainLacunarityAndUnscaledW) {
  SimplexNoiseGenerator g = busyGenerator(8);
  const vec3_t<float> p(0.41f, -2.3f, 1.05f);
  // The first octave samples the frequency-scaled point; with x = 0.41 that is 0.41 × 0.9.
  const vec3_t<float> f1(p.x * g.frequencyX, p.y * g.frequencyY, p.z * g.frequencyZ);
  // The second octave multiplies each frequency by the lacunarity, so x uses 0.9 × 2.1 = 1.89,
  // while w stays unscaled in both.
  const vec3_t<float> f2(p.x * (g.frequencyX * g.lacunarity), p.y * (g.frequencyY * g.lacunarity),
                         p.z * (g.frequencyZ * g.lacunarity));
  g.octaves = 2;
  // The second octave is weighted by gain, and the sum is scaled once by amplitude; exact equality
  // needs the same order of operations as the fractal sum.
  const float expected = g.amplitude * (simplexNoise4D(g, f1, g.w) + g.gain * simplexNoise4D(g, f2, g.w));
  EXPECT_EQ(simplexFbm(g, p), expected);

  const vec3_t<float> g1 = simplexNoise4DGrad(g, f1, g.w), g2 = simplexNoise4DGrad(g, f2, g.w);
  const vec3_t<float> grad = gradientNoiseFbm(g, p);
  // The gradient sum uses the same weights, octave by octave.
  EXPECT_EQ(grad.x, g.amplitude * (g1.x + g.gain * g2.x));
  EXPECT_EQ(grad.z, g.amplitude * (g1.z + g.gain * g2.z));
}

TEST(CurlNoise, IsTheCurlOfThreeOffsetGradientPotentials) {
  SimplexNoiseGenerator g = busyGenerator(19);
  // With amplitude 1 the potentials carry no amplitude, so it appears only once, outside each curl
  // component.
  SimplexNoiseGenerator unit = busyGenerator(19);
  unit.amplitude = 1.0f;
  const vec3_t<float> p(-0.8f, 0.35f, 2.6f);
  // The potentials sit at the frequency-scaled point plus fixed offsets, and the octave
  // loop scales them by the frequency again.
  const vec3_t<float> s(p.x * g.frequencyX, p.y * g.frequencyY, p.z * g.frequencyZ);
  const vec3_t<float> G1 = gradientNoiseFbm(unit, vec3_t<float>(s.x + 5.0f, s.y + 5.0f, s.z));
  const vec3_t<float> G2 = gradientNoiseFbm(unit, vec3_t<float>(s.x, s.y + 5.0f, s.z - 5.0f));
  const vec3_t<float> G3 = gradientNoiseFbm(unit, vec3_t<float>(s.x - 5.0f, s.y, s.z - 5.0f));
  const vec3_t<float> c = curlNoise(g, p);
  // Each component is a difference of cross partials: G3's y-derivative minus G2's z-derivative,
  // and so on cyclically.
  EXPECT_EQ(c.x, g.amplitude * (G3.y - G2.z));
  EXPECT_EQ(c.y, g.amplitude * (G1.z - G3.x));
  EXPECT_EQ(c.z, g.amplitude * (G2.x - G1.y));
}

TEST(CurlNoise, IsNumericallyDivergenceFree) {
  // Divergence free when the three frequencies are equal (the gradients are taken in the
  // frequency-scaled space, so unequal frequencies shear the field).
  SimplexNoiseGenerator g = busyGenerator(3);
  // Equal frequencies keep the frequency-scaled space an unsheared copy of world space.
  g.frequencyX = g.frequencyY = g.frequencyZ = 0.9f;
  const auto points = noise_test::samplePoints(2000, 4.0f, 5);
  const float h = 1.0f / 1024.0f;
  // Divergence relative to the size of the Jacobian's off-diagonal entries. The noise's
  // rare seams (its kernel reaches past the simplex) spoil a few percent of the central
  // differences, so the bound is on the median and the 95th percentile.
  std::vector<double> ratios;
  for (size_t i = 0; i < 2000; ++i) {
    const vec3_t<float> p = points[i];
    // The size starts at 1, so a field whose Jacobian is nearly zero does not inflate the ratio.
    double div = 0.0, size = 1.0;
    for (int a = 0; a < 3; ++a) {
      vec3_t<float> plus = p, minus = p;
      plus[a] = p[a] + h;
      minus[a] = p[a] - h;
      const vec3_t<float> up = curlNoise(g, plus), down = curlNoise(g, minus);
      const double step = double(plus[a]) - double(minus[a]);
      div += (double(up[a]) - double(down[a])) / step;
      // For each axis one off-diagonal entry is added: the change of component a+1 along axis a.
      size += std::fabs((double(up[(a + 1) % 3]) - double(down[(a + 1) % 3])) / step);
    }
    ratios.push_back(std::fabs(div) / size);
  }
  std::sort(ratios.begin(), ratios.end());
  // Of 2000 sorted ratios, index 1000 is the median and index 1900 the 95th percentile.
  EXPECT_LT(ratios[1000], 5e-4);
  EXPECT_LT(ratios[1900], 2e-3);
}

// ---------------------------------------------------------------- 8-wide against scalar

class SimplexLanes : public ::testing::TestWithParam<uint32_t> {
 protected:
  // The parameter seeds both the generator and the sample points; 4000 points make 500 groups of
  // 8.
  SimplexNoiseGenerator g = busyGenerator(GetParam());
  std::vector<vec3_t<float>> points = noise_test::samplePoints(4000, 300.0f, GetParam());
};

TEST_P(SimplexLanes, NoiseAndGradientMatchScalarBitForBit) {
  for (size_t first = 0; first < points.size(); first += 8) {
    const vec3_t<avxsf> p = noise_test::pack8(points, first);
    // loadAligned needs 32-byte alignment.
    alignas(32) float wl[8];
    // Each lane gets its own w in about -2..2.84; index 10 gives 0.173 × 10 - 2 = -0.27.
    for (int l = 0; l < 8; ++l) wl[l] = 0.173f * static_cast<float>((first + l) % 29) - 2.0f;
    const avxsf w = avxsf::loadAligned(wl);
    const avxsf n = simplexNoise4D(g, p, w);
    const vec3_t<avxsf> d = simplexNoise4DGrad(g, p, w);
    for (int l = 0; l < 8; ++l) {
      const vec3_t<float> q = noise_test::lane(p, l);
      // Each lane is unpacked and evaluated on the scalar path with the same w.
      ASSERT_TRUE(sameFloat(n[l], simplexNoise4D(g, q, wl[l]))) << "point " << first + l;
      const vec3_t<float> e = simplexNoise4DGrad(g, q, wl[l]);
      for (int a = 0; a < 3; ++a) ASSERT_TRUE(sameFloat(d[a][l], e[a])) << "point " << first + l << " axis " << a;
    }
  }
}

TEST_P(SimplexLanes, FractalSumsAndCurlMatchScalarBitForBit) {
  for (size_t first = 0; first < points.size(); first += 8) {
    const vec3_t<avxsf> p = noise_test::pack8(points, first);
    const avxsf f = simplexFbm(g, p);
    const vec3_t<avxsf> gr = gradientNoiseFbm(g, p);
    const vec3_t<avxsf> c = curlNoise(g, p);
    for (int l = 0; l < 8; ++l) {
      const vec3_t<float> q = noise_test::lane(p, l);
      ASSERT_TRUE(sameFloat(f[l], simplexFbm(g, q))) << "point " << first + l;
      const vec3_t<float> eg = gradientNoiseFbm(g, q), ec = curlNoise(g, q);
      for (int a = 0; a < 3; ++a) {
        ASSERT_TRUE(sameFloat(gr[a][l], eg[a])) << "point " << first + l << " axis " << a;
        ASSERT_TRUE(sameFloat(c[a][l], ec[a])) << "point " << first + l << " axis " << a;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SimplexLanes, ::testing::Values(12345u, 1u, 0xDEADBEEFu));

TEST(SimplexNoise, OneGeneratorServesManyThreadsAtOnce) {
  // A single const generator is read by all eight threads at once.
  const SimplexNoiseGenerator g = busyGenerator(606);
  const auto points = noise_test::samplePoints(2000, 30.0f, 9);
  std::vector<float> expected;
  for (const auto& p : points) expected.push_back(curlNoise(g, p).x + simplexFbm(g, p));
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < points.size(); i += 8) {
        const vec3_t<avxsf> p8 = noise_test::pack8(points, i);
        const avxsf v = curlNoise(g, p8).x + simplexFbm(g, p8);
        // Each thread counts into its own slot; the bound on l guards a partial last group, though
        // 2000 points fill 250 groups exactly.
        for (int l = 0; l < 8 && i + l < points.size(); ++l) mismatches[t] += !sameFloat(v[l], expected[i + l]);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
