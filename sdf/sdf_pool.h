// SDF pools and SDF streams.
//
// One SDF is an sdfPool_t: a voxel field of signed distances in world units (positive
// inside the solid), the nearest mesh triangle of every voxel, named per-voxel attributes,
// and the solver's cached list of the solid's surface voxels. The pools of one source
// travel between nodes in an sdfStream_t, the object behind a "VLX_SDF_1.2" value; the
// value carried is the stream's address, and the stream's layout is a contract between
// the plug-ins (guarded below).
//
// A voxel is solid when its distance is greater than collision offset x voxel size, or
// is not a number (sdfVoxelIsSolid); every mask stamp and the solver's border cache use
// that one rule.
//
// Pools, streams and attributes take no locks: they are built on one thread (or by
// disjoint pool jobs) and read by later nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "core_system/garray.h"
#include "math/field3d.h"
#include "math/vec.h"
#include "sdf/attributes.h"

namespace dravcore {

// Nearest-triangle record of one voxel: barycentric weights of the triangle's corners 0
// and 1 scaled by 65534 (corner 2 takes the rest), and the triangle's index in the whole
// voxelized mesh.
struct sdfTriRef_t {
  uint16_t u;
  uint16_t v;
  uint32_t triangle;
};
static_assert(sizeof(sdfTriRef_t) == 8 && offsetof(sdfTriRef_t, v) == 2 && offsetof(sdfTriRef_t, triangle) == 4,
              "nearest-triangle record layout");

// Fluid-neighbour bits of a surface record; the same bit values as the fluid grid's face mask.
enum : uint8_t {
  kFluidXMin = 1,
  kFluidXMax = 2,
  kFluidYMin = 4,
  kFluidYMax = 8,
  kFluidZMin = 16,
  kFluidZMax = 32,
};

// One solid voxel of the pool's grid interior with at least one non-solid face neighbour:
// its pool-local voxel indices and which of its six neighbours are not solid.
struct surfaceRecord_t {
  int64_t x, y, z;
  uint8_t fluidBits;  // kFluidXMin | ... for the neighbours x - 1, x + 1, y - 1, y + 1, z - 1, z + 1
};
static_assert(offsetof(surfaceRecord_t, y) == 8 && offsetof(surfaceRecord_t, z) == 16 &&
                  offsetof(surfaceRecord_t, fluidBits) == 24 && sizeof(surfaceRecord_t) == 32,
              "surface record layout");

// Attribute map of a pool; the pool owns the attributes.
using sdfAttributeMap_t = std::unordered_map<std::string, attrBase_t*>;

struct sdfPool_t {
  GArray<sdfTriRef_t> records;             // one per voxel of `distance` when built from a mesh
  sdfAttributeMap_t attributes;            // unique names, one value per voxel of `distance` each
  GArray<surfaceRecord_t> surfaceRecords;  // the solid's border voxels, built by the solver
  bool borderCached = false;               // surfaceRecords are valid
  CDataField3D<float> distance;            // world units, positive inside; named "voxel_grid"
  float largestValue = 0.0f;               // the largest distance (depth of the deepest voxel)
  float collisionOffset = 0.0f;            // in voxels; see sdfVoxelIsSolid

  // No records, attributes or surface records; an empty distance field.
  sdfPool_t() = default;
  // reset, then every storage freed.
  ~sdfPool_t();
  // Pools live in place inside their list (their addresses are handed around).
  sdfPool_t(const sdfPool_t&) = delete;
  sdfPool_t& operator=(const sdfPool_t&) = delete;

  // Back to the empty state, keeping the distance grid (all values 0) and the largest value:
  // records' storage released, attributes destroyed, surface records emptied (storage kept),
  // border cached false, collision offset 0.
  void reset();
  // Destroys the named attribute, when present, and erases its entry.
  void removeAttribute(const std::string& name);

  // Distance above which a voxel is solid: collision offset x voxel size.
  float solidThreshold() const { return collisionOffset * distance.topology.voxel; }
};

// A voxel whose distance is greater than the threshold, or is not a number, is solid.
inline bool sdfVoxelIsSolid(float distance, float threshold) { return !(distance <= threshold); }

// A list of pools; pool addresses stay valid while the list lives. clear() destroys the
// pools front to back and leaves the list usable.
using sdfPoolList = std::list<sdfPool_t>;

// The object behind a "VLX_SDF_1.2" value.
struct sdfStream_t {
  uint8_t kind = 2;
  sdfPoolList pools;           // in build order
  uint64_t changeStamp = 0;    // time-stamp counter at the last change of the pools or their attributes
  uint64_t triangleCount = 0;  // triangles of the last mesh voxelization (0 for a primitive)
  uint32_t buildClock = 0;     // monotonic milliseconds at the end of the last successful rebuild

  sdfStream_t() = default;
  sdfStream_t(const sdfStream_t&) = delete;
  sdfStream_t& operator=(const sdfStream_t&) = delete;

  // Destroys every pool front to back, leaves the list empty and writes a fresh change stamp.
  void clear();
  // Writes a fresh change stamp.
  void touch();
  // Writes the current monotonic millisecond clock into the build clock.
  void stampBuildClock();
};

// The list type is not standard-layout, so offsetof is only conditionally supported; g++
// supports it for classes without virtual bases, which is all the check needs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(sdfPoolList) == 24, "pool list is three words");
static_assert(offsetof(sdfStream_t, kind) == 0 && offsetof(sdfStream_t, pools) == 8, "SDF stream layout");
static_assert(offsetof(sdfStream_t, changeStamp) == 32 && offsetof(sdfStream_t, triangleCount) == 40 &&
                  offsetof(sdfStream_t, buildClock) == 48,
              "SDF stream layout");
static_assert(sizeof(sdfStream_t) == 56, "SDF stream layout");
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------- pool lists

// Destroys every pool front to back and leaves the list empty.
void clearSdfPoolList(sdfPoolList& pools);
// The same, then a fresh change stamp into `changeStamp` (a stream's, or a list kept with its
// own stamp, such as the solver's obstacle union).
void clearPoolList(sdfPoolList& pools, uint64_t& changeStamp);

// Appends the address of each pool, in list order, by the array's append rule (an address
// that cannot be appended is left out). Returns the list's length.
int64_t collectSdfPools(sdfPoolList& pools, GArray<sdfPool_t*>& out);

// ---------------------------------------------------------------------- attribute look-ups

// The pool's attribute of that name as a vec3_t<float> attribute; null when absent, null,
// or not of that type.
attr_t<vec3_t<float>>* findVec3Attribute(sdfPool_t& pool, const std::string& name);
const attr_t<vec3_t<float>>* findVec3Attribute(const sdfPool_t& pool, const std::string& name);
// True when every pool of the list has a vec3_t<float> attribute of that name (true for an
// empty list).
bool allAttributesAreVec3(const sdfPoolList& pools, const std::string& name);

// ---------------------------------------------------------------------- geometry

// Unit face normal (V1 - V0) x (V2 - V0) / length; (0, 0, 0) for a triangle of zero area.
void triangleNormal(const triangle_t& triangle, vec3_t<float>& normal);
void triangleNormal(const vec3_t<float>& p0, const vec3_t<float>& p1, const vec3_t<float>& p2, vec3_t<float>& normal);

}  // namespace dravcore
