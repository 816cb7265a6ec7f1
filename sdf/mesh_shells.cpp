// Shells of a triangle soup and their parallel voxelization.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core_system/cpu.h"
#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "sdf/mesh_voxelizer.h"
#include "sdf/sdf_union.h"
#include "sdf/shell_jobs.h"

namespace dravcore {
namespace {

// A shell this large is voxelized by all participants together.
constexpr int64_t kLargeShellTriangles = 4096;
constexpr double kLargeShellVoxels = 2.0e6;

uint32_t floatKey(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u == 0x80000000u ? 0u : u;  // -0 and +0 are one position
}

uint64_t mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Corner positions to vertex numbers (exact equality of the three coordinates).
class cornerTable_t {
 public:
  explicit cornerTable_t(int64_t corners) {
    size_t n = 16;
    while (n < static_cast<size_t>(corners) * 2) n <<= 1;
    slots_.assign(n, -1);
  }
  // The number of the vertex at p (new numbers count from 0).
  int64_t insert(const vec3_t<float>& p) {
    const uint32_t k[3] = {floatKey(p.x), floatKey(p.y), floatKey(p.z)};
    const uint64_t h = mix64((static_cast<uint64_t>(k[0]) << 32 | k[1]) ^ mix64(k[2]));
    const size_t m = slots_.size() - 1;
    for (size_t i = h & m;; i = (i + 1) & m) {
      const int64_t s = slots_[i];
      if (s < 0) {
        const int64_t id = static_cast<int64_t>(keys_.size() / 3);
        keys_.insert(keys_.end(), k, k + 3);
        slots_[i] = id;
        return id;
      }
      const uint32_t* q = &keys_[static_cast<size_t>(s) * 3];
      if (q[0] == k[0] && q[1] == k[1] && q[2] == k[2]) return s;
    }
  }

