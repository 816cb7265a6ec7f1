// vlxrender_makefog OUT.vdb [N] [GRID]: writes a fog volume for render examples and
// benchmarks: an N^3 float grid (default 128, grid "density", class fog volume) holding
// a soft ball of radius 1 around the origin with layered ripples, voxel size 2 / N.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core_system/temporaries_in_flight.h"
#include "vdb_io/openvdb_headers.h"
#include "vdb_io/vdb_failsafe.h"
#include "vdb_io/vdb_grid.h"

namespace {

const char kUsage[] =
    "usage: vlxrender_makefog OUT.vdb [N] [GRID]\n"
    "  writes OUT.vdb: an N^3 float grid GRID (default 128, \"density\", class fog volume) holding a soft\n"
    "  ball of radius 1 around the origin with layered ripples, voxel size 2 / N\n"
    "  exit 0 written, 1 the file could not be written, 2 a bad command line\n";

// The size N as a whole number of decimal digits, nothing before or after them; false for
// anything else ("5abc", "+5", "5.0", " 5", "") and above INT_MAX.
bool readSize(const char* text, int& n) {
  if (*text == '\0') return false;
  long long value = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + (*c - '0');
    if (value > 2147483647) return false;
  }
  n = static_cast<int>(value);
  return true;
}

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

int main(int argc, char** argv) {
  // A run stopped by a signal while it writes leaves no temporary.
  dravcore::removeTemporariesOnTermination();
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
  // "-" reads as the standard output elsewhere; a .vdb goes to a file that is named.
  if (out == "-") {
    std::fprintf(stderr, "vlxrender_makefog: OUT must name a file, not -\n%s", kUsage);
    return 2;
  }
  int n = 128;
  if (argc > 2 && !readSize(argv[2], n)) {
    std::fprintf(stderr, "vlxrender_makefog: N must be a whole number, not %s\n%s", argv[2], kUsage);
    return 2;
  }
  const std::string name = argc > 3 ? argv[3] : "density";
  if (n < 4 || n > 2048) {
    std::fprintf(stderr, "vlxrender_makefog: N must be from 4 to 2048\n");
    return 2;
  }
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
    std::fprintf(stderr, "vlxrender_makefog: not enough memory to write %s\n", out.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vlxrender_makefog: %s\n", e.what());
    return 1;
  }
  openvdb::Index64 active = 0;
  dravcore::runVdbWork([&] { active = grid->activeVoxelCount(); });
  std::fprintf(stderr, "vlxrender_makefog: wrote %s (%d^3, %llu active voxels)\n", out.c_str(), n,
               static_cast<unsigned long long>(active));
  return 0;
}
