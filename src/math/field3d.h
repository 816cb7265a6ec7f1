// CDataField3D<float>: the dense voxel field every part of the system works on.
//
// Layout (shared byte for byte with the I/O plug-in, the shader library and the native
// field file): a 2048-byte NUL-terminated name, a 72-byte grid record (fieldTopology_t)
// and the voxel array (GArray<float>, 64-byte aligned).
//
// Conventions:
//  - Voxel (i, j, k) has the linear index i + nx * j + slice * k (x fastest, then y, z).
//  - Its value is a point sample at the world position float(origin + index) * voxel,
//    per axis, in single precision. Between lattice nodes the field is trilinear.
//  - The local (index-space) coordinate of a world point p is p * (1 / voxel) - origin,
//    the reciprocal formed first.
//  - A field is empty when count is 0; an empty field has an all-zero grid record
//    (resizeFrom may leave a voxel size in it). A non-empty field has nx, ny, nz >= 1
//    and voxel >= 0.001.
//
// Resizing reports false only when the grid cannot be had: memory ran out, or the
// request cannot be addressed (non-finite box or voxel size, counts that overflow or
// exceed the voxel limit of math/field_limits.h).
// A voxel size below 0.001 or a size below 1 is a refusal that reports true.
//
// Thread rules: a field has no lock. Any number of threads may sample a field that
// nobody writes; resizing, copying and swapping happen on one thread at a time.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core_system/dcheck.h"
#include "core_system/garray.h"
#include "math/avxsf.h"
#include "math/bbox.h"
#include "math/vec.h"
#include "math/voxel_bounds.h"

namespace dravcore {

// Grid record of a field; also handed on its own to kernels that take a grid and a
// separate value array.
struct fieldTopology_t {
  int64_t nx, ny, nz;  // voxels per axis
  int64_t slice;       // nx * ny
  int64_t count;       // nx * ny * nz
  int64_t ox, oy, oz;  // lattice index of voxel (0, 0, 0), in whole voxels
  float voxel;         // edge length of one voxel in world units
  uint32_t pad;        // always 0 (the record is compared and written byte for byte)
};

static_assert(sizeof(fieldTopology_t) == 72, "grid record is 72 bytes");
static_assert(offsetof(fieldTopology_t, slice) == 24 && offsetof(fieldTopology_t, count) == 32, "grid record layout");
static_assert(offsetof(fieldTopology_t, ox) == 40 && offsetof(fieldTopology_t, oz) == 56, "grid record layout");
static_assert(offsetof(fieldTopology_t, voxel) == 64 && offsetof(fieldTopology_t, pad) == 68, "grid record layout");

// True when all nine fields are equal, the voxel size compared bit for bit.
bool topologyEqual(const fieldTopology_t& a, const fieldTopology_t& b);
// True when the sizes are >= 1, slice and count are their products and the voxel size is finite
// and > 0: a grid a kernel can address. Kernels check it at their entry with VLX_DCHECK.
bool gridWellFormed(const fieldTopology_t& t);
// True when storage at `data` of `size` values holds a well-formed grid t.
bool gridHeld(const fieldTopology_t& t, const void* data, int64_t size);

// Reallocation ratios: storage is given back when capacity / count >= ratio.
constexpr int64_t kReallocNever = std::numeric_limits<int64_t>::max();

// Addressing limits: a grid beyond them is refused like an allocation failure (with
// kMaxFieldIndex of math/voxel_bounds.h for its origin).
constexpr int64_t kMaxFieldAxisVoxels = std::numeric_limits<int32_t>::max();

// The lattice indices two grids share, each grid first shrunk by its inset (voxels left out
// at each of its faces): per axis max(a.o + insetA, b.o + insetB) .. min(a.o + a.n - insetA,
// b.o + b.n - insetB) - 1. Empty when they share none.
voxelBounds_t gridOverlap(const fieldTopology_t& a, int64_t insetA, const fieldTopology_t& b, int64_t insetB);

// Rounds three values in place to multiples of 4 (down / up) and of 2.
void roundDownToFour3(int64_t v[3]);
void roundUpToFour3(int64_t v[3]);
void roundDownToEven3(int64_t v[3]);
void roundUpToEven3(int64_t v[3]);

template <typename T>
struct CDataField3D;

template <>
struct CDataField3D<float> {
  static constexpr int64_t kNameBytes = 2048;

  char name[kNameBytes];
  fieldTopology_t topology;
  GArray<float> data;

