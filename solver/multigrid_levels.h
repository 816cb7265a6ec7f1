// Multigrid level grids and the level kernels of the two V-cycles: the levels, their set-up and
// the transfers are defined in multigrid_levels.cpp, the smoothers and residuals in
// multigrid_smoothers.cpp.
//
// A level (mgLevel_t) is a grid with the pressure operator
//   (A x)_i = x[i-1] + x[i+1] + x[i-nx] + x[i+nx] + x[i-slice] + x[i+slice] - D_i x_i
// at unit spacing on every level, its outermost voxel layer held at 0. D is 6 for the
// obstacle-free V-cycle and a per-voxel count of fluid neighbours for the obstacle-aware one.
//
// Two kinds of level:
//  - wrapping: data points at storage owned by someone else (a field), buffer is null;
//  - allocated: one zeroed allocation of count + 2 G floats, G = 8 ceil(slice / 8), with data
//    G floats in, so reads at i +- slice for every voxel i stay inside the allocation and give
//    0 outside the level (the guards are never written).
//
// Kernel conventions. Every kernel runs over the level's z planes (or voxels) with the
// thread pool's parallel loop and has no closing barrier; with `serial` set it runs on the
// calling thread alone (the V-cycles use that for the smallest levels, on the owner, between
// two barriers). "Interior" kernels compute the voxels 1 .. n - 2 of every axis and write 0
// into the six faces of their output, so no separate face clearing follows them. The smoothing
// weights are the f32 constants below.
#pragma once

#include <cstdint>

#include "core_system/garray.h"
#include "math/field3d.h"
#include "solver/solver_kernels.h"

