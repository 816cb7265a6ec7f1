// Named attributes, pools, pool lists and streams.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core_system/timestamp.h"
#include "sdf/attributes.h"
#include "sdf/sdf_pool.h"
#include "sdf_test_util.h"

using namespace sdftest;
using dravcore::attrBase_t;
using dravcore::GArray;
using dravcore::sdfPoolList;
using dravcore::sdfStream_t;

namespace {

// Turns a GArray of characters into a std::string through its str(), so EXPECT_EQ can compare type
// names as text and print them when a check fails.
std::string text(const GArray<char>& t) { return t.str(); }

}  // namespace

TEST(SdfAttributes, TypeNamesDecideTheType) {
  EXPECT_EQ(text(dravcore::typeNameVec3Float()), "vec3_t<float>");
  // create takes the default value that later resizes copy into new entries; it returns null when
  // allocation fails, which is why both pointers are checked before use.
  attr_t<float>* f = attr_t<float>::create(1.5f);
  attr_t<vec3f>* v = attr_t<vec3f>::create(vec3f(1.0f, 2.0f, 3.0f));
  ASSERT_TRUE(f && v);
  EXPECT_EQ(text(f->typeName()), "float");
  EXPECT_EQ(text(v->typeName()), "vec3_t<float>");
  // A float element is 4 bytes and a vec3_t<float> element is three floats, 12 bytes;
  // attributeElementSize must report the same size as the elementSize field.
  EXPECT_EQ(f->elementSize, 4u);
  EXPECT_EQ(v->elementSize, 12u);
  EXPECT_EQ(dravcore::attributeElementSize(*f), 4u);
  EXPECT_EQ(dravcore::attributeElementSize(*v), 12u);
  EXPECT_TRUE(f->isFloat());
  EXPECT_FALSE(f->isVec3Float());
  EXPECT_TRUE(v->isVec3Float());
  EXPECT_FALSE(v->isFloat());
  // Destroyed through the base, as owners do.
  attrBase_t* owned[] = {f, v};
  // Deleting through attrBase_t* is only well defined if the base class has a virtual destructor.
  for (attrBase_t* a : owned) delete a;
}

TEST(SdfAttributes, ResizeReserveCloneAndDefaults) {
  attr_t<vec3f>* a = attr_t<vec3f>::create(vec3f(7.0f, 8.0f, 9.0f));
  ASSERT_NE(a, nullptr);
  // Growing the attribute from empty to 5 fills all five slots with the default (7, 8, 9).
  ASSERT_TRUE(a->resize(5));
  EXPECT_EQ(a->size(), 5);
  for (const vec3f& x : a->values) EXPECT_EQ(x, vec3f(7.0f, 8.0f, 9.0f));
  a->values[2] = vec3f(0.0f);
  // Shrinking to 3 drops slots 3 and 4; growing to 4 refills slot 3 with the default, while slot 2
  // keeps the zero written just above.
  ASSERT_TRUE(a->resize(3));
  ASSERT_TRUE(a->resize(4));  // regrown entries take the default again
  EXPECT_EQ(a->values[3], vec3f(7.0f, 8.0f, 9.0f));
  EXPECT_EQ(a->values[2], vec3f(0.0f));
  // A negative size is refused, and the size stays at 4.
  EXPECT_FALSE(a->resize(-1));
  EXPECT_EQ(a->size(), 4);
  EXPECT_EQ(a->data(), static_cast<const void*>(a->values.data));
  EXPECT_EQ(a->constData(), static_cast<const void*>(a->values.data));

  // reserve grows by exactly what is missing, and never shrinks.
  const int64_t cap = a->values.capacity;
  // If cap were 8, this would make the capacity exactly 18; the reserve(1) below keeps it at 18.
  ASSERT_TRUE(a->reserve(cap + 10));
  EXPECT_EQ(a->values.capacity, cap + 10);
  ASSERT_TRUE(a->reserve(1));
  EXPECT_EQ(a->values.capacity, cap + 10);

  // fillDefault overwrites every existing value, including the zero in slot 2, without changing
  // the size.
  a->fillDefault();
  for (const vec3f& x : a->values) EXPECT_EQ(x, vec3f(7.0f, 8.0f, 9.0f));

  // cloneEmpty copies the type and the default value but no values, so the clone starts at size 0
  // and its regrown slots hold (7, 8, 9).
  attrBase_t* clone = a->cloneEmpty();
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->size(), 0);
  EXPECT_TRUE(clone->isVec3Float());
  ASSERT_TRUE(clone->resize(2));
  EXPECT_EQ(static_cast<attr_t<vec3f>*>(clone)->values[1], vec3f(7.0f, 8.0f, 9.0f));
  delete clone;
  delete a;
}

