// OpenVDB's pressure solve as the benchmarks' peer: tools::poisson on the benchmarks' input, with
// its set-up and its conjugate-gradient solve timed apart.
#include <openvdb/openvdb.h>
#include <openvdb/tools/PoissonSolver.h>

#include "bench/pressure_inputs.h"

namespace vlxbench {
namespace pressure {

result_t runOpenVDB(const Field& rhs, Field& solution) {
  using namespace openvdb;
  using namespace openvdb::tools::poisson;
  // The grid is taken to be n^3 from its x extent alone.
  const int n = int(rhs.topology.nx);
  FloatTree source(0.0f);
  // Marks the interior voxels 1 .. n-2 active with a tile fill, then splits the tiles into voxels
  // so each one is a separate entry that setValueOnly can write and the index tree can number; the
  // faces stay inactive.
  source.fill(CoordBBox(Coord(1), Coord(n - 2)), 0.0f, true);
  source.voxelizeActiveTiles();
  {
    tree::ValueAccessor<FloatTree> acc(source);
    for (int k = 1; k < n - 1; ++k)
      for (int j = 1; j < n - 1; ++j)
        for (int i = 1; i < n - 1; ++i) acc.setValueOnly(Coord(i, j, k), rhs.at(i, j, k));
  }
  // Timing starts after the input is copied, so set-up covers the index tree, vector, matrix and
  // factorization only.
  const auto t0 = clock_t_::now();
  using VIdxTreeT = FloatTree::ValueConverter<VIndex>::Type;
  using MaskTreeT = FloatTree::ValueConverter<bool>::Type;
  using VectorT = math::pcg::Vector<LaplacianMatrix::ValueType>;
  VIdxTreeT::ConstPtr idxTree = createIndexTree(source);
  VectorT::Ptr b = createVectorFromTree<LaplacianMatrix::ValueType>(source, *idxTree);
  MaskTreeT::Ptr interior(new MaskTreeT(*idxTree, false, TopologyCopy()));
  // The interior mask is the active region eroded by one face neighbour; the voxels left out are
  // those next to the faces, where the Dirichlet boundary op supplies the zero beyond.
  tools::erodeActiveValues(*interior, 1, tools::NN_FACE, tools::IGNORE_TILES);
  DirichletBoundaryOp<LaplacianMatrix::ValueType> boundary;
  LaplacianMatrix::Ptr laplacian =
      createISLaplacianWithBoundaryConditions(*idxTree, *interior, boundary, *b, /*staggered=*/true);
  // Negating both the matrix and b leaves x unchanged and turns the negative-definite Laplacian
  // into a positive-definite one for conjugate gradients.
  laplacian->scale(-1.0);
  b->scale(-1.0);
  VectorT::Ptr x(new VectorT(b->size(), 0.0));
  math::pcg::IncompleteCholeskyPreconditioner<LaplacianMatrix> precond(*laplacian);
  const bool icValid = precond.isValid();
  double user0 = 0, system0 = 0, user1 = 0, system1 = 0;
  cpuSeconds(user0, system0);
  const auto t1 = clock_t_::now();
  // A relative error of zero leaves only the absolute tolerance and the kMaxIterations cap to stop
  // the solve.
  math::pcg::State state = math::pcg::terminationDefaults<double>();
  state.iterations = int(kMaxIterations);
  state.absoluteError = kTolerance;
  state.relativeError = 0.0;
  util::NullInterrupter interrupter;
  state = math::pcg::solve(*laplacian, *b, *x, precond, interrupter, state);
  const auto t2 = clock_t_::now();
  cpuSeconds(user1, system1);
  // Inactive voxels read back as 0.
  FloatTree::Ptr out = createTreeFromVector<float>(*x, *idxTree, 0.0f);

  solution.resize(1.0f, 0, 0, 0, n, n, n, dravcore::kReallocNever);
  tree::ValueAccessor<const FloatTree> acc(*out);
  // Only interior voxels are written.
  for (int k = 1; k < n - 1; ++k)
    for (int j = 1; j < n - 1; ++j)
      for (int i = 1; i < n - 1; ++i) solution.at(i, j, k) = acc.getValue(Coord(i, j, k));
  result_t res;
  res.setupSeconds = seconds(t0, t1);
  res.seconds = seconds(t1, t2);
  res.iterations = state.iterations;
  // Counts as converged only if the solve reported success and the incomplete Cholesky factor was
  // valid.
  res.converged = state.success && icValid;
  res.solveUser = user1 - user0;
  res.solveSystem = system1 - system0;
  static const dravcore::sdfPoolList none;
  // The residual is recomputed with all faces open (mask 0) and no obstacles, as for our open-face
  // run.
  res.residual = verifiedResidual(rhs, solution, 0, none);
  if (!icValid) std::printf("  (OpenVDB: incomplete Cholesky not valid, it used Jacobi)\n");
  return res;
}

}  // namespace pressure
}  // namespace vlxbench
