// vlxrender_makefog OUT.vdb [N] [GRID]: writes a fog volume for render examples and
// benchmarks: an N^3 float grid (default 128, grid "density", class fog volume) holding
// a soft ball of radius 1 around the origin with layered ripples, voxel size 2 / N.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vdb_io/openvdb_headers.h"
#include "vdb_io/vdb_grid.h"

namespace {

const char kUsage[] =
    "usage: vlxrender_makefog OUT.vdb [N] [GRID]\n"
    "  writes OUT.vdb: an N^3 float grid GRID (default 128, \"density\", class fog volume) holding a soft\n"
    "  ball of radius 1 around the origin with layered ripples, voxel size 2 / N\n"
    "  exit 0 written, 1 the file could not be written, 2 a bad command line\n";

}  // namespace

int main(int argc, char** argv) {
  // --help answers with the usage; an option it does not know, a missing OUT or a fourth
  // argument is refused with it, before anything is written.
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--help") == 0 || std::strcmp(argv[a], "-h") == 0) {
      std::printf("%s", kUsage);
      return 0;
    }
  }
  for (int a = 1; a < argc; ++a) {
    if (argv[a][0] == '-' && argv[a][1] != '\0') {
      std::fprintf(stderr, "vlxrender_makefog: unknown option %s\n%s", argv[a], kUsage);
      return 2;
    }
  }
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  const std::string out = argv[1];
  const int n = argc > 2 ? std::atoi(argv[2]) : 128;
  const std::string name = argc > 3 ? argv[3] : "density";
  if (n < 4 || n > 2048) {
    std::fprintf(stderr, "vlxrender_makefog: N must be from 4 to 2048\n");
    return 2;
  }
  openvdb::initialize();
  const double voxel = 2.0 / n;
  openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
  grid->setName(name);
  grid->setGridClass(openvdb::GRID_FOG_VOLUME);
  grid->setTransform(openvdb::math::Transform::createLinearTransform(voxel));
  auto acc = grid->getAccessor();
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
  grid->pruneGrid();
  try {
    dravcore::writeVdbFile(out, {grid});  // a temporary beside `out`, renamed when complete
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vlxrender_makefog: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "vlxrender_makefog: wrote %s (%d^3, %llu active voxels)\n", out.c_str(), n,
               static_cast<unsigned long long>(grid->activeVoxelCount()));
  return 0;
}