  // Empty field named "voxel_grid", no storage.
  CDataField3D();

  bool empty() const { return topology.count == 0; }
  int64_t index(int64_t i, int64_t j, int64_t k) const { return i + topology.nx * j + topology.slice * k; }
  // Voxel (i, j, k) of the grid: 0 <= i < nx, 0 <= j < ny, 0 <= k < nz (unchecked in release).
  float& at(int64_t i, int64_t j, int64_t k) {
    checkVoxel(i, j, k);
    return data.data[index(i, j, k)];
  }
  float at(int64_t i, int64_t j, int64_t k) const {
    checkVoxel(i, j, k);
    return data.data[index(i, j, k)];
  }
  void checkVoxel([[maybe_unused]] int64_t i, [[maybe_unused]] int64_t j, [[maybe_unused]] int64_t k) const {
    VLX_DCHECK_GE(i, 0);
    VLX_DCHECK_LT(i, topology.nx);
    VLX_DCHECK_GE(j, 0);
    VLX_DCHECK_LT(j, topology.ny);
    VLX_DCHECK_GE(k, 0);
    VLX_DCHECK_LT(k, topology.nz);
  }

  // ------------------------------------------------------------------ life cycle
  // Grid zeroed, values cleared, storage released.
  void free();
  // Grid zeroed, storage released (values not cleared first).
  void release();
  // Grid zeroed, values in use cleared, size 0; storage released only when asked.
  void reset(bool freeStorage);
  // reset(false), then the name (cut to 2047 characters).
  void resetWithName(const char* newName);
  // All 2048 name bytes cleared, then at most 2047 characters of newName copied.
  void setName(const char* newName);

  // ------------------------------------------------------------------ grids
  // New grid with every value 0. Refused (true, nothing changed) when voxel < 0.001 or a
  // size < 1. False when the grid cannot be had; the field is then empty, storage freed.
  // Storage is reallocated exactly when capacity / count >= ratio.
  bool resize(float voxel, int64_t ox, int64_t oy, int64_t oz, int64_t nx, int64_t ny, int64_t nz, int64_t ratio);
  bool resize(float voxel, const int64_t origin[3], const int64_t dims[3], int64_t ratio);

  // Puts the field on the grid covering the world box [boxMin, boxMax] (boxToVoxelBounds
  // with the given alignment). voxel < 0.001: the field is released, true. With keep the
  // old content is resampled onto the new grid, through `scratch` when it is large enough
  // (it then holds the old grid and content), else through a temporary. False when the
  // grid cannot be had: the field is empty, except on the temporary path, where it keeps
  // its old grid and content.
  bool resizeToBox(float voxel, const vec3_t<float>& boxMin, const vec3_t<float>& boxMax, bool keep,
                   CDataField3D* scratch, int64_t alignment = 4, int64_t ratio = 3);

  // Gives the field another field's grid (ratio 2). Unchanged and true when both are
  // non-empty with equal grids; an empty reference leaves the field empty.
  bool matchTopology(const CDataField3D& other);

  // Gives the field the grid `ref` (only its voxel size, origin and sizes are read).
  // Equal grid: true, unchanged. Sizes all 0: emptied, takes ref's voxel size. Without
  // keep: emptied, then resized (ratio 4). With keep: the old content goes into `scratch`
  // as "voxel_grid_copy", the field is resized (ratio 2) and the overlap resampled back.
  bool resizeFrom(const fieldTopology_t* ref, CDataField3D* scratch, bool keep);

  // The field becomes a copy of `src` named `newName`; an empty source empties the field
  // and leaves its name. False (with an error line) when memory runs out; the field is
  // then empty.
  bool copyFrom(const CDataField3D& src, const char* newName);

  // World positions of the first and last voxel (not the outer faces).
  bbox_t<float> worldBounds() const;

  // ------------------------------------------------------------------ free functions
  // True when both are non-empty with equal grids.
  static bool sameTopology(const CDataField3D& a, const CDataField3D& b);
  // True when the grid is well formed and the storage holds its count values (a non-empty
  // field a kernel may read and write).
  bool holdsGrid() const { return gridHeld(topology, data.data, data.size); }
  // Exchanges grids and storage; the names stay.
  static void swap(CDataField3D& a, CDataField3D& b);

