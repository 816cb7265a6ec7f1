// The field kernels of the simulation frame: CFL step, content box, largest speed, obstacle
// bounds, rest-position relaxation and the pools' bytes.
#include "solver/frame_kernels.h"

#include <cmath>
#include <cstdint>

#include "core_system/thread_pool.h"
#include "math/avxsf.h"
#include "sdf/attributes.h"
#include "solver/simulator_state.h"

namespace dravcore {

namespace {

using field_t = CDataField3D<float>;

// One scan of a content-box side: the first slab from that side holding a voxel at or above
// the threshold, or the far interior slab when none does.
int64_t scanSide(const gfsBBoxSource_t& src, int side) {
  // Walks slabs inward from one side, skipping the outer layer of every axis. a and b are the two
  // other axes, in cyclic order.
  const field_t& f = *src.field;
  const fieldTopology_t& t = f.topology;
  const int axis = side / 2;
  const bool high = side & 1;
  const int64_t n[3] = {t.nx, t.ny, t.nz};
  const int64_t a = (axis + 1) % 3, b = (axis + 2) % 3;
  const float thr = src.threshold;
  const float* d = f.data.data;
  const int64_t stride[3] = {1, t.nx, t.slice};
  // Worked case with n = 10: the scan covers k = 1..8, which is slabs 1..8 from the low side or
  // slabs 8..1 from the high side.
  const int64_t last = n[axis] - 2;
  for (int64_t k = 1; k <= last; ++k) {
    const int64_t slab = high ? n[axis] - 1 - k : k;
    for (int64_t j = 1; j + 1 < n[b]; ++j) {
      const float* row = d + slab * stride[axis] + j * stride[b];
      for (int64_t i = 1; i + 1 < n[a]; ++i) {
        const float v = row[i * stride[a]];
        // "threshold > v" false counts as content, so NaN counts.
        if (!(thr > (src.magnitude ? std::fabs(v) : v))) return slab;
      }
    }
  }
  // With no content, the low side returns n - 2 and the high side returns 1, so that axis ends up
  // with an inverted box.
  return high ? 1 : n[axis] - 2;
}

}  // namespace

void cflStep(float speed, float hs, float cfl, float& remaining, float& dt) {
  // Worked case: speed 10, hs 0.1, cfl 1 and remaining 0.05 give 5 > 1, so dt = 0.01 and remaining
  // becomes 0.04. A speed of 0 or NaN fails the test, so the whole remainder is taken at once.
  if (speed * remaining / hs / cfl > 1.0f) {
    dt = cfl * hs / speed;
    remaining = remaining - dt;
  } else {
    dt = remaining;
    remaining = 0.0f;
  }
}

int64_t advectionSubsteps(float dt, float speed, float h) {
  const float factor = 0.18181819f;  // just above 2/11: at most 5.5 voxels per substep
  // Worked case: dt 0.1, speed 20 and h 0.1 give 20 voxels × 0.1818 = 3.64, rounded up to 4
  // substeps. A zero or NaN product gives 0.
  const float n = std::ceil(dt * speed / h * factor);
  if (!(n > 0.0f)) return 0;
  return static_cast<int64_t>(n);
}

bbox_t<float> contentBBox(const GArray<gfsBBoxSource_t>& sources) {
  if (sources.size == 0) return emptyBox();
  CThreadPool& pool = globalThreadPool();
  bbox_t<float> part = emptyBox();
  // There are six tasks per source. Each participant gathers its own tasks into its local part,
  // and reduceParticipants then unites the participants' boxes.
  pool.parallelFor(0, 6 * sources.size, 1, [&](int64_t& first, int64_t& last) {
    for (int64_t t = first; t < last; ++t) {
      const gfsBBoxSource_t& src = sources.data[t / 6];
      const int side = static_cast<int>(t % 6);
      const fieldTopology_t& tp = src.field->topology;
      if (src.field->empty()) continue;
      const int axis = side / 2;
      const int64_t origin[3] = {tp.ox, tp.oy, tp.oz};
      // Worked case: slab 3, origin 10 and voxel 0.5 give (3 + 10) × 0.5 = 6.5 in world units.
      const float world = static_cast<float>(scanSide(src, side) + origin[axis]) * tp.voxel;
      if (side & 1) part.max[axis] = world > part.max[axis] ? world : part.max[axis];
      else part.min[axis] = world < part.min[axis] ? world : part.min[axis];
    }
  });
  return reduceParticipants(pool, part, [](bbox_t<float> a, const bbox_t<float>& b) {
    bboxUnion(a, b);
    return a;
  });
}

// Returns the largest of max(|velocity|, |s| / 2) over the voxels outside the first and last z
// planes. For example, velocity (3, 4, 0) with s = 12 gives max(25, 36) → 6. Invalid input gives
// 0.
float maxVelocityMagnitude(const field_t& u, const field_t& v, const field_t& w, const field_t& s) {
  if (u.empty() || !field_t::sameTopology(u, v) || !field_t::sameTopology(u, w) || !field_t::sameTopology(u, s))
    return 0.0f;
  CThreadPool& pool = globalThreadPool();
  const float* pu = u.data.data;
  const float* pv = v.data.data;
  const float* pw = w.data.data;
  const float* ps = s.data.data;
  const int64_t slice = u.topology.slice;
  float largest = 0.0f;
  pool.parallelFor(slice, u.topology.count - slice, 4096, [&](int64_t& first, int64_t& last) {
    const avxsf quarter(0.25f);
    avxsf m = avxsf::zero();
    avxsf bad = avxsf::zero();
    int64_t i = first;
    for (; i + 8 <= last; i += 8) {
      const avxsf a = avxsf::load(pu + i), b = avxsf::load(pv + i), cc = avxsf::load(pw + i), d = avxsf::load(ps + i);
      const avxsf speed2 = a * a + b * b + cc * cc;
      const avxsf source2 = quarter * d * d;
      m = vmax(m, vmax(speed2, source2));
      // Any NaN lane marks the chunk, and the chunk's result becomes NaN in place of the packet
      // maximum.
      bad = bad | cmpNeq(speed2, speed2) | cmpNeq(source2, source2);
    }
    float mm = anyLane(bad) ? NAN : hmax(m);
    for (; i < last; ++i) {
      float sq = pu[i] * pu[i] + pv[i] * pv[i] + pw[i] * pw[i];
      const float e = 0.25f * ps[i] * ps[i];
      sq = e > sq || e != e ? e : sq;
      // Once mm is NaN it stays NaN, so a non-finite value is never hidden by a larger finite one.
      if (sq > mm || sq != sq) mm = mm != mm ? mm : sq;
    }
    if (mm > largest || mm != mm) largest = largest != largest ? largest : mm;
  });
  const float top = reduceMaxOrNaN(pool, largest);
  if (top != top) return top;
  // A NaN maximum is returned as it is; otherwise the square root of the largest squared value is
  // returned.
  return top > 0.0f ? std::sqrt(top) : 0.0f;
}

// Unites the pools' voxel index boxes, with high exclusive (origin + n). An empty list leaves low
// at INT64_MAX and high at INT64_MIN.
void obstacleIndexBounds(const sdfPoolList& pools, int64_t low[3], int64_t high[3]) {
  for (int k = 0; k < 3; ++k) {
    low[k] = INT64_MAX;
    high[k] = INT64_MIN;
  }
  for (const sdfPool_t& p : pools) {
    const fieldTopology_t& t = p.distance.topology;
    const int64_t o[3] = {t.ox, t.oy, t.oz}, n[3] = {t.nx, t.ny, t.nz};
    for (int k = 0; k < 3; ++k) {
      if (o[k] < low[k]) low[k] = o[k];
      if (o[k] + n[k] > high[k]) high[k] = o[k] + n[k];
    }
  }
}

void relaxRestPosition(field_t& x, field_t& y, field_t& z, float factor) {
  if (x.empty() || !field_t::sameTopology(x, y) || !field_t::sameTopology(x, z)) return;
  // The factor is clamped to [0, 1], and NaN becomes 0, which leaves non-zero positions unchanged.
  if (!(factor >= 0.0f)) factor = 0.0f;
  if (factor > 1.0f) factor = 1.0f;
  const fieldTopology_t& t = x.topology;
  // Runs over every z plane including the faces, two planes per grain.
  globalThreadPool().parallelFor(0, t.nz, 2, [&](int64_t& first, int64_t& last) {
    for (int64_t k = first; k < last; ++k)
      for (int64_t j = 0; j < t.ny; ++j) {
        const int64_t row = k * t.slice + j * t.nx;
        const float py = static_cast<float>(j + t.oy) * t.voxel;
        const float pz = static_cast<float>(k + t.oz) * t.voxel;
        for (int64_t i = 0; i < t.nx; ++i) {
          const float px = static_cast<float>(i + t.ox) * t.voxel;
          float& a = x.data.data[row + i];
          float& b = y.data.data[row + i];
          float& c = z.data.data[row + i];
          // NaN counts as 0 here.
          if (!(a != 0.0f && a == a) && !(b != 0.0f && b == b) && !(c != 0.0f && c == c)) {
            a = px;
            b = py;
            c = pz;
          } else {
            a = a + (px - a) * factor;
            b = b + (py - b) * factor;
            c = c + (pz - c) * factor;
          }
        }
      }
  });
}

// Adds, per pool, the distance field's bytes, each attribute's element count times its element
// size, and eight bytes per record of capacity.
uint64_t sdfPoolsBytes(const sdfPoolList& pools) {
  uint64_t b = 0;
  for (const sdfPool_t& p : pools) {
    b += fieldBytes(p.distance);
    for (const auto& a : p.attributes) b += static_cast<uint64_t>(a.second->size()) * attributeElementSize(*a.second);
    b += static_cast<uint64_t>(p.records.capacity) * 8u;
  }
  return b;
}

}  // namespace dravcore
