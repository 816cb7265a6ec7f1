// The library that builds vlxrender_makefog's fog ball with OpenVDB and writes it.
#include "make_fog_entry.h"

#include <cmath>
#include <cstdio>
#include <new>
#include <string>

#include "core_system/shown_text.h"
#include "vdb_io/openvdb_headers.h"
#include "vdb_io/vdb_failsafe.h"
#include "vdb_io/vdb_grid.h"

namespace {

// Fills the empty `grid` with the fog ball, N^3 voxels, and prunes it. Throws std::bad_alloc
// when the memory cannot hold it.
void fillFogBall(openvdb::FloatGrid& grid, int n, const std::string& name) {
  const double voxel = 2.0 / n;
  grid.setName(name);
  grid.setGridClass(openvdb::GRID_FOG_VOLUME);
  grid.setTransform(openvdb::math::Transform::createLinearTransform(voxel));
  auto acc = grid.getAccessor();
  const int h = n / 2;
  for (int k = -h; k < n - h; ++k)
    for (int j = -h; j < n - h; ++j)
      for (int i = -h; i < n - h; ++i) {
        const double x = (i + 0.5) * voxel, y = (j + 0.5) * voxel, z = (k + 0.5) * voxel;
        const double r = std::sqrt(x * x + y * y + z * z);
        const double ripple = 0.12 * std::sin(9.0 * x + 2.0) * std::sin(7.0 * y + 1.0) * std::sin(8.0 * z);
        double d = (0.9 + ripple - r) / 0.25;
        if (d <= 0.0) continue;
        d = d > 1.0 ? 1.0 : d;
        acc.setValue(openvdb::Coord(i, j, k), static_cast<float>(d));
      }
  grid.pruneGrid();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int vlxMakeFogVolume(const char* out, int n, const char* name) {
  // Building the grid, writing it and counting its voxels: memory running short anywhere ends
  // in one line. OpenVDB's loops run on this thread alone (a refused worker thread would end
  // the process), and the tree frees its nodes without allocating, so the grid can go while
  // memory is short.
  openvdb::FloatGrid::Ptr grid;
  try {
    openvdb::initialize();
    grid = openvdb::FloatGrid::create(dravcore::newQuietFloatTree(0.0f));
    dravcore::runVdbWork([&] { fillFogBall(*grid, n, name); });
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "vlxrender_makefog: not enough memory for a %d^3 grid\n", n);
    return 1;
  }
  try {
    dravcore::writeVdbFile(out, {grid});  // a temporary beside `out`, renamed when complete
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "vlxrender_makefog: not enough memory to write %s\n", dravcore::shownText(out).c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vlxrender_makefog: %s\n", dravcore::shownText(e.what()).c_str());
    return 1;
  }
  openvdb::Index64 active = 0;
  dravcore::runVdbWork([&] { active = grid->activeVoxelCount(); });
  std::fprintf(stderr, "vlxrender_makefog: wrote %s (%d^3, %llu active voxels)\n", dravcore::shownText(out).c_str(), n,
               static_cast<unsigned long long>(active));
  return 0;
}
