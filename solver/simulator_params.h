// Parameter records of the fluid simulator, decoded once per evaluation from the node's
// "iFactoryParameters" / "sFactoryParameters" arrays (23 integers, 1826 floats at least).
//
// The records live for one evaluation; the frame and the force kernels read them, never change
// them.
#pragma once
#include <cstdint>
#include "core_system/garray.h"
#include "solver/simulator_param_indices.h"

namespace dravcore {

// Sizes of the two factory parameter arrays (the positions in them: simulator_param_indices.h).
constexpr int64_t kSimIntegerParameters = gfsInt::kCount;
constexpr int64_t kSimFloatParameters = gfsFloat::kCount;
// Samples of one parameter curve.
constexpr int64_t kCurveSamples = 256;

// A look-up curve of 256 samples over [0, 1]: values[trunc(clamp(256 x, 0, 255))].
struct gfsCurve_t {
  float count = 1.0f;      // number of samples, as a float
  float lastIndex = 0.0f;  // count - 1
  float domainLow = 0.0f;
  float domainHigh = 1.0f;
  GArray<float> values;

  // 256 zero samples; when they cannot be allocated, one zero sample (count 1, last index 0)
  // and ok() is false.
  gfsCurve_t();
  bool ok() const { return values.size == kCurveSamples; }
  // Copies 256 samples; nothing when the curve holds its one-sample fallback (false).
  bool assign(const float* samples);
  // Index t = (x - low) / (high - low) * count, 0 when not >= 0 (NaN too), lastIndex when above.
  float lookup(float x) const {
    float t = (x - domainLow) * (1.0f / (domainHigh - domainLow)) * count;
    if (!(t >= 0.0f)) t = 0.0f;
    if (t > lastIndex) t = lastIndex;
    return values.data[static_cast<int64_t>(t)];
  }
  void free() { values.release(); }
};

// Body forces and the per-voxel channel updates (dissipation, cooling, fuel decay, drag).
struct gfsForceParams_t {
  float fuelBuoyancy = 0.0f;
  float densityBuoyancy = -0.1f;
  float temperatureBuoyancy = 1.0f;
  float gravity = 9.8f;
  float vorticityStrength = 1.0f;
  float vorticityScale = 1.0f;  // world units
  float fuelDecayRate = 0.01f;
  float fuelLimit = 0.0f;
  gfsCurve_t densityDissipation;
  gfsCurve_t temperatureCooling;
  float drag = 0.01f;
  void free() {
    densityDissipation.free();
    temperatureCooling.free();
  }
};

// Combustion: heat, expansion, burn rate, smoke and smoke temperature curves.
struct gfsCombustionParams_t {
  gfsCurve_t heat;
  gfsCurve_t expansion;
  gfsCurve_t burnRate;
  gfsCurve_t smoke;
  gfsCurve_t smokeTemperature;
  float unused = 0.0f;
  float ignitionTemperature = 0.0f;
  float temperatureCeiling = 1.0f;
  void free() {
    heat.free();
    expansion.free();
    burnRate.free();
    smoke.free();
    smokeTemperature.free();
  }
};

struct gfsPressureParams_t {
  int64_t maxIterations = 0;
  float tolerance = 0.0f;
};

// Advection scheme codes (solver/advection.h) per channel; any other code leaves it unadvected.
struct gfsAdvectionSchemes_t {
  int64_t density = 0;
  int64_t temperature = 0;
  int64_t fuel = 0;
  int64_t velocity = 0;
  int64_t rest = 0;
};

struct gfsDiffusionParams_t {
  float density = 0.0f;
  float fuel = 0.0f;
  float temperature = 0.0f;
  float velocity = 0.0f;
  float tolerance = 0.1f;
  int64_t iterations = 0;
};

struct gfsSettings_t {
  uint8_t faceMask = 0;         // walls asked for: bit 1 -x .. 32 +z
  float boxMin[3] = {0, 0, 0};  // fixed box, world units
  float boxMax[3] = {0, 0, 0};
  uint8_t adaptive = 0;  // fit the grid to the content
  uint8_t densityDrives = 0;
  uint8_t temperatureDrives = 0;
  uint8_t fuelDrives = 0;
  uint8_t velocityDrives = 0;
  float densityThreshold = 0.0f;
  float temperatureThreshold = 0.0f;
  float fuelThreshold = 0.0f;
  float velocityThreshold = 0.0f;
  float restRelaxation = 0.0f;  // frames
  float cfl = 0.0f;
  float margin = 0.0f;     // world units
  float frameTime = 0.0f;  // seconds per evaluation
  float spaceScale = 0.0f;
  float voxel = 0.0f;
  uint8_t density = 0;  // channel switches as given (before the channel rules)
  uint8_t temperature = 0;
  uint8_t fuel = 0;
  uint8_t rest = 0;
};

// All blocks of one evaluation.
struct gfsParameters_t {
  gfsSettings_t settings;
  gfsForceParams_t forces;
  gfsPressureParams_t pressure;
  gfsAdvectionSchemes_t schemes;
  gfsDiffusionParams_t diffusion;
  gfsCombustionParams_t combustion;
  void free() {
    forces.free();
    combustion.free();
  }
};

// Fills every block from the two arrays (ints: at least 23 values, floats: at least 1826).
// False when a curve holds its one-sample fallback (its samples could not be allocated).
bool decodeSimulatorParameters(const int32_t* ints, const float* floats, gfsParameters_t& out);

// Which channels run, from the switches: density when on; fuel when fuel and temperature are
// on; temperature when on and density or fuel runs; rest position when on.
struct gfsChannels_t {
  bool density = false;
  bool temperature = false;
  bool fuel = false;
  bool rest = false;
};
gfsChannels_t channelsFromSettings(const gfsSettings_t& s);

}  // namespace dravcore