 private:
  std::vector<int64_t> slots_;
  std::vector<uint32_t> keys_;
};

int64_t findRoot(std::vector<int64_t>& parent, int64_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

// Per shell, the number of edges not matched by an edge of opposite direction (a border, or
// a neighbour wound the other way). A closed, consistently wound shell has none.
std::vector<int64_t> openEdgesPerShell(const std::vector<int64_t>& corners, const std::vector<int64_t>& shellOf,
                                       int64_t shells) {
  const size_t tris = shellOf.size();
  size_t n = 16;
  while (n < tris * 3 * 2) n <<= 1;
  std::vector<uint64_t> keys(n, ~uint64_t(0));
  std::vector<int32_t> balance(n, 0), owner(n, 0);
  const size_t m = n - 1;
  for (size_t t = 0; t < tris; ++t)
    for (int c = 0; c < 3; ++c) {
      const int64_t a = corners[t * 3 + c], b = corners[t * 3 + (c + 1) % 3];
      if (a == b) continue;
      const uint64_t key = static_cast<uint64_t>(std::min(a, b)) << 32 | static_cast<uint64_t>(std::max(a, b));
      for (size_t i = mix64(key) & m;; i = (i + 1) & m) {
        if (keys[i] == ~uint64_t(0)) {
          keys[i] = key;
          owner[i] = static_cast<int32_t>(shellOf[t]);
        }
        if (keys[i] == key) {
          balance[i] += a < b ? 1 : -1;
          break;
        }
      }
    }
  std::vector<int64_t> open(static_cast<size_t>(shells), 0);
  for (size_t i = 0; i < n; ++i)
    if (keys[i] != ~uint64_t(0) && balance[i] != 0) ++open[static_cast<size_t>(owner[i])];
  return open;
}

float clampMin(float x, float lo) {
  if (!(x >= lo)) return lo;
  return x > FLT_MAX ? FLT_MAX : x;
}

struct shell_t {
  GArray<triangle_t> tris;
  GArray<uint32_t> indices;
  sdfPool_t* pool = nullptr;
  bool closed = true;
  bool large = false;
};

}  // namespace

bool buildVoxelGrids(sdfStream_t& stream, const GArray<triangle_t>& triangles, bool closed, bool unite, float voxel,
                     float collisionOffset, float exactBand, float proxyBand, float proximityScale,
                     float outsideBand) {
  // The previous pools' storage is lent to the new grids, then given back.
  voxelize::spareStorage_t spare;
  for (sdfPool_t& p : stream.pools) {
    spare.add(std::move(p.distance.data));
    p.distance.topology = fieldTopology_t{};
    spare.add(std::move(p.records));
  }
  stream.clear();
  const int64_t T = triangles.size;
  if (T == 0) return true;
  for (int64_t t = 0; t < T; ++t)
    for (int c = 0; c < 3; ++c)
      for (int a = 0; a < 3; ++a)
        if (!std::isfinite(triangles[t].v[c][a])) {
          logError(("[Voxelizator]: Triangle " + std::to_string(t) + " has a corner that is not a finite number!")
                       .c_str());
          return false;
        }
  if (T > static_cast<int64_t>(UINT32_MAX)) {
    logError("[Voxelizator]: unable to alloc aux buffers!");
    return false;
  }

  voxelizerParams_t params;
  params.voxel = clampMin(voxel, 0.0001f);
  params.exactBand = clampMin(exactBand, 2.1f);
  params.proxyBand = clampMin(proxyBand, 0.0f);
  params.proximityScale = clampMin(proximityScale, 1.0f);
  params.outsideBand = clampMin(outsideBand, 1.0f);
  const float offset = clampMin(collisionOffset, 0.0f);

  std::vector<std::unique_ptr<shell_t>> shells;
  try {
    // Link triangles through shared corner positions; shells are numbered by their lowest
    // triangle and keep the input order of their triangles.
    std::vector<int64_t> corners(static_cast<size_t>(T) * 3);
    std::vector<int64_t> parent(static_cast<size_t>(T));
    {
      cornerTable_t table(T * 3);
      std::vector<int64_t> firstTriangle;
      for (int64_t t = 0; t < T; ++t) {
        parent[t] = t;
        for (int c = 0; c < 3; ++c) {
          const int64_t id = table.insert(triangles[t].v[c]);
          corners[t * 3 + c] = id;
          if (id == static_cast<int64_t>(firstTriangle.size())) {
            firstTriangle.push_back(t);
          } else {
            const int64_t a = findRoot(parent, t), b = findRoot(parent, firstTriangle[id]);
            if (a != b) parent[std::max(a, b)] = std::min(a, b);
          }
        }
      }
    }
    std::vector<int64_t> shellOf(static_cast<size_t>(T), -1), shellOfRoot(static_cast<size_t>(T), -1);
    std::vector<int64_t> sizes;
    for (int64_t t = 0; t < T; ++t) {
      const int64_t r = findRoot(parent, t);
      if (shellOfRoot[r] < 0) {
        shellOfRoot[r] = static_cast<int64_t>(sizes.size());
        sizes.push_back(0);
      }
      shellOf[t] = shellOfRoot[r];
      ++sizes[shellOf[t]];
    }
    const int64_t S = static_cast<int64_t>(sizes.size());
    std::vector<int64_t> open;
    if (closed) open = openEdgesPerShell(corners, shellOf, S);

    for (int64_t s = 0; s < S; ++s) {
      shells.push_back(std::make_unique<shell_t>());
      shell_t& sh = *shells.back();
      if (!sh.tris.reserve(sizes[s]) || !sh.indices.reserve(sizes[s])) throw std::bad_alloc();
      stream.pools.emplace_back();
      sh.pool = &stream.pools.back();
      sh.closed = closed && open[s] == 0;
      if (closed && open[s] != 0)
        logWarning(("[Voxelizator]: Shell " + std::to_string(s) + " is not closed (" + std::to_string(open[s]) +
                    " unmatched edges); it is voxelized as an open surface!")
                       .c_str());
    }
    for (int64_t t = 0; t < T; ++t) {
      shell_t& sh = *shells[shellOf[t]];
      sh.tris.push_back(triangles[t]);
      sh.indices.push_back(static_cast<uint32_t>(t));
    }
    for (auto& sh : shells) {
      vec3_t<float> mn(FLT_MAX), mx(-FLT_MAX);
      for (const triangle_t& tri : sh->tris)
        for (int c = 0; c < 3; ++c)
          for (int a = 0; a < 3; ++a) {
            mn[a] = std::min(mn[a], tri.v[c][a]);
            mx[a] = std::max(mx[a], tri.v[c][a]);
          }
      double voxels = 1.0;
      for (int a = 0; a < 3; ++a) voxels *= static_cast<double>((mx[a] - mn[a]) / params.voxel) + 8.0;
      sh->large = S == 1 || sh->tris.size >= kLargeShellTriangles || voxels >= kLargeShellVoxels;
    }
  } catch (const std::bad_alloc&) {
    logError("[Voxelizator]: unable to alloc aux buffers!");
    stream.clear();
    return false;
  }

  // Small shells one per participant, then each large shell by everyone.
  std::vector<shell_t*> small;
  std::vector<std::unique_ptr<voxelize::shellJob_t>> largeJobs;
  for (auto& sh : shells) {
    if (!sh->large) {
      small.push_back(sh.get());
      continue;
    }
    if (sh->closed)
      largeJobs.push_back(std::make_unique<voxelize::closedShellJob>(sh->tris, sh->indices, *sh->pool, params));
    else
      largeJobs.push_back(std::make_unique<voxelize::openShellJob>(sh->tris, sh->indices, *sh->pool, params));
    largeJobs.back()->setSpare(&spare);
  }
  CThreadPool& pool = globalThreadPool();
  pool.resize(0);
  std::atomic<bool> allOk{true};
  pool.runOnAllThreads([&] {
    CScopedFlushDenormals denormals;
    const voxelize::exec_t one{};
    const voxelize::exec_t all{&pool};
    pool.parallelFor(0, static_cast<int64_t>(small.size()), 1, [&](int64_t& b, int64_t& e) {
      for (int64_t i = b; i < e; ++i) {
        shell_t& sh = *small[i];
        bool ok;
        if (sh.closed) {
          voxelize::closedShellJob job(sh.tris, sh.indices, *sh.pool, params);
          job.setSpare(&spare);
          ok = job.run(one);
        } else {
          voxelize::openShellJob job(sh.tris, sh.indices, *sh.pool, params);
          job.setSpare(&spare);
          ok = job.run(one);
        }
        if (!ok) allOk.store(false);
      }
    });
    for (auto& job : largeJobs)
      if (!job->run(all) && pool.isOwnerThread()) allOk.store(false);
    pool.barrier();
  });
  if (!allOk.load()) return false;

  bool ok = true;
  if (unite && stream.pools.size() >= 2) {
    GArray<sdfPool_t*> inputs;
    collectSdfPools(stream.pools, inputs);
    ok = SDFUnionPools(stream, inputs, true);
  }
  if (!ok) return false;
  stream.triangleCount = static_cast<uint64_t>(T);
  for (sdfPool_t& p : stream.pools) p.collisionOffset = offset;
  return true;
}

}  // namespace dravcore
