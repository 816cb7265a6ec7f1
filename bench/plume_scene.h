// The simulation benchmarks' scene: a smoke plume in a fixed N^3 box (walls on all sides but
// the top, a sphere obstacle above a hot, dense ball that keeps emitting, smart advection of
// density and temperature, MacCormack advection of the velocity, coarse vorticity confinement).
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core_system/garray.h"
#include "sdf/prim_shape_cache.h"
#include "solver/simulation_setup.h"

namespace vlxbench {

using field_t = dravcore::CDataField3D<float>;

// Builds the simulator parameters for the benchmark box by filling the flat integer and float
// arrays the decoder reads; any entry not set here stays 0. With n = 64 and h = 0.05, half is 1.6,
// so the box spans x and z in [-1.6, 1.6] and y in [0, 3.2]: a cube of side n·h with its floor at
// y = 0.
inline dravcore::gfsParameters_t plumeParameters(int64_t n, float h) {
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
  // Confinement works at four voxels' scale, the coarse confinement of this scene.
  f[F::kVorticityScale] = 4.0f * h;
  // Dissipation and cooling are curves of kCurveSamples values; giving every sample the same
  // number makes each rate constant.
  for (int k = 0; k < dravcore::kCurveSamples; ++k) f[F::kDensityDissipation + k] = 0.02f;
  for (int k = 0; k < dravcore::kCurveSamples; ++k) f[F::kTemperatureCooling + k] = 0.6f;
  f[F::kDrag] = 0.02f;
  f[F::kPressureTolerance] = 1e-3f;
  f[F::kTemperatureCeiling] = 1.0f;
  dravcore::gfsParameters_t p;
  // Decoding turns the local arrays into the parameter struct, which CPlumeScene's destructor
  // releases with free().
  dravcore::decodeSimulatorParameters(i.data(), f.data(), p);
  return p;
}

// A hot, dense ball near the floor that keeps emitting.
inline void stampSource(field_t& density, field_t& temperature, int64_t n) {
  // Positions are in the field's own voxel indices: cx and cz come from its current extent, while
  // r and cy come from n. With n = 64 the ball has a radius of 8 voxels and its centre sits about
  // 10.7 voxels up.
  const dravcore::fieldTopology_t& t = density.topology;
  const double r = n / 8.0, cx = t.nx / 2.0, cy = n / 6.0, cz = t.nz / 2.0;
  for (int64_t z = 0; z < t.nz; ++z)
    for (int64_t y = 0; y < t.ny; ++y)
      for (int64_t x = 0; x < t.nx; ++x) {
        const double d = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz));
        if (d > r) continue;
        const int64_t idx = density.index(x, y, z);
        // max raises voxels inside the ball to at least 1 and never lowers a value already above
        // it, so stamping every frame keeps the source topped up without clipping what is already
        // there.
        density.data.data[idx] = std::max(density.data.data[idx], 1.0f);
        temperature.data.data[idx] = std::max(temperature.data.data[idx], 1.0f);
      }
}

// The plume's fields, simulator cache and obstacle; frame() stamps the source and runs one frame.
class CPlumeScene {
 public:
  // m_params is built in the initializer list, and m_fields gets kFactoryFieldCount default fields
  // before the body takes pointers to them.
  CPlumeScene(int64_t n, float h) : m_n(n), m_params(plumeParameters(n, h)), m_fields(dravcore::kFactoryFieldCount) {
    // m_factory points into m_fields, which nothing here resizes afterwards, so these pointers
    // stay valid for the scene's life.
    for (int k = 0; k < dravcore::kFactoryFieldCount; ++k) m_factory[k] = &m_fields[k];
    m_cache = dravcore::createSimulatorCache();
    // The obstacle: a sphere of radius n/10 voxels above the source.
    const float rad = float(n) * h / 10.0f;
    // A 4x4 matrix with rad on the diagonal and the translation in the last row: the centre is
    // 0.1·rad off the axis in x and at height 0.45·n·h, just under half the box height n·h. With n
    // = 64 and h = 0.05, rad is 0.32 and the centre is at y = 1.44.
    const float srt[16] = {rad, 0, 0, 0, 0, rad, 0, 0, 0, 0, rad, 0, 0.1f * rad, float(n) * h * 0.45f, 0, 1};
    std::vector<dravcore::primScalarRecord_t> scalars;
    std::vector<dravcore::primVectorRecord_t> vectors;
    // The shape's distance stream lives in m_shape, a member, so the pointer handed on below
    // refers to storage that lasts as long as the scene.
    dravcore::buildPrimShapeSDF(m_shape, srt, 2, 0.0f, h, 0.0f, scalars, vectors, 1.0);
    dravcore::GArray<dravcore::sdfStream_t*> obstacles;
    obstacles.push_back(&m_shape.stream);
    // The cache's obstacle set is the union of this one stream; frame() passes it to every
    // setupSimulation call.
    dravcore::SDFUnion(m_cache->obstacles, obstacles);
  }
  // Releases what the decoded parameters hold and the cache made in the constructor; m_shape and
  // the fields go with the members.
  ~CPlumeScene() {
    m_params.free();
    dravcore::destroySimulatorCache(m_cache);
  }
  // Copies are forbidden: a copy's m_factory would still point at the original's fields, and both
  // destructors would destroy the same cache.
  CPlumeScene(const CPlumeScene&) = delete;
  CPlumeScene& operator=(const CPlumeScene&) = delete;

