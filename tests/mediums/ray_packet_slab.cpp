// Slab test of eight rays against a box, and the eight-float minimum and maximum.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mediums/ray_packet.h"

using namespace dravcore;

namespace {

struct slabCase_t {
  float org[3], dir[3];
  bool hits;
  float tnear, tfar;  // checked when hits
};

}  // namespace

TEST(RayPacketSlab, LanesAgainstUnitBox) {
  const float box[6] = {0, 0, 0, 1, 1, 1};
  const slabCase_t cases[8] = {
      {{-1, 0.5f, 0.5f}, {1, 0, 0}, true, 1, 2},       // zero components, inside their slabs
      {{0.5f, 0.5f, 2}, {0, 0, -1}, true, 1, 2},       // negative direction
      {{0.5f, 0.5f, 0.5f}, {1, 1, 1}, true, 0, 0.5f},  // origin inside: tnear 0
      {{-1, 2, 0.5f}, {1, 0, 0}, false, 0, 0},         // parallel outside its y slab
      {{0, 0.5f, 0.5f}, {0, 1, 0}, true, 0, 0.5f},     // lies in the plane x = 0: NaN skipped
      {{2, 0.5f, 0.5f}, {1, 0, 0}, false, 0, 0},       // box behind the origin
      {{-1, -1, 0.5f}, {1, 1, 0}, true, 1, 2},         // through an edge line
      {{0.5f, 0.5f, 0.5f}, {0, 0, 0}, false, 0, 0},    // zero direction: no finite exit
  };
  rayPacket8_t p{};
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 3; ++k) {
      p.org[k][i] = cases[i].org[k];
      p.dir[k][i] = cases[i].dir[k];
    }
  finishRayPacket(p);
  float tn[8], tf[8];
  rayBoxSlab(box, p, tn, tf);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(tn[i], 0.0f);
    const bool hit = std::max(0.0f, tn[i]) < tf[i];
    EXPECT_EQ(hit, cases[i].hits);
    if (cases[i].hits) {
      EXPECT_FLOAT_EQ(tn[i], cases[i].tnear);
      EXPECT_NEAR(tf[i], cases[i].tfar, 1e-6f);
      EXPECT_GE(tf[i], cases[i].tfar);  // widened, never narrowed
    }
  }
}

TEST(RayPacketSlab, MinMaxOfEight) {
  const float inf = std::numeric_limits<float>::infinity();
  const float rows[3][8] = {{3, -1, 7, 2, -0.5f, 9, 0, 4}, {-inf, 1, 1, 1, 1, 1, 1, inf}, {5, 5, 5, 5, 5, 5, 5, -6}};
  const float mins[3] = {-1, -inf, -6}, maxs[3] = {9, inf, 5};
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(min8(rows[r]), mins[r]);
    EXPECT_EQ(max8(rows[r]), maxs[r]);
  }
}
