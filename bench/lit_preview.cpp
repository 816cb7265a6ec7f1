// The lit preview's frame on a fog volume: a .vdb float grid read into a field, a grey
// shadow map of one parallel light (no occluder) over the fog's own box and voxel size, its
// light scattered by the density, seen through the density's extinction. 640x480, level 0,
// coarse skip, step one voxel, all threads. The light-map solve (the collective prepare of fresh
// mediums, made each round as a scene's Lighter makes them each evaluation) and the frame after
// it are timed apart; a round whose prepare did not solve the map ends the run (exit 1).
//
// usage: bench_lit_preview FOG.vdb GRID FOV_DEGREES SIGMA SCATTER ROUNDS LX LY LZ
//   SIGMA: extinction per world unit (eye and light rays); SCATTER: scattering per world unit;
//   (LX, LY, LZ): the direction the light travels.
// Prints the least solve and frame seconds of ROUNDS rounds ("solve S", "frame F"), that each
// round solved the map, and the load.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "bench/bench_load.h"
#include "bench/fog_field.h"
#include "bench/frame/bench_frame.h"
#include "bench/frame/bench_usage.h"
#include "core_system/thread_pool.h"
#include "display/incand_collector.h"
#include "display/raymarcher.h"
#include "mediums/mediums.h"

using namespace dravcore;
using namespace dravcore::mediums;

namespace {

// --help prints this; anything else it does not take is refused (bench/frame/bench_usage.h).
const char kUsage[] =
    "usage: bench_lit_preview FOG.vdb GRID FOV_DEGREES SIGMA SCATTER ROUNDS LX LY LZ\n"
    "  the lit preview's light-map solve and frame on a fog volume; SIGMA: extinction per world unit,\n"
    "  SCATTER: scattering per world unit, (LX, LY, LZ): the direction the light travels, not zero;\n"
    "  FOV_DEGREES 1 to 179, SIGMA and SCATTER 0 to 1e6, ROUNDS 1 to 1000, LX, LY, LZ -1e6 to 1e6\n";

// The centre voxel of the light map, which every solve writes (the map is cleared first and its
// every voxel filled); -1 when the map holds none.
int64_t centreVoxel(const fieldGrid_t& map) {
  const fieldTopology_t& t = map.topology;
  if (t.count == 0) return -1;
  return t.nx / 2 + t.ny / 2 * t.nx + t.nz / 2 * t.slice;
}

// Marks the light map as not solved: NaN at its centre voxel, outside the timed span.
void markUnsolved(fieldGrid_t& map) {
  const int64_t centre = centreVoxel(map);
  if (centre >= 0) map.data[centre] = std::numeric_limits<float>::quiet_NaN();
}

// True when a solve has written the map since markUnsolved: it holds voxels, and a light value
// at its centre.
bool solved(const fieldGrid_t& map) {
  const int64_t centre = centreVoxel(map);
  return centre >= 0 && std::isfinite(map.data[centre]) && map.data[centre] >= 0.0f;
}

}  // namespace

