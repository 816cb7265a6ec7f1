// Decoding the simulator's integer and float parameter arrays into records, once an evaluation.
#include "solver/simulator_params.h"

#include <cstring>

#include "solver/solver_kernels.h"

namespace dravcore {

// The 256-sample resize is tried first; when it fails, a one-sample array still gives lookup a
// readable index 0, and count and lastIndex are set to match. ok() stays false in that case, so
// assign refuses to copy.
gfsCurve_t::gfsCurve_t() {
  if (values.resize(kCurveSamples)) {
    count = static_cast<float>(kCurveSamples);
    lastIndex = count - 1.0f;
  } else if (values.resize(1)) {
    count = 1.0f;
    lastIndex = 0.0f;
  }
}

// Copying is refused unless all 256 samples are present, because the fixed-size memcpy would
// otherwise run past the one-sample fallback. `samples` must have 256 readable floats.
bool gfsCurve_t::assign(const float* samples) {
  if (!ok()) return false;
  std::memcpy(values.data, samples, sizeof(float) * kCurveSamples);
  return true;
}

// Every value is read at a fixed position with no bounds check, so the arrays must hold at least
// gfsInt::kCount and gfsFloat::kCount values. Each switch becomes 0 or 1 through != 0; for
// example, a stored 2 becomes 1.
bool decodeSimulatorParameters(const int32_t* i, const float* f, gfsParameters_t& out) {
  gfsSettings_t& s = out.settings;
  s.faceMask = faceMaskFromWallFlags(i + gfsInt::kWalls);
  for (int k = 0; k < 3; ++k) {
    s.boxMin[k] = f[gfsFloat::kBoxMin + k];
    s.boxMax[k] = f[gfsFloat::kBoxMax + k];
  }
  s.adaptive = i[gfsInt::kAdaptive] != 0;
  s.densityDrives = i[gfsInt::kDensityDrives] != 0;
  s.temperatureDrives = i[gfsInt::kTemperatureDrives] != 0;
  s.fuelDrives = i[gfsInt::kFuelDrives] != 0;
  s.velocityDrives = i[gfsInt::kVelocityDrives] != 0;
  s.densityThreshold = f[gfsFloat::kDensityThreshold];
  s.temperatureThreshold = f[gfsFloat::kTemperatureThreshold];
  s.fuelThreshold = f[gfsFloat::kFuelThreshold];
  s.velocityThreshold = f[gfsFloat::kVelocityThreshold];
  s.restRelaxation = f[gfsFloat::kRestRelaxation];
  s.cfl = f[gfsFloat::kCfl];
  s.margin = f[gfsFloat::kMargin];
  s.frameTime = f[gfsFloat::kFrameTime];
  s.spaceScale = f[gfsFloat::kSpaceScale];
  s.voxel = f[gfsFloat::kVoxel];
  s.density = i[gfsInt::kDensity] != 0;
  s.temperature = i[gfsInt::kTemperature] != 0;
  s.fuel = i[gfsInt::kFuel] != 0;
  s.rest = i[gfsInt::kRest] != 0;

  gfsForceParams_t& fo = out.forces;
  fo.fuelBuoyancy = f[gfsFloat::kFuelBuoyancy];
  fo.densityBuoyancy = f[gfsFloat::kDensityBuoyancy];
  fo.temperatureBuoyancy = f[gfsFloat::kTemperatureBuoyancy];
  fo.gravity = f[gfsFloat::kGravity];
  fo.vorticityStrength = f[gfsFloat::kVorticityStrength];
  fo.vorticityScale = f[gfsFloat::kVorticityScale];
  fo.fuelDecayRate = f[gfsFloat::kFuelDecayRate];
  fo.fuelLimit = f[gfsFloat::kFuelLimit];
  fo.drag = f[gfsFloat::kDrag];
  // Each later curve is written as `assign(...) && ok`, with the call first. Every curve is
  // therefore still filled after an earlier one has failed. `ok && assign(...)` would skip the
  // remaining curves.
  bool ok = fo.densityDissipation.assign(f + gfsFloat::kDensityDissipation);
  ok = fo.temperatureCooling.assign(f + gfsFloat::kTemperatureCooling) && ok;

  // The int32 values widen to the int64 fields unchanged.
  out.pressure.maxIterations = i[gfsInt::kPressureIterations];
  out.pressure.tolerance = f[gfsFloat::kPressureTolerance];

  out.schemes.density = i[gfsInt::kDensityScheme];
  out.schemes.temperature = i[gfsInt::kTemperatureScheme];
  out.schemes.fuel = i[gfsInt::kFuelScheme];
  out.schemes.velocity = i[gfsInt::kVelocityScheme];
  out.schemes.rest = i[gfsInt::kRestScheme];

  gfsDiffusionParams_t& d = out.diffusion;
  d.density = f[gfsFloat::kDensityDiffusion];
  d.temperature = f[gfsFloat::kTemperatureDiffusion];
  d.fuel = f[gfsFloat::kFuelDiffusion];
  d.velocity = f[gfsFloat::kVelocityDiffusion];
  // The diffusion tolerance is a constant here and is not taken from either array.
  d.tolerance = 0.1f;
  d.iterations = i[gfsInt::kDiffusionIterations];

  gfsCombustionParams_t& c = out.combustion;
  ok = c.heat.assign(f + gfsFloat::kHeat) && ok;
  ok = c.smokeTemperature.assign(f + gfsFloat::kSmokeTemperature) && ok;
  ok = c.smoke.assign(f + gfsFloat::kSmoke) && ok;
  ok = c.expansion.assign(f + gfsFloat::kExpansion) && ok;
  ok = c.burnRate.assign(f + gfsFloat::kBurnRate) && ok;
  c.unused = f[gfsFloat::kUnused];
  c.ignitionTemperature = f[gfsFloat::kIgnitionTemperature];
  c.temperatureCeiling = f[gfsFloat::kTemperatureCeiling];
  // The result is false when any of the seven curves holds its fallback. All scalar fields are
  // filled either way.
  return ok;
}

// Fuel is computed before temperature because temperature depends on c.fuel. With density off and
// temperature and fuel on, fuel runs and so does temperature. With density and fuel off,
// temperature does not run even when its switch is on.
gfsChannels_t channelsFromSettings(const gfsSettings_t& s) {
  gfsChannels_t c;
  c.density = s.density != 0;
  c.fuel = s.fuel != 0 && s.temperature != 0;
  c.temperature = s.temperature != 0 && (c.density || c.fuel);
  c.rest = s.rest != 0;
  return c;
}

}  // namespace dravcore
