// KD-tree traversal: nearest hits against a brute-force search, packets against single rays,
// watertight edges and vertices, back faces and distance limits.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <string>

#include "core_system/thread_pool.h"
#include "kdtree_scenes.h"
#include "mediums/kdtree.h"

using namespace dravcore;
using namespace kdscenes;

namespace {

// Same hit or miss; equal distance up to rounding (ties may report another id).
void expectSameHit(const rayHit_t& got, const rayHit_t& want) {
  ASSERT_EQ(got.hitId == kNoHit, want.hitId == kNoHit) << "t " << got.t << " vs " << want.t;
  if (want.hitId == kNoHit) return;
  EXPECT_NEAR(got.t, want.t, 1e-5f * std::max(1.0f, std::fabs(want.t)));
  if (got.hitId == want.hitId) {
    EXPECT_EQ(got.u, want.u);
    EXPECT_EQ(got.v, want.v);
  }
}

enum class packetKind { coherent, mixedOctants, zeroComponent, partlyOutside };

// Eight rays from around `box` into it; the kind decides how they relate.
rayPacket8_t makePacket(rng_t& r, const bbox_t<float>& box, packetKind kind) {
  rayPacket8_t p{};
  const vec3_t<float> ext = box.max - box.min;
  const vec3_t<float> base(r.range(0.2f, 1.0f), r.range(0.2f, 1.0f), r.range(0.2f, 1.0f));
  const float sx = r.uniform() < 0.5f ? -1.0f : 1.0f, sy = r.uniform() < 0.5f ? -1.0f : 1.0f;
  for (int i = 0; i < 8; ++i) {
    vec3_t<float> target(box.min.x + ext.x * r.uniform(), box.min.y + ext.y * r.uniform(),
                         box.min.z + ext.z * r.uniform());
    vec3_t<float> dir(sx * (base.x + 0.1f * r.uniform()), sy * (base.y + 0.1f * r.uniform()),
                      base.z + 0.1f * r.uniform());
    if (kind == packetKind::mixedOctants && i % 2) dir.x = -dir.x;
    if (kind == packetKind::zeroComponent && i == 3) dir.y = 0.0f;
    if (kind == packetKind::zeroComponent && i == 5) dir.x = -0.0f;  // its inverse is -inf
    const float back = 2.0f * (ext.x + ext.y + ext.z) + 1.0f;
    vec3_t<float> org = target - dir * back;
    if (kind == packetKind::partlyOutside && i == 5) org = org + vec3_t<float>(0, 0, 4.0f * back);  // passes above
    setRay(p, i, org, dir);
  }
  finish(p);
  return p;
}

struct scene_t {
  const char* name;
  std::function<void(GArray<triangle_t>&)> make;
};

// Every lane of the packet, walked with the packet and alone, against the brute-force search.
// Returns the lanes that hit something.
int expectOracleHits(const CKDTree& tree, const bruteForce_t& oracle, const rayPacket8_t& p) {
  rayHit_t packetHits[8];
  for (auto& h : packetHits) h = noHit();
  tree.intersectPacket(p, packetHits);
  int hit = 0;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(::testing::Message() << "lane " << i);
    kdray_t ray;
    extractRay(p, ray, i);
    rayHit_t single = noHit(), want = noHit();
    tree.intersectRay(ray, single);
    oracle.trace(ray, want);
    expectSameHit(single, want);
    expectSameHit(packetHits[i], want);
    hit += want.hitId != kNoHit;
  }
  return hit;
}

}  // namespace