// The program's own run, in the benchmarks' frame (main below).
static int benchMain(int argc, char** argv) {
  vlxbench::answerCommandLine(argc, argv, kUsage, 9);
  if (argc < 10) {
    std::fprintf(stderr, "usage: %s FOG.vdb GRID FOV_DEGREES SIGMA SCATTER ROUNDS LX LY LZ\n", argv[0]);
    return 2;
  }
  const std::string gridName = argv[2];
  const double fov = vlxbench::decimalNumber(argv[0], "FOV_DEGREES", argv[3], 1.0, 179.0, kUsage);
  const auto real = [&](const char* what, int a, double lowest, double highest) {
    return static_cast<float>(vlxbench::decimalNumber(argv[0], what, argv[a], lowest, highest, kUsage));
  };
  const float sigma = real("SIGMA", 4, 0.0, 1e6);
  const float scatter = real("SCATTER", 5, 0.0, 1e6);
  const int rounds = int(vlxbench::wholeNumber(argv[0], "ROUNDS", argv[6], 1, 1000, kUsage));
  const vec3_t<float> direction(real("LX", 7, -1e6, 1e6), real("LY", 8, -1e6, 1e6), real("LZ", 9, -1e6, 1e6));
  if (direction.x == 0.0f && direction.y == 0.0f && direction.z == 0.0f) {
    std::fprintf(stderr, "%s: the light's direction (LX, LY, LZ) must not be zero\n%s", vlxbench::programName(argv[0]),
                 kUsage);
    return 2;
  }

  const std::shared_ptr<fieldGrid_t> field = vlxbench::readFogField(argv[0], argv[1], gridName);
  if (!field) return 2;
  const float voxel = field->topology.voxel;

  // The light: one parallel light of colour 1 through the fog's extinction, no occluder.
  GArray<lighterLight_t> pointLights, parallelLights;
  parallelLights.push_back({direction, vec3_t<float>(1.0f)});
  const lighterGeometryRef_t geometry = makeLighterGeometry(pointLights, parallelLights, nullptr);
  auto lightMap = std::make_shared<fieldGrid_t>(), auxMap = std::make_shared<fieldGrid_t>();
  const mdFieldSingle_t absorption(field, sigma);
  const md1FieldtoRGB_t scattering(field, {scatter, scatter, scatter});
  const md1FieldtoRGB_t eyeAbs(field, {sigma, sigma, sigma});
  const mdVectorNull_t none;
  vlxbench::requireAllocated(bool(geometry));

  CThreadPool& pool = globalThreadPool();
  pool.resize(0);
  CRaymarcher rm;
  const camera_t camera = vlxbench::fogCamera(fov);
  raymarchSettings_t s;
  s.level = 0;
  s.coarseSkip = 1;
  s.step = voxel;
  s.stepGrowth = 1.0f;
  rm.setSettings(s);

  const double loadBefore = vlxbench::loadAverage();
  double bestSolve = 1e30, bestFrame = 1e30;
  for (int r = 0; r <= rounds; ++r) {  // round 0 warms the pool, the images and the maps
    // Fresh mediums each round, as a scene's Lighter makes them each evaluation: a prepared
    // medium is shared by the integrator's clones and never solves again, so each round's
    // prepare solves the map anew.
    const std::unique_ptr<mdScalarBase_t, mediumDeleter_t> map(
        createShadowmap(0, &absorption, voxel, field->worldBounds(), lightMap, auxMap, geometry));
    const std::unique_ptr<mdVectorBase_t, mediumDeleter_t> light(map ? create<md1Scalar2Vector>(map.get()) : nullptr);
    const std::unique_ptr<mdVectorBase_t, mediumDeleter_t> collector(
        light ? create<mdIncandCollector>(light.get(), &scattering, &none, &none) : nullptr);
    CIntegrator_AbsEmiss* integrator = collector ? createIntegrator(&eyeAbs, collector.get(), &none) : nullptr;
    vlxbench::requireAllocated(integrator && integrator->complete());
    markUnsolved(*lightMap);
    const auto t0 = std::chrono::steady_clock::now();
    pool.runOnAllThreads([&] { integrator->prepare(); });
    const auto t1 = std::chrono::steady_clock::now();
    if (!solved(*lightMap)) {
      std::fprintf(stderr, "%s: round %d did not solve the light map, so its time is not a solve's\n",
                   vlxbench::programName(argv[0]), r);
      destroyIntegrator(integrator);
      return 1;
    }
    rm.setIntegrator(integrator);
    rm.render(camera);
    const auto t2 = std::chrono::steady_clock::now();
    if (r > 0) {
      bestSolve = std::min(bestSolve, std::chrono::duration<double>(t1 - t0).count());
      bestFrame = std::min(bestFrame, std::chrono::duration<double>(t2 - t1).count());
    }
  }
  rm.setIntegrator(nullptr);
  std::printf(
      "lit preview of %s (%lld x %lld x %lld voxels, light map %lld x %lld x %lld) at 640x480, "
      "%lld participants\n",
      argv[1], static_cast<long long>(field->topology.nx), static_cast<long long>(field->topology.ny),
      static_cast<long long>(field->topology.nz), static_cast<long long>(lightMap->topology.nx),
      static_cast<long long>(lightMap->topology.ny), static_cast<long long>(lightMap->topology.nz),
      static_cast<long long>(pool.workerCount() + 1));
  std::printf("solve %.4f\nframe %.4f\n", bestSolve, bestFrame);
  std::printf("the light map was solved anew in each of the %d timed rounds\n", rounds);
  std::printf("load average %.2f before, %.2f after (shared machine: other builds run beside)\n", loadBefore,
              vlxbench::loadAverage());
  return 0;
}

int main(int argc, char** argv) { return vlxbench::runInFrame(argc, argv, kUsage, benchMain); }
