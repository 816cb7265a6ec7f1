// Signed distance fields from closed meshes: our mesh voxelization (buildVoxelGrids, one
// closed shell) beside OpenVDB's meshToSignedDistanceField on the same generated meshes
// (a UV sphere of about 20k and a torus of 100k triangles) at about 128^3 and 256^3 voxels,
// with a band of 3 voxels on both sides, on all threads (or a given number of CPUs).
//
// Figures per case: the median wall time of each over several runs and the ratio, and the
// distance error of each against an exact double-precision reference (nearest triangle by
// brute force over a bucket grid) on the voxels within 3 voxels of the surface: largest and
// RMS error in voxels, and the number of voxels where our sign (positive inside) is not the
// negation of OpenVDB's. Our call also fills the deep interior (proxy grid); OpenVDB with a
// filled interior is timed too, for reference. The machine's load average (1 minute) is
// printed before and after each case: other work on the machine skews both sides.
//
// A thread count restricts the whole process to that many CPUs: our build sizes its thread
// pool from the CPUs the process may use (with one CPU the pool still has one worker besides
// the caller), OpenVDB is limited through TBB.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_load.h"
#include "bench/frame/bench_frame.h"
#include "bench/frame/bench_usage.h"
#include "core_system/thread_pool.h"
#include "sdf/mesh_voxelizer.h"
#include "tests/sdf/mesh_fixtures.h"

#ifdef VLX_BENCH_WITH_OPENVDB
#include <openvdb/openvdb.h>
#include <openvdb/tools/MeshToVolume.h>
#include <tbb/global_control.h>
#endif

namespace {

using dravcore::vec3_t;
using vec3d = vec3_t<double>;
using Clock = std::chrono::steady_clock;

constexpr float kBand = 3.0f;
constexpr int kRuns = 5;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

using vlxbench::loadAverage;

// Restricts the process to its first n allowed CPUs; false when it cannot.
bool restrictToCpus(int n) {
  cpu_set_t allowed, chosen;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
  CPU_ZERO(&chosen);
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < n; ++c)
    if (CPU_ISSET(c, &allowed)) {
      CPU_SET(c, &chosen);
      ++taken;
    }
  return taken == n && sched_setaffinity(0, sizeof(chosen), &chosen) == 0;
}