TEST(KDTreeTrace, NearestHitsMatchBruteForceForPacketsAndSingleRays) {
  PoolOf pool(8);
  const scene_t scenes[] = {
      {"sphere",
       [](GArray<triangle_t>& t) {
         bumpySphere(t, 5, {5, 5, 5}, 4.0f);
       }},
      {"flat grid", [](GArray<triangle_t>& t) { flatGrid(t, 100, 0.5f); }},
      {"random soup", [](GArray<triangle_t>& t) { randomSoup(t, 20000, 10.0f, 0.6f, 3); }},
      {"degenerates and duplicates", [](GArray<triangle_t>& t) { degenerateMix(t, 5000, 9); }},
      {"fan around one point", [](GArray<triangle_t>& t) { fan(t, 40); }},
      // The grid lies in the box's bottom face: splits in its plane leave zero-thickness cells.
      {"sphere on a grid",
       [](GArray<triangle_t>& t) {
         bumpySphere(t, 5, {5, 5, 5}, 4.0f), flatGrid(t, 40, 0.5f);
       }},
  };
  const packetKind kinds[] = {packetKind::coherent, packetKind::mixedOctants, packetKind::zeroComponent,
                              packetKind::partlyOutside};
  for (const scene_t& s : scenes) {
    SCOPED_TRACE(s.name);
    GArray<triangle_t> tris;
    s.make(tris);
    CKDTree tree;
    ASSERT_TRUE(tree.build(tris, false));
    const bruteForce_t oracle(tris);
    rng_t r(11);
    int hitsSeen = 0;
    // The packet's hits and each lane's single-ray hit against the brute-force search.
    auto check = [&](const rayPacket8_t& p, const char* what, int k) {
      SCOPED_TRACE(::testing::Message() << what << " " << k);
      hitsSeen += expectOracleHits(tree, oracle, p);
    };
    for (int k = 0; k < 160; ++k) check(makePacket(r, tree.bounds, kinds[k % 4]), "packet", k);
    EXPECT_GT(hitsSeen, 100);

    // Axis-aligned packets through corners: each ray lies in candidate split planes (t = NaN
    // there), with zero components of either sign.
    const vec3_t<float> axes[] = {{0, 0, -1}, {0, -0.0f, 1}, {1, 0, 0}, {-0.0f, -1, 0}};
    for (int k = 0; k < 80; ++k) {
      rayPacket8_t p{};
      const vec3_t<float> dir = axes[k % 4];
      const float back = 2.0f * length(tree.bounds.max - tree.bounds.min) + 1.0f;
      for (int i = 0; i < 8; ++i) {
        const triangle_t& t = tris[static_cast<int64_t>(r.next() % static_cast<uint64_t>(tris.size))];
        setRay(p, i, t.v[i % 3] - dir * back, dir);
      }
      finish(p);
      check(p, "axis packet", k);
    }
  }
}

TEST(KDTreeTrace, RaysThroughSharedGridEdgesAndVerticesAlwaysHit) {
  PoolOf pool(4);
  GArray<triangle_t> tris;
  flatGrid(tris, 64, 0.5f);
  CKDTree tree;
  ASSERT_TRUE(tree.build(tris, false));
  // Targets on vertices, axis edges and diagonal edges; oblique and vertical rays.
  const vec3_t<float> offsets[] = {{0, 0, 0}, {0.5f, 0, 0}, {0, 0.5f, 0}, {0.5f, 0.5f, 0}, {0.25f, 0.25f, 0}};
  const vec3_t<float> dirs[] = {{0.25f, 0.5f, -1}, {-0.5f, 0.125f, -1}, {0, 0, -1}, {0.5f, 0, -1}};
  int rays = 0;
  for (const auto& off : offsets)
    for (const auto& dir : dirs)
      for (int y = 1; y < 63; y += 3) {
        rayPacket8_t p{};
        for (int i = 0; i < 8; ++i) {
          const vec3_t<float> target(static_cast<float>(1 + 7 * i) + off.x, static_cast<float>(y) + off.y, 0.5f);
          setRay(p, i, target - dir * 8.0f, dir);
        }
        finish(p);
        rayHit_t hits[8];
        for (auto& h : hits) h = noHit();
        tree.intersectPacket(p, hits);
        for (int i = 0; i < 8; ++i, ++rays) {
          EXPECT_NE(hits[i].hitId, kNoHit) << "offset " << off.x << "," << off.y << " dir " << dir.x << "," << dir.y
                                           << " lane " << i << " row " << y;
          EXPECT_FLOAT_EQ(hits[i].t, 8.0f);
        }
      }
  EXPECT_GT(rays, 1000);
}

TEST(KDTreeTrace, RaysLyingInASplitPlaneSeeBothSides) {
  PoolOf pool(2);
  // Squares left of x = 1 at z = 0 and right of it at z = -1: the build splits at x = 1, and a
  // vertical ray in that plane meets the left squares' edges first.
  GArray<triangle_t> tris;
  for (int j = 0; j < 24; ++j) {
    const float y = static_cast<float>(j) / 128.0f, y1 = y + 1.0f / 128.0f;
    add(tris, {0, y, 0}, {1, y, 0}, {1, y1, 0});
    add(tris, {0, y, 0}, {1, y1, 0}, {0, y1, 0});
    add(tris, {1, y, -1}, {2, y, -1}, {2, y1, -1});
    add(tris, {1, y, -1}, {2, y1, -1}, {1, y1, -1});
  }
  CKDTree tree;
  ASSERT_TRUE(tree.build(tris, false));
  ASSERT_FALSE(tree.nodes[1].isLeaf());
  ASSERT_EQ(tree.nodes[1].axis(), 0u);
  ASSERT_EQ(tree.nodes[1].split(), 1.0f);
  for (const float dx : {0.0f, -0.0f}) {
    rayPacket8_t p{};
    for (int i = 0; i < 8; ++i) setRay(p, i, {1, (3.0f * static_cast<float>(i) + 0.5f) / 128.0f, 5}, {dx, 0, -1});
    finish(p);
    rayHit_t hits[8];
    for (auto& h : hits) h = noHit();
    tree.intersectPacket(p, hits);
    for (int i = 0; i < 8; ++i) {
      kdray_t ray;
      extractRay(p, ray, i);
      rayHit_t single = noHit();
      tree.intersectRay(ray, single);
      EXPECT_EQ(hits[i].t, 5.0f) << "packet, dx " << dx << " lane " << i;
      EXPECT_EQ(single.t, 5.0f) << "single ray, dx " << dx << " lane " << i;
    }
  }
}

