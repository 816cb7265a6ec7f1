// Iso-surface meshes of dense SDF pools: our StaticIsoMesher (one thread, as the display
// runs it) beside OpenVDB's tools::volumeToMesh on the same distances, on a sphere and a
// torus at 128^3 and 256^3 grid points.
//
// OpenVDB gets the distances as a level set has them: the field copied with
// fieldToFloatGrid with its sign flipped (negative inside), only the voxels within 3 voxels
// of the surface active, the rest inactive at plus or minus the band. It runs on one thread
// and on all (tbb::global_control). Figures: the median (and best) wall time over several runs, the
// triangle counts (an OpenVDB quad counts two), whether our mesh is closed (vertices welded
// within 1e-4 voxel, every edge in two oppositely wound triangles) and the ratios. The
// machine's 1-minute load average is printed before and after each case: other work on the
// machine skews both sides.
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_load.h"
#include "bench/frame/bench_frame.h"
#include "bench/frame/bench_usage.h"
#include "display/iso_mesher.h"
#include "display/slices.h"
#include "math/field3d.h"
#include "sdf/sdf_pool.h"
#include "tests/display/mesh_check.h"
#include "vdb_io/openvdb_headers.h"
#include "vdb_io/vdb_grid.h"
#pragma GCC visibility push(default)
#include <openvdb/tools/ChangeBackground.h>
#include <openvdb/tools/Prune.h>
#include <openvdb/tools/VolumeToMesh.h>
#pragma GCC visibility pop

namespace {

using dravcore::GArray;
using dravcore::sdfPool_t;
using dravcore::triangle_t;
using clock_type = std::chrono::steady_clock;

constexpr float kBand = 3.0f;  // voxels, each side of the surface

using vlxbench::loadAverage;

struct timing_t {
  double median, best;  // milliseconds
};

// Median and best wall time of `runs` calls.
timing_t timeMs(int runs, const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = clock_type::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front()};
}

// An n^3 pool at voxel size 1 around the origin, distances positive inside. The shapes are
// placed off the lattice so that no grid point lies exactly on a surface.
void buildPool(sdfPool_t& pool, int64_t n, const std::function<float(float, float, float)>& dist) {
  const int64_t o = -n / 2;
  vlxbench::requireAllocated(pool.distance.resize(1.0f, o, o, o, n, n, n, 2));
  for (int64_t k = 0; k < n; ++k)
    for (int64_t j = 0; j < n; ++j)
      for (int64_t i = 0; i < n; ++i)
        pool.distance.at(i, j, k) = dist(static_cast<float>(o + i) - 0.31f, static_cast<float>(o + j) - 0.17f,
                                         static_cast<float>(o + k) - 0.23f);
}

// The level set OpenVDB meshes: negative inside, the band active, inactive values at the band.
openvdb::FloatGrid::Ptr levelSet(const sdfPool_t& pool) {
  dravcore::CDataField3D<float> flipped;
  flipped.copyFrom(pool.distance, "sdf");
  for (int64_t i = 0; i < flipped.topology.count; ++i) flipped.data[i] = -flipped.data[i];
  openvdb::FloatGrid::Ptr grid = dravcore::fieldToFloatGrid(flipped, dravcore::text_t("sdf"));
  const float band = kBand * pool.distance.topology.voxel;
  for (auto it = grid->beginValueOn(); it; ++it)
    if (std::fabs(*it) >= band) it.setActiveState(false);
  openvdb::tools::changeLevelSetBackground(grid->tree(), band);
  openvdb::tools::pruneLevelSet(grid->tree());
  grid->setGridClass(openvdb::GRID_LEVEL_SET);
  return grid;
}

void runCase(const char* shape, int64_t n, const std::function<float(float, float, float)>& dist) {
  const int runs = n > 128 ? 5 : 9;
  const double loadBefore = loadAverage();
  sdfPool_t pool;
  buildPool(pool, n, dist);
  GArray<sdfPool_t*> pools;
  pools.push_back(&pool);

  GArray<triangle_t> ours;
  const timing_t oursMs = timeMs(runs, [&] { dravcore::StaticIsoMesher(ours, pools, 0.0f); });
  const meshcheck::closure_t closure = meshcheck::checkClosed(ours, 1e-4f);

  const openvdb::FloatGrid::Ptr grid = levelSet(pool);
  std::vector<openvdb::Vec3s> points;
  std::vector<openvdb::Vec3I> tris;
  std::vector<openvdb::Vec4I> quads;
  const auto vdb = [&] {
    points.clear();
    tris.clear();
    quads.clear();
    openvdb::tools::volumeToMesh(*grid, points, tris, quads, 0.0, 0.0, false);
  };
  timing_t vdbOneMs, vdbAllMs;
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    vdbOneMs = timeMs(runs, vdb);
  }
  vdbAllMs = timeMs(runs, vdb);
  const size_t vdbTris = tris.size() + 2 * quads.size();

  std::printf(
      "%-6s %3lld^3  ours %6.1f (%5.1f) ms %7lld tris %s  |  volumeToMesh 1 thread %6.1f (%5.1f) ms, "
      "all %6.1f (%5.1f) ms, %7zu tris  |  ours / 1 thread %5.2f (%5.2f), ours / all %5.2f (%5.2f)\n",
      shape, static_cast<long long>(n), oursMs.median, oursMs.best, static_cast<long long>(ours.size),
      closure.openEdges == 0 ? "closed" : "OPEN  ", vdbOneMs.median, vdbOneMs.best, vdbAllMs.median, vdbAllMs.best,
      vdbTris, oursMs.median / vdbOneMs.median, oursMs.best / vdbOneMs.best, oursMs.median / vdbAllMs.median,
      oursMs.best / vdbAllMs.best);
  std::printf("       load average %.2f before, %.2f after\n", loadBefore, loadAverage());
}

