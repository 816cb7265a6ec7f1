// KD-tree build: the shape of the tree on small inputs, bounded depth and memory on large and
// adversarial ones, and the key sorts.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "core_system/thread_pool.h"
#include "kdtree_scenes.h"
#include "mediums/kdtree.h"
#include "mediums/kdtree_split.h"

using namespace dravcore;
using namespace kdscenes;

namespace {

const kdnode_t& root(const CKDTree& t) { return t.nodes[1]; }

// `count` triangles sharing the origin, turning about it, each half the size of the one before;
// each drawn as a block of eight turned a little apart, so that a split weighs them as the leaf
// test does.
void shrinkingFan(GArray<triangle_t>& out, int count) {
  float r = 1.0f;
  for (int i = 0; i < count; ++i, r *= 0.5f)
    for (int copy = 0; copy < 8; ++copy) {
      const double a = 2.0 * M_PI * i / 7.0 + 0.01 * copy;
      add(out, {0, 0, 0}, {r * static_cast<float>(std::cos(a)), r * static_cast<float>(std::sin(a)), 0.5f * r},
          {r * static_cast<float>(std::cos(a + 1.0)), r * static_cast<float>(std::sin(a + 1.0)), -0.25f * r});
    }
}

// Walks every node: inner nodes point at two children inside the array, leaves at a header
// inside leafData whose count is a multiple of 8.
void expectWellFormed(const CKDTree& t) {
  std::vector<uint32_t> stack{1};
  while (!stack.empty()) {
    const kdnode_t n = t.nodes[stack.back()];
    stack.pop_back();
    if (n.isLeaf()) {
      ASSERT_LT(int64_t{n.leafOffset()}, t.leafData.size);
      const int32_t count = static_cast<int32_t>(t.leafData[n.leafOffset()].w[0]);
      ASSERT_EQ(count % 8, 0);
      ASSERT_LE(int64_t{n.leafOffset()} + (count == 0 ? 0 : 1 + count / 8 * 10), t.leafData.size);
      ASSERT_LE(n.leafDepth(), 62u);
    } else {
      ASSERT_GE(n.child(0), 2u);
      ASSERT_LT(int64_t{n.child(1)}, t.nodes.size);
      stack.push_back(n.child(0));
      stack.push_back(n.child(1));
    }
  }
}

}  // namespace

TEST(KDTreeBuild, SmallInputsGiveTheExpectedRoot) {
  PoolOf pool(4);
  struct case_t {
    const char* name;
    int triangles;      // copies of a small triangle, or degenerate ones when negative
    bool spanning;      // triangles spanning the whole cell
    int32_t rootCount;  // leaf header count of the root, -1 when the root must be split
  };
  const case_t cases[] = {
      {"eight", 8, false, 8},
      {"five", 5, false, 8},
      {"degenerate only", -20, false, 0},
      {"thirteen spanning the cell", 13, true, 16},
      {"seventeen spanning the cell", 17, true, 24},
      {"nine apart: two blocks do not pay for a step", 9, false, 16},
      {"twenty-five apart", 25, false, -1},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    GArray<triangle_t> tris;
    for (int i = 0; i < std::abs(c.triangles); ++i) {
      const float x = static_cast<float>(i) * 2.0f;
      if (c.triangles < 0) add(tris, {x, 0, 0}, {x, 0, 0}, {x, 1, 0});
      else if (c.spanning)
        add(tris, {0, 0, 0}, {1, 1, 0}, {static_cast<float>(i % 2), 1.0f - static_cast<float>(i % 2), 1});
      else add(tris, {x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0.5f});
    }
    CKDTree tree;
    ASSERT_TRUE(tree.build(tris, false));
    expectWellFormed(tree);
    if (c.rootCount < 0) {
      EXPECT_FALSE(root(tree).isLeaf());
      continue;
    }
    ASSERT_TRUE(root(tree).isLeaf());
    const uint32_t off = root(tree).leafOffset();
    EXPECT_EQ(static_cast<int32_t>(tree.leafData[off].w[0]), c.rootCount);
    if (c.triangles < 0) {
      EXPECT_EQ(off, 0u);
      EXPECT_EQ(tree.bounds.min.x, FLT_MAX);
    }
    // Lanes past the last triangle of the last block repeat it.
    if (c.triangles > 0 && c.triangles % 8 != 0) {
      const auto* last = reinterpret_cast<const kdleafBlock_t*>(&tree.leafData[off + 1]) + (c.rootCount / 8 - 1);
      const auto lastId = static_cast<uint32_t>(c.triangles - 1);
      for (int l = c.triangles % 8; l < 8; ++l) {
        EXPECT_EQ(last->id[l], lastId);
        EXPECT_EQ(last->ax[l], tris[lastId].v[0].x);
        EXPECT_EQ(last->cx[l], tris[lastId].v[2].x);
      }
    }
  }
}