TEST(KDTreeTrace, BackFacesDistanceLimitsAndFillerLanes) {
  PoolOf pool(2);
  GArray<triangle_t> tris;
  add(tris, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});     // id 0, z = 0
  add(tris, {0, 0, 2}, {1, 0, 2}, {0, 1, 2});     // id 1, z = 2
  add(tris, {0, 0, -3}, {1, 0, -3}, {0, 1, -3});  // id 2, z = -3 (the leaf's last: fills lanes 3..7)
  CKDTree tree;
  ASSERT_TRUE(tree.build(tris, false));
  struct case_t {
    const char* name;
    vec3_t<float> org, dir;
    float limit;
    uint32_t id;  // expected id, kNoHit for none
    float t;
  };
  const case_t cases[] = {
      {"front face from above", {0.25f, 0.25f, 1}, {0, 0, -1}, FLT_MAX, 0, 1},
      {"back face from below", {0.25f, 0.25f, -1}, {0, 0, 1}, FLT_MAX, 0, 1},
      {"behind the origin", {0.25f, 0.25f, -3.5f}, {0, 0, -1}, FLT_MAX, kNoHit, 0},
      {"beyond the preset distance", {0.25f, 0.25f, 1}, {0, 0, -1}, 0.5f, kNoHit, 0},
      {"last triangle through filler lanes", {0.25f, 0.25f, -2}, {0, 0, -2}, FLT_MAX, 2, 0.5f},
      {"outside every triangle", {2, 2, 1}, {0, 0, -1}, FLT_MAX, kNoHit, 0},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    rayPacket8_t p{};
    for (int i = 0; i < 8; ++i) setRay(p, i, c.org, c.dir);
    finish(p);
    rayHit_t hits[8];
    for (auto& h : hits) h = {kNoHit, 0, 0, c.limit};
    tree.intersectPacket(p, hits);
    for (const auto& h : hits) {
      if (c.id == kNoHit) {
        EXPECT_EQ(h.hitId, kNoHit);
        continue;
      }
      EXPECT_EQ(h.hitId, c.id | 0x80000000u);
      EXPECT_FLOAT_EQ(h.t, c.t);
      EXPECT_FLOAT_EQ(h.u, 0.5f);  // weights of corners a and b at (0.25, 0.25)
      EXPECT_FLOAT_EQ(h.v, 0.25f);
    }
  }
}

TEST(KDTreeTrace, OneAndEightParticipantsGiveTheSameNearestHits) {
  GArray<triangle_t> tris;
  bumpySphere(tris, 7, {5, 5, 5}, 4.0f);  // 131k: the top levels are split cooperatively
  flatGrid(tris, 40, 0.5f);
  CKDTree one, eight;
  {
    PoolOf pool(1);
    ASSERT_TRUE(one.build(tris, false));
  }
  {
    PoolOf pool(8);
    ASSERT_TRUE(eight.build(tris, false));
  }
  rng_t r(21);
  for (int k = 0; k < 400; ++k) {
    const rayPacket8_t p = makePacket(r, one.bounds, k % 2 ? packetKind::coherent : packetKind::mixedOctants);
    rayHit_t a[8], b[8];
    for (int i = 0; i < 8; ++i) a[i] = b[i] = noHit();
    one.intersectPacket(p, a);
    eight.intersectPacket(p, b);
    for (int i = 0; i < 8; ++i) expectSameHit(b[i], a[i]);
  }
}

