// Force application: one templated sweep for the five channel combinations.
#include "solver/forces.h"

#include <cfloat>

#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "math/avxsf.h"
#include "math/clamp.h"
#include "solver/vorticity.h"

namespace dravcore {
namespace {

using field_t = CDataField3D<float>;
using confinement::forPackets;

// Chooses at compile time which scalar-channel update forceRange runs. base runs none, so buoyancy
// stays 0.
enum class channels_t { base, density, densityTemperature, temperatureFuel, all };

// The fields of one call; null where the kernel has no such channel.
struct forceFields_t {
  field_t* u;
  field_t* v;
  field_t* w;
  field_t* wx;
  field_t* wy;
  field_t* wz;
  field_t* wm;
  field_t* rho;
  field_t* T;
  field_t* F;
  field_t* D;
};

// Values derived once per call.
struct forceConstants_t {
  float dt;
  float c;        // 0.5 / (s h)
  float drag;     // 1 + kd, kd = -dt drag clamped to [-1, 0]
  float eps;      // vorticity strength h
  float gRho;     // dt gravity density buoyancy
  float gT;       // dt gravity temperature buoyancy
  float gF;       // dt gravity fuel buoyancy
  float limit;    // fuel limit, in [0, FLT_MAX]
  float decay;    // dt fuel decay rate, in [0, FLT_MAX]
  float tMax;     // temperature ceiling, in [0.001, 1]
  float tIgnite;  // ignition temperature
  float sh;       // s h
  bool fine;      // confinement on this grid
};

// Worked drag case: dt = 0.1 and drag = 5 give kd = -0.5, so velocity is scaled by 0.5. A drag of
// 20 gives -2, which is clamped to -1, so velocity becomes 0. A negative drag is clamped to kd =
// 0, a factor of 1.
forceConstants_t deriveConstants(const gfsForceParams_t& fp, const gfsCombustionParams_t* cp, float dt, float s,
                                 float h) {
  forceConstants_t k{};
  k.dt = dt;
  k.c = 0.5f / (s * h);
  float kd = -dt * fp.drag;
  // The test is written as !(kd >= -1) so that a NaN kd also becomes -1.
  if (!(kd >= -1.0f)) kd = -1.0f;
  else if (kd > 0.0f) kd = 0.0f;
  k.drag = 1.0f + kd;
  k.eps = fp.vorticityStrength * h;
  k.gRho = dt * fp.gravity * fp.densityBuoyancy;
  k.gT = dt * fp.gravity * fp.temperatureBuoyancy;
  k.gF = dt * fp.gravity * fp.fuelBuoyancy;
  k.limit = clampMin(fp.fuelLimit, 0.0f);
  k.decay = clampMin(dt * fp.fuelDecayRate, 0.0f);
  // Without combustion parameters, the ceiling is 1 and ignition is 0. Only the burning kernels
  // read these two values.
  k.tMax = cp ? clampTo(cp->temperatureCeiling, 0.001f, 1.0f) : 1.0f;
  k.tIgnite = cp ? cp->ignitionTemperature : 0.0f;
  k.sh = s * h;
  // Worked case: h = 0.1 and a vorticity scale of 0.3 give 0.4 > 0.3, so confinement runs here. A
  // scale of 0.5 skips both the curl pass and the confinement term.
  k.fine = 4.0f * h > fp.vorticityScale && fp.vorticityStrength != 0.0f;
  return k;
}

// The curve at each of the eight lanes.
avxsf lookup(const gfsCurve_t& curve, avxsf x) {
  // Each lane is passed through the scalar curve lookup via an aligned stack buffer, so one packet
  // costs eight scalar lookups.
  alignas(32) float t[8];
  x.storeAligned(t);
  for (float& lane : t) lane = curve.lookup(lane);
  return avxsf::loadAligned(t);
}

avxsf clamp01(avxsf x) { return vmin(vmax(x, avxsf::zero()), avxsf(1.0f)); }

// Channel update, drag and buoyancy, and fine confinement over a chunk.
template <channels_t K>
struct forceRange {
  float* u;
  float* v;
  float* w;
  const float* wx;
  const float* wy;
  const float* wz;
  const float* wm;
  float* rho;
  float* T;
  float* F;
  float* D;
  const gfsForceParams_t* forces;
  const gfsCombustionParams_t* combustion;
  forceConstants_t k;
  int64_t nx;
  int64_t slice;

