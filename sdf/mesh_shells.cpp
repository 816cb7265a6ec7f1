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
#include "math/clamp.h"
#include "sdf/mesh_voxelizer.h"
#include "sdf/sdf_union.h"
#include "sdf/shell_jobs.h"

namespace dravcore {
namespace {

// A shell this large is voxelized by all participants together.
constexpr int64_t kLargeShellTriangles = 4096;
constexpr double kLargeShellVoxels = 2.0e6;
constexpr uint32_t kNone = UINT32_MAX;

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

// Corner positions to vertex numbers (exact equality of the three coordinates), numbered
// from 0 in order of first appearance. Open addressing over 16-byte slots, grown by doubling.
class cornerTable_t {
 public:
  explicit cornerTable_t(int64_t expected) {
    size_t n = 64;
    while (n < static_cast<size_t>(expected) * 2) n <<= 1;
    m_slots.assign(n, slot_t{{0, 0, 0}, kNone});
  }
  uint32_t count() const { return m_count; }
  // The number of the vertex at p.
  uint32_t insert(const vec3_t<float>& p) {
    const uint32_t k[3] = {floatKey(p.x), floatKey(p.y), floatKey(p.z)};
    const size_t m = m_slots.size() - 1;
    for (size_t i = hash(k) & m;; i = (i + 1) & m) {
      slot_t& s = m_slots[i];
      if (s.id == kNone) {
        s = slot_t{{k[0], k[1], k[2]}, m_count};
        if (static_cast<size_t>(++m_count) * 2 > m_slots.size()) grow();
        return m_count - 1;
      }
      if (s.k[0] == k[0] && s.k[1] == k[1] && s.k[2] == k[2]) return s.id;
    }
  }