// A packet whose lanes point into several octants walks as one sub-packet per octant (a single
// lane alone); lanes that miss the tree's box drop out of their sub-packet.
TEST(KDTreeTrace, PacketsMixingOctantsSplitIntoSubPackets) {
  PoolOf pool(8);
  GArray<triangle_t> tris;
  bumpySphere(tris, 6, {5, 5, 5}, 4.0f);  // 32k: binned splits, top levels split cooperatively
  CKDTree tree;
  ASSERT_TRUE(tree.build(tris, false));
  const bruteForce_t oracle(tris);
  struct case_t {
    const char* name;
    int octant[8];  // bit k: the lane's direction is negative on axis k
    int outside;    // a lane that passes beside the box, -1 for none
    int zeroAxis;   // lanes 2 and 6 get a +0 and a -0 component on this axis, -1 for none
  };
  const case_t cases[] = {
      {"every lane its own octant", {0, 1, 2, 3, 4, 5, 6, 7}, -1, -1},
      {"seven and one", {5, 5, 5, 5, 2, 5, 5, 5}, -1, -1},
      {"alternating halves", {0, 4, 0, 4, 0, 4, 0, 4}, -1, -1},
      {"three groups, one lane outside", {1, 1, 3, 3, 3, 6, 6, 6}, 3, -1},
      {"zero components of either sign", {0, 0, 0, 0, 0, 0, 0, 0}, -1, 0},
      {"zero components across groups", {0, 1, 0, 1, 0, 1, 0, 1}, 5, 1},
  };
  rng_t r(5);
  int hits = 0;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    for (int k = 0; k < 40; ++k) {
      rayPacket8_t p{};
      for (int i = 0; i < 8; ++i) {
        // Aimed at a point near the sphere's centre, from outside the box on the side the octant names.
        const vec3_t<float> target(r.range(3, 7), r.range(3, 7), r.range(3, 7));
        vec3_t<float> dir(r.range(0.2f, 1.0f), r.range(0.2f, 1.0f), r.range(0.2f, 1.0f));
        for (int a = 0; a < 3; ++a)
          if ((c.octant[i] >> a) & 1) dir[a] = -dir[a];
        if (i == 2 && c.zeroAxis >= 0) dir[c.zeroAxis] = 0.0f;
        if (i == 6 && c.zeroAxis >= 0) dir[c.zeroAxis] = -0.0f;
        vec3_t<float> org = target - dir * 20.0f;
        if (i == c.outside) org = org + vec3_t<float>(0, 0, 60.0f);
        setRay(p, i, org, dir);
      }
      finish(p);
      hits += expectOracleHits(tree, oracle, p);
    }
  }
  EXPECT_GT(hits, 600);
}

// Edges of the binned build: bins holding a single triangle, triangles ending exactly on bin
// boundaries or lying in them, zero-area triangles with distinct corners, and rays lying in
// the planes where the splits fall (bin boundaries of the cooperative and the one-participant
// splits alike).
TEST(KDTreeTrace, BinnedSplitsKeepTheNearestHits) {
  PoolOf pool(8);
  const scene_t scenes[] = {
      // 64 triangles one per bin along x, each ending on a bin boundary, and 32 lying in the boundaries.
      {"one triangle per bin",
       [](GArray<triangle_t>& t) {
         for (int b = 0; b < 64; ++b) {
           const float x0 = static_cast<float>(b) * 0.5f;
           add(t, {x0, 0, 0}, {x0 + 0.5f, 0, 1}, {x0, 1, 0.5f});
         }
         for (int b = 0; b < 32; ++b)
           add(t, {static_cast<float>(b), 0.2f, 0.1f}, {static_cast<float>(b), 0.9f, 0.2f},
               {static_cast<float>(b), 0.5f, 0.9f});
       }},
      // Collinear and needle triangles among ordinary ones: zero area, distinct corners.
      {"zero-area triangles",
       [](GArray<triangle_t>& t) {
         randomSoup(t, 3000, 10.0f, 0.8f, 17);
         rng_t r(23);
         for (int i = 0; i < 3000; ++i) {
           const vec3_t<float> a(r.range(0, 10), r.range(0, 10), r.range(0, 10));
           const vec3_t<float> d(r.range(-1, 1), r.range(-1, 1), r.range(-1, 1));
           if (i % 2) add(t, a, a + d, a + d * 2.0f);                          // collinear
           else add(t, a, a + d, a + d * 0.5f + vec3_t<float>(0, 0, 1e-30f));  // a needle
         }
       }},
      // Two flat grids meeting at x = 64, 16k triangles: the root is split by every participant.
      {"two grids split cooperatively",
       [](GArray<triangle_t>& t) {
         for (int y = 0; y < 64; ++y)
           for (int x = 0; x < 128; ++x) {
             const float fx = static_cast<float>(x), fy = static_cast<float>(y), z = x < 64 ? 0.0f : -1.0f;
             add(t, {fx, fy, z}, {fx + 1, fy, z}, {fx + 1, fy + 1, z});
             add(t, {fx, fy, z}, {fx + 1, fy + 1, z}, {fx, fy + 1, z});
           }
       }},
  };
  for (const scene_t& s : scenes) {
    SCOPED_TRACE(s.name);
    GArray<triangle_t> tris;
    s.make(tris);
    CKDTree tree;
    ASSERT_TRUE(tree.build(tris, false));
    const bruteForce_t oracle(tris);
    const bbox_t<float> b = tree.bounds;
    const vec3_t<float> ext = b.max - b.min;
    rng_t r(31);
    int hits = 0;
    for (int k = 0; k < 120; ++k) {
      rayPacket8_t p{};
      for (int i = 0; i < 8; ++i) {
        // Rays lying in planes at multiples of 1/32 of the box along x or y (the bins' boundaries
        // at every level halve onto these), vertical or oblique within the plane, zero
        // components of either sign; the rest oblique through the box.
        const int axis = static_cast<int>(r.next() % 3);
        vec3_t<float> target(b.min.x + ext.x * r.uniform(), b.min.y + ext.y * r.uniform(),
                             b.min.z + ext.z * r.uniform());
        vec3_t<float> dir(r.range(-1, 1), r.range(-1, 1), -1.0f);
        if (axis < 2) {
          const float step = ext[axis] / 32.0f;
          target[axis] = b.min[axis] + step * static_cast<float>(r.next() % 33);
          dir[axis] = (r.next() & 1) ? 0.0f : -0.0f;
        }
        setRay(p, i, target - dir * (2.0f * (ext.x + ext.y + ext.z) + 1.0f), dir);
      }
      finish(p);
      hits += expectOracleHits(tree, oracle, p);
    }
    EXPECT_GT(hits, 100);
  }
}

