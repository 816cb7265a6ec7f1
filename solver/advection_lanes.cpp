// Shared parts of the advection schemes: the step factor, the validity check, per-call grid
// constants and the border tasks.
#include "solver/advection_lanes.h"

#include <algorithm>
#include <atomic>
#include <cfloat>

#include "core_system/dcheck.h"
#include "core_system/logging.h"

namespace dravcore {

namespace {
std::atomic<bool> g_scalarAdvection{false};
}  // namespace

namespace testing {
void forceScalarAdvection(bool on) { g_scalarAdvection.store(on, std::memory_order_relaxed); }
}  // namespace testing

namespace advection_detail {

bool scalarPathForced() { return g_scalarAdvection.load(std::memory_order_relaxed); }

float advectionStep(float dt, float spaceScale, const field_t& velocityX) {
  float c = spaceScale * velocityX.topology.voxel;
  if (!(c >= 1e-7f)) c = 1e-7f;
  if (c > FLT_MAX) c = FLT_MAX;
  return dt / c;
}

bool checkAdvectionFields(const char* routine, const field_t* const* fields, int count, int firstWritten,
                          int64_t minZ) {
  const fieldTopology_t& ref = fields[0]->topology;
  bool ok = ref.count != 0 && ref.nx >= 2 && ref.ny >= 2 && ref.nz >= std::max<int64_t>(2, minZ);
  for (int k = 1; ok && k < count; ++k) ok = fields[k]->topology.count != 0 && topologyEqual(fields[k]->topology, ref);
  // A written field must not be read or written as any other argument.
  for (int w = firstWritten; ok && w < count; ++w)
    for (int k = 0; ok && k < count; ++k) ok = k == w || fields[k] != fields[w];
  if (!ok && globalThreadPool().isOwnerThread()) {
    text_t line("[");
    line.append(routine).append("]: Some of input fields are invalid or have mismatched topology!");
    logWarning(line);
  }
  // Fields that pass hold the storage of their grid (count values behind data).
  for (int k = 0; ok && k < count; ++k) VLX_DCHECK(fields[k]->holdsGrid());
  return ok;
}

namespace {
// The largest float not above n (cell bases are compared with it as floats).
float floatAtMost(int64_t n) {
  float f = static_cast<float>(n);
  while (static_cast<double>(f) > static_cast<double>(n)) f = std::nextafter(f, 0.0f);
  return f;
}
}  // namespace

advectGrid_t makeAdvectGrid(const fieldTopology_t& t, float step, int zInset) {
  VLX_DCHECK(gridWellFormed(t));
  VLX_DCHECK(zInset >= 0 && t.nz >= 2 + 2 * int64_t{zInset});
  advectGrid_t g;
  g.nx = t.nx;
  g.ny = t.ny;
  g.nz = t.nz;
  g.slice = t.slice;
  g.count = t.count;
  g.step = step;
  g.nxf = static_cast<float>(t.nx);
  g.slicef = static_cast<float>(t.slice);
  g.floatIndex = t.count <= (int64_t(1) << 24);
  const int64_t n[3] = {t.nx, t.ny, t.nz};
  for (int a = 0; a < 3; ++a) {
    const int inset = a == 2 ? zInset : 0;
    g.lo[a] = static_cast<float>(inset);
    g.hi[a] = static_cast<float>(n[a]) - (1.0001f + static_cast<float>(inset));
    g.baseMax[a] = floatAtMost(n[a] - 2 - inset);
  }
  return g;
}

namespace {

// Face f of the grid (0 x = 0, 1 x = nx-1, 2 y = 0, 3 y = ny-1, 4 z = 0, 5 z = nz-1) set to 0.
// x faces own whole layers, y faces skip the x faces' voxels, z faces skip both.
void zeroOwnedFace(field_t& field, int face) {
  const fieldTopology_t& t = field.topology;
  float* d = field.data.data;
  const int axis = face / 2;
  const bool upper = (face & 1) != 0;
  const int64_t n = axis == 0 ? t.nx : axis == 1 ? t.ny : t.nz;
  const int64_t layer = upper ? n - 1 : 0;
  if (axis == 0) {
    field.fillLayer(0, layer, 0.0f);
    return;
  }
  const int64_t x0 = 1, x1 = t.nx - 1;
  if (axis == 1) {
    for (int64_t k = 0; k < t.nz; ++k)
      std::fill(d + t.slice * k + t.nx * layer + x0, d + t.slice * k + t.nx * layer + x1, 0.0f);
    return;
  }
  for (int64_t j = 1; j < t.ny - 1; ++j)
    std::fill(d + t.slice * layer + t.nx * j + x0, d + t.slice * layer + t.nx * j + x1, 0.0f);
}

// The voxels of layer z = k that belong to no face, set to 0.
void zeroInnerLayer(field_t& field, int64_t k) {
  const fieldTopology_t& t = field.topology;
  if (k <= 0 || k >= t.nz - 1) return;
  float* d = field.data.data + t.slice * k;
  for (int64_t j = 1; j < t.ny - 1; ++j) std::fill(d + t.nx * j + 1, d + t.nx * j + t.nx - 1, 0.0f);
}

}  // namespace

void zeroFacesParallel(field_t* const* fields, int count, bool innerZ) {
  const int perField = innerZ ? 8 : 6;
  globalThreadPool().parallelFor(0, int64_t(count) * perField, 1, [&](int64_t& first, int64_t& last) {
    for (int64_t task = first; task < last; ++task) {
      const int64_t k = task / perField;
      // A field listed twice is cleared by its first entry only.
      bool repeated = false;
      for (int64_t e = 0; e < k; ++e) repeated = repeated || fields[e] == fields[k];
      if (repeated) continue;
      field_t& f = *fields[k];
      const int which = static_cast<int>(task % perField);
      if (which < 6) {
        zeroOwnedFace(f, which);
      } else if (which == 6) {
        zeroInnerLayer(f, 1);
      } else if (f.topology.nz - 2 != 1) {
        zeroInnerLayer(f, f.topology.nz - 2);
      }
    }
  });
}

void copyInnerZLayersParallel(field_t& field) {
  const bool together = field.topology.nz <= 4;
  globalThreadPool().parallelFor(0, together ? 1 : 2, 1, [&](int64_t& first, int64_t& last) {
    for (int64_t task = first; task < last; ++task) {
      if (task == 0) field.copyBorderZ2();
      if (task == 1 || together) field.copyBorderZ();
    }
  });
}

}  // namespace advection_detail
}  // namespace dravcore
