// Layer operations: each writes exactly its layer, from its value or its source layer.
#include <gtest/gtest.h>

#include <functional>

#include "field_test_util.h"

using namespace fieldtest;

namespace {

// One table row: an operation, the axis it acts on, and the layer it writes. Copies also give the
// layer they read. Layers are given as functions of the axis size, so one table serves any grid.
struct LayerCase {
  const char* name;
  std::function<void(Field&)> run;
  int axis;
  std::function<int64_t(int64_t)> dst;  // layer written, from the axis size
  std::function<int64_t(int64_t)> src;  // layer read; null for a fill with 7.5
  int64_t minSize;                      // smallest axis size it needs
};

// Layer pickers take the axis size n and return a layer index. For example, last3(5) is 2 and
// last2(7) is 5.
int64_t first(int64_t) { return 0; }
int64_t second(int64_t) { return 1; }
int64_t third(int64_t) { return 2; }
int64_t last(int64_t n) { return n - 1; }
int64_t last2(int64_t n) { return n - 2; }
int64_t last3(int64_t n) { return n - 3; }

// Built once on first use. Fills write 7.5 into one layer. copyBorderFromInner cases read the
// adjacent layer, mirrorBorder cases read the layer two away, and copyBorderZ cases write an inner
// layer from its neighbour.
const std::vector<LayerCase>& layerCases() {
  static const std::vector<LayerCase> cases = {
      {"fillFaceXMin", [](Field& f) { f.fillFaceXMin(7.5f); }, 0, first, nullptr, 1},
      {"fillFaceXMax", [](Field& f) { f.fillFaceXMax(7.5f); }, 0, last, nullptr, 1},
      {"fillFaceYMin", [](Field& f) { f.fillFaceYMin(7.5f); }, 1, first, nullptr, 1},
      {"fillFaceYMax", [](Field& f) { f.fillFaceYMax(7.5f); }, 1, last, nullptr, 1},
      {"fillFaceZMin", [](Field& f) { f.fillFaceZMin(7.5f); }, 2, first, nullptr, 1},
      {"fillFaceZMax", [](Field& f) { f.fillFaceZMax(7.5f); }, 2, last, nullptr, 1},
      {"fillBorderLayers3", [](Field& f) { f.fillBorderLayers3(7.5f); }, 0, second, nullptr, 2},
      {"fillBorderLayers", [](Field& f) { f.fillBorderLayers(7.5f); }, 0, last2, nullptr, 2},
      {"fillBorderLayers4", [](Field& f) { f.fillBorderLayers4(7.5f); }, 1, second, nullptr, 2},
      {"fillBorderLayers2", [](Field& f) { f.fillBorderLayers2(7.5f); }, 1, last2, nullptr, 2},
      {"fillLayerZMinInner", [](Field& f) { f.fillLayerZMinInner(7.5f); }, 2, second, nullptr, 2},
      {"fillLayerZMaxInner", [](Field& f) { f.fillLayerZMaxInner(7.5f); }, 2, last2, nullptr, 2},
      {"copyBorderFromInner4", [](Field& f) { f.copyBorderFromInner4(); }, 0, first, second, 2},
      {"copyBorderFromInner", [](Field& f) { f.copyBorderFromInner(); }, 0, last, last2, 2},
      {"copyBorderFromInner5", [](Field& f) { f.copyBorderFromInner5(); }, 1, first, second, 2},
      {"copyBorderFromInner2", [](Field& f) { f.copyBorderFromInner2(); }, 1, last, last2, 2},
      {"copyBorderFromInner6", [](Field& f) { f.copyBorderFromInner6(); }, 2, first, second, 2},
      {"copyBorderFromInner3", [](Field& f) { f.copyBorderFromInner3(); }, 2, last, last2, 2},
      {"mirrorBorder4", [](Field& f) { f.mirrorBorder4(); }, 0, first, third, 3},
      {"mirrorBorder", [](Field& f) { f.mirrorBorder(); }, 0, last, last3, 3},
      {"mirrorBorder5", [](Field& f) { f.mirrorBorder5(); }, 1, first, third, 3},
      {"mirrorBorder2", [](Field& f) { f.mirrorBorder2(); }, 1, last, last3, 3},
      {"mirrorBorder6", [](Field& f) { f.mirrorBorder6(); }, 2, first, third, 3},
      {"mirrorBorder3", [](Field& f) { f.mirrorBorder3(); }, 2, last, last3, 3},
      {"copyBorderZ2", [](Field& f) { f.copyBorderZ2(); }, 2, second, third, 3},
      {"copyBorderZ", [](Field& f) { f.copyBorderZ(); }, 2, last2, last3, 3},
  };
  return cases;
}

// What the field must hold after a layer operation, voxel by voxel.
std::vector<float> expectedAfter(const LayerCase& c, int64_t n[3]) {
  // Builds the expected values with i fastest, then j, then k, which is the order the comparison
  // with values(f) assumes.
  std::vector<float> out;
  const int64_t dst = c.dst(n[c.axis]);
  for (int64_t k = 0; k < n[2]; ++k)
    for (int64_t j = 0; j < n[1]; ++j)
      for (int64_t i = 0; i < n[0]; ++i) {
        int64_t idx[3] = {i, j, k};
        // Voxels outside the written layer keep their voxelId. Inside it, a fill expects 7.5 and a
        // copy expects the voxelId at the same spot on the source layer. For example,
        // copyBorderFromInner on x with n 5 gives voxel (4, j, k) the id of (3, j, k).
        if (idx[c.axis] != dst) {
          out.push_back(voxelId(i, j, k));
        } else if (!c.src) {
          out.push_back(7.5f);
        } else {
          idx[c.axis] = c.src(n[c.axis]);
          out.push_back(voxelId(idx[0], idx[1], idx[2]));
        }
      }
  return out;
}

}  // namespace

TEST(FieldLayers, EachWritesExactlyItsLayer) {
  // The three axes get distinct sizes, so a case that acts on the wrong axis or layer produces a
  // different field and fails.
  int64_t n[3] = {5, 6, 7};
  for (const LayerCase& c : layerCases()) {
    SCOPED_TRACE(c.name);
    Field f;
    // Each voxel starts with voxelId, so every value identifies its position and any stray write
    // shows.
    makeField(f, 1.0f, 0, 0, 0, n[0], n[1], n[2], voxelId);
    c.run(f);
    EXPECT_EQ(values(f), expectedAfter(c, n));
  }
}

TEST(FieldLayers, TooThinOrEmptyFieldsAreLeftAlone) {
  for (const LayerCase& c : layerCases()) {
    SCOPED_TRACE(c.name);
    Field empty;
    c.run(empty);
    // On an empty field every operation must do nothing and leave the count at 0.
    EXPECT_EQ(empty.topology.count, 0);
    // One voxel short of what the operation needs along its axis: nothing is written
    // (and nothing outside the grid is touched).
    int64_t n[3] = {4, 4, 4};
    // Fills need 1 voxel along their axis, so they skip the thin check. Copies are run with 1
    // voxel along their axis, and mirrors and copyBorderZ with 2.
    n[c.axis] = c.minSize - 1;
    if (n[c.axis] < 1) continue;
    Field thin;
    makeField(thin, 1.0f, 0, 0, 0, n[0], n[1], n[2], voxelId);
    const auto before = values(thin);
    c.run(thin);
    EXPECT_EQ(values(thin), before);
  }
}
