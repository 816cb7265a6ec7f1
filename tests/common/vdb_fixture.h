// Small float grids written to .vdb files by OpenVDB itself, as fixtures independent of the
// project's own writer, and what the tests read back from such files. The header leaves
// OpenVDB out, so the tests that only need fixtures compile without its templates.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vlxtest {

// An active tile of the tree: its level (1 for the nodes above the leaves), a coordinate inside
// it and its value.
struct vdbTile_t {
  int level = 1;
  std::array<int, 3> at{};
  float value = 0.0f;
};

// A float grid with background 0 on a linear map of `voxelSize`, or of the per-axis `scale` when
// that is not zero (translated by `translate` when it is not zero). `voxel` is asked for every
// voxel of [lo, hi) and gives its value (set active) or nothing (left off); the tiles are added
// after the voxels.
struct vdbFloatGrid_t {
  std::string name;
  double voxelSize = 1.0;
  std::array<double, 3> scale{};
  std::array<double, 3> translate{};
  std::array<int, 3> lo{}, hi{};
  std::function<std::optional<float>(int i, int j, int k)> voxel;
  std::vector<vdbTile_t> tiles;
};

// How the file is written: OpenVDB's default compression; the active mask only (as the nodes
// write); or Blosc with the active mask and no statistics (a file far smaller than its tree).
enum class vdbCompression_t { kLibraryDefault, kActiveMask, kBloscWithoutStatistics };

// Writes the grids, in order, to the .vdb file `path`.
void writeVdbFloatGrids(const std::string& path, const std::vector<vdbFloatGrid_t>& grids,
                        vdbCompression_t compression = vdbCompression_t::kLibraryDefault);

// The active voxel count of the grid `name` in the .vdb file `path` (read whole), or nothing
// when that grid is not a float grid. Throws what OpenVDB throws when the file cannot be read
// or holds no grid of that name.
std::optional<uint64_t> vdbActiveVoxelCount(const std::string& path, const std::string& name);

// Starts OpenVDB (its grid types registered for reading); the writer and reader above do so
// themselves.
void initializeOpenVdb();

}  // namespace vlxtest