  // ------------------------------------------------------------------ sampling
  // Trilinear sample at a world position; 0 outside [0, n - 1.01) on any axis, for a
  // NaN position and for an empty field.
  float sampleTrilinear(float x, float y, float z) const;
  float sampleTrilinear(const vec3_t<float>& p) const { return sampleTrilinear(p.x, p.y, p.z); }
  // Tent-weighted average (radius r) of trilinear samples on a lattice of the field's
  // spacing around p; 0 when no lattice point lies inside the radius.
  float sampleBox(const vec3_t<float>& p, float r) const;
  // sampleTrilinear of 8 positions, lane by lane identical to the scalar form.
  void sample8(const vec3_t<avxsf>& p, avxsf& out) const;
  avxsf sample8(const vec3_t<avxsf>& p) const {
    avxsf r;
    sample8(p, r);
    return r;
  }
  // Conservative: true only when all 8 positions lie inside the sampled region and every
  // voxel of each of their cells is exactly 0, so every sample is certainly 0.
  bool isZero8(const vec3_t<avxsf>& p) const;

  // Writes into dst the part of its grid that src covers (exact copy at equal voxel
  // sizes, trilinear samples from a coarser source, box samples from a finer one).
  // dst voxels outside the overlap keep their values.
  static void copyOverlapResampled(CDataField3D& dst, const CDataField3D& src);

  // ------------------------------------------------------------------ layers
  // Face layers set to a value: x = 0, x = nx-1, y = 0, y = ny-1, z = 0, z = nz-1.
  void fillFaceXMin(float value);
  void fillFaceXMax(float value);
  void fillFaceYMin(float value);
  void fillFaceYMax(float value);
  void fillFaceZMin(float value);
  void fillFaceZMax(float value);
  // Inner layers set to a value: x = 1, x = nx-2, y = 1, y = ny-2, z = 1, z = nz-2.
  void fillBorderLayers3(float value);
  void fillBorderLayers(float value);
  void fillBorderLayers4(float value);
  void fillBorderLayers2(float value);
  void fillLayerZMinInner(float value);
  void fillLayerZMaxInner(float value);
  // Face layer copied from the layer next to it: x0<-x1, x(n-1)<-x(n-2), y0<-y1,
  // y(n-1)<-y(n-2), z0<-z1, z(n-1)<-z(n-2).
  void copyBorderFromInner4();
  void copyBorderFromInner();
  void copyBorderFromInner5();
  void copyBorderFromInner2();
  void copyBorderFromInner6();
  void copyBorderFromInner3();
  // Face layer copied from two layers in: x0<-x2, x(n-1)<-x(n-3), y0<-y2, y(n-1)<-y(n-3),
  // z0<-z2, z(n-1)<-z(n-3).
  void mirrorBorder4();
  void mirrorBorder();
  void mirrorBorder5();
  void mirrorBorder2();
  void mirrorBorder6();
  void mirrorBorder3();
  // Inner z layers: z1 <- z2 and z(n-2) <- z(n-3).
  void copyBorderZ2();
  void copyBorderZ();
  // The building blocks: one layer (axis 0, 1, 2 = x, y, z) set to a value, or copied
  // from another layer of the same axis. Layers outside the grid are left alone.
  void fillLayer(int axis, int64_t layer, float value);
  void copyLayer(int axis, int64_t dstLayer, int64_t srcLayer);
};

static_assert(sizeof(GArray<float>) == 24, "voxel array is {data, size, capacity}");
static_assert(offsetof(CDataField3D<float>, topology) == 2048, "field layout");
static_assert(offsetof(CDataField3D<float>, data) == 2120, "field layout");
static_assert(sizeof(CDataField3D<float>) == 2144, "field layout");

// ---------------------------------------------------------------------- overlap of two grids
// The destination voxels that a source field can fill, and how each gets its value. The
// overlap copy of fields and the field operations that combine two fields share it.
enum class overlapMode_t : int32_t {
  none,       // nothing overlaps (or a field is empty)
  index,      // equal voxel sizes: destination voxel takes the source voxel at the same lattice index
  trilinear,  // coarser source: trilinear sample at the destination voxel's position
  box,        // finer source: box sample (radius = destination voxel) at the position + 0.001
};

struct fieldOverlap_t {
  overlapMode_t mode;
  int64_t lo[3];     // destination voxel indices, per axis
  int64_t hi[3];     // exclusive
  int64_t shift[3];  // index mode: source index = destination index + shift
};

// Plans the overlap of src onto dst. With differing voxel sizes the range runs from the
// first to the last destination voxel inside the intersection of the two world boxes,
// both ends included.
fieldOverlap_t planFieldOverlap(const CDataField3D<float>& dst, const CDataField3D<float>& src);

// Samples a field trilinearly along one line of constant world y and z; at(x) equals
// sampleTrilinear(x, y, z) bit for bit, the y and z work done once.
class fieldRowSampler_t {
 public:
  fieldRowSampler_t(const CDataField3D<float>& field, float y, float z);
  float at(float x) const {
    if (!m_rowInside) return 0.0f;
    const float lx = m_r * x - m_ox;
    if (!(lx >= 0.0f) || !(lx < m_limitX)) return 0.0f;
    const float fx0 = std::floor(lx);
    const int64_t i = static_cast<int64_t>(fx0);
    if (i > m_nx - 2) return 0.0f;
    const float fx = lx - fx0;
    const float* c = m_row + i;
    const float e00 = (1.0f - m_fy) * c[0] + m_fy * c[m_nx];
    const float e10 = (1.0f - m_fy) * c[1] + m_fy * c[m_nx + 1];
    const float e01 = (1.0f - m_fy) * c[m_slice] + m_fy * c[m_slice + m_nx];
    const float e11 = (1.0f - m_fy) * c[m_slice + 1] + m_fy * c[m_slice + m_nx + 1];
    const float g0 = (1.0f - fx) * e00 + fx * e10;
    const float g1 = (1.0f - fx) * e01 + fx * e11;
    return (1.0f - m_fz) * g0 + m_fz * g1;
  }