namespace dravcore {

struct mgLevel_t {
  float* data = nullptr;       // voxel (0, 0, 0)
  float* buffer = nullptr;     // the level's own allocation (guards included), or null when wrapping
  fieldTopology_t topology{};  // dimensions, slice, count, origin, voxel size: handed to the SDF stamps as a grid
};

// Weighted Jacobi (weight 2/3): x/3 + (S(x) - b)/9 with diagonal 6, which from x = 0 gives
// -0.11111112 b (2/3 times 1/6, rounded to f32); with a diagonal D: x/3 + 2/3 (S(x) - b)/D.
// The band sweeps use 0.6666666.
constexpr float kMgThird = 0.33333334f;
constexpr float kMgNinth = 0.11111111f;
constexpr float kMgFromZero = -0.11111112f;
constexpr float kMgTwoThirds = 0.6666667f;
constexpr float kMgBandTwoThirds = 0.6666666f;

// Guard floats before and after an allocated level: 8 ceil(slice / 8).
int64_t mgGuardFloats(int64_t slice);
// Hierarchy rule: n' = ceil((n - 2) * 0.5f) + 2 per axis; false (no coarser level) when the
// smallest n' is below 5.
bool mgCoarserDims(const int64_t fine[3], int64_t coarse[3]);
// Levels of the hierarchy of a grid (1 when no coarser level exists).
int64_t mgLevelCount(int64_t nx, int64_t ny, int64_t nz);

// Allocated level of the given dimensions, all values and guards 0. False (data and buffer
// null, topology kept) when the storage cannot be had.
bool mgAllocateLevel(mgLevel_t& level, const int64_t dims[3], float voxel);
// Wrapping level over `data` with the grid t.
void mgWrapLevel(mgLevel_t& level, float* data, const fieldTopology_t& t);
// Frees an allocated level's storage; the level becomes empty.
void mgFreeLevel(mgLevel_t& level);

// ---------------------------------------------------------------------- collective helpers

// Runs body(begin, end) over [first, last) in chunks of `grain` on the pool, or as one chunk on
// the calling thread when serial.
template <typename Body>
void mgFor(bool serial, int64_t first, int64_t last, int64_t grain, Body&& body);

// One face (0 x = 0, 1 x = nx-1, 2 y = 0, 3 y = ny-1, 4 z = 0, 5 z = nz-1) set to a value.
void setLevelFace(mgLevel_t& level, int face, float value);
// Faces f = 0 .. 5 with f mod participants == participant, in increasing f: 1.0 for an open
// face, 0.0 for a wall (a later face wins on shared edges).
void setMaskFaces(mgLevel_t& level, int64_t participant, int64_t participants, uint8_t faceMask);

// dst = src over the interior, faces 0 (dst may be src).
void copyZeroFaces(const float* src, float* dst, const fieldTopology_t& t, bool serial);

// ---------------------------------------------------------------------- transfers

// Full-weighting restriction: b (coarse interior) = sum of w_a w_b w_c r_fine(2i-2+a, 2j-2+b,
// 2k-2+c), w = (1, 3, 3, 1)/8; coarse faces 0. Fine positions are flat indices without per-axis
// checks (past a row's end they continue in the next row or plane); a run of four fine voxels
// along x that would end at or past the fine array's end is read from its last four voxels.
void restrictResidual(const mgLevel_t& fineR, mgLevel_t& coarseB, bool serial);

// How a kernel masks its output with a per-voxel array m: not at all, times min(m, 1) (the
// coarse diagonals), or 0 where m is -0.0 (the finest diagonal marks the obstacle voxels with
// -0.0, so that one array gives both the diagonal and the obstacle stamp).
enum class mgMask { none, minOne, negativeZero };

// A run of band voxels along x: voxels voxel .. voxel + length - 1.
struct bandRun_t {
  int64_t voxel;
  int64_t length;
};

// The voxels a level's band sweeps read: the band and its six neighbours (faces included), as
// runs along x grouped by z plane: plane k's runs are runs[planeFirst[k] .. planeFirst[k + 1]).
// A kernel given one writes its copy only there (the rest of the copy is never read before it is
// written whole).
struct ringPlan_t {
  GArray<int64_t> planeFirst;
  GArray<bandRun_t> runs;
};
// The ring of an ascending list of interior voxel indices of the grid t. `marks` must hold
// t.count zero bytes and holds them again on return. False when the plan cannot be sized (it is
// then empty).
bool ringPlanOf(const GArray<int64_t>& band, const fieldTopology_t& t, GArray<uint8_t>& marks, ringPlan_t& plan);

// Prolongation (the transposed weights times 32): on the fine level's interior
// dst = baseScale base + sum over the coarse voxels of 32 w_a w_b w_c x_coarse; dst's faces 0.
// dst may be base (in place). Coarse faces must hold 0 (they do after every kernel here). Each
// interior value is then masked by `mask` as `mode` says (the obstacle-aware cycle's masking of
// a fresh correction, done in the same pass). With `copy`, the values (faces included) also go
// into copy; with `ring` as well, only the ring's voxels do, each plane once it is done (so copy
// may then be base).
void prolongCorrection(const mgLevel_t& coarseX, const float* base, float baseScale, float* dst,
                       const fieldTopology_t& fineT, bool serial, const float* mask = nullptr,
                       mgMask mode = mgMask::none, float* copy = nullptr, const ringPlan_t* ring = nullptr);

// ---------------------------------------------------------------------- obstacle-free V-cycle

// r = b - A x with x = -0.11111112 b (the first sweep from zero, never stored): on the finest
// level over the interior (faces of r 0, b's faces must be 0); on a coarse level over every
// voxel, faces included (they feed the next restriction; the guards give the neighbours
// outside the level).
void residualFromZero(const mgLevel_t& b, mgLevel_t& r, bool finest, bool serial);
// out = y/3 + (S(y) - b)/9 over the interior, faces 0; with `dot`, slot k takes the out b of
// plane k (dot->size() == nz).
void smoothLevel(const float* y, const float* b, float* out, const fieldTopology_t& t, CChunkSums* dot, bool serial);
// out = the same sweep applied to y = -0.11111112 b (the coarsest solve from zero).
void smoothCoarsest(const float* b, float* out, const fieldTopology_t& t, bool serial);

// ---------------------------------------------------------------------- obstacle-aware V-cycle

// The finest diagonal before obstacles: 6 minus one per closed wall next to the voxel over the
// interior, faces 0. SDFDirCorrectorLevel completes it.
void wallDiagonal(float* d, const fieldTopology_t& t, uint8_t faceMask, bool serial);
// out = -0.6666667 b / d (0 where d is 0) over the interior, faces 0; out may be d. With `copy`,
// the same values (faces included) also go into copy; with `ring` as well, only at its voxels.
void smoothFromZero(const float* b, const float* d, float* out, const fieldTopology_t& t, bool serial,
                    float* copy = nullptr, const ringPlan_t* ring = nullptr);
// restrictResidual into coarseB, then smoothFromZero(coarseB, d, out, copy) on the coarse level,
// plane by plane in one loop (the sweep reads only its own voxel of b).
void restrictSmoothFromZero(const mgLevel_t& fineR, mgLevel_t& coarseB, const float* d, float* out, float* copy,
                            bool serial);
// out = x/3 + 0.6666667 (S(x) - b)/d (0 where d is 0) over the interior, faces 0; out may be d.
// With `dot`, slot k takes the out b of plane k (dot->size() == nz).
void smoothLevel(const float* x, const float* b, const float* d, float* out, const fieldTopology_t& t, CChunkSums* dot,
                 bool serial);
// out = d x - S(x) + b over the interior, masked by d as `mode` says (times min(d, 1) on a coarse
// level, 0 at the obstacle voxels of the finest one), faces 0; out may be d.
void residualLevel(const float* x, const float* b, const float* d, float* out, const fieldTopology_t& t, mgMask mode,
                   bool serial);
// Four pairs of consecutive band voxels: voxel[p] and voxel[p] + 1.
struct bandPairs_t {
  int64_t voxel[4];
};
// A band laid out for the sweeps. Each run of the band along x gives its multiple of 8 as a run
// (whole packets), the rest as pairs and at most one single voxel (a run of length 1), so the
// short runs (the x faces of a level, the edges of an obstacle) are swept 8 voxels at a time
// across rows. Runs and packets of pairs are grouped by z plane: plane k's runs are
// runs[planes[k] .. planes[k + 1]), its packets pairs[planes[nz + 1 + k] .. planes[nz + 2 + k]),
// and planes[2 (nz + 1) + k] is the estimated cost of the planes below k (a prefix sum, nz + 1
// entries). The last packet of pairs of a plane repeats its last pair where the plane's pairs
// run out (the same values written twice).
struct bandPlan_t {
  GArray<bandRun_t> runs;
  GArray<bandPairs_t> pairs;
  GArray<int64_t> planes;
};
// The plan of an ascending list of interior voxel indices of the grid t (runs never span two
// rows). False when the plan cannot be sized.
bool bandPlanOf(const GArray<int64_t>& indices, const fieldTopology_t& t, bandPlan_t& plan);
// One Jacobi sweep on the band: out[u] = x[u]/3 + 0.6666666 (S(x)_u - b[u])/d[u] (0 where d[u]
// is 0) for every band voxel u; out is written at the band voxels only and must not be x. The
// sweeps of a level alternate between two arrays that agree off the band.
void bandJacobi(const bandPlan_t& plan, const float* x, float* out, const float* b, const float* d,
                const fieldTopology_t& t, bool serial);
// The four sweeps x -> other -> x -> other -> x as one step, with the same results as four
// bandJacobi calls. The sweeps advance together plane by plane (sweep s + 1 one plane behind
// sweep s), so each plane is swept four times while it is in cache: on the calling thread over
// all planes when serial; else every participant takes one slab of at least kBandWaveMinPlanes
// consecutive planes (sized by the band's work), sweeps what lies inside it, and after a barrier
// completes the planes around its slab's upper end. With fewer planes than that per participant
// it runs four bandJacobi steps. Collective (opens with a barrier, none at its end) unless serial.
constexpr int64_t kBandWaveMinPlanes = 8;
void bandJacobiGroup(const bandPlan_t& plan, float* x, float* other, const float* b, const float* d,
                     const fieldTopology_t& t, bool serial);

// ---------------------------------------------------------------------- set-up (calling thread)

// Coarse fluid mask: 1.0 everywhere, the faces by the face mask (setMaskFaces), then an interior
// voxel (i, j, k) 0.0 when the eight fine mask voxels x in {2i-1, 2i}, y in {2j-1, 2j},
// z in {2k-1, 2k} are all 0.
void coarseMask(const float* fineMask, const fieldTopology_t& fineT, mgLevel_t& coarse, uint8_t faceMask);
// out (interior) = (sum of the six neighbours' mask) x mask; faces 0.
void diagonalFromMask(const float* mask, float* out, const fieldTopology_t& t);

// ---------------------------------------------------------------------- inline definitions

template <typename Body>
void mgFor(bool serial, int64_t first, int64_t last, int64_t grain, Body&& body) {
  if (serial) {
    int64_t b = first, e = last;
    if (b < e) body(b, e);
    return;
  }
  globalThreadPool().parallelFor(first, last, grain, body);
}

}  // namespace dravcore
