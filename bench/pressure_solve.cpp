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
#include "solver/pressure_solve.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/bench_bandwidth.h"
#include "core_system/logging.h"
#include "core_system/memory.h"
#include "core_system/thread_pool.h"
#include "math/avxsf.h"
#include "math/field3d.h"
#include "sdf/sdf_pool.h"
#include "solver/multigrid_dispatch.h"
#include "solver/obstacle_border.h"

#ifdef VLX_BENCH_WITH_OPENVDB
#include <openvdb/openvdb.h>
#include <openvdb/tools/PoissonSolver.h>
#endif

namespace {

using Field = dravcore::CDataField3D<float>;
using clock_t_ = std::chrono::steady_clock;

constexpr float kTolerance = 1e-4f;
constexpr int64_t kMaxIterations = 2000;

double seconds(clock_t_::time_point a, clock_t_::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Random right-hand side in [-1, 1] on the interior, 0 on the faces (and inside obstacles).
void makeRhs(Field& b, int64_t n, uint32_t seed) {
  b.resize(1.0f, 0, 0, 0, n, n, n, dravcore::kReallocNever);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (int64_t k = 0; k < n; ++k)
    for (int64_t j = 0; j < n; ++j)
      for (int64_t i = 0; i < n; ++i) {
        const bool inside = i > 0 && j > 0 && k > 0 && i < n - 1 && j < n - 1 && k < n - 1;
        b.at(i, j, k) = inside ? d(rng) : 0.0f;
      }
}

bool solidAt(const dravcore::sdfPoolList& pools, int64_t i, int64_t j, int64_t k) {
  for (const dravcore::sdfPool_t& pool : pools) {
    const auto& t = pool.distance.topology;
    const int64_t a = i - t.ox, b = j - t.oy, c = k - t.oz;
    if (a < 0 || b < 0 || c < 0 || a >= t.nx || b >= t.ny || c >= t.nz) continue;
    if (dravcore::sdfVoxelIsSolid(pool.distance.at(a, b, c), pool.solidThreshold())) return true;
  }
  return false;
}

// max |b - A x| in double over the fluid interior: open faces count 0, closed faces and
// obstacle voxels count as the voxel itself (zero gradient).
double verifiedResidual(const Field& b, const Field& x, uint8_t faceMask, const dravcore::sdfPoolList& pools) {
  const auto& t = x.topology;
  const int64_t d[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
  double worst = 0;
  for (int64_t k = 1; k < t.nz - 1; ++k)
    for (int64_t j = 1; j < t.ny - 1; ++j)
      for (int64_t i = 1; i < t.nx - 1; ++i) {
        if (!pools.empty() && solidAt(pools, i, j, k)) continue;
        const double xi = x.at(i, j, k);
        double sum = 0;
        for (int s = 0; s < 6; ++s) {
          const int64_t a = i + d[s][0], bb = j + d[s][1], c = k + d[s][2];
          const bool face = a == 0 || bb == 0 || c == 0 || a == t.nx - 1 || bb == t.ny - 1 || c == t.nz - 1;
          double xn;
          if (face)
            xn = (faceMask >> s) & 1 ? xi : 0.0;
          else if (!pools.empty() && solidAt(pools, a, bb, c))
            xn = xi;
          else
            xn = x.at(a, bb, c);
          sum += xn - xi;
        }
        worst = std::max(worst, std::fabs(double(b.at(i, j, k)) - sum));
      }
  return worst;
}

struct result_t {
  double seconds = 0;       // median over the timed runs
  double setupSeconds = 0;  // what a first call adds (hierarchy, matrix, factorization)
  int64_t iterations = 0;
  double residual = 0;  // recomputed in double from the solution
  bool converged = false;
};

// Our solve (SolverMG, or SolverMGSDF with walls/obstacles); `plainCG` makes the hierarchy's
// set-up fail so the solve runs with the identity preconditioner.
result_t runOurs(const Field& rhs, Field& solution, int runs, uint8_t faceMask, const dravcore::sdfPoolList* pools,
                 bool plainCG) {
  const int64_t n = rhs.topology.nx;
  Field r, x, q, p, ref;
  for (Field* f : {&r, &x, &q, &p, &ref}) f->resize(1.0f, 0, 0, 0, n, n, n, dravcore::kReallocNever);
  dravcore::CMGDispatcher plain;
  dravcore::CMGDispatcherSDF walls;
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  dravcore::pressureSolveStats_t stats;
  const dravcore::logSink_t savedError = dravcore::logChannelError().sink;
  if (plainCG) dravcore::logChannelError().sink = [](const char*) {};  // the set-up failure and fallback lines
  std::vector<double> times;
  for (int run = 0; run <= runs; ++run) {
    std::copy(rhs.data.data, rhs.data.data + rhs.topology.count, r.data.data);
    if (plainCG) dravcore::testing::failAllocationsAfter(0);
    const auto t0 = clock_t_::now();
    pool.runOnAllThreads([&] {
      if (pools)
        dravcore::SolverMGSDF(r, x, q, p, ref, walls, faceMask, *pools, 1, kTolerance, kMaxIterations, &stats);
      else
        dravcore::SolverMG(r, x, q, p, ref, plain, kTolerance, kMaxIterations, &stats);
    });
    const auto t1 = clock_t_::now();
    if (plainCG) dravcore::testing::resetAllocationFailures();
    times.push_back(seconds(t0, t1));
  }
  dravcore::logChannelError().sink = savedError;
  result_t res;
  std::vector<double> warm(times.begin() + 1, times.end());
  std::sort(warm.begin(), warm.end());
  res.seconds = warm[warm.size() / 2];
  res.setupSeconds = std::max(0.0, times[0] - res.seconds);
  res.iterations = stats.iterations;
  res.converged = stats.converged;
  static const dravcore::sdfPoolList none;
  res.residual = verifiedResidual(rhs, x, faceMask, pools ? *pools : none);
  solution.copyFrom(x, "solution");
  return res;
}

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
  ref.resize(1.0f, 0, 0, 0, n, n, n, dravcore::kReallocNever);
  z.resize(1.0f, 0, 0, 0, n, n, n, dravcore::kReallocNever);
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
  ref.resize(1.0f, 0, 0, 0, n, n, n, dravcore::kReallocNever);
  z.resize(1.0f, 0, 0, 0, n, n, n, dravcore::kReallocNever);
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

#ifdef VLX_BENCH_WITH_OPENVDB
// tools::poisson with the default incomplete-Cholesky preconditioner, the steps of
// solveWithBoundaryConditionsAndPreconditioner timed apart: set-up (index tree, vector, matrix,
// factorization) and the conjugate-gradient solve.
result_t runOpenVDB(const Field& rhs, Field& solution) {
  using namespace openvdb;
  using namespace openvdb::tools::poisson;
  const int n = int(rhs.topology.nx);
  FloatTree source(0.0f);
  source.fill(CoordBBox(Coord(1), Coord(n - 2)), 0.0f, true);
  source.voxelizeActiveTiles();
  {
    tree::ValueAccessor<FloatTree> acc(source);
    for (int k = 1; k < n - 1; ++k)
      for (int j = 1; j < n - 1; ++j)
        for (int i = 1; i < n - 1; ++i) acc.setValueOnly(Coord(i, j, k), rhs.at(i, j, k));
  }
  const auto t0 = clock_t_::now();
  using VIdxTreeT = FloatTree::ValueConverter<VIndex>::Type;
  using MaskTreeT = FloatTree::ValueConverter<bool>::Type;
  using VectorT = math::pcg::Vector<LaplacianMatrix::ValueType>;
  VIdxTreeT::ConstPtr idxTree = createIndexTree(source);
  VectorT::Ptr b = createVectorFromTree<LaplacianMatrix::ValueType>(source, *idxTree);
  MaskTreeT::Ptr interior(new MaskTreeT(*idxTree, false, TopologyCopy()));
  tools::erodeActiveValues(*interior, 1, tools::NN_FACE, tools::IGNORE_TILES);
  DirichletBoundaryOp<LaplacianMatrix::ValueType> boundary;
  LaplacianMatrix::Ptr laplacian =
      createISLaplacianWithBoundaryConditions(*idxTree, *interior, boundary, *b, /*staggered=*/true);
  laplacian->scale(-1.0);
  b->scale(-1.0);
  VectorT::Ptr x(new VectorT(b->size(), 0.0));
  math::pcg::IncompleteCholeskyPreconditioner<LaplacianMatrix> precond(*laplacian);
  const bool icValid = precond.isValid();
  const auto t1 = clock_t_::now();
  math::pcg::State state = math::pcg::terminationDefaults<double>();
  state.iterations = int(kMaxIterations);
  state.absoluteError = kTolerance;
  state.relativeError = 0.0;
  util::NullInterrupter interrupter;
  state = math::pcg::solve(*laplacian, *b, *x, precond, interrupter, state);
  const auto t2 = clock_t_::now();
  FloatTree::Ptr out = createTreeFromVector<float>(*x, *idxTree, 0.0f);

  solution.resize(1.0f, 0, 0, 0, n, n, n, dravcore::kReallocNever);
  tree::ValueAccessor<const FloatTree> acc(*out);
  for (int k = 1; k < n - 1; ++k)
    for (int j = 1; j < n - 1; ++j)
      for (int i = 1; i < n - 1; ++i) solution.at(i, j, k) = acc.getValue(Coord(i, j, k));
  result_t res;
  res.setupSeconds = seconds(t0, t1);
  res.seconds = seconds(t1, t2);
  res.iterations = state.iterations;
  res.converged = state.success && icValid;
  static const dravcore::sdfPoolList none;
  res.residual = verifiedResidual(rhs, solution, 0, none);
  if (!icValid) std::printf("  (OpenVDB: incomplete Cholesky not valid, it used Jacobi)\n");
  return res;
}
#endif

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

}  // namespace

int main() {
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  pool.resize(0);
  const int64_t threads = pool.workerCount() + 1;
  // Memory bandwidth on 3 x 1 GB (beyond any cache), and the rate on arrays of a 128^3 field
  // (3 x 8 MB), which large last-level caches hold: the bound below uses the first.
  const double bandwidth = vlxbench::measureBandwidth(int64_t(1) << 28, 4);
  const double cached = vlxbench::measureBandwidth(int64_t(128) * 128 * 128, 20);
  std::printf("Pressure solve, max|b - A x| <= %.0e, random right-hand side in [-1, 1]; %lld threads (ours and TBB).\n",
              double(kTolerance), static_cast<long long>(threads));
  std::printf("Measured bandwidth (2 streams read, 1 written): %.1f GB/s on 3 GB (the memory bound used below), "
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
    std::printf("  one V-cycle: %.3f ms, %.1f MB moved, %.2f of the memory bandwidth bound (%.2f of the 24 MB rate)\n\n",
                cycle * 1e3, vCycleBytes(n) * 1e-6, (vCycleBytes(n) / bandwidth) / cycle,
                (vCycleBytes(n) / cached) / cycle);
  }

  {
    const int64_t n = 128;
    dravcore::sdfPoolList pools;
    pools.emplace_back();
    dravcore::sdfPool_t& sphere = pools.back();
    const int64_t lo = 40, size = 48;
    const float radius = 20.0f, centre = 64.0f;
    sphere.distance.resize(1.0f, lo, lo, lo, size, size, size, 2);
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
    std::printf("  one V-cycle: %.3f ms, %.1f MB moved (diagonals included, band sweeps not), %.2f of the memory "
                "bandwidth bound\n",
                cycle * 1e3, vCycleBytesSDF(n) * 1e-6, (vCycleBytesSDF(n) / bandwidth) / cycle);
  }
  return 0;
}