  // False when the frame did not run; ctx holds its times and counts.
  bool frame(dravcore::gfsJobContext_t& ctx) {
    // An empty density field has no voxels to stamp, so stamping waits until the field has
    // storage.
    if (!m_fields[dravcore::kFieldDensity].empty())
      stampSource(m_fields[dravcore::kFieldDensity], m_fields[dravcore::kFieldTemperature], m_n);
    // Reset so ctx reports only this frame.
    ctx = dravcore::gfsJobContext_t();
    const auto res = dravcore::setupSimulation(m_cache->state, m_params, m_factory, dravcore::kFactoryFieldCount,
                                               m_cache->obstacles, nullptr, 0, ctx);
    // Success needs both the set-up to have run and the frame to have finished.
    return res == dravcore::kSetupRan && ctx.result == dravcore::kFrameDone;
  }

  const std::vector<field_t>& fields() const { return m_fields; }
  const dravcore::gfsCache_t& cache() const { return *m_cache; }

 private:
  int64_t m_n;
  dravcore::gfsParameters_t m_params;
  std::vector<field_t> m_fields;
  field_t* m_factory[dravcore::kFactoryFieldCount];
  dravcore::gfsCache_t* m_cache = nullptr;
  dravcore::primShapeCache_t m_shape;
};

