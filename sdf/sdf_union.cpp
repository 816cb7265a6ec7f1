// Union of SDF pools.
#include "sdf/sdf_union.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

#include "core_system/logging.h"
#include "core_system/timestamp.h"
#include "math/field_limits.h"

namespace dravcore {
namespace {

// Distance from which a source voxel's records and attributes are copied.
float qualifyingThreshold(const sdfPool_t& source) {
  // The threshold is v × (collisionOffset − 1.1). A source voxel qualifies when its distance d
  // satisfies d − v × offset ≥ −1.1 v, so it reaches 1.1 voxels outside the shifted surface.
  // Example: v = 0.1 and offset 2 give 0.2 − 0.11 = 0.09, so voxels with d ≥ 0.09 qualify.
  const float v = source.distance.topology.voxel;
  return v * source.collisionOffset - v * 1.1f;
}

// Calls fn(sourceIndex, destinationIndex) for every qualifying source voxel of the overlap.
template <typename Fn>
void forQualifyingVoxels(const sdfPool_t& source, const CDataField3D<float>& destination, Fn fn) {
  const fieldTopology_t& s = source.distance.topology;
  const fieldTopology_t& d = destination.topology;
  // Both grids are walked in the shared lattice indices of their overlap. A source that misses the
  // destination calls fn zero times.
  const voxelBounds_t o = gridOverlap(s, 0, d, 0);
  if (o.empty()) return;
  const float t = qualifyingThreshold(source);
  const float* dist = source.distance.data.data;
  for (int64_t z = o.lo[2]; z < o.hi[2]; ++z)
    for (int64_t y = o.lo[1]; y < o.hi[1]; ++y) {
      // Each row base subtracts the x origin, so adding the absolute lattice x gives the linear
      // index. Example: slice 64, nx 8, origin (2, 0, 1), z = 3, y = 1, x = 5 gives 64·2 + 8·1 − 2
      // + 5 = 139.
      const int64_t sRow = s.slice * (z - s.oz) + s.nx * (y - s.oy) - s.ox;
      const int64_t dRow = d.slice * (z - d.oz) + d.nx * (y - d.oy) - d.ox;
      for (int64_t x = o.lo[0]; x < o.hi[0]; ++x) {
        // The test is a negated greater-than, so a NaN source distance also counts as qualifying.
        if (!(t > dist[sRow + x])) fn(sRow + x, dRow + x);
      }
    }
}

bool sameTypeName(const attrBase_t& a, const attrBase_t& b) {
  // Types match only when both type names have the same length and the same bytes.
  const GArray<char> ta = a.typeName(), tb = b.typeName();
  return ta.length() == tb.length() && std::memcmp(ta.c_str(), tb.c_str(), static_cast<size_t>(ta.length())) == 0;
}

// The pools' storage given back (they are about to be destroyed with their list).
void releasePool(sdfPool_t& pool) {
  // The distance field and both record arrays are freed individually after reset, so their storage
  // goes back even though the pool object stays in its list.
  pool.reset();
  pool.distance.free();
  pool.records.release();
  pool.surfaceRecords.release();
}

}  // namespace

std::vector<uint64_t> findOverlapClusters(const std::vector<std::vector<int64_t>>& neighbours,
                                          std::vector<int64_t>& componentOf) {
  const int64_t n = static_cast<int64_t>(neighbours.size());
  // The value −1 marks a node as not yet reached. Every neighbour index must lie in [0, n).
  componentOf.assign(static_cast<size_t>(n), -1);
  std::vector<uint64_t> sizes;
  std::vector<int64_t> queue;  // grows as needed
  int64_t c = 0;
  for (int64_t start = 0; start < n; ++start) {
    if (componentOf[start] >= 0) continue;
    queue.clear();
    queue.push_back(start);
    componentOf[start] = c;
    // The queue is scanned by a head index instead of popped, so at the end it holds exactly the
    // nodes of the component, each pushed once.
    for (size_t head = 0; head < queue.size(); ++head) {
      for (int64_t nb : neighbours[static_cast<size_t>(queue[head])]) {
        if (componentOf[static_cast<size_t>(nb)] >= 0) continue;
        componentOf[static_cast<size_t>(nb)] = c;
        queue.push_back(nb);
      }
    }
    // The queue length is therefore the component size. The sizes sum to n.
    sizes.push_back(queue.size());
    ++c;
  }
  return sizes;
}

void stampSdfMax(const sdfPool_t& source, CDataField3D<float>& destination) {
  const fieldTopology_t& s = source.distance.topology;
  const fieldTopology_t& d = destination.topology;
  const voxelBounds_t o = gridOverlap(s, 0, d, 0);
  if (o.empty()) return;
  // The collision offset is counted in voxels of the source grid.
  const float c = source.collisionOffset * s.voxel;
  for (int64_t z = o.lo[2]; z < o.hi[2]; ++z)
    for (int64_t y = o.lo[1]; y < o.hi[1]; ++y) {
      const float* in = source.distance.data.data + s.slice * (z - s.oz) + s.nx * (y - s.oy) - s.ox;
      float* out = destination.data.data + d.slice * (z - d.oz) + d.nx * (y - d.oy) - d.ox;
      for (int64_t x = o.lo[0]; x < o.hi[0]; ++x) {
        const float v = in[x] - c;
        // A destination that is not greater than v takes v, and so does a NaN destination.
        // Example: source 0.3, offset 1, voxel 0.1 give v = 0.2, so a destination of −0.5 becomes
        // 0.2 and one of 0.4 stays 0.4.
        if (!(out[x] > v)) out[x] = v;
      }
    }
}

void SDFBoxTransferAttrStamper(const sdfPool_t& source, sdfPool_t& destination) {
  if (source.distance.topology.voxel != destination.distance.topology.voxel) {
    logError("[SDFBoxTransferAttrStamper]: Input attribute pool has different voxel size!");
    return;
  }
  // A source without one record per voxel is skipped silently.
  if (source.records.size != source.distance.topology.count) return;
  const int64_t count = destination.distance.topology.count;
  // The destination is resized only when its size differs. Records of voxels no source qualifies
  // for are left as they were.
  if (destination.records.size != count && !destination.records.resize(count)) {
    logWarning("[SDFBoxTransferAttrStamper]: Unable to allocate attribute transfer field on outpool!");
    return;
  }
  const sdfTriRef_t* in = source.records.data;
  sdfTriRef_t* out = destination.records.data;
  // Sources are stamped in call order, so a later source's record overwrites an earlier one
  // wherever both qualify.
  forQualifyingVoxels(source, destination.distance, [&](int64_t si, int64_t di) { out[di] = in[si]; });
}

bool SDFBoxAttrStamper(const sdfPool_t& source, const std::string& name, sdfPool_t& destination) {
  const auto it = source.attributes.find(name);
  if (it == source.attributes.end() || !it->second) {
    logError("[SDFBoxAttrStamper]: Input attribute is not existing for stamping!");
    return false;
  }
  const attrBase_t& in = *it->second;
  auto dit = destination.attributes.find(name);
  if (dit != destination.attributes.end() && dit->second && !sameTypeName(in, *dit->second)) {
    logError("[SDFBoxAttrStamper]: Input and output attributes have different types!");
    return false;
  }
  if (source.distance.topology.voxel != destination.distance.topology.voxel) {
    logError("[SDFBoxAttrStamper]: Input attribute pool has different voxel size!");
    return false;
  }
  // When the destination has no entry under this name, or a null one, an empty clone of the
  // input's type is inserted.
  attrBase_t* out = dit != destination.attributes.end() ? dit->second : nullptr;
  bool created = false;
  if (!out) {
    out = in.cloneEmpty();
    if (out) {
      destination.attributes[name] = out;
      created = true;
    }
  }
  const int64_t count = destination.distance.topology.count;
  if (!out || (out->size() != count && !out->resize(count))) {
    // A newly created attribute is removed again on failure, so the pool is not left holding an
    // unsized attribute.
    if (created) destination.removeAttribute(name);
    logError("[SDFBoxVec3AttrStamper]: Unable to alloc buffer for attribute stamping!");
    return false;
  }
  const uint64_t bytes = attributeElementSize(in);
  // A zero element size, or a source without one value per voxel, counts as success but copies
  // nothing.
  if (bytes == 0 || in.size() != source.distance.topology.count) return true;
  const unsigned char* src = static_cast<const unsigned char*>(in.constData());
  unsigned char* dst = static_cast<unsigned char*>(out->data());
  forQualifyingVoxels(source, destination.distance,
                      [&](int64_t si, int64_t di) { std::memcpy(dst + di * bytes, src + si * bytes, bytes); });
  return true;
}

bool SDFUnionPools(sdfPoolList& output, uint64_t& outputStamp, const GArray<sdfPool_t*>& inputs, bool inPlace) {
  // The stamp is taken before any check, so it is refreshed even when the call fails or has no
  // inputs.
  outputStamp = readTimeStampCounter();
  const int64_t n = inputs.size;
  if (n == 0) return true;
  const float voxel = inputs[0]->distance.topology.voxel;
  for (int64_t i = 0; i < n; ++i) {
    if (inputs[i]->distance.topology.voxel != voxel) {
      logError(("[SDFUnionPools]: Pool with ID=" + std::to_string(i) + " has inequal spacing!").c_str());
      return false;
    }
  }

  // Overlap graph of the world boxes (boxes that touch overlap), then its components.
  std::vector<bbox_t<float>> boxes(static_cast<size_t>(n));
  // Each pool's world box is used only to find overlaps, not to size the merged grid.
  for (int64_t i = 0; i < n; ++i) boxes[i] = inputs[i]->distance.worldBounds();
  std::vector<std::vector<int64_t>> neighbours(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < n; ++j) {
      if (i == j) continue;
      bool overlap = true;
      for (int a = 0; a < 3; ++a)
        overlap = overlap && boxes[j].min[a] <= boxes[i].max[a] && boxes[j].max[a] >= boxes[i].min[a];
      if (overlap) neighbours[i].push_back(j);
    }
  std::vector<int64_t> componentOf;
  const std::vector<uint64_t> sizes = findOverlapClusters(neighbours, componentOf);

  // The new pools are collected apart from `output`, which stays untouched until the swap. When
  // inPlace is set, however, the sources of groups already merged have been released by then.
  sdfPoolList merged;
  for (size_t c = 0; c < sizes.size(); ++c) {
    merged.emplace_back();
    sdfPool_t& pool = merged.back();
    pool.distance.setName("tempGrid");
    pool.collisionOffset = 0.0f;

    // The grid covering every voxel of the group, in whole voxels, even-aligned.
    float largest = 0.0f;
    // The bounds start inverted so the first non-empty pool sets them. When every pool of a group
    // is empty they stay inverted and no grid is allocated.
    int64_t lo[3] = {INT64_MAX, INT64_MAX, INT64_MAX}, hi[3] = {INT64_MIN, INT64_MIN, INT64_MIN};
    for (int64_t i = 0; i < n; ++i) {
      if (componentOf[i] != static_cast<int64_t>(c)) continue;
      const sdfPool_t& src = *inputs[i];
      // Because `largest` starts at 0, a merged pool never gets a negative largest value.
      const float l = src.largestValue - voxel * src.collisionOffset;
      if (l > largest) largest = l;
      const fieldTopology_t& t = src.distance.topology;
      if (t.count == 0) continue;
      const int64_t o[3] = {t.ox, t.oy, t.oz}, d[3] = {t.nx, t.ny, t.nz};
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], o[a]);
        hi[a] = std::max(hi[a], o[a] + d[a]);
      }
    }
    pool.largestValue = largest;
    if (lo[0] <= hi[0]) {
      int64_t dims[3];
      for (int a = 0; a < 3; ++a) {
        // ((x % 2) + 2) % 2 is 1 for any odd x, negative ones included, so lo rounds down and hi
        // rounds up to even. Example: lo = −3 becomes −4, and hi = 5 becomes 6.
        lo[a] = lo[a] - ((lo[a] % 2) + 2) % 2;
        hi[a] = hi[a] + ((hi[a] % 2) + 2) % 2;
        // Each axis has at least 4 voxels. Example: lo = 0 and hi = 2 give hi = 4.
        if (hi[a] - lo[a] < 4) hi[a] = lo[a] + 4;
        dims[a] = hi[a] - lo[a];
      }
      if (!gridWithinLimit(dims, "[SDFUnionSDF]") || !pool.distance.resize(voxel, lo, dims, 3)) {
        logError("[SDFUnionSDF]: Unable to allocate collector buffer!");
        clearSdfPoolList(output);
        return false;
      }
      // The fill is the lowest finite float, so the first stamped source always sets every voxel
      // it covers.
      std::fill(pool.distance.data.begin(), pool.distance.data.end(), -FLT_MAX);
    }

    for (int64_t i = 0; i < n; ++i) {
      if (componentOf[i] != static_cast<int64_t>(c)) continue;
      const sdfPool_t& src = *inputs[i];
      // The distance maximum does not depend on order. Records and attributes depend on order:
      // later inputs win.
      stampSdfMax(src, pool.distance);
      SDFBoxTransferAttrStamper(src, pool);
      // Every attribute of the source is stamped, and failures are only logged.
      for (const auto& entry : src.attributes) SDFBoxAttrStamper(src, entry.first, pool);
    }
    // Sources are released group by group. Pools of later groups are still intact while they are
    // merged.
    if (inPlace) {
      for (int64_t i = 0; i < n; ++i)
        if (componentOf[i] == static_cast<int64_t>(c)) releasePool(*inputs[i]);
    }
  }

  // After the swap `merged` holds the previous pools, which are destroyed here.
  output.swap(merged);
  clearSdfPoolList(merged);
  return true;
}

bool SDFUnionPools(sdfStream_t& output, const GArray<sdfPool_t*>& inputs, bool inPlace) {
  return SDFUnionPools(output.pools, output.changeStamp, inputs, inPlace);
}

}  // namespace dravcore
