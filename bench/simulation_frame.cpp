// One frame of a smoke plume with the fluid simulator at 64^3, 128^3 and 192^3 (fixed box,
// walls on all sides but the top, a sphere obstacle, smart advection of density and
// temperature, MacCormack advection of the velocity's three components along one trace, coarse
// vorticity confinement): time per frame and per phase, memory used, and each phase beside its
// memory-bandwidth bound.
//
// A phase's bound is the time its compulsory memory traffic takes at the measured bandwidth:
// every field a kernel reads counted once read, every field it writes once written (4 bytes a
// voxel each), over the voxels of the grid; gathers of neighbours and of back-traced samples
// are taken to come from cache. The byte model of each phase is printed beside it.
//
// The peer is the machine itself: the bound is the best a kernel that streams the same fields
// could do. Goal: pressure solve and advection within 2x of their bounds, the frame within 3x
// of the sum of its phases' bounds.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "bench/bench_bandwidth.h"
#include "core_system/logging.h"
#include "sdf/prim_shape_cache.h"
#include "solver/multigrid_levels.h"
#include "solver/simulation_setup.h"

namespace {

using field_t = dravcore::CDataField3D<float>;

dravcore::gfsParameters_t plumeParameters(int64_t n, float h) {
  std::vector<int32_t> i(dravcore::kSimIntegerParameters, 0);
  std::vector<float> f(dravcore::kSimFloatParameters, 0.0f);
  namespace I = dravcore::gfsInt;
  namespace F = dravcore::gfsFloat;
  for (int k : {0, 1, 2, 4, 5}) i[I::kWalls + k] = 1;  // walls but the top
  i[I::kDensity] = i[I::kTemperature] = 1;
  i[I::kPressureIterations] = 60;
  i[I::kDensityScheme] = 2;      // smart
  i[I::kTemperatureScheme] = 2;  // smart
  i[I::kVelocityScheme] = 1;     // MacCormack
  const float half = 0.5f * float(n) * h;
  f[F::kBoxMin + 0] = -half, f[F::kBoxMin + 1] = 0.0f, f[F::kBoxMin + 2] = -half;
  f[F::kBoxMax + 0] = half, f[F::kBoxMax + 1] = 2.0f * half, f[F::kBoxMax + 2] = half;
  f[F::kVoxel] = h;
  f[F::kMargin] = 0.2f;
  f[F::kCfl] = 3.0f;
  f[F::kFrameTime] = 1.0f / 24.0f;
  f[F::kSpaceScale] = 1.0f;
  f[F::kGravity] = 9.8f;
  f[F::kDensityBuoyancy] = -0.05f;
  f[F::kTemperatureBuoyancy] = 0.6f;
  f[F::kVorticityStrength] = 0.4f;
  f[F::kVorticityScale] = 4.0f * h;
  for (int k = 0; k < dravcore::kCurveSamples; ++k) f[F::kDensityDissipation + k] = 0.02f;
  for (int k = 0; k < dravcore::kCurveSamples; ++k) f[F::kTemperatureCooling + k] = 0.6f;
  f[F::kDrag] = 0.02f;
  f[F::kPressureTolerance] = 1e-3f;
  f[F::kTemperatureCeiling] = 1.0f;
  dravcore::gfsParameters_t p;
  dravcore::decodeSimulatorParameters(i.data(), f.data(), p);
  return p;
}

// A hot, dense ball near the floor that keeps emitting.
void stampSource(field_t& density, field_t& temperature, int64_t n) {
  const dravcore::fieldTopology_t& t = density.topology;
  const double r = n / 8.0, cx = t.nx / 2.0, cy = n / 6.0, cz = t.nz / 2.0;
  for (int64_t z = 0; z < t.nz; ++z)
    for (int64_t y = 0; y < t.ny; ++y)
      for (int64_t x = 0; x < t.nx; ++x) {
        const double d = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz));
        if (d > r) continue;
        const int64_t idx = density.index(x, y, z);
        density.data.data[idx] = std::max(density.data.data[idx], 1.0f);
        temperature.data.data[idx] = std::max(temperature.data.data[idx], 1.0f);
      }
}

struct phaseModel_t {
  const char* name;
  double seconds;
  double bytesPerVoxel;  // per call of the phase
  double calls;          // calls per frame
  const char* model;
};