 private:
  struct slot_t {
    uint32_t k[3];
    uint32_t id;
  };
  static uint64_t hash(const uint32_t k[3]) { return mix64((static_cast<uint64_t>(k[0]) << 32 | k[1]) ^ mix64(k[2])); }
  void grow() {
    std::vector<slot_t> old(m_slots.size() * 2, slot_t{{0, 0, 0}, kNone});
    old.swap(m_slots);
    const size_t m = m_slots.size() - 1;
    for (const slot_t& s : old) {
      if (s.id == kNone) continue;
      size_t i = hash(s.k) & m;
      while (m_slots[i].id != kNone) i = (i + 1) & m;
      m_slots[i] = s;
    }
  }
  std::vector<slot_t> m_slots;
  uint32_t m_count = 0;
};

uint32_t findRoot(std::vector<uint32_t>& parent, uint32_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

// True when the triangle has no area: its corners coincide or lie on one line, to within
// the rounding of single-precision positions (the sine of its angle at corner 0 below 1e-6).
bool flatTriangle(const triangle_t& t) {
  double e1[3], e2[3];
  for (int a = 0; a < 3; ++a) {
    e1[a] = double(t.v[1][a]) - double(t.v[0][a]);
    e2[a] = double(t.v[2][a]) - double(t.v[0][a]);
  }
  const double cx = e1[1] * e2[2] - e1[2] * e2[1], cy = e1[2] * e2[0] - e1[0] * e2[2],
               cz = e1[0] * e2[1] - e1[1] * e2[0];
  const double l1 = e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2];
  const double l2 = e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2];
  return cx * cx + cy * cy + cz * cz <= 1e-12 * l1 * l2;
}

// Unmatched edges kept per shell for the winding-number test.
constexpr size_t kSampleEdges = 16;

uint64_t edgeKey(uint32_t a, uint32_t b) { return uint64_t(std::min(a, b)) << 32 | std::max(a, b); }

// Per shell, the number of edges not matched by an edge of opposite direction (a border, or
// a neighbour wound the other way), triangles without area left out. A closed, consistently
// wound shell has none. The edges are grouped by their lower vertex; each group is sorted
// and its runs summed. The first few unmatched edges of each shell go to `samples`.
std::vector<int64_t> openEdgesPerShell(const std::vector<uint32_t>& corners, const std::vector<uint8_t>& flat,
                                       uint32_t vertices, const std::vector<uint32_t>& shellOfVertex, int64_t shells,
                                       std::vector<std::vector<uint64_t>>& samples) {
  const size_t tris = corners.size() / 3;
  std::vector<uint32_t> start(static_cast<size_t>(vertices) + 1, 0);
  for (size_t t = 0; t < tris; ++t)
    for (int c = 0; c < 3 && !flat[t]; ++c) {
      const uint32_t a = corners[t * 3 + c], b = corners[t * 3 + (c + 1) % 3];
      if (a != b) ++start[std::min(a, b) + 1];
    }
  for (uint32_t v = 0; v < vertices; ++v) start[v + 1] += start[v];
  // An edge: the upper vertex, times 2, plus 1 when it runs upwards.
  std::vector<uint64_t> edges(start[vertices]);
  {
    std::vector<uint32_t> cursor(start.begin(), start.end() - 1);
    for (size_t t = 0; t < tris; ++t)
      for (int c = 0; c < 3 && !flat[t]; ++c) {
        const uint32_t a = corners[t * 3 + c], b = corners[t * 3 + (c + 1) % 3];
        if (a != b) edges[cursor[std::min(a, b)]++] = static_cast<uint64_t>(std::max(a, b)) << 1 | (a < b ? 1u : 0u);
      }
  }
  std::vector<int64_t> open(static_cast<size_t>(shells), 0);
  samples.assign(static_cast<size_t>(shells), {});
  for (uint32_t v = 0; v < vertices; ++v) {
    uint64_t* first = edges.data() + start[v];
    uint64_t* last = edges.data() + start[v + 1];
    std::sort(first, last);
    for (uint64_t* e = first; e != last;) {
      int64_t balance = 0;
      const uint64_t upper = *e >> 1;
      for (; e != last && *e >> 1 == upper; ++e) balance += (*e & 1) ? 1 : -1;
      if (balance == 0) continue;
      ++open[shellOfVertex[v]];
      std::vector<uint64_t>& mine = samples[shellOfVertex[v]];
      if (mine.size() < kSampleEdges) mine.push_back(edgeKey(v, static_cast<uint32_t>(upper)));
    }
  }
  return open;
}

// Generalised winding number of the triangles at p: the sum of their signed solid angles
// over 4 pi. It is a whole number wherever the triangles bound a volume, however they are
// split (T-junctions), and falls between whole numbers near a hole.
double windingNumber(const voxelize::shellView_t& view, const double p[3]) {
  double sum = 0.0;
  for (int64_t i = 0; i < view.count; ++i) {
    double a[3], b[3], c[3];
    for (int k = 0; k < 3; ++k) {
      a[k] = double(view[i].v[0][k]) - p[k];
      b[k] = double(view[i].v[1][k]) - p[k];
      c[k] = double(view[i].v[2][k]) - p[k];
    }
    const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const double lb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    const double lc = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    const double det =
        a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
    const double ab = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    const double ac = a[0] * c[0] + a[1] * c[1] + a[2] * c[2];
    const double bc = b[0] * c[0] + b[1] * c[1] + b[2] * c[2];
    sum += 2.0 * std::atan2(det, la * lb * lc + ab * lc + ac * lb + bc * la);
  }
  return sum / (4.0 * M_PI);
}

// The box of a shell's corners.
void shellBounds(const voxelize::shellView_t& view, vec3_t<float>& mn, vec3_t<float>& mx) {
  mn = vec3_t<float>(FLT_MAX);
  mx = vec3_t<float>(-FLT_MAX);
  for (int64_t i = 0; i < view.count; ++i)
    for (int c = 0; c < 3; ++c)
      for (int a = 0; a < 3; ++a) {
        mn[a] = std::min(mn[a], view[i].v[c][a]);
        mx[a] = std::max(mx[a], view[i].v[c][a]);
      }
}

// For a shell whose edges do not all pair up exactly: true when it still bounds a volume,
// tested by the winding number just off each sampled unmatched edge, on both sides of a
// triangle that holds it. Where the surface goes on past the edge (a T-junction) the
// number is whole; at a real border it is a quarter off.
bool closedByWinding(const voxelize::shellView_t& view, const std::vector<uint64_t>& samples,
                     const std::vector<uint32_t>& corners, const std::vector<uint8_t>& flat) {
  if (samples.empty()) return false;
  vec3_t<float> mn, mx;
  shellBounds(view, mn, mx);
  double diagonal = 0.0;
  for (int a = 0; a < 3; ++a) diagonal += double(mx[a] - mn[a]) * double(mx[a] - mn[a]);
  const double offset = 1e-4 * std::sqrt(diagonal);
  std::vector<uint64_t> pending(samples);
  for (int64_t i = 0; i < view.count && !pending.empty(); ++i) {
    const int64_t t = view.index(i);
    if (flat[t]) continue;
    for (int c = 0; c < 3; ++c) {
      const auto hit =
          std::find(pending.begin(), pending.end(), edgeKey(corners[t * 3 + c], corners[t * 3 + (c + 1) % 3]));
      if (hit == pending.end()) continue;
      pending.erase(hit);
      const triangle_t& tri = view[i];
      double e1[3], e2[3], n[3], m[3];
      for (int a = 0; a < 3; ++a) {
        e1[a] = double(tri.v[1][a]) - tri.v[0][a];
        e2[a] = double(tri.v[2][a]) - tri.v[0][a];
        m[a] = 0.5 * (double(tri.v[c][a]) + double(tri.v[(c + 1) % 3][a]));
      }
      n[0] = e1[1] * e2[2] - e1[2] * e2[1];
      n[1] = e1[2] * e2[0] - e1[0] * e2[2];
      n[2] = e1[0] * e2[1] - e1[1] * e2[0];
      const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      for (double side : {-1.0, 1.0}) {
        double p[3];
        for (int a = 0; a < 3; ++a) p[a] = m[a] + side * offset * n[a] / len;
        const double w = windingNumber(view, p);
        if (!(std::fabs(w - std::round(w)) < 0.05)) return false;
      }
    }
  }
  return true;
}

struct shell_t {
  voxelize::shellView_t view;
  sdfPool_t* pool = nullptr;
  bool closed = true;
  bool large = false;
};

// False (with the error logged) for a corner that is not a finite number or more triangles
// than 32-bit vertex numbers can count (at most 3 T of them, one number kept free).
bool checkTriangles(const GArray<triangle_t>& triangles) {
  const int64_t T = triangles.size;
  for (int64_t t = 0; t < T; ++t)
    for (int c = 0; c < 3; ++c)
      for (int a = 0; a < 3; ++a)
        if (!std::isfinite(triangles[t].v[c][a])) {
          logError(
              ("[Voxelizator]: Triangle " + std::to_string(t) + " has a corner that is not a finite number!").c_str());
          return false;
        }
  if (T > static_cast<int64_t>((UINT32_MAX - 1) / 3)) {
    logError("[Voxelizator]: unable to alloc aux buffers!");
    return false;
  }
  return true;
}

// The triangles joined through shared corner positions: each corner's vertex number, the
// union-find forest of the vertices, each root's shell (numbered by lowest triangle) and the
// shells' triangle counts.
struct shellMembership_t {
  std::vector<uint32_t> corners;
  std::vector<uint32_t> parent;
  std::vector<uint32_t> shellOfRoot;
  std::vector<int64_t> sizes;
  uint32_t V = 0;

