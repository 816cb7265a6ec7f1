// The field-field operation: every rule against its scalar definition (index case), the
// overlap of shifted grids, the sampling cases, one field on both sides, and the copy.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fieldops_test_util.h"
#include "math/field_binary_op.h"

using namespace fieldops;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The scalar definition of each rule for destination d, source s and parameter p. Ops 0 to 7
// combine d with q = s * p, op 8 blends d toward s by p, and ops 9 to 14 choose between d and the
// unscaled s by comparing d or s with p. Any other op keeps d.
float ruleReference(int op, float d, float s, float p) {
  const float q = s * p;
  switch (op) {
    case 0: return q;
    case 1: return d + q;
    case 2: return d - q;
    case 3: return d * q;
    // A q of zero or NaN fails both comparisons, so the result is 0. For example, s = -2 and p =
    // 0.5 give q = -1, so d = 2 becomes -2.
    case 4: return (q < 0.0f || q > 0.0f) ? d / q : 0.0f;
    // The >= form fixes the NaN and signed-zero cases. A NaN in d or q keeps d, while d = -0 and q
    // = +0 give +0.
    case 5: return d >= q ? q : d;
    case 6: return d > q ? d : q;
    case 7: return d - q >= 0.0f ? d - q : 0.0f;
    case 8: return d + (s - d) * p;
    case 9: return d > p ? d : s;
    case 10: return d >= p ? s : d;
    case 11: return (d < p || d > p) ? s : d;
    case 12: return s > p ? d : s;
    case 13: return s >= p ? s : d;
    case 14: return (s < p || s > p) ? s : d;
    default: return d;
  }
}

// The tables hold signed zeros and NaN. Their lengths 9 and 7 with different index weights give
// neighbouring voxels different (d, s) pairs.
const float kDest[] = {-3.0f, -0.0f, 0.0f, 0.5f, 1.0f, 2.0f, kNaN, 6.0f, -1.0f};
const float kSource[] = {1.0f, 0.0f, -2.0f, kNaN, 0.5f, 4.0f, -0.0f};
float destAt(int64_t i, int64_t j, int64_t k) { return kDest[(i + 2 * j + 5 * k) % 9]; }
float sourceAt(int64_t i, int64_t j, int64_t k) { return kSource[(3 * i + j + 2 * k) % 7]; }

}  // namespace

// Ops -1 and 15 lie outside the rules and must leave d as it was. Parameters 0 and NaN reach the
// division and comparison edge cases.
TEST(FieldBinaryOp, EveryRuleMatchesItsDefinitionAtEqualVoxelSizes) {
  const float params[] = {0.5f, 0.0f, 1.0f, -2.0f, kNaN};
  for (int op = -1; op <= 15; ++op)
    for (float p : params) {
      SCOPED_TRACE(testing::Message() << "op " << op << " p " << p);
      Field d, s;
      makeField(d, 0.5f, -1, 0, 2, 5, 3, 6, destAt);
      makeField(s, 0.5f, -1, 0, 2, 5, 3, 6, sourceAt);
      onPool([&] { dravcore::fieldBinaryOp(op, d, s, p); });
      for (int64_t k = 0; k < 6; ++k)
        for (int64_t j = 0; j < 3; ++j)
          for (int64_t i = 0; i < 5; ++i)
            ASSERT_TRUE(same(d.at(i, j, k), ruleReference(op, destAt(i, j, k), sourceAt(i, j, k), p)));
      // The source must still hold all 5 * 3 * 6 = 90 voxels after serving as the operand.
      EXPECT_EQ(values(s).size(), 90u);
    }
}

// d covers world 0..9 and s covers 5..14 at the same voxel size, so only indices 5..9 on each axis
// overlap: 5^3 = 125 voxels.
TEST(FieldBinaryOp, ShiftedGridsChangeOnlyTheOverlap) {
  Field d, s;
  makeField(d, 1.0f, 0, 0, 0, 10, 10, 10, [](int64_t, int64_t, int64_t) { return -1.0f; });
  makeField(s, 1.0f, 5, 5, 5, 10, 10, 10, voxelId);
  onPool([&] { dravcore::fieldBinaryOp(dravcore::kBinarySet, d, s, 1.0f); });
  int changed = 0;
  for (int64_t k = 0; k < 10; ++k)
    for (int64_t j = 0; j < 10; ++j)
      for (int64_t i = 0; i < 10; ++i) {
        const bool inside = i >= 5 && j >= 5 && k >= 5;
        EXPECT_EQ(d.at(i, j, k), inside ? voxelId(i - 5, j - 5, k - 5) : -1.0f);
        changed += inside;
      }
  EXPECT_EQ(changed, 125);

  // Grids that do not overlap, and empty fields: nothing changes.
  Field far, empty;
  makeField(far, 1.0f, 40, 0, 0, 4, 4, 4, voxelId);
  const std::vector<float> before = values(d);
  // A disjoint source, an empty source and an empty destination must all leave d unchanged.
  onPool([&] {
    dravcore::fieldBinaryOp(dravcore::kBinarySet, d, far, 1.0f);
    dravcore::fieldBinaryOp(dravcore::kBinarySet, d, empty, 1.0f);
    dravcore::fieldBinaryOp(dravcore::kBinarySet, empty, d, 1.0f);
  });
  EXPECT_EQ(values(d), before);
}