  void operator()(int64_t& first, int64_t& last) const {
    constexpr bool burns = K == channels_t::temperatureFuel || K == channels_t::all;
    const avxsf dt(k.dt), zero = avxsf::zero();
    // The body is generic over l, which performs every load and store, so one body serves whole
    // packets and the remainder of the chunk.
    forPackets(first, last, [&](const auto& l, int64_t i) {
      // b is the buoyancy added to v. It is 0 when no channel runs.
      avxsf b = zero;
      if constexpr (K == channels_t::density) {
        const avxsf r0 = l.load(rho + i);
        // Worked case: r0 = 0.5, dt = 0.1 and dissipation(0.5) = 2 give 0.5 - 0.2 = 0.3, then
        // clamped to [0, 1].
        const avxsf r = clamp01(r0 - dt * lookup(forces->densityDissipation, r0));
        l.store(rho + i, r);
        b = r * avxsf(k.gRho);
      } else if constexpr (K == channels_t::densityTemperature) {
        const avxsf t0 = l.load(T + i);
        const avxsf t = vmax(t0 - dt * lookup(forces->temperatureCooling, t0), zero);
        l.store(T + i, t);
        const avxsf r0 = l.load(rho + i);
        const avxsf r = clamp01(r0 - dt * lookup(forces->densityDissipation, r0));
        l.store(rho + i, r);
        // Buoyancy uses the values after this pass's update.
        b = t * avxsf(k.gT) + r * avxsf(k.gRho);
      } else if constexpr (burns) {
        const gfsCombustionParams_t& cp = *combustion;
        const avxsf t = l.load(T + i), f = l.load(F + i);
        // Burn where the temperature at the start of the pass reaches ignition (never for NaN);
        // negative fuel is clipped either way and the clipped amount counts as burned.
        const avxsf ignited = cmpGe(t, avxsf(k.tIgnite));
        // Worked case: when ignited, f = 1, dt = 0.1 and burnRate(1) = 3 give f1 = 0.7 and q =
        // 0.3.
        const avxsf f1 = select(ignited, vmax(f - dt * lookup(cp.burnRate, f), zero), vmax(f, zero));
        const avxsf q = f - f1;
        // Fuel up to the limit stays; above it decays toward the limit.
        const avxsf f2 = vmax(vmin(f1, avxsf(k.limit)), f1 - avxsf(k.decay));
        l.store(F + i, f2);
        // Expansion is looked up at the fuel after decay, while q is the amount burned before
        // decay.
        l.store(D + i, l.load(D + i) - lookup(cp.expansion, f2) * avxsf(k.sh) * q);
        const avxsf t1 = t + q * lookup(cp.heat, f2);
        // Heat is added first, then cooling is applied, then the result is clamped to [0, tMax].
        const avxsf t2 = vmin(vmax(t1 - dt * lookup(forces->temperatureCooling, t1), zero), avxsf(k.tMax));
        l.store(T + i, t2);
        b = f2 * avxsf(k.gF) + t2 * avxsf(k.gT);
        if constexpr (K == channels_t::all) {
          // smokeTemperature is taken at the final temperature t2, so the smoke sees this pass's
          // heating and cooling.
          const avxsf r1 = l.load(rho + i) + q * lookup(cp.smoke, f2) * lookup(cp.smokeTemperature, t2);
          const avxsf r = clamp01(r1 - dt * lookup(forces->densityDissipation, r1));
          l.store(rho + i, r);
          b = b + r * avxsf(k.gRho);
        }
      }

      // Drag multiplies v after buoyancy is added, so the buoyancy increment is damped as well.
      const avxsf drag(k.drag);
      avxsf nu = l.load(u + i) * drag;
      avxsf nv = (l.load(v + i) + b) * drag;
      avxsf nw = l.load(w + i) * drag;
      if (k.fine) {
        avxsf dx, dy, dz;
        // Reads wm at neighbouring voxels, which is why the curl pass and its barrier must finish
        // before this pass starts.
        confinement::gradientDirection(l, wm, i, nx, slice, avxsf(k.c), true, dx, dy, dz);
        const avxsf eps(k.eps);
        const avxsf ax = l.load(wx + i), ay = l.load(wy + i), az = l.load(wz + i);
        // Adds the cross product n x w scaled by eps = strength h. There is no dt factor.
        nu = nu + eps * (dy * az - dz * ay);
        nv = nv + eps * (dz * ax - dx * az);
        nw = nw + eps * (dx * ay - dy * ax);
      }
      l.store(u + i, nu);
      l.store(v + i, nv);
      l.store(w + i, nw);
    });
  }
};

// Absent channels yield null pointers, which only the branches of other channel kinds would read.
float* dataOf(field_t* f) { return f ? f->data.data : nullptr; }

template <channels_t K>
void applyForces(const forceFields_t& fs, const gfsForceParams_t& forces, const gfsCombustionParams_t* combustion,
                 float dt, float spaceScale) {
  CThreadPool& pool = globalThreadPool();
  field_t* all[] = {fs.u, fs.v, fs.w, fs.wx, fs.wy, fs.wz, fs.wm, fs.rho, fs.T, fs.F, fs.D};
  // u must be non-empty. Absent (null) fields are skipped, and every present field must share u's
  // topology.
  bool valid = !fs.u->empty();
  for (field_t* f : all) valid = valid && (!f || field_t::sameTopology(*fs.u, *f));
  if (!valid) {
    // Only participant 0 or a thread outside a job logs the warning. All participants return
    // before any barrier.
    if (pool.currentWorkerIndex() <= 0)
      logWarning("[ForceApplication]: Some of input fields are invalid or have mismatched topology!");
    return;
  }
  const fieldTopology_t& t = fs.u->topology;
  const forceConstants_t k = deriveConstants(forces, combustion, dt, spaceScale, t.voxel);

  // Faces of the velocity; with fine confinement also the first and last z planes of the curl
  // magnitude, which the force pass reads as neighbours and the curl pass does not write.
  field_t* velocity[3] = {fs.u, fs.v, fs.w};
  // Tasks 0 to 17 clear face task % 6 of component task / 6; for example, task 13 is w's x-max
  // face. Tasks 18 and 19 clear wm's z planes and exist only when fine.
  pool.parallelFor(0, k.fine ? 20 : 18, 1, [&](int64_t& first, int64_t& last) {
    for (int64_t task = first; task < last; ++task) {
      if (task < 18) {
        confinement::clearOwnedFace(*velocity[task / 6], task % 6);
      } else if (task == 18) {
        fs.wm->fillLayer(2, 0, 0.0f);
      } else if (t.nz > 1) {
        fs.wm->fillLayer(2, t.nz - 1, 0.0f);
      }
    }
  });
  // All faces must be zero before the curl pass reads velocity neighbours.
  pool.barrier();

  if (k.fine) {
    pool.parallelFor(t.slice, t.count - t.slice, 4096,
                     confinement::curlRange{fs.u->data.data, fs.v->data.data, fs.w->data.data, fs.wx->data.data,
                                            fs.wy->data.data, fs.wz->data.data, fs.wm->data.data, t.nx, t.slice, k.c});
    pool.barrier();
  }

  // Velocity is read and written only at a voxel's own index, so chunks can update u, v and w in
  // place without affecting one another.
  pool.parallelFor(t.slice, t.count - t.slice, 4096,
                   forceRange<K>{fs.u->data.data, fs.v->data.data, fs.w->data.data, fs.wx->data.data, fs.wy->data.data,
                                 fs.wz->data.data, fs.wm->data.data, dataOf(fs.rho), dataOf(fs.T), dataOf(fs.F),
                                 dataOf(fs.D), &forces, combustion, k, t.nx, t.slice});
  pool.barrier();
}

}  // namespace

void applyForcesBase(field_t& u, field_t& v, field_t& w, field_t& wx, field_t& wy, field_t& wz, field_t& wm,
                     const gfsForceParams_t& forces, float dt, float spaceScale) {
  // Each wrapper fixes the channel kind and passes null for the channels and combustion parameters
  // it lacks.
  applyForces<channels_t::base>({&u, &v, &w, &wx, &wy, &wz, &wm, nullptr, nullptr, nullptr, nullptr}, forces, nullptr,
                                dt, spaceScale);
}

void applyForcesDensity(field_t& u, field_t& v, field_t& w, field_t& wx, field_t& wy, field_t& wz, field_t& wm,
                        field_t& rho, const gfsForceParams_t& forces, float dt, float spaceScale) {
  applyForces<channels_t::density>({&u, &v, &w, &wx, &wy, &wz, &wm, &rho, nullptr, nullptr, nullptr}, forces, nullptr,
                                   dt, spaceScale);
}

void applyForcesDensityTemperature(field_t& u, field_t& v, field_t& w, field_t& wx, field_t& wy, field_t& wz,
                                   field_t& wm, field_t& rho, field_t& T, const gfsForceParams_t& forces, float dt,
                                   float spaceScale) {
  applyForces<channels_t::densityTemperature>({&u, &v, &w, &wx, &wy, &wz, &wm, &rho, &T, nullptr, nullptr}, forces,
                                              nullptr, dt, spaceScale);
}

void applyForcesTemperatureFuel(field_t& u, field_t& v, field_t& w, field_t& wx, field_t& wy, field_t& wz, field_t& wm,
                                field_t& T, field_t& F, field_t& D, const gfsForceParams_t& forces,
                                const gfsCombustionParams_t& combustion, float dt, float spaceScale) {
  applyForces<channels_t::temperatureFuel>({&u, &v, &w, &wx, &wy, &wz, &wm, nullptr, &T, &F, &D}, forces, &combustion,
                                           dt, spaceScale);
}

void applyForcesAll(field_t& u, field_t& v, field_t& w, field_t& wx, field_t& wy, field_t& wz, field_t& wm,
                    field_t& rho, field_t& T, field_t& F, field_t& D, const gfsForceParams_t& forces,
                    const gfsCombustionParams_t& combustion, float dt, float spaceScale) {
  applyForces<channels_t::all>({&u, &v, &w, &wx, &wy, &wz, &wm, &rho, &T, &F, &D}, forces, &combustion, dt, spaceScale);
}

}  // namespace dravcore
