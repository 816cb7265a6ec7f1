// Central-difference kernels. A chunk of the flat range is walked as a partial packet up to
// the next multiple of 8 (so full packets start on 32-byte boundaries of the 64-byte aligned
// voxel arrays and can be stored with streaming stores), full packets, and a partial last
// packet; partial packets read and write only their own lanes.
#include "math/field_stencils.h"

#include <immintrin.h>

#include <cstring>
#include <initializer_list>

#include "core_system/thread_pool.h"
#include "math/field_packets.h"

namespace dravcore {
namespace {

using field_t = CDataField3D<float>;
using packets::load;

constexpr int64_t kGrain = 4096;

// Writes a packet: a streaming store for a full (aligned) packet, else only n lanes.
inline void put(float* p, int n, avxsf v) {
  if (n == 8) v.stream(p);
  else v.storePartial(p, n);
}

// body(i, n) over [first, last): a head packet up to a multiple of 8, full packets, a tail.
template <class Body>
void forEachStreamPacket(int64_t first, int64_t last, Body&& body) {
  int64_t i = first;
  const int64_t aligned = (first + 7) & ~int64_t(7);
  if (i < aligned && i < last) {
    const int64_t end = aligned < last ? aligned : last;
    body(i, static_cast<int>(end - i));
    i = end;
  }
  for (; i + 8 <= last; i += 8) body(i, 8);
  if (i < last) body(i, static_cast<int>(last - i));
}

// The inner range (every z layer but the first and the last) shared out over the pool. The
// fence, once per participant after its last chunk, makes its streaming stores visible before
// it reaches a barrier or leaves the job (a fence per chunk would stall on every chunk).
// Bodies capture by value, and each chunk works on a private copy of the body: vector stores
// may alias any memory, so values reached through memory would be reloaded after every store,
// while the copy's members stay in registers.
template <class Body>
void forInnerRange(const field_t& ref, const Body& body) {
  const fieldTopology_t& t = ref.topology;
  globalThreadPool().parallelFor(t.slice, t.count - t.slice, kGrain, [&body](int64_t& first, int64_t& last) {
    Body local = body;
    forEachStreamPacket(first, last, local);
  });
  _mm_sfence();
}

// All fields non-empty and on the first one's grid.
bool sameGrids(std::initializer_list<const field_t*> fields) {
  const field_t& ref = **fields.begin();
  for (const field_t* f : fields)
    if (!field_t::sameTopology(ref, *f)) return false;
  return true;
}

// No field of `written` is one of `read`.
bool disjoint(std::initializer_list<const field_t*> read, std::initializer_list<const field_t*> written) {
  for (const field_t* w : written)
    for (const field_t* r : read)
      if (w == r) return false;
  return true;
}

// The face steps share their work by z layers (every voxel belongs to one layer), so the
// strided x faces are spread over all participants instead of falling to one.
constexpr int64_t kFaceGrain = 4;

// The six faces set to 0.
void zeroFaces(field_t& f) {
  const fieldTopology_t& t = f.topology;
  float* d = f.data.data;
  const size_t rowBytes = static_cast<size_t>(t.nx) * sizeof(float);
  globalThreadPool().parallelFor(0, t.nz, kFaceGrain, [&](int64_t& first, int64_t& last) {
    for (int64_t k = first; k < last; ++k) {
      float* layer = d + t.slice * k;
      if (k == 0 || k == t.nz - 1) {
        std::memset(layer, 0, static_cast<size_t>(t.slice) * sizeof(float));
        continue;
      }
      std::memset(layer, 0, rowBytes);
      std::memset(layer + t.nx * (t.ny - 1), 0, rowBytes);
      for (int64_t j = 1; j < t.ny - 1; ++j) {
        layer[t.nx * j] = 0.0f;
        layer[t.nx * j + t.nx - 1] = 0.0f;
      }
    }
  });
}

// Each component's two faces across its own axis take the next inner layer. The z faces are
// copied by the task of layer 0 (both, in order, so a grid of two layers is not raced on).
void copyFacesFromInner(field_t& x, field_t& y, field_t& z) {
  const fieldTopology_t& t = x.topology;
  const int64_t nx = t.nx, ny = t.ny, nz = t.nz, sl = t.slice;
  const size_t rowBytes = static_cast<size_t>(nx) * sizeof(float);
  const size_t sliceBytes = static_cast<size_t>(sl) * sizeof(float);
  globalThreadPool().parallelFor(0, nz, kFaceGrain, [&](int64_t& first, int64_t& last) {
    for (int64_t k = first; k < last; ++k) {
      if (nx >= 2) {
        for (int64_t j = 0; j < ny; ++j) {
          float* row = x.data.data + sl * k + nx * j;
          row[0] = row[1];
          row[nx - 1] = row[nx - 2];
        }
      }
      if (ny >= 2) {
        float* layer = y.data.data + sl * k;
        std::memcpy(layer, layer + nx, rowBytes);
        std::memcpy(layer + nx * (ny - 1), layer + nx * (ny - 2), rowBytes);
      }
      if (k == 0 && nz >= 2) {
        float* d = z.data.data;
        std::memcpy(d, d + sl, sliceBytes);
        std::memcpy(d + sl * (nz - 1), d + sl * (nz - 2), sliceBytes);
      }
    }
  });
}

float differenceFactor(const field_t& ref, float scale) { return 0.5f / (scale * ref.topology.voxel); }

// The gradient loop alone (the source's faces already set).
template <bool Normalise>
void gradientLoop(const field_t& src, field_t& gx, field_t& gy, field_t& gz, float scale) {
  const fieldTopology_t& t = src.topology;
  const float* s = src.data.data;
  float* ox = gx.data.data;
  float* oy = gy.data.data;
  float* oz = gz.data.data;
  const int64_t nx = t.nx, sl = t.slice;
  const avxsf c(differenceFactor(src, scale)), eps(0.00001f), zero = avxsf::zero();
  forInnerRange(src, [=](int64_t i, int n) {
    avxsf x = c * (load(s + i + 1, n) - load(s + i - 1, n));
    avxsf y = c * (load(s + i + nx, n) - load(s + i - nx, n));
    avxsf z = c * (load(s + i + sl, n) - load(s + i - sl, n));
    if (Normalise) {
      const avxsf m = (x * x + y * y) + z * z;
      const avxsf small = cmpLt(m, eps);
      const avxsf len = vsqrt(m);
      x = select(small, zero, x / len);
      y = select(small, zero, y / len);
      z = select(small, zero, z / len);
    }
    put(ox + i, n, x);
    put(oy + i, n, y);
    put(oz + i, n, z);
  });
}

void gradientRange(const field_t& src, field_t& gx, field_t& gy, field_t& gz, float scale, bool normalise) {
  if (normalise) gradientLoop<true>(src, gx, gy, gz, scale);
  else gradientLoop<false>(src, gx, gy, gz, scale);
}

// The divergence loop alone (the inputs' faces already set).
void divergenceRange(const field_t& x, const field_t& y, const field_t& z, field_t& result, float scale) {
  const fieldTopology_t& t = x.topology;
  const float* px = x.data.data;
  const float* py = y.data.data;
  const float* pz = z.data.data;
  float* out = result.data.data;
  const int64_t nx = t.nx, sl = t.slice;
  const avxsf c(differenceFactor(x, scale));
  forInnerRange(x, [=](int64_t i, int n) {
    const avxsf dx = load(px + i + 1, n) - load(px + i - 1, n);
    const avxsf dy = load(py + i + nx, n) - load(py + i - nx, n);
    const avxsf dz = load(pz + i + sl, n) - load(pz + i - sl, n);
    put(out + i, n, c * ((dx + dy) + dz));
  });
}

}  // namespace

void fieldGradient(field_t& src, field_t& gx, field_t& gy, field_t& gz, float scale, bool normalise) {
  if (!sameGrids({&src, &gx, &gy, &gz}) || !disjoint({&src}, {&gx, &gy, &gz})) return;
  zeroFaces(src);
  globalThreadPool().barrier();
  gradientRange(src, gx, gy, gz, scale, normalise);
}

void fieldDivergence(field_t& x, field_t& y, field_t& z, field_t& result, float scale) {
  if (!sameGrids({&x, &y, &z, &result}) || !disjoint({&x}, {&y, &z, &result}) || !disjoint({&y}, {&z, &result}) ||
      !disjoint({&z}, {&result}))
    return;
  CThreadPool& pool = globalThreadPool();

  copyFacesFromInner(x, y, z);
  pool.barrier();
  divergenceRange(x, y, z, result, scale);
  pool.barrier();
  zeroFaces(result);
}

void fieldCurl(const field_t& x, const field_t& y, const field_t& z, field_t& rx, field_t& ry, field_t& rz,
               float scale) {
  if (!sameGrids({&x, &y, &z, &rx, &ry, &rz}) || !disjoint({&x, &y, &z}, {&rx, &ry, &rz})) return;
  const fieldTopology_t& t = x.topology;
  const float* px = x.data.data;
  const float* py = y.data.data;
  const float* pz = z.data.data;
  float* ox = rx.data.data;
  float* oy = ry.data.data;
  float* oz = rz.data.data;
  const int64_t nx = t.nx, sl = t.slice;
  const avxsf c(differenceFactor(x, scale));
  forInnerRange(x, [=](int64_t i, int n) {
    const avxsf dzdy = load(pz + i + nx, n) - load(pz + i - nx, n);
    const avxsf dydz = load(py + i + sl, n) - load(py + i - sl, n);
    const avxsf dxdz = load(px + i + sl, n) - load(px + i - sl, n);
    const avxsf dzdx = load(pz + i + 1, n) - load(pz + i - 1, n);
    const avxsf dydx = load(py + i + 1, n) - load(py + i - 1, n);
    const avxsf dxdy = load(px + i + nx, n) - load(px + i - nx, n);
    put(ox + i, n, c * (dzdy - dydz));
    put(oy + i, n, c * (dxdz - dzdx));
    put(oz + i, n, c * (dydx - dxdy));
  });
}

void fieldLaplacianCurvature(field_t& src, field_t& result, field_t& ax, field_t& ay, field_t& az, float scale,
                             bool curvature) {
  if (!sameGrids({&src, &result, &ax, &ay, &az}) || !disjoint({&src}, {&result, &ax, &ay, &az}) ||
      !disjoint({&result}, {&ax, &ay, &az}) || !disjoint({&ax}, {&ay, &az}) || !disjoint({&ay}, {&az}))
    return;
  fieldGradient(src, ax, ay, az, scale, curvature);
  globalThreadPool().barrier();
  fieldDivergence(ax, ay, az, result, scale);
}

}  // namespace dravcore
