#include "solver/simulator_params.h"

#include <cstring>

#include "solver/solver_kernels.h"

namespace dravcore {

gfsCurve_t::gfsCurve_t() {
  if (values.resize(kCurveSamples)) {
    count = static_cast<float>(kCurveSamples);
    lastIndex = count - 1.0f;
  } else if (values.resize(1)) {
    count = 1.0f;
    lastIndex = 0.0f;
  }
}

bool gfsCurve_t::assign(const float* samples) {
  if (!ok()) return false;
  std::memcpy(values.data, samples, sizeof(float) * kCurveSamples);
  return true;
}

bool decodeSimulatorParameters(const int32_t* i, const float* f, gfsParameters_t& out) {
  gfsSettings_t& s = out.settings;
  s.faceMask = faceMaskFromWallFlags(i);
  for (int k = 0; k < 3; ++k) {
    s.boxMin[k] = f[k];
    s.boxMax[k] = f[3 + k];
  }
  s.adaptive = i[10] != 0;
  s.densityDrives = i[11] != 0;
  s.temperatureDrives = i[12] != 0;
  s.fuelDrives = i[13] != 0;
  s.velocityDrives = i[14] != 0;
  s.densityThreshold = f[7];
  s.temperatureThreshold = f[8];
  s.fuelThreshold = f[9];
  s.velocityThreshold = f[10];
  s.restRelaxation = f[15];
  s.cfl = f[12];
  s.margin = f[11];
  s.frameTime = f[13];
  s.spaceScale = f[14];
  s.voxel = f[6];
  s.density = i[6] != 0;
  s.temperature = i[7] != 0;
  s.fuel = i[8] != 0;
  s.rest = i[9] != 0;

  gfsForceParams_t& fo = out.forces;
  fo.fuelBuoyancy = f[19];
  fo.densityBuoyancy = f[17];
  fo.temperatureBuoyancy = f[18];
  fo.gravity = f[16];
  fo.vorticityStrength = f[20];
  fo.vorticityScale = f[21];
  fo.fuelDecayRate = f[534];
  fo.fuelLimit = f[535];
  fo.drag = f[536];
  bool ok = fo.densityDissipation.assign(f + 22);
  ok = fo.temperatureCooling.assign(f + 278) && ok;

  out.pressure.maxIterations = i[15];
  out.pressure.tolerance = f[537];

  out.schemes.density = i[17];
  out.schemes.temperature = i[18];
  out.schemes.fuel = i[19];
  out.schemes.velocity = i[20];
  out.schemes.rest = i[21];

  gfsDiffusionParams_t& d = out.diffusion;
  d.density = f[539];
  d.temperature = f[540];
  d.fuel = f[541];
  d.velocity = f[542];
  d.tolerance = 0.1f;
  d.iterations = i[22];

  gfsCombustionParams_t& c = out.combustion;
  ok = c.heat.assign(f + 543) && ok;
  ok = c.smokeTemperature.assign(f + 799) && ok;
  ok = c.smoke.assign(f + 1055) && ok;
  ok = c.expansion.assign(f + 1311) && ok;
  ok = c.burnRate.assign(f + 1567) && ok;
  c.unused = f[1823];
  c.ignitionTemperature = f[1824];
  c.temperatureCeiling = f[1825];
  return ok;
}

gfsChannels_t channelsFromSettings(const gfsSettings_t& s) {
  gfsChannels_t c;
  c.density = s.density != 0;
  c.fuel = s.fuel != 0 && s.temperature != 0;
  c.temperature = s.temperature != 0 && (c.density || c.fuel);
  c.rest = s.rest != 0;
  return c;
}

}  // namespace dravcore
