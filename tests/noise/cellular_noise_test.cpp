// Cellular noise: tables, moving feature points, pruning against brute force, 8-wide lanes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "math/noise_cellular.h"
#include "noise_test_util.h"

namespace {

using dravcore::avxsf;
using dravcore::CellularNoiseGenerator;
using dravcore::vec3_t;
using noise_test::sameFloat;

const float kAtFeaturePoint = (1.0f - 0.35f) * 1.538461f;  // 0.9999996, not quite 1

// The cell hash as documented: top byte picks the point count.
uint32_t cellHash(const CellularNoiseGenerator& g, int32_t cx, int32_t cy, int32_t cz) {
  return static_cast<uint32_t>(cx) * 702395077u + static_cast<uint32_t>(cz) * 2120969693u +
         static_cast<uint32_t>(cy) * 915488749u + g.seed;
}

CellularNoiseGenerator busyGenerator(uint32_t seed) {
  CellularNoiseGenerator g;
  g.init(seed);
  g.amplitude = 0.8f;
  g.gain = 0.6f;
  g.lacunarity = 1.9f;
  g.time = 2.3f;
  g.frequencyX = 1.7f;
  g.frequencyY = 2.2f;
  g.frequencyZ = 1.3f;
  g.octaves = 3;
  return g;
}

// Nearest feature point over the full 3x3x3 block of cells, no pruning.
float bruteForce(const CellularNoiseGenerator& g, const vec3_t<float>& p, float time) {
  const vec3_t<float> q(g.scale * p.x, g.scale * p.y, g.scale * p.z);
  const int32_t cx = static_cast<int32_t>(std::floor(q.x)), cy = static_cast<int32_t>(std::floor(q.y));
  const int32_t cz = static_cast<int32_t>(std::floor(q.z));
  float best = 999999.9f;
  vec3_t<float> offset(0.0f);
  for (int dz = -1; dz <= 1; ++dz)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        cellularCellPoints(g, cx + dx, cy + dy, cz + dz, time - std::floor(time),
                           static_cast<int32_t>(std::floor(time)), q, best, offset);
  return ((1.0f - std::sqrt(best) * (1.0f / g.normaliser) * 0.9f) - 0.35f) * 1.538461f;
}

TEST(CellularNoiseGenerator, InitFillsTablesAndKeepsParameters) {
  CellularNoiseGenerator g;
  g.amplitude = 3.0f;
  g.octaves = 6;
  g.init(777);
  EXPECT_EQ(g.seed, 777u);
  EXPECT_EQ(g.amplitude, 3.0f);
  EXPECT_EQ(g.octaves, 6);
  EXPECT_EQ(g.scale, 0.22119444f);
  EXPECT_EQ(g.scale, 0.22119445f);  // both spellings name the same float
  EXPECT_EQ(g.normaliser, 0.71667f);
  // Weighted sum over the table catches a wrong, missing or swapped entry.
  uint64_t sum = 0, weighted = 0;
  std::vector<int> empty;
  for (int i = 0; i < 256; ++i) {
    sum += g.countTable[i];
    weighted += static_cast<uint64_t>(i + 1) * g.countTable[i];
    if (g.countTable[i] == 0) empty.push_back(i);
  }
  EXPECT_EQ(sum, 665u);
  EXPECT_EQ(weighted, 89733u);
  EXPECT_EQ(empty, (std::vector<int>{12, 17, 60, 75, 92, 210}));
}

TEST(CellularCellPoints, CellsWithoutPointsChangeNothing) {
  const CellularNoiseGenerator g;
  // Find one cell for each empty count entry, and one cell with points.
  std::vector<uint32_t> wanted = {12, 17, 60, 75, 92, 210};
  int withPoints = 0;
  for (int32_t cx = -20000; cx < 20000 && (!wanted.empty() || withPoints < 5); ++cx) {
    const uint32_t top = cellHash(g, cx, 3, -7) >> 24;
    const vec3_t<float> q(static_cast<float>(cx) + 0.5f, 3.5f, -6.5f);
    float best = 50.0f;
    vec3_t<float> offset(9.0f, 9.0f, 9.0f);
    cellularCellPoints(g, cx, 3, -7, 0.25f, 4, q, best, offset);
    const auto it = std::find(wanted.begin(), wanted.end(), top);
    if (it != wanted.end()) {
      EXPECT_EQ(best, 50.0f) << "cell " << cx;
      EXPECT_EQ(offset, vec3_t<float>(9.0f, 9.0f, 9.0f));
      wanted.erase(it);
    } else if (g.countTable[top] > 0 && withPoints < 5) {
      // A point inside the cell is closer than 50 and lies within the cell.
      EXPECT_LT(best, 3.0f) << "cell " << cx;
      EXPECT_EQ(best, offset.x * offset.x + offset.y * offset.y + offset.z * offset.z);
      ++withPoints;
    }
  }
  EXPECT_TRUE(wanted.empty());
}

TEST(CellularNoise, FeaturePointAtThePositionGivesTheTopValue) {
  const CellularNoiseGenerator g;
  for (int32_t cx : {2, -41, 1000}) {
    // The point of cell (cx, 1, -3) nearest the origin at integer time 6 (fraction 0).
    float best = 999999.9f;
    vec3_t<float> point(0.0f);
    cellularCellPoints(g, cx, 1, -3, 0.0f, 6, vec3_t<float>(0.0f), best, point);
    if (best == 999999.9f) continue;  // empty cell
    // A position whose scaled value lands exactly on the point.
    vec3_t<float> p(0.0f);
    for (int a = 0; a < 3; ++a) {
      float v = point[a] / g.scale;
      for (int n = 0; n < 400 && g.scale * v != point[a]; ++n)
        v = std::nextafter(v, g.scale * v < point[a] ? 1e30f : -1e30f);
      ASSERT_EQ(g.scale * v, point[a]);
      p[a] = v;
    }
    EXPECT_EQ(cellularNoise(g, p, 6.0f), kAtFeaturePoint);
    EXPECT_NEAR(cellularNoise(g, p, 6.0f), 0.9999996f, 1e-7f);
    // Away from the point the value falls; a little later in time the point has moved.
    EXPECT_LT(cellularNoise(g, vec3_t<float>(p.x + 0.05f, p.y, p.z), 6.0f), kAtFeaturePoint);
    EXPECT_LT(cellularNoise(g, p, 6.01f), kAtFeaturePoint);
  }
}

TEST(CellularNoise, PointsMoveContinuouslyThroughIntegerTimes) {
  const CellularNoiseGenerator g;
  // At the end of step n - 1 a point reaches where step n starts.
  const float almostOne = std::nextafter(1.0f, 0.0f);
  for (int32_t step : {-3, 0, 1, 17}) {
    const vec3_t<float> q(10.5f, -4.5f, 0.5f);
    float bestStart = 999999.9f, bestEnd = 999999.9f;
    vec3_t<float> start(0.0f), end(0.0f);
    cellularCellPoints(g, 10, -5, 0, 0.0f, step, q, bestStart, start);
    cellularCellPoints(g, 10, -5, 0, almostOne, step - 1, q, bestEnd, end);
    EXPECT_NEAR(start.x, end.x, 1e-5f);
    EXPECT_NEAR(start.y, end.y, 1e-5f);
    EXPECT_NEAR(start.z, end.z, 1e-5f);
  }
  // And the noise value changes little for a small change of time, integer or not.
  const auto points = noise_test::samplePoints(2000, 40.0f, 21);
  for (size_t i = 0; i < 2000; ++i) {
    const float t = static_cast<float>(static_cast<int>(i % 9) - 4) + (i % 2 ? 0.0f : 0.37f);
    const float before = cellularNoise(g, points[i], t - 1e-3f), after = cellularNoise(g, points[i], t + 1e-3f);
    ASSERT_NEAR(before, after, 0.05f) << "point " << i << " time " << t;
  }
}

TEST(CellularNoise, PruningAgreesWithBruteForceWherePointsStayInTheirCells) {
  const CellularNoiseGenerator g = busyGenerator(99);
  const auto points = noise_test::samplePoints(20000, 60.0f, 13);
  float lo = 2.0f, hi = -2.0f;
  int differ = 0;
  for (size_t i = 0; i < 20000; ++i) {
    // At integer times every point lies inside its cell and the wall distances bound
    // exactly; between them the cubic path can overshoot the cell a little, and then a
    // skipped neighbour may hold a nearer point: the result is never above brute force.
    const float whole = static_cast<float>(static_cast<int>(i % 11) - 5);
    const float atStep = cellularNoise(g, points[i], whole);
    ASSERT_EQ(atStep, bruteForce(g, points[i], whole)) << "point " << i;
    const float between = cellularNoise(g, points[i], whole + 0.61f), full = bruteForce(g, points[i], whole + 0.61f);
    ASSERT_LE(between, full) << "point " << i;
    differ += between != full;
    ASSERT_LE(atStep, kAtFeaturePoint);
    lo = std::min(lo, atStep);
    hi = std::max(hi, atStep);
  }
  EXPECT_LT(differ, 20000 / 200);
  EXPECT_GT(hi, 0.95f);
  EXPECT_LT(lo, 0.2f);
}

TEST(CellularFbm, ZeroWithoutOctavesOrAmplitudeAndOctavesAddUp) {
  const vec3_t<float> p(3.3f, -7.1f, 0.4f);
  for (const auto& [amplitude, octaves] : {std::pair{0.0f, 3}, std::pair{1.0f, 0}, std::pair{1.0f, -1}}) {
    CellularNoiseGenerator g = busyGenerator(4);
    g.amplitude = amplitude;
    g.octaves = octaves;
    EXPECT_EQ(cellularFbm(g, p), 0.0f);
    EXPECT_EQ(cellularFbm(g, vec3_t<avxsf>(avxsf(p.x), avxsf(p.y), avxsf(p.z)))[5], 0.0f);
  }
  CellularNoiseGenerator g = busyGenerator(4);
  g.octaves = 2;
  const vec3_t<float> f1(p.x * g.frequencyX, p.y * g.frequencyY, p.z * g.frequencyZ);
  const vec3_t<float> f2(p.x * (g.frequencyX * g.lacunarity), p.y * (g.frequencyY * g.lacunarity),
                         p.z * (g.frequencyZ * g.lacunarity));
  EXPECT_EQ(cellularFbm(g, p), g.amplitude * (cellularNoise(g, f1, g.time) + g.gain * cellularNoise(g, f2, g.time)));
  CellularNoiseGenerator other = g;
  other.seed = 5;  // the seed enters every cell hash
  EXPECT_NE(cellularFbm(other, p), cellularFbm(g, p));
}

TEST(CellularNoise, EightWideMatchesScalarBitForBit) {
  for (uint32_t seed : {12345u, 0u, 0xCAFEF00Du}) {
    const CellularNoiseGenerator g = busyGenerator(seed);
    const auto points = noise_test::samplePoints(4000, 200.0f, seed);
    for (size_t first = 0; first < points.size(); first += 8) {
      const vec3_t<avxsf> p = noise_test::pack8(points, first);
      alignas(32) float tl[8];
      for (int l = 0; l < 8; ++l) tl[l] = 0.77f * static_cast<float>(static_cast<int>((first + l) % 13) - 6);
      const avxsf n = cellularNoise(g, p, avxsf::loadAligned(tl));
      const avxsf f = cellularFbm(g, p);
      for (int l = 0; l < 8; ++l) {
        const vec3_t<float> q = noise_test::lane(p, l);
        ASSERT_TRUE(sameFloat(n[l], cellularNoise(g, q, tl[l]))) << "seed " << seed << " point " << first + l;
        ASSERT_TRUE(sameFloat(f[l], cellularFbm(g, q))) << "seed " << seed << " point " << first + l;
      }
    }
  }
}

TEST(CellularNoise, OneGeneratorServesManyThreadsAtOnce) {
  const CellularNoiseGenerator g = busyGenerator(8);
  const auto points = noise_test::samplePoints(1000, 30.0f, 2);
  std::vector<float> expected;
  for (const auto& p : points) expected.push_back(cellularFbm(g, p));
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < points.size(); ++i) mismatches[t] += !sameFloat(cellularFbm(g, points[i]), expected[i]);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