// The scalar and vector slice builds through the middle of a 256^3 field on each axis,
// beside a plain pass of the field's trilinear sampler over the same plane points (the
// vector slice samples three fields, so its peer pass samples three times).
void runSlices() {
  constexpr int64_t n = 256;
  const double loadBefore = loadAverage();
  dravcore::CDataField3D<float> x, y, z;
  for (auto* f : {&x, &y, &z}) {
    if (!f->resize(0.05f, -128, -128, -128, n, n, n, 2)) return;
  }
  for (int64_t i = 0; i < x.topology.count; ++i) {
    x.data[i] = std::sin(0.001f * float(i));
    y.data[i] = std::cos(0.0007f * float(i));
    z.data[i] = 0.5f;
  }
  dravcore::CColorGradient ramp;
  ramp.fill(64, {0.5f, 0.5f, 0.5f});
  for (int axis = 0; axis < 3; ++axis) {
    dravcore::CGLSliseScalar scalar;
    dravcore::CGLSliseVec3 vector;
    const timing_t sMs = timeMs(9, [&] { dravcore::ScalarSlice(scalar, x, ramp, axis, 0.37f, false, true); });
    const timing_t vMs =
        timeMs(9, [&] { dravcore::VectorSlice(vector, x, y, z, ramp, axis, true, 0.1f, 1.0f, 0.37f, false); });
    // The peer: sampleTrilinear at every plane point (the slice's own first vertices).
    float sink = 0.0f;
    const timing_t refMs = timeMs(9, [&] {
      for (int64_t k = 0; k < vector.vertices.size; k += 2) sink += x.sampleTrilinear(vector.vertices[k]);
    });
    std::printf(
        "slice axis %d 256^3  scalar %6.2f (%6.2f) ms %8lld quads, vector %6.2f (%6.2f) ms %8lld segments  |  "
        "sampleTrilinear pass %6.2f (%6.2f) ms  |  scalar / pass %5.2f, vector / (3 x pass) %5.2f\n",
        axis, sMs.median, sMs.best, static_cast<long long>(scalar.vertices.size / 4), vMs.median, vMs.best,
        static_cast<long long>(vector.vertices.size / 2), refMs.median, refMs.best, sMs.median / refMs.median,
        vMs.median / (3.0 * refMs.median));
    static volatile float keep;
    keep = sink;  // the reference pass is not optimised away
    (void)keep;
  }
  std::printf("       load average %.2f before, %.2f after\n", loadBefore, loadAverage());
}

// --help prints this; anything else it does not take is refused (bench/frame/bench_usage.h).
const char kUsage[] =
    "usage: bench_iso_mesh\n"
    "  iso-surface meshes of SDF pools (a sphere and a torus at 128^3 and 256^3) beside OpenVDB's\n"
    "  volumeToMesh\n";

}  // namespace

// The program's own run, in the benchmarks' frame (main below).
static int benchMain(int argc, char** argv) {
  vlxbench::answerCommandLine(argc, argv, kUsage, 0);
  openvdb::initialize();
  std::printf(
      "iso-surface meshes of dense pools (iso 0), median (best) of 9 runs at 128^3 and 5 at 256^3; "
      "OpenVDB all threads = %u\n",
      std::thread::hardware_concurrency());
  for (const int64_t n : {128, 256}) {
    const float scale = static_cast<float>(n) / 256.0f;
    const float r = 102.0f * scale;  // sphere radius, voxels
    runCase("sphere", n, [r](float x, float y, float z) { return r - std::sqrt(x * x + y * y + z * z); });
    const float major = 80.0f * scale, minor = 32.0f * scale;  // torus in the xz plane
    runCase("torus", n, [major, minor](float x, float y, float z) {
      const float q = std::sqrt(x * x + z * z) - major;
      return minor - std::sqrt(q * q + y * y);
    });
  }
  runSlices();
  return 0;
}

int main(int argc, char** argv) { return vlxbench::runInFrame(argc, argv, kUsage, benchMain); }