void runSize(int64_t n, double bandwidth) {
  const float h = 0.0625f;
  dravcore::gfsParameters_t params = plumeParameters(n, h);
  std::vector<field_t> fields(dravcore::kFactoryFieldCount);
  field_t* factory[dravcore::kFactoryFieldCount];
  for (int k = 0; k < dravcore::kFactoryFieldCount; ++k) factory[k] = &fields[k];
  dravcore::gfsCache_t* cache = dravcore::createSimulatorCache();

  // The obstacle: a sphere of radius n/10 voxels above the source.
  dravcore::primShapeCache_t shape;
  const float rad = float(n) * h / 10.0f;
  const float srt[16] = {rad, 0, 0, 0, 0, rad, 0, 0, 0, 0, rad, 0, 0.1f * rad, float(n) * h * 0.45f, 0, 1};
  std::vector<dravcore::primScalarRecord_t> scalars;
  std::vector<dravcore::primVectorRecord_t> vectors;
  dravcore::buildPrimShapeSDF(shape, srt, 2, 0.0f, h, 0.0f, scalars, vectors, 1.0);
  dravcore::GArray<dravcore::sdfStream_t*> obstacles;
  obstacles.push_back(&shape.stream);
  dravcore::SDFUnion(cache->obstacles, obstacles);

  // Warm-up frames build the plume and the hierarchies; then three frames are timed.
  const int warm = 4, timed = 3;
  std::vector<dravcore::gfsJobContext_t> runs;
  for (int frame = 0; frame < warm + timed; ++frame) {
    if (!fields[dravcore::kFieldDensity].empty())
      stampSource(fields[dravcore::kFieldDensity], fields[dravcore::kFieldTemperature], n);
    dravcore::gfsJobContext_t ctx;
    const auto res = dravcore::setupSimulation(cache->state, params, factory, dravcore::kFactoryFieldCount,
                                               cache->obstacles, nullptr, 0, ctx);
    if (res != dravcore::kSetupRan || ctx.result != dravcore::kFrameDone) {
      std::printf("%lld^3: the frame did not run (%d/%d)\n", (long long)n, int(res), int(ctx.result));
      return;
    }
    if (frame >= warm) runs.push_back(ctx);
  }
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.times.total < b.times.total; });
  const dravcore::gfsJobContext_t& m = runs[runs.size() / 2];
  const dravcore::fieldTopology_t& t = fields[0].topology;
  const double voxels = double(t.count);
  const double passes = double(m.passes);
  const double substeps = double(m.substeps);
  const double iterations = double(m.pressureIterations);

  uint64_t bytes = 0;
  for (const field_t& f : fields) bytes += uint64_t(f.data.capacity) * 4;
  for (const field_t& f : cache->state.fields) bytes += uint64_t(f.data.capacity) * 4;

  std::printf("%lldx%lldx%lld voxels: frame %.1f ms, %lld passes, %lld substeps, %lld pressure iterations, "
              "%.0f MB of fields\n",
              (long long)t.nx, (long long)t.ny, (long long)t.nz, m.times.total * 1e3, (long long)m.passes,
              (long long)m.substeps, (long long)m.pressureIterations, double(bytes) * 1e-6);
  // With walls and obstacles each level also reads its diagonal in every sweep.
  const double cycleBpv = vlxbench::vCycleBytes(t.nx, t.ny, t.nz, 10.0) / voxels;
  const phaseModel_t phases[] = {
      {"container", m.times.container, 0.0, passes, "grid unchanged: nothing moved"},
      {"forces", m.times.forces, 40.0, passes, "u v w rho T read and written"},
      {"vorticity", m.times.vorticity, 48.0, passes, "3 block means out and back in (r+w each)"},
      {"divergence", m.times.divergence, 20.0, passes, "u v w read, div read and written"},
      {"pressure", m.times.pressure, cycleBpv + 44.0, iterations,
       "per iteration: V-cycle with diagonals, operator, 2 dots, 2 updates"},
      {"projection", m.times.projection, 28.0, passes, "p u v w read, u v w written"},
      {"advection", m.times.advection, 2 * 44.0 + 60.0, substeps,
       "2 smart scalars (7 read, 4 written), MacCormack velocity on one trace (forward 3 + 3, back and correct 6 + 3)"},
      {"diffusion", m.times.diffusion, 0.0, passes, "no diffusion in this plume"},
  };
  std::printf("  %-11s %10s %10s %10s  %s\n", "phase", "ms", "bound ms", "x bound", "bytes model");
  double sumBound = 0.0;
  for (const phaseModel_t& p : phases) {
    const double bound = p.bytesPerVoxel * voxels * p.calls / bandwidth;
    sumBound += bound;
    std::printf("  %-11s %10.2f %10.2f %10s  %s\n", p.name, p.seconds * 1e3, bound * 1e3,
                bound > 0 ? (std::to_string(p.seconds / bound).substr(0, 5) + "x").c_str() : "-", p.model);
  }
  std::printf("  %-11s %10.2f %10.2f %9.2fx  (goal: within 3x)\n", "frame", m.times.total * 1e3, sumBound * 1e3,
              m.times.total / sumBound);
  if (iterations > 0)
    std::printf("  pressure: %.3f ms per iteration\n", m.times.pressure * 1e3 / iterations);
  params.free();
  dravcore::destroySimulatorCache(cache);
}

}  // namespace

int main() {
  // The frame's information lines would drown the table; warnings and errors still show.
  dravcore::logChannelInfo2().sink = [](const char*) {};
  // The bandwidth is measured again before each size and the best figure so far is used: on a
  // shared machine a dip in the measurement would otherwise make the bounds look easy.
  double bandwidth = 0.0;
  for (int64_t n : {64, 128, 192}) {
    bandwidth = std::max(bandwidth, vlxbench::measureBandwidth(int64_t(1) << 27, 4));
    std::printf("\nMemory bandwidth (2 streams read, 1 written, 1.5 GB; best so far): %.1f GB/s; %lld participants\n",
                bandwidth * 1e-9, (long long)dravcore::globalThreadPool().workerCount() + 1);
    runSize(n, bandwidth);
  }
  return 0;
}