 private:
  const float* m_row = nullptr;  // voxel (0, j, k) of the cell row
  int64_t m_nx = 0, m_slice = 0;
  float m_r = 0.0f, m_ox = 0.0f, m_limitX = 0.0f;
  float m_fy = 0.0f, m_fz = 0.0f;
  bool m_rowInside = false;
};

// Visits the destination voxels of z layers lo[2] + zFirst .. lo[2] + zLast - 1 of a plan
// (zFirst, zLast relative to lo[2], so a parallel loop can share [0, hi[2] - lo[2])).
// For each voxel calls rule(float& d, const Sample& sample), where sample() returns the
// source value for that voxel; a rule may skip sampling. Reads src, writes dst only.
template <typename Rule>
void applyFieldOverlap(CDataField3D<float>& dst, const CDataField3D<float>& src, const fieldOverlap_t& plan,
                       int64_t zFirst, int64_t zLast, Rule&& rule) {
  if (plan.mode == overlapMode_t::none) return;
  const fieldTopology_t& d = dst.topology;
  const int64_t z0 = plan.lo[2] + (zFirst > 0 ? zFirst : 0);
  const int64_t z1 = plan.lo[2] + zLast < plan.hi[2] ? plan.lo[2] + zLast : plan.hi[2];
  const float vd = d.voxel;
  for (int64_t k = z0; k < z1; ++k) {
    for (int64_t j = plan.lo[1]; j < plan.hi[1]; ++j) {
      float* out = dst.data.data + d.slice * k + d.nx * j;
      switch (plan.mode) {
        case overlapMode_t::index: {
          const float* in = src.data.data + src.topology.slice * (k + plan.shift[2]) +
                            src.topology.nx * (j + plan.shift[1]) + plan.shift[0];
          for (int64_t i = plan.lo[0]; i < plan.hi[0]; ++i) rule(out[i], [&] { return in[i]; });
          break;
        }
        case overlapMode_t::trilinear: {
          const fieldRowSampler_t row(src, static_cast<float>(d.oy + j) * vd, static_cast<float>(d.oz + k) * vd);
          for (int64_t i = plan.lo[0]; i < plan.hi[0]; ++i)
            rule(out[i], [&] { return row.at(static_cast<float>(d.ox + i) * vd); });
          break;
        }
        case overlapMode_t::box: {
          const float qy = static_cast<float>(d.oy + j) * vd + 0.001f;
          const float qz = static_cast<float>(d.oz + k) * vd + 0.001f;
          for (int64_t i = plan.lo[0]; i < plan.hi[0]; ++i)
            rule(out[i], [&] { return src.sampleBox({static_cast<float>(d.ox + i) * vd + 0.001f, qy, qz}, vd); });
          break;
        }
        case overlapMode_t::none: return;
      }
    }
  }
}

}  // namespace dravcore