TEST(SdfAttributes, AllocationFailuresLeaveValuesUnchanged) {
  attr_t<float>* a = attr_t<float>::create(2.0f);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->resize(3));
  const int64_t cap = a->values.capacity;
  {
    // While nomem is alive, every allocation fails; its destructor restores normal allocation at
    // the closing brace.
    NoMemory nomem;
    EXPECT_FALSE(a->resize(1000));
    EXPECT_FALSE(a->reserve(1000));
    EXPECT_EQ(a->cloneEmpty(), nullptr);
    EXPECT_EQ(attr_t<float>::create(0.0f), nullptr);
    // isFloat builds a reference type-name text, so it cannot succeed when allocation fails.
    EXPECT_FALSE(a->isFloat());  // the reference text cannot be built: no type matches
  }
  // None of the failed calls changed the size, the capacity or the stored values.
  EXPECT_EQ(a->size(), 3);
  EXPECT_EQ(a->values.capacity, cap);
  for (float x : a->values) EXPECT_EQ(x, 2.0f);
  delete a;
}

TEST(SdfAttributes, LookUpsByNameAndType) {
  sdfPoolList pools;
  // With no pools there is no counterexample, so the check passes.
  EXPECT_TRUE(dravcore::allAttributesAreVec3(pools, "velocity"));  // empty list

  sdfPool_t& p0 = pools.emplace_back();
  sdfPool_t& p1 = pools.emplace_back();
  p0.attributes["velocity"] = attr_t<vec3f>::create(vec3f(0.0f));
  p1.attributes["velocity"] = attr_t<vec3f>::create(vec3f(0.0f));
  p1.attributes["temp"] = attr_t<float>::create(0.0f);
  // A map entry may hold a null pointer; lookups must treat it as absent rather than dereference
  // it.
  p1.attributes["null"] = nullptr;
  EXPECT_NE(dravcore::findVec3Attribute(p0, "velocity"), nullptr);
  EXPECT_TRUE(dravcore::allAttributesAreVec3(pools, "velocity"));
  EXPECT_EQ(dravcore::findVec3Attribute(p1, "temp"), nullptr);      // another type
  EXPECT_EQ(dravcore::findVec3Attribute(p1, "null"), nullptr);      // null entry
  EXPECT_EQ(dravcore::findVec3Attribute(p1, "Velocity"), nullptr);  // names are exact
  EXPECT_FALSE(dravcore::allAttributesAreVec3(pools, "temp"));

  // Removing a name that is not present, such as "absent", does nothing; once "velocity" is gone
  // from p0, not every pool has it, so the check fails.
  p0.removeAttribute("velocity");
  p0.removeAttribute("absent");
  EXPECT_TRUE(p0.attributes.empty());
  EXPECT_FALSE(dravcore::allAttributesAreVec3(pools, "velocity"));
  p1.attributes.erase("null");
}

