// Positions of the fluid simulator's settings in its two factory parameter arrays
// ("iFactoryParameters" and "sFactoryParameters"). examples/simulator_params.py keeps the same
// names and values for the scene generator; a test checks that the two tables agree.
//
// Keep one `kName = value,` entry per line: the test reads this file as text.
#pragma once

namespace dravcore {

// Integer array.
namespace gfsInt {
enum : int {
  kWalls = 0,  // six wall flags: -x, +x, -y, +y, -z, +z
  kDensity = 6,
  kTemperature = 7,
  kFuel = 8,
  kRest = 9,
  kAdaptive = 10,
  kDensityDrives = 11,
  kTemperatureDrives = 12,
  kFuelDrives = 13,
  kVelocityDrives = 14,
  kPressureIterations = 15,
  kDensityScheme = 17,
  kTemperatureScheme = 18,
  kFuelScheme = 19,
  kVelocityScheme = 20,
  kRestScheme = 21,
  kDiffusionIterations = 22,
  kCount = 23,
};
}  // namespace gfsInt

// Float array; a curve takes 256 consecutive values from its index on.
namespace gfsFloat {
enum : int {
  kBoxMin = 0,  // x, y, z
  kBoxMax = 3,  // x, y, z
  kVoxel = 6,
  kDensityThreshold = 7,
  kTemperatureThreshold = 8,
  kFuelThreshold = 9,
  kVelocityThreshold = 10,
  kMargin = 11,
  kCfl = 12,
  kFrameTime = 13,
  kSpaceScale = 14,
  kRestRelaxation = 15,
  kGravity = 16,
  kDensityBuoyancy = 17,
  kTemperatureBuoyancy = 18,
  kFuelBuoyancy = 19,
  kVorticityStrength = 20,
  kVorticityScale = 21,
  kDensityDissipation = 22,
  kTemperatureCooling = 278,
  kFuelDecayRate = 534,
  kFuelLimit = 535,
  kDrag = 536,
  kPressureTolerance = 537,
  kDensityDiffusion = 539,
  kTemperatureDiffusion = 540,
  kFuelDiffusion = 541,
  kVelocityDiffusion = 542,
  kHeat = 543,
  kSmokeTemperature = 799,
  kSmoke = 1055,
  kExpansion = 1311,
  kBurnRate = 1567,
  kUnused = 1823,
  kIgnitionTemperature = 1824,
  kTemperatureCeiling = 1825,
  kCount = 1826,
};
}  // namespace gfsFloat

}  // namespace dravcore
