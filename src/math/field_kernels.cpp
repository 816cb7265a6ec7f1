// Collective field kernels: zero fill, border faces, resizing field lists, overlap copy.
#include "math/field_kernels.h"

#include <algorithm>
#include <cstring>

#include "core_system/thread_pool.h"
#include "math/field3d.h"
#include "math/field_voxel_size.h"

namespace dravcore {
namespace {

// Face f of the grid (0 XMin, 1 XMax, 2 YMin, 3 YMax, 4 ZMin, 5 ZMax) set to value. The x
// faces own their whole layers, the y faces skip the x faces' voxels, the z faces skip both,
// so every border voxel belongs to one face; a face that coincides with its opposite
// (a single layer) is left to the lower one.
void fillOwnedFace(CDataField3D<float>& field, int64_t face, float value) {
  const fieldTopology_t& t = field.topology;
  if (t.count == 0) return;
  float* d = field.data.data;
  const int axis = static_cast<int>(face / 2);
  const bool upper = (face & 1) != 0;
  const int64_t n = axis == 0 ? t.nx : axis == 1 ? t.ny : t.nz;
  if (upper && n < 2) return;
  const int64_t layer = upper ? n - 1 : 0;
  if (axis == 0) {
    field.fillLayer(0, layer, value);
    return;
  }
  // Rows of x without the two x faces.
  const int64_t x0 = 1, x1 = t.nx - 1;
  if (x1 <= x0) return;
  if (axis == 1) {
    for (int64_t k = 0; k < t.nz; ++k)
      std::fill(d + t.slice * k + t.nx * layer + x0, d + t.slice * k + t.nx * layer + x1, value);
    return;
  }
  for (int64_t j = 1; j < t.ny - 1; ++j)
    std::fill(d + t.slice * layer + t.nx * j + x0, d + t.slice * layer + t.nx * j + x1, value);
}

// True when every listed field holds the grid that resizeToBox gives for the box.
bool fieldsOnGrid(const bbox_t<float>& box, float voxel, const GArray<CDataField3D<float>*>& fields) {
  voxelBounds_t b;
  if (!boxToVoxelBounds(voxel, box.min, box.max, b, 4)) return false;
  for (const CDataField3D<float>* f : fields) {
    if (!f) continue;
    const fieldTopology_t& t = f->topology;
    if (t.voxel != voxel || t.ox != b.lo[0] || t.oy != b.lo[1] || t.oz != b.lo[2] || t.nx != b.hi[0] - b.lo[0] ||
        t.ny != b.hi[1] - b.lo[1] || t.nz != b.hi[2] - b.lo[2])
      return false;
  }
  return true;
}

}  // namespace

void zeroRange::operator()(int64_t& first, int64_t& last) const {
  if (last > first) std::memset(*data + first, 0, static_cast<size_t>(last - first) * sizeof(float));
}

void fieldOpParallel(CDataField3D<float>& field) {
  globalThreadPool().parallelFor(0, field.topology.count, 4096, zeroRange{&field.data.data});
}

void fillBordersParallel(CDataField3D<float>& field) {
  globalThreadPool().parallelFor(0, 6, 1, [&field](int64_t& first, int64_t& last) {
    for (int64_t face = first; face < last; ++face) fillOwnedFace(field, face, 0.0f);
  });
}

void copyFieldParallel(CDataField3D<float>& dst, const CDataField3D<float>& src) {
  const bool copies = &dst != &src && CDataField3D<float>::sameTopology(dst, src) && dst.data.data && src.data.data;
  float* d = dst.data.data;
  const float* s = src.data.data;
  globalThreadPool().parallelFor(0, copies ? src.topology.count : 0, 4096, [d, s](int64_t& first, int64_t& last) {
    if (last > first) std::memcpy(d + first, s + first, static_cast<size_t>(last - first) * sizeof(float));
  });
}

bool resizeFieldsParallel(const bbox_t<float>& box, float voxel, const GArray<CDataField3D<float>*>& keep,
                          const GArray<CDataField3D<float>*>& scratch) {
  CThreadPool& pool = globalThreadPool();
  const scratchHandle_t slot = pool.pushScratch();
  bool ok = true;

  // Kept fields first, so each scratch field can lend its storage before its own resize.
  pool.parallelFor(0, keep.size, 1, [&](int64_t& first, int64_t& last) {
    for (int64_t i = first; i < last; ++i) {
      if (!keep[i]) continue;
      CDataField3D<float>* lender = i < scratch.size ? scratch[i] : nullptr;
      ok = keep[i]->resizeToBox(voxel, box.min, box.max, true, lender, 4, 3) && ok;
    }
  });
  pool.barrier();
  pool.parallelFor(0, scratch.size, 1, [&](int64_t& first, int64_t& last) {
    for (int64_t i = first; i < last; ++i) {
      if (scratch[i]) ok = scratch[i]->resizeToBox(voxel, box.min, box.max, false, nullptr, 4, 3) && ok;
    }
  });

  // Combine the participants' flags: the AND of one byte per participant.
  bool all = true;
  if (slot.depth >= 0) {
    *static_cast<unsigned char*>(slot.entry()) = ok ? 1 : 0;
    pool.barrier();
    const int64_t participants = pool.participants();
    for (int64_t p = 0; p < participants; ++p)
      all = all && *static_cast<const unsigned char*>(pool.scratchEntry(p, slot.depth)) != 0;
    pool.barrier();
    pool.popScratch(slot);
    return all;
  }
  // No scratch entry to be had (on every participant alike): read the outcome off the
  // fields themselves, which every participant sees the same after the barrier.
  reportScratchOverflow();
  pool.barrier();
  const bool refused = voxel < kFieldSmallestVoxel;
  all = refused || (fieldsOnGrid(box, voxel, keep) && fieldsOnGrid(box, voxel, scratch));
  pool.barrier();
  return all;
}

void copyOverlapResampledParallel(CDataField3D<float>& dst, const CDataField3D<float>& src) {
  const fieldOverlap_t plan = planFieldOverlap(dst, src);
  const bool copies = plan.mode != overlapMode_t::none && &dst != &src;
  const int64_t layers = copies ? plan.hi[2] - plan.lo[2] : 0;
  globalThreadPool().parallelFor(0, layers, 2, [&](int64_t& first, int64_t& last) {
    applyFieldOverlap(dst, src, plan, first, last, [](float& d, const auto& sample) { d = sample(); });
  });
}

}  // namespace dravcore