// A hit distance set before tracing bounds the walk: just beyond the nearest hit it is still
// found, just short of it or at 0 nothing is, and the preset stays. Lanes of one packet
// carry different bounds, so some drop out of their sub-packet before the walk starts.
TEST(KDTreeTrace, PresetDistancesBoundTheWalk) {
  PoolOf pool(4);
  GArray<triangle_t> tris;
  bumpySphere(tris, 5, {5, 5, 5}, 4.0f);
  flatGrid(tris, 40, 0.5f);
  CKDTree tree;
  ASSERT_TRUE(tree.build(tris, false));
  const bruteForce_t oracle(tris);
  enum bound_t { none, beyondNearest, shortOfNearest, zero, kinds };
  const char* names[kinds] = {"no bound", "just beyond the nearest hit", "short of the nearest hit", "zero"};
  const packetKind packets[] = {packetKind::coherent, packetKind::mixedOctants, packetKind::zeroComponent};
  rng_t r(41);
  int bounded = 0;
  for (int k = 0; k < 120; ++k) {
    const rayPacket8_t p = makePacket(r, tree.bounds, packets[k % 3]);
    rayHit_t want[8], preset[8], packetHits[8];
    for (int i = 0; i < 8; ++i) {
      kdray_t ray;
      extractRay(p, ray, i);
      want[i] = noHit();
      oracle.trace(ray, want[i]);
      preset[i] = noHit();
      const bool hit = want[i].hitId != kNoHit;
      switch ((i + k) % kinds) {
        case beyondNearest: preset[i].t = hit ? 1.001f * want[i].t : 1.0f; break;
        case shortOfNearest: preset[i].t = hit ? 0.999f * want[i].t : 1.0f; break;
        case zero: preset[i].t = 0.0f; break;
        default: break;
      }
      packetHits[i] = preset[i];
    }
    tree.intersectPacket(p, packetHits);
    for (int i = 0; i < 8; ++i) {
      const int kind = (i + k) % kinds;
      SCOPED_TRACE(::testing::Message() << "packet " << k << " lane " << i << ": " << names[kind]);
      kdray_t ray;
      extractRay(p, ray, i);
      rayHit_t single = preset[i];
      tree.intersectRay(ray, single);
      for (const rayHit_t& got : {packetHits[i], single}) {
        if (kind == none || (kind == beyondNearest && want[i].hitId != kNoHit)) {
          expectSameHit(got, want[i]);
          EXPECT_EQ(got.t, want[i].t);
        } else {
          EXPECT_EQ(got.hitId, kNoHit);
          EXPECT_EQ(got.t, preset[i].t);
          bounded += want[i].hitId != kNoHit;
        }
      }
    }
  }
  EXPECT_GT(bounded, 100);
}