// The example plume (examples/make_smoke_plume.py: a 3.2 x 4.8 x 3.2 m fixed box, a sphere
// source that keeps emitting below a sphere obstacle, confinement on the fine grid) at another
// voxel size, as a vlxhost scene of its simulation alone: the two stamps and the simulator,
// nothing written. Returns false when the file cannot be written.
inline bool writeHostPlumeScene(const char* path, float voxel, int frames) {
  namespace I = dravcore::gfsInt;
  namespace F = dravcore::gfsFloat;
  // Sized by I::kCount and F::kCount, the full length written out below as the simulator's factory
  // parameters.
  std::vector<int> i(I::kCount, 0);
  std::vector<float> f(F::kCount, 0.0f);
  for (int k : {0, 1, 2, 4, 5}) i[I::kWalls + k] = 1;  // walls but the top
  i[I::kDensity] = i[I::kTemperature] = 1;
  i[I::kDensityDrives] = i[I::kTemperatureDrives] = 1;
  i[I::kPressureIterations] = 60;
  i[I::kDensityScheme] = i[I::kTemperatureScheme] = 2;  // smart
  i[I::kVelocityScheme] = 1;                            // MacCormack
  // Box min then max; the copy writes six consecutive slots from kBoxMin, putting the floor at y =
  // 0.
  const float box[6] = {-1.6f, 0.0f, -1.6f, 1.6f, 4.8f, 1.6f};
  std::copy(box, box + 6, f.begin() + F::kBoxMin);
  f[F::kVoxel] = voxel;
  f[F::kDensityThreshold] = f[F::kTemperatureThreshold] = f[F::kFuelThreshold] = 0.01f;
  f[F::kVelocityThreshold] = 0.05f;
  f[F::kMargin] = 0.2f;
  f[F::kCfl] = 3.0f;
  f[F::kFrameTime] = 1.0f / 24.0f;
  f[F::kSpaceScale] = 1.0f;
  f[F::kRestRelaxation] = 10.0f;
  f[F::kGravity] = 9.8f;
  f[F::kDensityBuoyancy] = -0.05f;
  f[F::kTemperatureBuoyancy] = 1.2f;
  f[F::kVorticityStrength] = 0.15f;
  // Confinement at one voxel, on the example's fine grid.
  f[F::kVorticityScale] = voxel;
  for (int k = 0; k < dravcore::kCurveSamples; ++k) f[F::kDensityDissipation + k] = 0.02f;
  for (int k = 0; k < dravcore::kCurveSamples; ++k) f[F::kTemperatureCooling + k] = 0.25f;
  f[F::kDrag] = 0.02f;
  f[F::kPressureTolerance] = 1e-3f;
  f[F::kTemperatureCeiling] = 1.0f;

  // Only opening is checked here; the fclose result at the end reports a failure of the buffered
  // writes.
  FILE* out = std::fopen(path, "w");
  if (!out) return false;
  // Frames run from 1 to frames at 24 per second, matching the 1/24 s frame time above.
  std::fprintf(out,
               "{ \"plugins\": [\"SoftimageVortalis\"],\n  \"frames\": { \"start\": 1, \"end\": %d, \"rate\": 24 },\n  "
               "\"nodes\": {\n",
               frames);
  const char* factory[] = {"vel_x",  "vel_y",    "vel_z",  "density",      "temperature", "fuel",
                           "target", "pressure", "work_a", "work_b",       "work_c",      "divergence",
                           "rest_x", "rest_y",   "rest_z", "stamp_scratch"};
  // Each name gets a field node whose Field Name is the name itself; every entry ends in a comma
  // because the source, obstacle, stamp and sim nodes follow.
  for (const char* name : factory)
    std::fprintf(out,
                 "    \"%s\": { \"type\": \"VLX_Field\", \"ports\": { \"Field Name\": \"%s\", \"Reset\": false } },\n",
                 name, name);
  std::fprintf(out,
               "    \"source\": { \"type\": \"VLX_PrimShapeSDF\", \"ports\": { \"ShapeType\": 2, \"Voxelsize\": %.9g, "
               "\"SRT\": [0.35, 0, 0, 0, 0, 0.35, 0, 0, 0, 0, 0.35, 0, 0, 0.6, 0, 1] } },\n",
               voxel);
  std::fprintf(
      out,
      "    \"obstacle\": { \"type\": \"VLX_PrimShapeSDF\", \"ports\": { \"ShapeType\": 2, \"Voxelsize\": %.9g, "
      "\"SRT\": [0.4, 0, 0, 0, 0, 0.4, 0, 0, 0, 0, 0.4, 0, 0.15, 1.6, 0.05, 1] } },\n",
      voxel);
  // Two stamp nodes with the same ports, differing only by name; each is wired below to its own
  // field.
  for (const char* stamp : {"stampDensity", "stampTemperature"})
    std::fprintf(out,
                 "    \"%s\": { \"type\": \"VLX_StampSDFScalar\", \"ports\": { \"IntegerParameters\": [6, 1, 2], "
                 "\"ScalarParameters\": [0.0, 1.0, 1.0, 1.0, %.9g, -1.6, 0.0, -1.6, 1.6, 4.8, 1.6, 0.4, 3.0, 0.0], "
                 "\"StringParameters\": \"\" } },\n",
                 stamp, voxel);
  std::fprintf(out,
               "    \"sim\": { \"type\": \"VLX_GeneralFluidSimulator\", \"ports\": {\n      \"iFactoryParameters\": [");
  // Every value is written, unset ones as 0, with commas only between entries; %.9g keeps enough
  // digits for a float to read back unchanged.
  for (size_t k = 0; k < i.size(); ++k) std::fprintf(out, "%s%d", k ? ", " : "", i[k]);
  std::fprintf(out, "],\n      \"sFactoryParameters\": [");
  for (size_t k = 0; k < f.size(); ++k) std::fprintf(out, "%s%.9g", k ? ", " : "", f[k]);
  std::fprintf(out, "],\n      \"iUserParameters\": [0], \"sUserParameters\": [0.0] } } },\n  \"connections\": [\n");
  // Each stamp node gets its field, the shared stamp_scratch field and the source SDF.
  for (const char* field : {"density", "temperature"}) {
    // The first letter tells density from temperature.
    const char* stamp = field[0] == 'd' ? "stampDensity" : "stampTemperature";
    std::fprintf(
        out,
        "    [\"%s\", \"VLX Field\", \"%s\", \"Fields\"], [\"stamp_scratch\", \"VLX Field\", \"%s\", \"Fields\"], "
        "[\"source\", \"SDF\", \"%s\", \"SDF\"],\n",
        field, stamp, stamp, stamp);
  }
  // Written without a trailing comma; each later connection starts with one, so the list stays
  // valid JSON.
  std::fprintf(out, "    [\"obstacle\", \"SDF\", \"sim\", \"Obstacles\"]");
  // Only the first 15 names go to the simulator; stamp_scratch, the last, is wired to the stamps
  // alone.
  for (int k = 0; k < 15; ++k)
    std::fprintf(out, ",\n    [\"%s\", \"VLX Field\", \"sim\", \"FactoryFields\"]", factory[k]);
  std::fprintf(out,
               "\n  ],\n  \"evaluate\": [[\"stampDensity\", \"Status\"], [\"stampTemperature\", \"Status\"], [\"sim\", "
               "\"Status\"]] }\n");
  // Returns true only if the stream closes without error.
  return std::fclose(out) == 0;
}

}  // namespace vlxbench
