// The pressure-solve benchmarks' input and contenders: a random right-hand side on an N^3 grid,
// our multigrid-preconditioned solve on the library's pool, and OpenVDB's tools::poisson PCG
// (on TBB), both to the largest |b - A x| at most 1e-4, with the residual recomputed in double.
#pragma once
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/frame/bench_frame.h"
#include "core_system/logging.h"
#include "core_system/memory.h"
#include "core_system/thread_pool.h"
#include "math/field3d.h"
#include "sdf/sdf_pool.h"
#include "solver/multigrid_dispatch.h"
#include "solver/obstacle_border.h"
#include "solver/pressure_solve.h"

namespace vlxbench {
namespace pressure {

using Field = dravcore::CDataField3D<float>;
using clock_t_ = std::chrono::steady_clock;

constexpr float kTolerance = 1e-4f;
constexpr int64_t kMaxIterations = 2000;

inline double seconds(clock_t_::time_point a, clock_t_::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Random right-hand side in [-1, 1] on the interior, 0 on the faces (and inside obstacles).
inline void makeRhs(Field& b, int64_t n, uint32_t seed) {
  vlxbench::requireAllocated(b.resize(1.0f, 0, 0, 0, n, n, n, dravcore::kReallocNever));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (int64_t k = 0; k < n; ++k)
    for (int64_t j = 0; j < n; ++j)
      for (int64_t i = 0; i < n; ++i) {
        const bool inside = i > 0 && j > 0 && k > 0 && i < n - 1 && j < n - 1 && k < n - 1;
        b.at(i, j, k) = inside ? d(rng) : 0.0f;
      }
}

inline bool solidAt(const dravcore::sdfPoolList& pools, int64_t i, int64_t j, int64_t k) {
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
inline double verifiedResidual(const Field& b, const Field& x, uint8_t faceMask, const dravcore::sdfPoolList& pools) {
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
          if (face) xn = (faceMask >> s) & 1 ? xi : 0.0;
          else if (!pools.empty() && solidAt(pools, a, bb, c)) xn = xi;
          else xn = x.at(a, bb, c);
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
  double solveUser = 0, solveSystem = 0;  // CPU seconds of this process during the solve (OpenVDB)
};

inline void cpuSeconds(double& user, double& system) {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  user = double(r.ru_utime.tv_sec) + 1e-6 * double(r.ru_utime.tv_usec);
  system = double(r.ru_stime.tv_sec) + 1e-6 * double(r.ru_stime.tv_usec);
}

// Our solve (SolverMG, or SolverMGSDF with walls/obstacles); `plainCG` makes the hierarchy's
// set-up fail so the solve runs with the identity preconditioner.
inline result_t runOurs(const Field& rhs, Field& solution, int runs, uint8_t faceMask,
                        const dravcore::sdfPoolList* pools, bool plainCG) {
  const int64_t n = rhs.topology.nx;
  Field r, x, q, p, ref;
  for (Field* f : {&r, &x, &q, &p, &ref})
    vlxbench::requireAllocated(f->resize(1.0f, 0, 0, 0, n, n, n, dravcore::kReallocNever));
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
      if (pools) dravcore::SolverMGSDF(r, x, q, p, ref, walls, faceMask, *pools, 1, kTolerance, kMaxIterations, &stats);
      else dravcore::SolverMG(r, x, q, p, ref, plain, kTolerance, kMaxIterations, &stats);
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

#ifdef VLX_BENCH_WITH_OPENVDB
// tools::poisson with the default incomplete-Cholesky preconditioner, the steps of
// solveWithBoundaryConditionsAndPreconditioner timed apart: set-up (index tree, vector, matrix,
// factorization) and the conjugate-gradient solve (bench/pressure/openvdb_peer.cpp, compiled once
// for the programs that run it).
result_t runOpenVDB(const Field& rhs, Field& solution);
#endif

}  // namespace pressure
}  // namespace vlxbench