TEST(SdfPool, NewPoolAndReset) {
  sdfPool_t pool;
  EXPECT_STREQ(pool.distance.name, "voxel_grid");
  EXPECT_TRUE(pool.distance.empty());
  EXPECT_FALSE(pool.borderCached);
  EXPECT_EQ(pool.largestValue, 0.0f);
  EXPECT_EQ(pool.collisionOffset, 0.0f);
  EXPECT_EQ(pool.records.size, 0);
  EXPECT_EQ(pool.surfaceRecords.size, 0);
  pool.reset();  // an empty pool resets to itself
  EXPECT_TRUE(pool.distance.empty());

  // Gives the pool a 4 x 5 x 6 grid of 0.5-sized voxels from lattice (-2, -2, -2), with every
  // distance 1.
  buildPool(pool, 0.5f, -2, -2, -2, 4, 5, 6, [](int64_t, int64_t, int64_t) { return 1.0f; });
  pool.largestValue = 3.0f;
  pool.collisionOffset = 2.0f;
  pool.borderCached = true;
  ASSERT_TRUE(pool.records.resize(pool.distance.topology.count));
  ASSERT_TRUE(pool.surfaceRecords.push_back({1, 2, 3, dravcore::kFluidXMin | dravcore::kFluidZMax}));
  const int64_t surfaceCap = pool.surfaceRecords.capacity;
  const dravcore::fieldTopology_t grid = pool.distance.topology;

  // reset keeps the grid and largestValue but zeroes the distances, clears the offset, flag and
  // attributes, frees records (capacity 0), and keeps the capacity of surfaceRecords.
  pool.reset();
  EXPECT_TRUE(dravcore::topologyEqual(pool.distance.topology, grid));
  for (float d : pool.distance.data) ASSERT_EQ(d, 0.0f);
  EXPECT_EQ(pool.largestValue, 3.0f);
  EXPECT_EQ(pool.collisionOffset, 0.0f);
  EXPECT_FALSE(pool.borderCached);
  EXPECT_TRUE(pool.attributes.empty());
  EXPECT_EQ(pool.records.size, 0);
  EXPECT_EQ(pool.records.capacity, 0);
  EXPECT_EQ(pool.surfaceRecords.size, 0);
  EXPECT_EQ(pool.surfaceRecords.capacity, surfaceCap);
}

TEST(SdfPool, ListsAndStreams) {
  sdfStream_t stream;
  // A new stream has kind 2, stored as its first byte.
  EXPECT_EQ(stream.kind, 2);
  uint8_t firstByte;
  std::memcpy(&firstByte, &stream, 1);
  EXPECT_EQ(firstByte, 2);  // readers identify the object by its first byte

  for (int i = 0; i < 3; ++i) {
    sdfPool_t& p = stream.pools.emplace_back();
    p.largestValue = static_cast<float>(i);
    p.attributes["velocity"] = attr_t<vec3f>::create(vec3f(0.0f));
  }
  GArray<sdfPool_t*> ptrs;
  // collectSdfPools appends one pointer per pool in list order and returns the count; the null
  // already at slot 0 stays there, giving 4 entries.
  ASSERT_TRUE(ptrs.push_back(nullptr));  // appends after what is there
  EXPECT_EQ(dravcore::collectSdfPools(stream.pools, ptrs), 3);
  ASSERT_EQ(ptrs.size, 4);
  int64_t i = 1;
  for (sdfPool_t& p : stream.pools) EXPECT_EQ(ptrs[i++], &p);

  // clear sets changeStamp from the time-stamp counter, so it is at least the value read before
  // the call.
  const uint64_t before = dravcore::readTimeStampCounter();
  stream.clear();
  EXPECT_TRUE(stream.pools.empty());
  EXPECT_GE(stream.changeStamp, before);
  stream.pools.emplace_back();  // still usable
  dravcore::clearSdfPoolList(stream.pools);
  EXPECT_TRUE(stream.pools.empty());

  const uint32_t t0 = dravcore::monotonicMillis();
  stream.stampBuildClock();
  // Unsigned subtraction keeps the comparison correct even if the millisecond counter wraps
  // between the reads.
  EXPECT_LE(stream.buildClock - t0, dravcore::monotonicMillis() - t0);  // read between the two
}

TEST(SdfPool, TriangleNormal) {
  struct normalCase_t {
    vec3f p0, p1, p2, n;
  } cases[] = {
      {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
      {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, -1}},  // the winding gives the side
      {{5, 5, 5}, {5, 5, 9}, {5, 7, 5}, {-1, 0, 0}},  // scaled edges, off the origin
      {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},   // three equal points
      {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {0, 0, 0}},   // colinear
  };
  for (const normalCase_t& c : cases) {
    // Starting from 9 shows that triangleNormal overwrites n even for degenerate triangles.
    vec3f n(9.0f);
    // The result is the normalised cross product (p1 - p0) x (p2 - p0), or zero when it has no
    // length. For example, (0, 0, 4) x (0, 2, 0) = (-8, 0, 0), which normalises to (-1, 0, 0).
    dravcore::triangleNormal(dravcore::triangle_t{{c.p0, c.p1, c.p2}}, n);
    EXPECT_EQ(n, c.n) << n.x << " " << n.y << " " << n.z;
  }
}
