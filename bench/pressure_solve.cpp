// Pressure solve on a dense N^3 grid (N = 64, 128): our multigrid-preconditioned conjugate
// gradients beside OpenVDB's tools::poisson PCG with its default incomplete-Cholesky
// preconditioner and beside plain conjugate gradients (our solve with the identity
// preconditioner, the path it falls back to), all on the same right-hand side, to the same
// stopping rule: the largest |b - A x| at most 1e-4.
//
// The system: the unit-spacing 7-point Laplacian on the interior voxels (1 .. N-2 per axis),
// open faces (the pressure beyond them is 0). OpenVDB is given the interior as active voxels
// and is called with staggered = true, which builds exactly that 7-point operator with
// Dirichlet boundaries (its default form uses neighbours two voxels away). Its result is used
// only when state.success is set (it may stop early without converging).
//
// Also: our solve with closed walls (all faces but +y) and a sphere obstacle, and its V-cycle
// alone; one V-cycle alone; and the memory bandwidth measured here, from which the bandwidth bound of a V-cycle and
// of an iteration follows (the bytes each of their passes reads and writes, listed below).
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "bench/bench_bandwidth.h"
#include "bench/frame/bench_frame.h"
#include "bench/frame/bench_usage.h"
#include "bench/pressure_inputs.h"

namespace {

using namespace vlxbench::pressure;

// Bytes a V-cycle's passes read and write on a hierarchy of the grid n^3: per level but the
// coarsest, residual from zero (b read, r written), restriction (r read, the coarser b written),
// prolongation (b and the coarser correction read, r written) and the last sweep (r and b read,
// the correction written); on the coarsest level one sweep (b read, correction written).
double vCycleBytes(int64_t n) { return vlxbench::vCycleBytes(n, n, n, 8.0); }
// The obstacle-aware cycle reads each level's diagonal as well: 40 bytes per voxel of a level
// and 8 per voxel of the next coarser one (the band sweeps, which touch the voxels along walls
// and obstacles again, are not counted).
double vCycleBytesSDF(int64_t n) { return vlxbench::vCycleBytes(n, n, n, 10.0); }
// An iteration adds L p with p.q (p read, q written), r -= alpha q with max|r| (r, q read, r
// written) and x += alpha p, p = z + beta p (x, p, z read, x, p written): 40 bytes per voxel.
double iterationBytes(int64_t n) { return vCycleBytes(n) + 40.0 * double(n) * n * n; }

// One V-cycle alone, seconds per cycle.
double timeVCycle(const Field& rhs, int cycles) {
  const int64_t n = rhs.topology.nx;
  Field ref, z;
  vlxbench::requireAllocated(ref.resize(1.0f, 0, 0, 0, n, n, n, dravcore::kReallocNever));
  vlxbench::requireAllocated(z.resize(1.0f, 0, 0, 0, n, n, n, dravcore::kReallocNever));
  dravcore::CMGDispatcher d;
  d.setupLevels(ref);
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  pool.runOnAllThreads([&] { d.vCycleFacesZero(z.data.data, rhs.data.data, nullptr); });
  double best = 1e30;
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = clock_t_::now();
    pool.runOnAllThreads([&] {
      for (int c = 0; c < cycles; ++c) d.vCycleFacesZero(z.data.data, rhs.data.data, nullptr);
    });
    best = std::min(best, seconds(t0, clock_t_::now()) / cycles);
  }
  return best;
}

// One obstacle-aware V-cycle alone (walls and obstacles as given), seconds per cycle: the best
// of three runs of `cycles` cycles.
double timeVCycleSDF(const Field& rhs, const dravcore::sdfPoolList& pools, uint8_t walls, int cycles) {
  const int64_t n = rhs.topology.nx;
  Field ref, z;
  vlxbench::requireAllocated(ref.resize(1.0f, 0, 0, 0, n, n, n, dravcore::kReallocNever));
  vlxbench::requireAllocated(z.resize(1.0f, 0, 0, 0, n, n, n, dravcore::kReallocNever));
  dravcore::CMGDispatcherSDF d;
  if (!d.setupLevels(ref, pools, 1, walls)) return 0;
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  pool.runOnAllThreads([&] { d.vCycleDot(z.data.data, rhs.data.data, nullptr); });
  double best = 1e30;
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = clock_t_::now();
    pool.runOnAllThreads([&] {
      for (int c = 0; c < cycles; ++c) d.vCycleDot(z.data.data, rhs.data.data, nullptr);
    });
    best = std::min(best, seconds(t0, clock_t_::now()) / cycles);
  }
  return best;
}

double largestDifference(const Field& a, const Field& b) {
  double m = 0;
  for (int64_t i = 0; i < a.topology.count; ++i) m = std::max(m, double(std::fabs(a.data[i] - b.data[i])));
  return m;
}

void printRow(const char* name, const result_t& r, double bytesPerIteration, double bandwidth) {
  const double perIt = r.iterations > 0 ? r.seconds / double(r.iterations) : 0;
  std::printf("  %-34s %6lld %10.4f %10.4f %12.3f %10.2e %s", name, static_cast<long long>(r.iterations), r.seconds,
              r.setupSeconds, perIt * 1e3, r.residual, r.converged ? "yes" : "NO");
  if (bytesPerIteration > 0 && perIt > 0) std::printf("   %.2f", (bytesPerIteration / bandwidth) / perIt);
  std::printf("\n");
}

// --help prints this; anything else it does not take is refused (bench/frame/bench_usage.h).
const char kUsage[] =
    "usage: bench_pressure_solve\n"
    "  the pressure solve on 64^3 and 128^3 grids: our MG-preconditioned CG beside OpenVDB's\n"
    "  tools::poisson PCG and plain CG\n";

}  // namespace

