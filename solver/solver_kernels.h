// Small kernels shared by the pressure solve, the multigrid levels and the obstacle
// correctors: face-mask helpers, atomic float adds, reductions in four double lanes (sums
// kept per chunk and added in chunk order), and the range kernels that the solver's parallel
// loops run.
//
// Range kernels are callable objects holding the addresses of the caller's data pointers
// and scalars, called with one chunk [first, last) of a flat voxel index range; one object
// serves every chunk of a loop. They work on eight voxels at a time and finish a chunk whose
// length is not a multiple of 8 one voxel at a time, so nothing outside [first, last) is read
// or written.
//
// The face mask is one byte: bit value 1 x-min face, 2 x-max, 4 y-min, 8 y-max, 16 z-min,
// 32 z-max; a set bit makes that face of the grid a closed wall, a clear bit an open face.
// The bit values 64 and 128 carry no meaning and are ignored everywhere.
#pragma once

#include <cstdint>
#include <memory>

#include "core_system/thread_pool.h"
#include "math/field3d.h"

namespace dravcore {

enum : uint8_t {
  kWallXMin = 1,
  kWallXMax = 2,
  kWallYMin = 4,
  kWallYMax = 8,
  kWallZMin = 16,
  kWallZMax = 32,
  kWallAll = 63,
};

// Face mask of six wall switches in the order x-min, x-max, y-min, y-max, z-min, z-max: a
// switch closes its face whatever non-zero value it holds.
uint8_t faceMaskFromWallFlags(const int32_t flags[6]);

// Number of closed walls next to the interior voxel (x, y, z): one for each axis where the
// voxel lies on the layer next to a closed face (x = 1 with x-min closed, x = nx - 2 with
// x-max closed, and so on; a voxel next to both faces of an axis counts both).
int wallNeighbourCount(const fieldTopology_t& t, uint8_t faceMask, int64_t x, int64_t y, int64_t z);

// *target += value by a compare-and-exchange loop on the bits (several threads may add to
// one voxel).
void atomicAddFloat(float* target, float value);
void atomicAddDouble(double* target, double value);

// Four double lanes of a reduction.
struct lanes4_t {
  double v[4];
};

// Partial sums of collective loops, one slot per chunk of a loop (a plane, or a fixed run of
// voxels), added up in slot order. Which participant runs which chunk changes from run to run;
// the chunks do not, so a total has the same bits on every run (and for any participant count).
// Every participant holds its own object; the slots are participant 0's, shared with the others
// when the objects are made. A loop that fills the slots writes every one of them.
class CChunkSums {
 public:
  // Collective: `slots` zeroed slots. When they cannot be had, the error is logged, writes go to
  // a slot of the participant's own and every total is NaN (a solver sees its sums break down).
  CChunkSums(CThreadPool& pool, int64_t slots);
  // Collective: waits until no participant reads the slots any more, then frees them.
  ~CChunkSums() { m_pool.barrier(); }
  CChunkSums(const CChunkSums&) = delete;
  CChunkSums& operator=(const CChunkSums&) = delete;

  int64_t size() const { return m_count; }
  // Slot k, 0 <= k < size(); a chunk writes only its own slots.
  lanes4_t& at(int64_t k) { return m_slots ? m_slots[k] : m_sink; }
  // Collective: after a barrier, every participant adds the slots lane by lane in slot order and
  // returns (l0 + l1) + (l2 + l3). The slots may be written again from the next parallel loop on
  // (a loop opens with a barrier).
  double total();

 private:
  CThreadPool& m_pool;
  std::unique_ptr<lanes4_t[]> m_own;  // participant 0's storage
  lanes4_t* m_slots = nullptr;
  int64_t m_count = 0;
  lanes4_t m_sink{};
};

// Collective: runs a range kernel that adds into a `lanes` member over [first, last) in chunks of
// `grain`, with the lanes of chunk c (starting at first + c * grain) in slot c, zeroed first.
// The slots must number ceil((last - first) / grain). No closing barrier.
template <typename Kernel>
void sumChunks(CThreadPool& pool, int64_t first, int64_t last, int64_t grain, CChunkSums& sums, const Kernel& kernel) {
  pool.parallelFor(first, last, grain, [&](int64_t& b, int64_t& e) {
    Kernel k = kernel;
    k.lanes = &sums.at((b - first) / grain);
    *k.lanes = lanes4_t{};
    k(b, e);
  });
}

// Collective: the largest lane over the participants; any NaN lane makes the result NaN.
double reduceLanesMax(CThreadPool& pool, const lanes4_t& lanes);

// Collective: z = r over [0, count) in chunks of `grain`; with sums, slot c takes the r.r of
// chunk c (sums->size() == ceil(count / grain)). No closing barrier.
void copyWithDot(float* z, const float* r, int64_t count, int64_t grain, CChunkSums* sums);

// ---------------------------------------------------------------------- range kernels

// x[i] += alpha p[i], then p[i] = z[i] + beta p[i] (alpha and beta used as f32).
struct cgUpdateRange {
  float* const* x;
  const double* alpha;
  float* const* p;
  const float* const* z;
  const double* beta;
  void operator()(int64_t& first, int64_t& last) const;
};

// r[i] -= alpha q[i] (alpha as f32); raises the lanes to the largest |r[i]| of the updated
// values (lane k takes elements k and k + 4 of each packet); a NaN makes its lane NaN.
struct residualUpdateRange {
  const double* alpha;
  float* const* r;
  const float* const* q;
  lanes4_t* lanes;
  void operator()(int64_t& first, int64_t& last) const;
};

// Adds a[i] b[i] (formed in f32, widened to f64) into the lanes: lane k takes elements k
// and k + 4 of each packet.
struct dotProductRange {
  lanes4_t* lanes;
  const float* const* a;
  const float* const* b;
  void operator()(int64_t& first, int64_t& last) const;
};

// dst[i] = min(src[i], 1) dst[i] (a NaN in src leaves dst unchanged).
struct clampedScaleRange {
  const float* const* src;
  float* const* dst;
  void operator()(int64_t& first, int64_t& last) const;
};

// dst[i] = value.
struct fillValueRange {
  const float* value;
  float* const* dst;
  void operator()(int64_t& first, int64_t& last) const;
};

// dst[i] = src[i].
struct copyRange {
  const float* const* src;
  float* const* dst;
  void operator()(int64_t& first, int64_t& last) const;
};

// ---------------------------------------------------------------------- layer helpers

// Face k = 0 .. 5: x-min, x-max, y-min, y-max, z-min, z-max. The layer next to face k is
// x = 1, x = nx - 2, y = 1, y = ny - 2, z = 1, z = nz - 2, all voxels of the other two axes.

// data[v] += value over the layer next to face k (nothing when the grid has fewer than 3
// voxels along that axis).
void addToBorderLayer(int face, const fieldTopology_t& t, float* data, float value);

// Collective: every voxel of the field set to value, chunks of 4096. No closing barrier.
void fillFieldParallel(CDataField3D<float>& field, float value);

}  // namespace dravcore