template <typename F>
double timeMs(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Exact unsigned distance to the mesh for points within `reach` of it (double precision):
// the triangles are bucketed on a uniform grid of cells of `cell` world units.
class Reference {
 public:
  Reference(const sdftest::indexedMesh_t& m, double cell, double reach) : mesh_(m), cell_(cell), reach_(reach) {
    lo_ = vec3d(1e300, 1e300, 1e300);
    vec3d hi(-1e300, -1e300, -1e300);
    for (const auto& p : m.points)
      for (int a = 0; a < 3; ++a) {
        lo_[a] = std::min(lo_[a], double(p[a]) - reach);
        hi[a] = std::max(hi[a], double(p[a]) + reach);
      }
    for (int a = 0; a < 3; ++a) n_[a] = int64_t((hi[a] - lo_[a]) / cell) + 1;
    cells_.resize(size_t(n_[0] * n_[1] * n_[2]));
    for (size_t t = 0; t < m.triangles.size(); t += 3) {
      int64_t c0[3], c1[3];
      for (int a = 0; a < 3; ++a) {
        double mn = 1e300, mx = -1e300;
        for (int k = 0; k < 3; ++k) {
          mn = std::min(mn, double(m.points[m.triangles[t + k]][a]));
          mx = std::max(mx, double(m.points[m.triangles[t + k]][a]));
        }
        c0[a] = cellOf(mn - reach, a);
        c1[a] = cellOf(mx + reach, a);
      }
      for (int64_t z = c0[2]; z <= c1[2]; ++z)
        for (int64_t y = c0[1]; y <= c1[1]; ++y)
          for (int64_t x = c0[0]; x <= c1[0]; ++x) cells_[size_t(x + n_[0] * (y + n_[1] * z))].push_back(int32_t(t));
    }
  }
  // The distance, or a negative value when it exceeds the reach.
  double distance(const vec3d& p) const {
    int64_t c[3];
    for (int a = 0; a < 3; ++a) {
      c[a] = int64_t(std::floor((p[a] - lo_[a]) / cell_));
      if (c[a] < 0 || c[a] >= n_[a]) return -1.0;
    }
    double best = 1e300;
    for (int32_t t : cells_[size_t(c[0] + n_[0] * (c[1] + n_[1] * c[2]))]) {
      auto P = [&](int k) {
        const auto& q = mesh_.points[mesh_.triangles[t + k]];
        return vec3d(q.x, q.y, q.z);
      };
      best = std::min(best, sdftest::triangleDistance2(p, P(0), P(1), P(2)));
    }
    best = std::sqrt(best);
    return best <= reach_ ? best : -1.0;
  }

 private:
  int64_t cellOf(double x, int a) const {
    const int64_t c = int64_t(std::floor((x - lo_[a]) / cell_));
    return std::max<int64_t>(0, std::min<int64_t>(n_[a] - 1, c));
  }
  const sdftest::indexedMesh_t& mesh_;
  double cell_, reach_;
  vec3d lo_;
  int64_t n_[3];
  std::vector<std::vector<int32_t>> cells_;
};

// Generalized winding number of the mesh at p (1 inside, 0 outside a closed mesh).
double windingNumber(const sdftest::indexedMesh_t& m, const vec3d& p) {
  double sum = 0.0;
  for (size_t t = 0; t < m.triangles.size(); t += 3) {
    vec3d a[3];
    for (int k = 0; k < 3; ++k) {
      const auto& q = m.points[m.triangles[t + k]];
      a[k] = vec3d(q.x, q.y, q.z) - p;
    }
    const double la = dravcore::length(a[0]), lb = dravcore::length(a[1]), lc = dravcore::length(a[2]);
    const double num = dravcore::dot(a[0], dravcore::cross(a[1], a[2]));
    const double den =
        la * lb * lc + dravcore::dot(a[0], a[1]) * lc + dravcore::dot(a[1], a[2]) * la + dravcore::dot(a[2], a[0]) * lb;
    sum += 2.0 * std::atan2(num, den);
  }
  return sum / (4.0 * 3.14159265358979323846);
}

struct errors_t {
  double max = 0, sumSq = 0;
  int64_t count = 0;
  void add(double e) {
    max = std::max(max, e);
    sumSq += e * e;
    ++count;
  }
  double rms() const { return count ? std::sqrt(sumSq / double(count)) : 0.0; }
};

void runCase(const char* name, const sdftest::indexedMesh_t& mesh, float voxel) {
  const double loadBefore = loadAverage();
  const dravcore::GArray<dravcore::triangle_t> soup = sdftest::soupOf(mesh);
  dravcore::sdfStream_t stream;
  std::vector<double> ours;
  for (int r = 0; r < kRuns; ++r)
    ours.push_back(
        timeMs([&] { dravcore::buildVoxelGrids(stream, soup, true, true, voxel, 0.0f, kBand, 20.0f, 4.0f, kBand); }));
  const dravcore::sdfPool_t& pool = stream.pools.front();
  const dravcore::fieldTopology_t& t = pool.distance.topology;

  const double v = voxel;
  const Reference ref(mesh, 4.0 * v, (kBand + 0.5) * v);
  errors_t ourErr, vdbErr;
  int64_t signMismatch = 0, vdbMissing = 0, oursWrong = 0, vdbWrong = 0;
  double vdbMs = 0, vdbFilledMs = 0;

#ifdef VLX_BENCH_WITH_OPENVDB
  openvdb::initialize();
  std::vector<openvdb::Vec3s> pts;
  std::vector<openvdb::Vec3I> tris;
  for (const auto& p : mesh.points) pts.emplace_back(p.x, p.y, p.z);
  for (size_t i = 0; i < mesh.triangles.size(); i += 3)
    tris.emplace_back(mesh.triangles[i], mesh.triangles[i + 1], mesh.triangles[i + 2]);
  const openvdb::math::Transform::Ptr xf = openvdb::math::Transform::createLinearTransform(v);
  std::vector<openvdb::Vec4I> quads;
  openvdb::FloatGrid::Ptr grid;
  std::vector<double> vdbTimes, vdbFilled;
  for (int r = 0; r < kRuns; ++r) {
    vdbTimes.push_back(timeMs([&] {
      grid = openvdb::tools::meshToSignedDistanceField<openvdb::FloatGrid>(*xf, pts, tris, quads, kBand, kBand);
    }));
    vdbFilled.push_back(timeMs([&] {
      openvdb::tools::meshToSignedDistanceField<openvdb::FloatGrid>(*xf, pts, tris, quads, kBand,
                                                                    std::numeric_limits<float>::max());
    }));
  }
  vdbMs = median(vdbTimes);
  vdbFilledMs = median(vdbFilled);
  const openvdb::FloatGrid::ConstAccessor acc = grid->getConstAccessor();
#endif

  for (int64_t k = 0; k < t.nz; ++k)
    for (int64_t j = 0; j < t.ny; ++j)
      for (int64_t i = 0; i < t.nx; ++i) {
        const vec3d p(double(float(t.ox + i) * voxel), double(float(t.oy + j) * voxel),
                      double(float(t.oz + k) * voxel));
        const double d = ref.distance(p);
        if (d < 0 || d >= kBand * v) continue;
        const float o = pool.distance.at(i, j, k);
        ourErr.add(std::fabs(std::fabs(double(o)) - d) / v);
#ifdef VLX_BENCH_WITH_OPENVDB
        const openvdb::Coord c(int(t.ox + i), int(t.oy + j), int(t.oz + k));
        if (!acc.isValueOn(c)) {
          ++vdbMissing;
          continue;
        }
        const float g = acc.getValue(c);
        vdbErr.add(std::fabs(std::fabs(double(g)) - d) / v);
        if (d > 1e-4 * v && (o > 0.0f) != (g < 0.0f)) {
          ++signMismatch;
          const bool inside = windingNumber(mesh, p) > 0.5;
          oursWrong += (o > 0.0f) != inside;
          vdbWrong += (g < 0.0f) != inside;
        }
#endif
      }

  const double ourMs = median(ours);
  std::printf(
      "%-7s %7zu tris  grid %4lldx%4lldx%4lld  ours %8.1f ms  openvdb %8.1f ms  ratio %5.2f  "
      "(openvdb filled %8.1f ms)\n",
      name, mesh.triangles.size() / 3, (long long)t.nx, (long long)t.ny, (long long)t.nz, ourMs, vdbMs,
      vdbMs > 0 ? ourMs / vdbMs : 0.0, vdbFilledMs);
  std::printf(
      "        band voxels %lld  error (voxels) ours max %.2e rms %.2e  openvdb max %.5f rms %.5f  "
      "sign mismatches %lld (wrong by winding number: ours %lld, openvdb %lld)  openvdb inactive %lld\n",
      (long long)ourErr.count, ourErr.max, ourErr.rms(), vdbErr.max, vdbErr.rms(), (long long)signMismatch,
      (long long)oursWrong, (long long)vdbWrong, (long long)vdbMissing);
  std::printf("        load average %.2f before, %.2f after\n", loadBefore, loadAverage());
  std::fflush(stdout);
}

// --help prints this; anything else it does not take is refused (bench/frame/bench_usage.h).
const char kUsage[] =
    "usage: bench_mesh_to_sdf [CASE [CPUS]]\n"
    "  signed distance fields from closed meshes beside OpenVDB's meshToSignedDistanceField; CASE 0 to 3\n"
    "  runs that case alone (-1, the default: all), CPUS (1 to 4096; 0, the default: all) restricts the\n"
    "  process to that many CPUs\n";

}  // namespace

