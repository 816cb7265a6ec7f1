// Scalar, look-up table and vector operations on fields in place. Each op is its own loop
// over packets of eight voxels, so the op is looked at once per call, never per voxel.
#include "math/field_math.h"

#include <initializer_list>

#include "core_system/thread_pool.h"
#include "math/field_packets.h"

namespace dravcore {
namespace {

using field_t = CDataField3D<float>;
using packets::clampAtZero;
using packets::forEachPacket;
using packets::inverseLength;
using packets::load;
using packets::nonZero;
using packets::store;

// Voxels per parallelFor chunk for every kernel in this file, the 4096 that the header's calling
// contract states.
constexpr int64_t kGrain = 4096;

// ------------------------------------------------------------------ one field

// Every voxel of the field through f (a packet to a packet).
template <class F>
void mapField(field_t& field, F f) {
  // The whole flat range [0, count) is mapped, first and last z layers included, unlike the vector
  // kernels. Lanes past n load as 0 and are never stored, so f's result in them does not matter: x
  // / v in op 4, for example, has no effect in those lanes.
  float* d = field.data.data;
  globalThreadPool().parallelFor(0, field.topology.count, kGrain, [&](int64_t& first, int64_t& last) {
    forEachPacket(first, last, [&](int64_t i, int n) { store(d + i, n, f(load(d + i, n))); });
  });
}

// ------------------------------------------------------------------ vector fields

// The voxels between the first and the last z layer of a grid.
struct innerRange_t {
  int64_t first, last;
};
// Skips one slice (nx*ny voxels) at each end. For example, nx = ny = 4 and nz = 5 give slice 16,
// count 80 and range [16, 64). With nz = 2 the range is empty.
innerRange_t innerRange(const field_t& ref) { return {ref.topology.slice, ref.topology.count - ref.topology.slice}; }

bool onGridOf(const field_t& ref, std::initializer_list<const field_t*> fields) {
  // Callers list the reference itself as well, so it goes through the same sameTopology test as
  // the others.
  for (const field_t* f : fields)
    if (!field_t::sameTopology(ref, *f)) return false;
  return true;
}

// Calls body(i, n) for the packets of the inner range, shared out over the pool.
template <class Body>
void forInnerPackets(const field_t& ref, Body body) {
  const innerRange_t r = innerRange(ref);
  // Each chunk is split into packets from its own first index. There is no alignment step here,
  // unlike the stencil kernels.
  globalThreadPool().parallelFor(r.first, r.last, kGrain,
                                 [&](int64_t& first, int64_t& last) { forEachPacket(first, last, body); });
}

// c = f(c, i, n) for each of the three components, per packet.
template <class F>
void mapComponents(field_t& x, field_t& y, field_t& z, F f) {
  float* c[3] = {x.data.data, y.data.data, z.data.data};
  forInnerPackets(x, [&](int64_t i, int n) {
    // Each component is loaded, mapped and stored on its own at the same index i. f can use i and
    // n to read a per-voxel value, such as S in fieldVectorScalarOp, but it never sees the other
    // components.
    for (float* p : c) store(p + i, n, f(load(p + i, n), i, n));
  });
}

// The unit vector of (x, y, z) times a per-voxel factor.
template <class Factor>
void normalizeComponents(field_t& x, field_t& y, field_t& z, Factor factor) {
  float* px = x.data.data;
  float* py = y.data.data;
  float* pz = z.data.data;
  forInnerPackets(x, [&](int64_t i, int n) {
    // All three components are loaded before any store, because each output needs the full length.
    const avxsf a = load(px + i, n), b = load(py + i, n), c = load(pz + i, n);
    // inverseLength gives 0 where the length is 0 or NaN, so a zero vector stays zero. For
    // example, (3, 0, 4) with factor 2 gives L = 5, r = 0.2 and the result (1.2, 0, 1.6).
    const avxsf r = inverseLength(vsqrt((a * a + b * b) + c * c));
    const avxsf k = factor(i, n);
    store(px + i, n, (a * r) * k);
    store(py + i, n, (b * r) * k);
    store(pz + i, n, (c * r) * k);
  });
}

}  // namespace

// ------------------------------------------------------------------ one field

void fieldScalarOp(int32_t op, field_t& field, float v) {
  const avxsf pv(v), zero = avxsf::zero();
  switch (op) {
    case 0: return mapField(field, [&](avxsf) { return pv; });
    case 1: return mapField(field, [&](avxsf x) { return x + pv; });
    case 2: return mapField(field, [&](avxsf x) { return x - pv; });
    case 3: return mapField(field, [&](avxsf x) { return x * pv; });
    case 4:
      // The test is false for 0 and NaN. In that case every voxel becomes 0 instead of the field
      // filling with infinities or NaN.
      if (v < 0.0f || v > 0.0f) return mapField(field, [&](avxsf x) { return x / pv; });
      return mapField(field, [&](avxsf) { return zero; });
    // A NaN voxel fails cmpGe and so stays NaN. In op 6 below, a NaN fails cmpGt and becomes v.
    case 5: return mapField(field, [&](avxsf x) { return select(cmpGe(x, pv), pv, x); });
    case 6: return mapField(field, [&](avxsf x) { return select(cmpGt(x, pv), x, pv); });
    // A NaN difference also fails the >= 0 test and becomes 0.
    case 7: return mapField(field, [&](avxsf x) { return clampAtZero(x - pv); });
    default: return;
  }
}

bool fieldLookupTable_t::init(float lo, float hi, int64_t entries) {
  table.size = 0;
  // On failure the table is released and n and lastIndex are zeroed, while v0 and v1 keep their
  // old values. fieldLookupTableOp then returns at once because the size is below 1.
  if (entries < 1 || !table.resize(entries)) {
    table.release();
    n = lastIndex = 0.0f;
    return false;
  }
  v0 = lo;
  v1 = hi;
  // The bin count and last index are kept as floats so the per-voxel index math stays in float.
  // For example, 256 entries give n = 256 and lastIndex = 255.
  n = static_cast<float>(table.size);
  lastIndex = static_cast<float>(table.size - 1);
  return true;
}

void fieldLookupTableOp(field_t& field, const fieldLookupTable_t& lut) {
  const fieldTopology_t& t = field.topology;
  if (lut.table.size < 1) return;
  float* d = field.data.data;
  const float* table = lut.table.data;
  const int64_t lastEntry = lut.table.size - 1;
  // When span is 0, a voxel above v0 gives +inf and takes the last entry, and a voxel equal to v0
  // gives NaN and takes entry 0.
  const float span = lut.v1 - lut.v0;
  // Scalar loop over the inner z layers only. Unlike fieldScalarOp, it does not touch the first
  // and last layers.
  globalThreadPool().parallelFor(t.slice, t.count - t.slice, kGrain, [&](int64_t& first, int64_t& last) {
    for (int64_t i = first; i < last; ++i) {
      // Example with v0 = 0, v1 = 1 and n = 4: x = 0.6 gives u = 2.4 and entry 2. x = 1 gives u =
      // 4, which is lowered to 3. x = -1 gives -4, which is raised to 0.
      float u = ((d[i] - lut.v0) / span) * lut.n;
      // The negated test also catches NaN, sending it to entry 0.
      if (!(u >= 0.0f)) u = 0.0f;
      else if (u > lut.lastIndex) u = lut.lastIndex;
      // The float last index of a huge table may round past the end: clamp the integer too.
      const int64_t k = static_cast<int64_t>(u);
      d[i] = table[k < lastEntry ? k : lastEntry];
    }
  });
}

// ------------------------------------------------------------------ vector fields

void fieldVectorUnaryOp(int32_t op, float v, field_t& x, field_t& y, field_t& z) {
  // The op range is checked first, so an unknown op returns before any grid test.
  if (op < 0 || op > 9 || !onGridOf(x, {&x, &y, &z})) return;
  // With op 4 and v equal to 0 or NaN, the fields are left unchanged rather than zeroed as in
  // fieldScalarOp.
  if (op == 4 && !(v < 0.0f || v > 0.0f)) return;
  const avxsf pv(v), zero = avxsf::zero();
  switch (op) {
    case 0: return mapComponents(x, y, z, [&](avxsf, int64_t, int) { return pv; });
    case 1: return mapComponents(x, y, z, [&](avxsf c, int64_t, int) { return c + pv; });
    case 2: return mapComponents(x, y, z, [&](avxsf c, int64_t, int) { return c - pv; });
    case 3: return mapComponents(x, y, z, [&](avxsf c, int64_t, int) { return c * pv; });
    case 4: return mapComponents(x, y, z, [&](avxsf c, int64_t, int) { return c / pv; });
    case 5: return mapComponents(x, y, z, [&](avxsf c, int64_t, int) { return select(cmpGe(c, pv), pv, c); });
    case 6: return mapComponents(x, y, z, [&](avxsf c, int64_t, int) { return select(cmpGt(c, pv), c, pv); });
    case 7: return mapComponents(x, y, z, [&](avxsf c, int64_t, int) { return clampAtZero(c - pv); });
    case 8: return normalizeComponents(x, y, z, [&](int64_t, int) { return pv; });
    // Lanes where c is 0 or NaN, including the zero padding lanes, take 0 instead of an infinity.
    case 9: return mapComponents(x, y, z, [&](avxsf c, int64_t, int) { return select(nonZero(c), pv / c, zero); });
    default: return;
  }
}

void fieldVectorScalarOp(int32_t op, float v, field_t& x, field_t& y, field_t& z, field_t& s) {
  if (op < 0 || op > 11 || !onGridOf(x, {&x, &y, &z, &s})) return;
  if (op == 4 && !(v < 0.0f || v > 0.0f)) return;
  const avxsf pv(v), zero = avxsf::zero();
  const float* ps = s.data.data;
  // t loads S at the same index as the component packet, so every component of a voxel is scaled
  // by that voxel's S * v.
  auto t = [&](int64_t i, int n) { return load(ps + i, n) * pv; };
  switch (op) {
    case 0: return mapComponents(x, y, z, [&](avxsf, int64_t i, int n) { return t(i, n); });
    case 1: return mapComponents(x, y, z, [&](avxsf c, int64_t i, int n) { return c + t(i, n); });
    case 2: return mapComponents(x, y, z, [&](avxsf c, int64_t i, int n) { return c - t(i, n); });
    case 3: return mapComponents(x, y, z, [&](avxsf c, int64_t i, int n) { return c * t(i, n); });
    case 4:
      // The guard tests S itself, because v was already found non-zero at the top.
      return mapComponents(
          x, y, z, [&](avxsf c, int64_t i, int n) { return select(nonZero(load(ps + i, n)), c / t(i, n), zero); });
    case 5:
      return mapComponents(x, y, z, [&](avxsf c, int64_t i, int n) {
        const avxsf b = t(i, n);
        return select(cmpGe(c, b), b, c);
      });
    case 6:
      return mapComponents(x, y, z, [&](avxsf c, int64_t i, int n) {
        const avxsf b = t(i, n);
        return select(cmpGt(c, b), c, b);
      });
    case 7: return mapComponents(x, y, z, [&](avxsf c, int64_t i, int n) { return clampAtZero(c - t(i, n)); });
    // t is passed as the per-voxel factor, giving the unit vector times S * v.
    case 8: return normalizeComponents(x, y, z, t);
    case 9:
      return mapComponents(x, y, z, [&](avxsf c, int64_t i, int n) { return select(nonZero(c), t(i, n) / c, zero); });
    // Ops 10 and 11 break out to the loop below. Ops above 11 were already rejected at the top.
    default: break;
  }

  // 10 and 11 write S from the squared length or the length.
  const float* px = x.data.data;
  const float* py = y.data.data;
  const float* pz = z.data.data;
  float* out = s.data.data;
  const bool length = op == 11;
  forInnerPackets(x, [&](int64_t i, int n) {
    const avxsf a = load(px + i, n), b = load(py + i, n), c = load(pz + i, n);
    const avxsf q = (a * a + b * b) + c * c;
    // Example: (1, 2, 2) with v = 1 writes 9 for op 10 and 3 for op 11. X, Y and Z are only read.
    store(out + i, n, (length ? vsqrt(q) : q) * pv);
  });
}

void fieldVectorBinaryOp(int32_t op, float v, field_t& ax, field_t& ay, field_t& az, const field_t& bx,
                         const field_t& by, const field_t& bz) {
  // b's x is the reference, and the a fields must sit on its grid.
  if (op < 0 || op > 10 || !onGridOf(bx, {&ax, &ay, &az, &bx, &by, &bz})) return;
  if (op == 4 && !(v < 0.0f || v > 0.0f)) return;
  const avxsf pv(v), zero = avxsf::zero();
  float* a[3] = {ax.data.data, ay.data.data, az.data.data};
  const float* b[3] = {bx.data.data, by.data.data, bz.data.data};

  // Ops 0..8 work component by component: a = f(a, b).
  auto pairwise = [&](auto f) {
    forInnerPackets(bx, [&](int64_t i, int n) {
      // Component k reads only a[k] and b[k], so the three components never mix.
      for (int k = 0; k < 3; ++k) store(a[k] + i, n, f(load(a[k] + i, n), load(b[k] + i, n)));
    });
  };
  switch (op) {
    case 0: return pairwise([&](avxsf, avxsf q) { return q * pv; });
    case 1: return pairwise([&](avxsf p, avxsf q) { return p + q * pv; });
    case 2: return pairwise([&](avxsf p, avxsf q) { return p - q * pv; });
    case 3: return pairwise([&](avxsf p, avxsf q) { return p * (q * pv); });
    case 4: return pairwise([&](avxsf p, avxsf q) { return select(nonZero(q), p / (q * pv), zero); });
    case 5:
      return pairwise([&](avxsf p, avxsf q) {
        const avxsf w = q * pv;
        return select(cmpGe(p, w), w, p);
      });
    case 6:
      return pairwise([&](avxsf p, avxsf q) {
        const avxsf w = q * pv;
        return select(cmpGt(p, w), p, w);
      });
    case 7: return pairwise([&](avxsf p, avxsf q) { return clampAtZero(p - q * pv); });
    // Linear blend from a toward b. For example, a = 2, b = 6 and v = 0.25 give 3. v = 0 keeps a,
    // and v = 1 gives b.
    case 8: return pairwise([&](avxsf p, avxsf q) { return p + (q - p) * pv; });
    default: break;
  }

  // 9 (dot product into ax) and 10 (cross product): all six components read first.
  forInnerPackets(bx, [&](int64_t i, int n) {
    // All six components are read before storing, because ay and az in the cross product need the
    // old ax, which is overwritten first. For example, a = (1, 0, 0), b = (0, 1, 0) and v = 1 give
    // (0, 0, 1).
    const avxsf x0 = load(a[0] + i, n), y0 = load(a[1] + i, n), z0 = load(a[2] + i, n);
    const avxsf x1 = load(b[0] + i, n), y1 = load(b[1] + i, n), z1 = load(b[2] + i, n);
    if (op == 9) {
      store(a[0] + i, n, ((x0 * x1 + y0 * y1) + z0 * z1) * pv);
      return;
    }
    store(a[0] + i, n, (y0 * z1 - z0 * y1) * pv);
    store(a[1] + i, n, (z0 * x1 - x0 * z1) * pv);
    store(a[2] + i, n, (x0 * y1 - y0 * x1) * pv);
  });
}

}  // namespace dravcore