TEST(KDTreeBuild, EmptyInputIsAnEmptyTreeThatFindsNothing) {
  PoolOf pool(2);
  CKDTree tree;
  GArray<triangle_t> none;
  ASSERT_TRUE(tree.build(none, false));
  EXPECT_EQ(tree.nodes.size, 0);
  rayPacket8_t p{};
  for (int i = 0; i < 8; ++i) setRay(p, i, {0, 0, -1}, {0.1f, 0.2f, 1});
  finish(p);
  rayHit_t hits[8];
  for (auto& h : hits) h = noHit();
  tree.intersectPacket(p, hits);
  for (auto& h : hits) EXPECT_EQ(h.hitId, kNoHit);
}

TEST(KDTreeBuild, DuplicatesAreDroppedOnlyWhenAsked) {
  PoolOf pool(2);
  GArray<triangle_t> tris;
  add(tris, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  add(tris, {0, 1, 0}, {0, 0, 0}, {1, 0, 0});  // the same corners in another order
  add(tris, {0, 0, 1}, {1, 0, 1}, {0, 1, 1});
  for (bool remove : {false, true}) {
    CKDTree tree;
    ASSERT_TRUE(tree.build(tris, remove));
    ASSERT_TRUE(root(tree).isLeaf());
    const auto* b = reinterpret_cast<const kdleafBlock_t*>(&tree.leafData[root(tree).leafOffset() + 1]);
    std::vector<uint32_t> ids(b->id, b->id + 8);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 1u) > 0, !remove);
  }
}

TEST(KDTreeBuild, AdversarialAndLargeScenesStayBounded) {
  PoolOf pool(8);
  struct case_t {
    const char* name;
    void (*make)(GArray<triangle_t>&);
    int32_t depthAtMost;  // splits that do not pay for themselves end the descent well before 62
  };
  const case_t cases[] = {
      // Each triangle half the size of the one before: at every scale a split separates the
      // smaller ones, all sharing the centre, so the descent ends only at the cap.
      {"shrinking fan around one point", [](GArray<triangle_t>& t) { shrinkingFan(t, 40); }, 62},
      {"flat grid 100k", [](GArray<triangle_t>& t) { flatGrid(t, 224, 0.5f); }, 24},
      {"degenerates and duplicates", [](GArray<triangle_t>& t) { degenerateMix(t, 3000, 5); }, 40},
      {"300k torus", [](GArray<triangle_t>& t) { bumpyTorus(t, 390, 390, 10.0f, 3.0f); }, 40},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    GArray<triangle_t> tris;
    c.make(tris);
    CKDTree tree;
    ASSERT_TRUE(tree.build(tris, false));
    expectWellFormed(tree);
    const CKDTree::stats_t s = tree.statistics();
    EXPECT_LE(s.maxDepth, c.depthAtMost);
    if (std::string(c.name) == "shrinking fan around one point") {
      EXPECT_EQ(s.maxDepth, 62);
    }
#ifndef __SANITIZE_THREAD__  // ThreadSanitizer's shadow memory multiplies the resident size
    if (tris.size >= 300000) {
      rusage use;
      getrusage(RUSAGE_SELF, &use);
      EXPECT_LT(use.ru_maxrss, 1024 * 1024) << "peak resident kB";  // below 1 GB over the whole run
    }
#endif
  }
}