// Optional arguments: the case 0..3 to run alone (-1: all), and a thread count for both
// sides (0: all threads).
// The program's own run, in the benchmarks' frame (main below).
static int benchMain(int argc, char** argv) {
  vlxbench::answerCommandLine(argc, argv, kUsage, 2);
  const int only = argc > 1 ? int(vlxbench::wholeNumber(argv[0], "CASE", argv[1], -1, 3, kUsage)) : -1;
  const int threads = argc > 2 ? int(vlxbench::wholeNumber(argv[0], "CPUS", argv[2], 0, 4096, kUsage)) : 0;
  if (threads > 0 && !restrictToCpus(threads)) {
    std::fprintf(stderr, "cannot restrict the process to %d CPUs\n", threads);
    return 1;
  }
  dravcore::globalThreadPool().resize(0);
#ifdef VLX_BENCH_WITH_OPENVDB
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                            threads > 0 ? size_t(threads) : size_t(dravcore::globalThreadPool().workerCount() + 1));
#endif
  std::printf("mesh to SDF, band %.0f voxels, %d runs each (median), %lld threads\n", double(kBand), kRuns,
              (long long)(dravcore::globalThreadPool().workerCount() + 1));
  const sdftest::indexedMesh_t sphere = sdftest::sphereMesh({0.013f, -0.021f, 0.007f}, 1.0f, 100, 100);
  const sdftest::indexedMesh_t torus = sdftest::torusMesh({0.011f, 0.017f, -0.005f}, 1.0f, 0.35f, 500, 100);
  if (only < 0 || only == 0) runCase("sphere", sphere, 2.0f / 120.0f);
  if (only < 0 || only == 1) runCase("sphere", sphere, 2.0f / 248.0f);
  if (only < 0 || only == 2) runCase("torus", torus, 2.7f / 120.0f);
  if (only < 0 || only == 3) runCase("torus", torus, 2.7f / 248.0f);
  return 0;
}

int main(int argc, char** argv) { return vlxbench::runInFrame(argc, argv, kUsage, benchMain); }