// d and s are the same field, so multiplying with p = 1 must square each voxel even though the
// kernel reads and writes the same storage.
TEST(FieldBinaryOp, OneFieldOnBothSidesSquaresAtParameterOne) {
  Field f;
  makeField(f, 1.0f, 0, 0, 0, 6, 5, 3, [](int64_t i, int64_t j, int64_t) { return float(i) - float(j); });
  onPool([&] { dravcore::fieldBinaryOp(dravcore::kBinaryMul, f, f, 1.0f); });
  for (int64_t j = 0; j < 5; ++j)
    for (int64_t i = 0; i < 6; ++i) EXPECT_EQ(f.at(i, j, 2), (float(i) - float(j)) * (float(i) - float(j)));
}

// smooth(v) scales indices by the voxel size, so both sources describe one function of world
// position. The coarse source covers world -1..6 and the fine one -1..4.75, and both contain d's
// 0..3.5.
TEST(FieldBinaryOp, CoarserSourceIsSampledTrilinearlyFinerByBoxes) {
  // D: voxel 0.5 over world 0..3.5; a coarser (1.0) and a finer (0.25) source both cover it.
  auto smooth = [](float v) {
    return [v](int64_t i, int64_t j, int64_t k) {
      return 0.3f * float(i) * v - 0.2f * float(j) * v + float(k) * v * float(k) * v;
    };
  };
  struct sourceCase_t {
    float voxel;
    int64_t origin, size;
  };
  const sourceCase_t sources[] = {{1.0f, -1, 8}, {0.25f, -4, 24}};
  for (const sourceCase_t& sc : sources) {
    SCOPED_TRACE(testing::Message() << "source voxel " << sc.voxel);
    Field d, s;
    makeField(d, 0.5f, 0, 0, 0, 8, 8, 8, [](int64_t, int64_t, int64_t) { return 100.0f; });
    makeField(s, sc.voxel, sc.origin, sc.origin, sc.origin, sc.size, sc.size, sc.size, smooth(sc.voxel));
    onPool([&] { dravcore::fieldBinaryOp(dravcore::kBinaryAdd, d, s, 2.0f); });
    for (int64_t k = 0; k < 8; ++k)
      for (int64_t j = 0; j < 8; ++j)
        for (int64_t i = 0; i < 8; ++i) {
          const dravcore::vec3_t<float> p{float(i) * 0.5f, float(j) * 0.5f, float(k) * 0.5f};
          // Compared exactly, so the kernel must sample a coarser source trilinearly at the
          // destination voxel and a finer one as a box of radius 0.5 centred 0.001 above that
          // point.
          const float sampled =
              sc.voxel > 0.5f ? s.sampleTrilinear(p) : s.sampleBox({p.x + 0.001f, p.y + 0.001f, p.z + 0.001f}, 0.5f);
          ASSERT_EQ(d.at(i, j, k), 100.0f + sampled * 2.0f) << i << "," << j << "," << k;
        }
  }
}

// s starts at world x = 2, so a(1,1,1) at world x = 0.75 lies outside it. a(4,1,1) at world (3,
// 0.75, 0.75) lies inside.
TEST(FieldBinaryOp, CopyTakesTheSourceAndRunsTheSameOnOneThreadAsOnThePool) {
  Field a, b, s;
  makeField(s, 1.0f, 2, 0, 0, 9, 7, 5, voxelId);
  makeField(a, 0.75f, 0, 0, 0, 13, 9, 7, [](int64_t, int64_t, int64_t) { return -1.0f; });
  makeField(b, 0.75f, 0, 0, 0, 13, 9, 7, [](int64_t, int64_t, int64_t) { return -1.0f; });
  onPool([&] { dravcore::copyFieldOverlap(a, s); });
  // The same copy through onCaller must give identical values to the pooled run.
  onCaller([&] { dravcore::copyFieldOverlap(b, s); });
  EXPECT_EQ(values(a), values(b));
  EXPECT_EQ(a.at(1, 1, 1), -1.0f);                                  // left of the source: untouched
  EXPECT_EQ(a.at(4, 1, 1), s.sampleTrilinear(3.0f, 0.75f, 0.75f));  // inside: the sample
}