// A reference entering a child keeps a box that holds every point of its triangle on the
// child's side of the plane: checked on sampled points and on the edges' exact crossings, in
// double precision, for scales and offsets where float rounding of the crossings is coarse.
TEST(KDTreeBuild, ChildBoxesHoldTheTrianglesPartOnTheirSide) {
  struct case_t {
    const char* name;
    double offset, size;  // corners uniform in offset + [-size, size]^3
  };
  const case_t cases[] = {{"unit", 0.0, 1.0},
                          {"far from the origin", 1.0e5, 3.0},
                          {"wide", 0.0, 1.0e6},
                          {"tiny", 0.0, 1.0e-20},
                          {"tiny far from the origin", 7.0, 1.0e-4}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    rng_t r(5);
    int straddling = 0;
    for (int k = 0; k < 400; ++k) {
      triangle_t t;
      for (auto& v : t.v)
        v = vec3_t<float>(static_cast<float>(c.offset + c.size * r.range(-1, 1)),
                          static_cast<float>(c.offset + c.size * r.range(-1, 1)),
                          static_cast<float>(c.offset + c.size * r.range(-1, 1)));
      kdref_t ref{};
      for (int a = 0; a < 3; ++a) {
        ref.box[a] = std::min(t.v[0][a], std::min(t.v[1][a], t.v[2][a]));
        ref.box[a + 3] = std::max(t.v[0][a], std::max(t.v[1][a], t.v[2][a]));
      }
      ref.flags = 3u << 30;  // triangle 0, flat on no axis
      const uint32_t axis = r.next() % 3;
      // A plane strictly inside the extent, or through a corner (k % 4 == 0).
      float split = k % 4 == 0 ? t.v[r.next() % 3][axis]
                               : ref.box[axis] + (ref.box[axis + 3] - ref.box[axis]) * r.range(0.05f, 0.95f);
      const int side = kdsplit::sideOf(ref, &t, axis, split);
      if (side != 3) continue;
      ++straddling;
      kdref_t below, above;
      kdsplit::splitStraddling(ref, &t, axis, split, below, above);
      auto expectHeld = [&](const double p[3]) {
        for (const kdref_t* child : {&below, &above}) {
          const bool isBelow = child == &below;
          if (isBelow ? p[axis] > split : p[axis] < split) continue;
          for (int a = 0; a < 3; ++a) {
            ASSERT_LE(static_cast<double>(child->box[a]), p[a]) << "axis " << a << (isBelow ? " below" : " above");
            ASSERT_GE(static_cast<double>(child->box[a + 3]), p[a]) << "axis " << a << (isBelow ? " below" : " above");
          }
        }
      };
      double p[3];
      for (int s = 0; s < 64; ++s) {
        double u = r.uniform(), v = r.uniform();
        if (u + v > 1.0) u = 1.0 - u, v = 1.0 - v;
        for (int a = 0; a < 3; ++a)
          p[a] = t.v[0][a] + u * (static_cast<double>(t.v[1][a]) - t.v[0][a]) +
                 v * (static_cast<double>(t.v[2][a]) - t.v[0][a]);
        expectHeld(p);
      }
      for (int e = 0; e < 3; ++e) {
        const vec3_t<float>&a0 = t.v[e], &a1 = t.v[(e + 1) % 3];
        if ((a0[axis] < split) == (a1[axis] < split) || a0[axis] == a1[axis]) continue;
        const double f = (static_cast<double>(split) - a0[axis]) / (static_cast<double>(a1[axis]) - a0[axis]);
        for (int a = 0; a < 3; ++a) p[a] = a0[a] + (static_cast<double>(a1[a]) - a0[a]) * f;
        p[axis] = split;
        expectHeld(p);
      }
    }
    EXPECT_GT(straddling, 200);
  }
}

