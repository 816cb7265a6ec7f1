// Closedness of a triangle soup: vertices closer than a tolerance are welded (neighbouring
// cubes interpolate a shared edge from opposite ends, so the same crossing can differ in the
// last bits), then every edge must belong to exactly two triangles that traverse it in
// opposite directions. A triangle that collapses to a segment after welding adds that
// segment in both directions and is left out.
#pragma once

#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core_system/garray.h"
#include "math/vec.h"

namespace meshcheck {

struct closure_t {
  int64_t vertices = 0;   // after welding
  int64_t openEdges = 0;  // directed edges without exactly one opposite partner
  int64_t collapsed = 0;  // triangles left out
};

inline closure_t checkClosed(const dravcore::GArray<dravcore::triangle_t>& tris, float tol) {
  using key_t = uint64_t;
  const float cell = tol * 4.0f;
  const auto cellKey = [](int64_t x, int64_t y, int64_t z) {
    return (static_cast<key_t>(x & 0x1FFFFF) << 42) | (static_cast<key_t>(y & 0x1FFFFF) << 21) |
           static_cast<key_t>(z & 0x1FFFFF);
  };
  std::unordered_map<key_t, std::vector<int64_t>> grid;
  std::vector<dravcore::vec3_t<float>> welded;
  const auto weld = [&](const dravcore::vec3_t<float>& p) {
    const int64_t cx = std::llround(p.x / cell), cy = std::llround(p.y / cell), cz = std::llround(p.z / cell);
    for (int64_t dx = -1; dx <= 1; ++dx)
      for (int64_t dy = -1; dy <= 1; ++dy)
        for (int64_t dz = -1; dz <= 1; ++dz) {
          auto it = grid.find(cellKey(cx + dx, cy + dy, cz + dz));
          if (it == grid.end()) continue;
          for (int64_t id : it->second) {
            const dravcore::vec3_t<float>& q = welded[static_cast<size_t>(id)];
            if (std::fabs(q.x - p.x) <= tol && std::fabs(q.y - p.y) <= tol && std::fabs(q.z - p.z) <= tol) return id;
          }
        }
    welded.push_back(p);
    const int64_t id = static_cast<int64_t>(welded.size()) - 1;
    grid[cellKey(cx, cy, cz)].push_back(id);
    return id;
  };
  const auto edgeKey = [](int64_t a, int64_t b) { return (static_cast<uint64_t>(a) << 32) | static_cast<uint64_t>(b); };
  std::unordered_map<uint64_t, int> directed;
  closure_t result;
  for (int64_t t = 0; t < tris.size; ++t) {
    const int64_t id[3] = {weld(tris[t].v[0]), weld(tris[t].v[1]), weld(tris[t].v[2])};
    if (id[0] == id[1] || id[1] == id[2] || id[0] == id[2]) {
      ++result.collapsed;
      continue;
    }
    for (int e = 0; e < 3; ++e) ++directed[edgeKey(id[e], id[(e + 1) % 3])];
  }
  for (const auto& [edge, n] : directed) {
    auto back = directed.find(edgeKey(static_cast<int64_t>(edge & 0xFFFFFFFF), static_cast<int64_t>(edge >> 32)));
    if (n != 1 || back == directed.end() || back->second != 1) ++result.openEdges;
  }
  result.vertices = static_cast<int64_t>(welded.size());
  return result;
}

}  // namespace meshcheck
