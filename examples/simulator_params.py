"""Positions of the fluid simulator's settings in its two factory parameter arrays, named as in
solver/simulator_param_indices.h (a test checks that the two tables agree). A curve takes 256
consecutive floats from its index on."""


class gfsInt:
    """Integer array ("iFactoryParameters")."""
    kWalls = 0  # six wall flags: -x, +x, -y, +y, -z, +z
    kDensity = 6
    kTemperature = 7
    kFuel = 8
    kRest = 9
    kAdaptive = 10
    kDensityDrives = 11
    kTemperatureDrives = 12
    kFuelDrives = 13
    kVelocityDrives = 14
    kPressureIterations = 15
    kDensityScheme = 17
    kTemperatureScheme = 18
    kFuelScheme = 19
    kVelocityScheme = 20
    kRestScheme = 21
    kDiffusionIterations = 22
    kCount = 23


class gfsFloat:
    """Float array ("sFactoryParameters")."""
    kBoxMin = 0  # x, y, z
    kBoxMax = 3  # x, y, z
    kVoxel = 6
    kDensityThreshold = 7
    kTemperatureThreshold = 8
    kFuelThreshold = 9
    kVelocityThreshold = 10
    kMargin = 11
    kCfl = 12
    kFrameTime = 13
    kSpaceScale = 14
    kRestRelaxation = 15
    kGravity = 16
    kDensityBuoyancy = 17
    kTemperatureBuoyancy = 18
    kFuelBuoyancy = 19
    kVorticityStrength = 20
    kVorticityScale = 21
    kDensityDissipation = 22
    kTemperatureCooling = 278
    kFuelDecayRate = 534
    kFuelLimit = 535
    kDrag = 536
    kPressureTolerance = 537
    kDensityDiffusion = 539
    kTemperatureDiffusion = 540
    kFuelDiffusion = 541
    kVelocityDiffusion = 542
    kHeat = 543
    kSmokeTemperature = 799
    kSmoke = 1055
    kExpansion = 1311
    kBurnRate = 1567
    kUnused = 1823
    kIgnitionTemperature = 1824
    kTemperatureCeiling = 1825
    kCount = 1826

# Samples of one curve.
CURVE_SAMPLES = 256