// Scenes whose splits are hard for the binned search and the plane clipping: all references
// but one in one bin of the root, long slivers crossing a dense soup far from the origin (every
// level clips them), and triangles with no area among them. Every ray's nearest hit, traced
// alone and in packets, is the brute-force search's.
TEST(KDTreeBuild, ClusteredAndClippedScenesKeepTheNearestHits) {
  PoolOf pool(8);
  struct case_t {
    const char* name;
    void (*make)(GArray<triangle_t>&);
  };
  const case_t cases[] = {
      {"all but one reference in one bin",
       [](GArray<triangle_t>& t) {
         randomSoup(t, 2000, 0.5f, 0.05f, 3);
         add(t, {60, 60, 60}, {61, 60, 60}, {60, 61, 60});
       }},
      {"slivers through a soup far from the origin",
       [](GArray<triangle_t>& t) {
         GArray<triangle_t> soup;
         randomSoup(soup, 6000, 20.0f, 0.3f, 7);
         rng_t r(9);
         for (int i = 0; i < 200; ++i) {
           const vec3_t<float> a(r.range(0, 20), r.range(0, 20), r.range(0, 20));
           const vec3_t<float> b(r.range(0, 20), r.range(0, 20), r.range(0, 20));
           soup.push_back(triangle_t{{a, b, b + vec3_t<float>(0.01f, r.range(-0.02f, 0.02f), 0.005f)}});
           // With no area: corners on one line.
           if (i % 4 == 0) soup.push_back(triangle_t{{a, b, a + (b - a) * 0.5f}});
         }
         const vec3_t<float> far(4.0e4f, -3.0e4f, 1.0e4f);
         for (const triangle_t& s : soup) add(t, s.v[0] + far, s.v[1] + far, s.v[2] + far);
       }},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    GArray<triangle_t> tris;
    c.make(tris);
    CKDTree tree;
    ASSERT_TRUE(tree.build(tris, false));
    expectWellFormed(tree);
    const bruteForce_t oracle(tris);
    rng_t r(13);
    int hits = 0;
    for (int k = 0; k < 150; ++k) {
      // Rays aimed at points of random triangles (slivers included), from every direction.
      rayPacket8_t p{};
      const float back = 2.0f * length(tree.bounds.max - tree.bounds.min) + 1.0f;
      for (int i = 0; i < 8; ++i) {
        const triangle_t& t = tris[static_cast<int64_t>(r.next() % static_cast<uint64_t>(tris.size))];
        float u = r.uniform(), v = r.uniform();
        if (u + v > 1.0f) u = 1.0f - u, v = 1.0f - v;
        const vec3_t<float> target = t.v[0] + (t.v[1] - t.v[0]) * u + (t.v[2] - t.v[0]) * v;
        const vec3_t<float> dir(r.range(-1, 1), r.range(-1, 1), r.range(-1, 1));
        setRay(p, i, target - dir * back, dir);
      }
      finish(p);
      rayHit_t packetHits[8];
      for (auto& h : packetHits) h = noHit();
      tree.intersectPacket(p, packetHits);
      for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(::testing::Message() << "packet " << k << " lane " << i);
        kdray_t ray;
        extractRay(p, ray, i);
        rayHit_t single = noHit(), want = noHit();
        tree.intersectRay(ray, single);
        oracle.trace(ray, want);
        for (const rayHit_t& got : {single, packetHits[i]}) {
          ASSERT_EQ(got.hitId == kNoHit, want.hitId == kNoHit);
          if (want.hitId != kNoHit) {
            EXPECT_NEAR(got.t, want.t, 1e-5f * std::max(1.0f, want.t));
          }
        }
        hits += want.hitId != kNoHit;
      }
    }
    EXPECT_GT(hits, 600);
  }
}