// The program's own run, in the benchmarks' frame (main below).
static int benchMain(int argc, char** argv) {
  vlxbench::answerCommandLine(argc, argv, kUsage, 0);
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  pool.resize(0);
  const int64_t threads = pool.workerCount() + 1;
  // Memory bandwidth on 3 x 1 GB (beyond any cache), and the rate on arrays of a 128^3 field
  // (3 x 8 MB), which large last-level caches hold: the bound below uses the first.
  const double bandwidth = vlxbench::measureBandwidth(int64_t(1) << 28, 4);
  const double cached = vlxbench::measureBandwidth(int64_t(128) * 128 * 128, 20);
  std::printf("Pressure solve, max|b - A x| <= %.0e, random right-hand side in [-1, 1]; %lld threads (ours and TBB).\n",
              double(kTolerance), static_cast<long long>(threads));
  std::printf(
      "Measured bandwidth (2 streams read, 1 written): %.1f GB/s on 3 GB (the memory bound used below), "
      "%.1f GB/s on 24 MB\n\n",
      bandwidth * 1e-9, cached * 1e-9);
  std::printf("  %-34s %6s %10s %10s %12s %10s %s   %s\n", "solver", "iter", "solve s", "+setup s", "ms/iteration",
              "residual", "conv", "of bandwidth bound");

  for (const int64_t n : {int64_t(64), int64_t(128)}) {
    Field rhs;
    makeRhs(rhs, n, 12345);
    std::printf("%lld^3, open faces:\n", static_cast<long long>(n));
    Field ours, cg, vdb;
    const result_t mg = runOurs(rhs, ours, 5, 0, nullptr, false);
    printRow("ours: MG-preconditioned CG", mg, iterationBytes(n), bandwidth);
    const result_t plain = runOurs(rhs, cg, n <= 64 ? 3 : 1, 0, nullptr, true);
    printRow("ours: plain CG", plain, 40.0 * double(n) * n * n + 8.0 * double(n) * n * n, bandwidth);
#ifdef VLX_BENCH_WITH_OPENVDB
    const result_t peer = runOpenVDB(rhs, vdb);
    printRow("OpenVDB poisson, IC-PCG", peer, 0, bandwidth);
    std::printf(
        "  ratio OpenVDB / ours: solve x%.1f, solve + set-up x%.1f; largest |x_ours - x_OpenVDB| %.2e "
        "(|x| up to %.2f)\n",
        peer.seconds / mg.seconds, (peer.seconds + peer.setupSeconds) / mg.seconds, largestDifference(ours, vdb), [&] {
          double m = 0;
          for (int64_t i = 0; i < ours.topology.count; ++i) m = std::max(m, double(std::fabs(ours.data[i])));
          return m;
        }());
#else
    std::printf("  (OpenVDB peer not built: define VLX_BENCH_WITH_OPENVDB and link OpenVDB)\n");
#endif
    std::printf("  ratio plain CG / ours: x%.1f\n", plain.seconds / mg.seconds);
    const double cycle = timeVCycle(rhs, n <= 64 ? 200 : 50);
    std::printf(
        "  one V-cycle: %.3f ms, %.1f MB moved, %.2f of the memory bandwidth bound (%.2f of the 24 MB rate)\n\n",
        cycle * 1e3, vCycleBytes(n) * 1e-6, (vCycleBytes(n) / bandwidth) / cycle, (vCycleBytes(n) / cached) / cycle);
  }

  {
    const int64_t n = 128;
    dravcore::sdfPoolList pools;
    pools.emplace_back();
    dravcore::sdfPool_t& sphere = pools.back();
    const int64_t lo = 40, size = 48;
    const float radius = 20.0f, centre = 64.0f;
    vlxbench::requireAllocated(sphere.distance.resize(1.0f, lo, lo, lo, size, size, size, 2));
    for (int64_t k = 0; k < size; ++k)
      for (int64_t j = 0; j < size; ++j)
        for (int64_t i = 0; i < size; ++i) {
          const float x = float(lo + i) - centre, y = float(lo + j) - centre, z = float(lo + k) - centre;
          sphere.distance.at(i, j, k) = radius - std::sqrt(x * x + y * y + z * z);
        }
    dravcore::cacheSdfBorder(sphere);
    Field rhs, ours;
    makeRhs(rhs, n, 777);
    for (int64_t k = 0; k < n; ++k)
      for (int64_t j = 0; j < n; ++j)
        for (int64_t i = 0; i < n; ++i)
          if (solidAt(pools, i, j, k)) rhs.at(i, j, k) = 0.0f;
    const uint8_t walls = dravcore::kWallAll & ~dravcore::kWallYMax;
    std::printf("%lld^3, closed walls but +y, sphere obstacle of radius %.0f voxels:\n", static_cast<long long>(n),
                double(radius));
    const result_t mg = runOurs(rhs, ours, 3, walls, &pools, false);
    printRow("ours: MG-preconditioned CG", mg, 0, bandwidth);
    const double cycle = timeVCycleSDF(rhs, pools, walls, 20);
    std::printf(
        "  one V-cycle: %.3f ms, %.1f MB moved (diagonals included, band sweeps not), %.2f of the memory "
        "bandwidth bound\n",
        cycle * 1e3, vCycleBytesSDF(n) * 1e-6, (vCycleBytesSDF(n) / bandwidth) / cycle);
  }
  return 0;
}

int main(int argc, char** argv) { return vlxbench::runInFrame(argc, argv, kUsage, benchMain); }
