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

using namespace dravcore;
using namespace kdscenes;

namespace {

const kdnode_t& root(const CKDTree& t) { return t.nodes[1]; }

// `count` triangles sharing the origin, turning about it, each half the size of the one before.
void shrinkingFan(GArray<triangle_t>& out, int count) {
  float r = 1.0f;
  for (int i = 0; i < count; ++i, r *= 0.5f) {
    const double a = 2.0 * M_PI * i / 7.0;
    add(out, {0, 0, 0},
        {r * static_cast<float>(std::cos(a)), r * static_cast<float>(std::sin(a)), 0.5f * r},
        {r * static_cast<float>(std::cos(a + 1.0)), r * static_cast<float>(std::sin(a + 1.0)), -0.25f * r});
  }
}
bool isLeaf(const kdnode_t& n) { return (n.word >> 30) == 3; }

// Walks every node: inner nodes point at two children inside the array, leaves at a header
// inside leafData whose count is a multiple of 8.
void expectWellFormed(const CKDTree& t) {
  std::vector<uint32_t> stack{1};
  while (!stack.empty()) {
    const kdnode_t n = t.nodes[stack.back()];
    stack.pop_back();
    if (isLeaf(n)) {
      ASSERT_LT(int64_t{n.payload}, t.leafData.size);
      const int32_t count = static_cast<int32_t>(t.leafData[n.payload].w[0]);
      ASSERT_EQ(count % 8, 0);
      ASSERT_LE(int64_t{n.payload} + (count == 0 ? 0 : 1 + count / 8 * 10), t.leafData.size);
      ASSERT_LE(n.word & 0x3FFFFFFFu, 62u);
    } else {
      const uint32_t c = n.word & 0x3FFFFFFFu;
      ASSERT_GE(c, 2u);
      ASSERT_LT(int64_t{c} + 1, t.nodes.size);
      stack.push_back(c);
      stack.push_back(c + 1);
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
      {"sixteen", 16, false, 16},         {"thirteen", 13, false, 16},
      {"degenerate only", -20, false, 0}, {"seventeen spanning the cell", 17, true, 24},
      {"seventeen apart", 17, false, -1},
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
      EXPECT_FALSE(isLeaf(root(tree)));
      continue;
    }
    ASSERT_TRUE(isLeaf(root(tree)));
    const uint32_t off = root(tree).payload;
    EXPECT_EQ(static_cast<int32_t>(tree.leafData[off].w[0]), c.rootCount);
    if (c.triangles < 0) {
      EXPECT_EQ(off, 0u);
      EXPECT_EQ(tree.bounds.min.x, FLT_MAX);
    }
    if (c.triangles == 13) {
      const auto* b = reinterpret_cast<const kdleafBlock_t*>(&tree.leafData[off + 1]);
      for (int l = 5; l < 8; ++l) EXPECT_EQ(b[1].id[l], 12u);
      EXPECT_EQ(b[1].ax[7], 24.0f);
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
    ASSERT_TRUE(isLeaf(root(tree)));
    const auto* b = reinterpret_cast<const kdleafBlock_t*>(&tree.leafData[root(tree).payload + 1]);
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

namespace {

// Order of radixSort32: by value, -0 before +0.
bool keyLess(float a, float b) {
  if (a != b) return a < b;
  return std::signbit(a) && !std::signbit(b);
}

std::vector<float> keySet(int64_t n, uint64_t seed, bool flat) {
  rng_t r(seed);
  std::vector<float> k(static_cast<size_t>(n));
  for (auto& v : k) {
    const uint32_t pick = r.next() % 10;
    if (flat) v = 2.5f;
    else if (pick == 0) v = FLT_MAX;
    else if (pick == 1) v = -FLT_MAX;
    else if (pick == 2) v = (r.next() & 1) ? -0.0f : 0.0f;
    else v = r.range(-100.0f, 100.0f);
  }
  return k;
}

}  // namespace

TEST(KDTreeSort, RadixAndBucketSortsAgreeWithStdSort) {
  struct case_t {
    int64_t n;
    bool flat;  // every key equal: lo = hi
    float lo, hi;
  };
  // Ranges: the keys' own finite range (FLT_MAX keys above it), lo = hi, and an inverted range.
  const case_t cases[] = {{1, false, -100, 100},     {17, false, -100, 100},           {1000, false, -100, 100},
                          {70000, false, -100, 100}, {65536, true, 2.5f, 2.5f},        {200000, false, -100, 100},
                          {40000, false, 0, 0},      {30000, false, FLT_MAX, -FLT_MAX}};
  for (int participants : {1, 8}) {
    PoolOf pool(participants);
    for (const case_t& c : cases) {
      SCOPED_TRACE(::testing::Message() << "n " << c.n << " participants " << participants);
      std::vector<float> keys = keySet(c.n, static_cast<uint64_t>(c.n), c.flat);
      std::vector<float> expect = keys;
      std::sort(expect.begin(), expect.end(), keyLess);

      std::vector<float> src = keys, dst(keys.size());
      radixSort32(reinterpret_cast<uint32_t*>(src.data()), reinterpret_cast<uint32_t*>(dst.data()), c.n);
      EXPECT_EQ(0, std::memcmp(dst.data(), expect.data(), dst.size() * sizeof(float)));

      std::vector<float> shared = keys;
      globalThreadPool().runOnAllThreads([&] { parallelBucketSort(shared.data(), c.lo, c.hi, c.n); });
      EXPECT_EQ(0, std::memcmp(shared.data(), expect.data(), shared.size() * sizeof(float)));
    }
  }
}