  int64_t shellCount() const { return static_cast<int64_t>(sizes.size()); }
  uint32_t shellOfTriangle(int64_t t) { return shellOfRoot[findRoot(parent, corners[t * 3])]; }
};

shellMembership_t joinShells(const GArray<triangle_t>& triangles) {
  const int64_t T = triangles.size;
  shellMembership_t m;
  m.corners.resize(static_cast<size_t>(T) * 3);
  {
    cornerTable_t table(T / 2);  // a closed mesh has about half as many vertices as triangles
    for (int64_t t = 0; t < T; ++t)
      for (int c = 0; c < 3; ++c) m.corners[t * 3 + c] = table.insert(triangles[t].v[c]);
    m.V = table.count();
  }
  m.parent.resize(m.V);
  for (uint32_t v = 0; v < m.V; ++v) m.parent[v] = v;
  for (int64_t t = 0; t < T; ++t) {
    const uint32_t a = findRoot(m.parent, m.corners[t * 3]);
    for (int c = 1; c < 3; ++c) {
      const uint32_t b = findRoot(m.parent, m.corners[t * 3 + c]);
      if (a != b) m.parent[std::max(a, b)] = std::min(a, b);
    }
  }
  m.shellOfRoot.assign(m.V, kNone);
  for (int64_t t = 0; t < T; ++t) {
    const uint32_t r = findRoot(m.parent, m.corners[t * 3]);
    if (m.shellOfRoot[r] == kNone) {
      m.shellOfRoot[r] = static_cast<uint32_t>(m.sizes.size());
      m.sizes.push_back(0);
    }
    ++m.sizes[m.shellOfRoot[r]];
  }
  return m;
}

// Gives each shell its view of the triangles: the input itself for a single shell, else the
// triangles and their indices grouped by shell (input order within a shell).
void groupByShell(const GArray<triangle_t>& triangles, shellMembership_t& m, std::vector<shell_t>& shells,
                  std::vector<triangle_t>& grouped, std::vector<uint32_t>& groupedIndices) {
  const int64_t T = triangles.size, S = m.shellCount();
  shells.resize(static_cast<size_t>(S));
  if (S == 1) {
    shells[0].view = voxelize::shellView_t{triangles.data, T, nullptr};
    return;
  }
  grouped.resize(static_cast<size_t>(T));
  groupedIndices.resize(static_cast<size_t>(T));
  std::vector<int64_t> cursor(static_cast<size_t>(S), 0);
  for (int64_t s = 1; s < S; ++s) cursor[s] = cursor[s - 1] + m.sizes[s - 1];
  for (int64_t s = 0; s < S; ++s)
    shells[s].view = voxelize::shellView_t{grouped.data() + cursor[s], m.sizes[s], groupedIndices.data() + cursor[s]};
  for (int64_t t = 0; t < T; ++t) {
    const int64_t i = cursor[m.shellOfTriangle(t)]++;
    grouped[i] = triangles[t];
    groupedIndices[i] = static_cast<uint32_t>(t);
  }
}

// Whether the shell is large enough to be voxelized by all participants together.
bool largeShell(const voxelize::shellView_t& view, int64_t shellCount, float voxel) {
  vec3_t<float> mn, mx;
  shellBounds(view, mn, mx);
  double voxels = 1.0;
  for (int a = 0; a < 3; ++a) voxels *= static_cast<double>((mx[a] - mn[a]) / voxel) + 8.0;
  return shellCount == 1 || view.count >= kLargeShellTriangles || voxels >= kLargeShellVoxels;
}

// Splits the triangles into shells, each with a new pool of the stream, closed or open (when
// `closed` asks for solids: a shell with unmatched edges is voxelized as an open surface
// unless its winding numbers show it closed) and small or large. Throws std::bad_alloc.
void findShells(const GArray<triangle_t>& triangles, bool closed, const voxelizerParams_t& params, sdfStream_t& stream,
                std::vector<shell_t>& shells, std::vector<triangle_t>& grouped, std::vector<uint32_t>& groupedIndices) {
  const int64_t T = triangles.size;
  shellMembership_t m = joinShells(triangles);
  const int64_t S = m.shellCount();
  std::vector<int64_t> open;
  std::vector<uint8_t> flat;
  std::vector<std::vector<uint64_t>> openSamples;
  if (closed) {
    std::vector<uint32_t> shellOfVertex(m.V);
    for (uint32_t v = 0; v < m.V; ++v) shellOfVertex[v] = m.shellOfRoot[findRoot(m.parent, v)];
    flat.resize(static_cast<size_t>(T));
    for (int64_t t = 0; t < T; ++t) flat[t] = flatTriangle(triangles[t]) ? 1 : 0;
    open = openEdgesPerShell(m.corners, flat, m.V, shellOfVertex, S, openSamples);
  }
  groupByShell(triangles, m, shells, grouped, groupedIndices);
  for (int64_t s = 0; s < S; ++s) {
    shell_t& sh = shells[s];
    stream.pools.emplace_back();
    sh.pool = &stream.pools.back();
    if (closed && open[s] != 0 && closedByWinding(sh.view, openSamples[s], m.corners, flat)) open[s] = 0;
    sh.closed = closed && open[s] == 0;
    if (closed && open[s] != 0)
      logWarning(("[Voxelizator]: Shell " + std::to_string(s) + " is not closed (" + std::to_string(open[s]) +
                  " unmatched edges); it is voxelized as an open surface!")
                     .c_str());
    sh.large = largeShell(sh.view, S, params.voxel);
  }
}

// Small shells one per participant, then each large shell by everyone. True when every job
// succeeded.
bool runShellJobs(std::vector<shell_t>& shells, const voxelizerParams_t& params, voxelize::spareStorage_t& spare) {
  std::vector<shell_t*> small;
  std::vector<std::unique_ptr<voxelize::shellJob_t>> largeJobs;
  for (shell_t& sh : shells) {
    if (!sh.large) {
      small.push_back(&sh);
      continue;
    }
    if (sh.closed) largeJobs.push_back(std::make_unique<voxelize::closedShellJob>(sh.view, *sh.pool, params));
    else largeJobs.push_back(std::make_unique<voxelize::openShellJob>(sh.view, *sh.pool, params));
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
          voxelize::closedShellJob job(sh.view, *sh.pool, params);
          job.setSpare(&spare);
          ok = job.run(one);
        } else {
          voxelize::openShellJob job(sh.view, *sh.pool, params);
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
  return allOk.load();
}

}  // namespace

bool buildVoxelGrids(sdfStream_t& stream, const GArray<triangle_t>& triangles, bool closed, bool unite, float voxel,
                     float collisionOffset, float exactBand, float proxyBand, float proximityScale, float outsideBand) {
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
  if (!checkTriangles(triangles)) return false;

  voxelizerParams_t params;
  params.voxel = clampMin(voxel, 0.0001f);
  params.exactBand = clampMin(exactBand, 2.1f);
  params.proxyBand = clampMin(proxyBand, 0.0f);
  params.proximityScale = clampMin(proximityScale, 1.0f);
  params.outsideBand = clampMin(outsideBand, 1.0f);
  const float offset = clampMin(collisionOffset, 0.0f);

  std::vector<shell_t> shells;
  // Triangles and their indices grouped by shell, when there is more than one shell.
  std::vector<triangle_t> grouped;
  std::vector<uint32_t> groupedIndices;
  try {
    findShells(triangles, closed, params, stream, shells, grouped, groupedIndices);
  } catch (const std::bad_alloc&) {
    logError("[Voxelizator]: unable to alloc aux buffers!");
    stream.clear();
    return false;
  }
  if (!runShellJobs(shells, params, spare)) return false;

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
