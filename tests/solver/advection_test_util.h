// Fixtures of the advection tests: small fields, fillers, running a scheme on the pool, and the
// traced cell of a voxel computed the way the schemes define it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "math/field3d.h"
#include "solver/advection.h"
#include "solver/advection_lanes.h"  // the scalar-path test seam
#include "tests/common/field_builder.h"
#include "tests/common/pool_runner.h"

namespace advection_test {

using Field = dravcore::CDataField3D<float>;

inline void makeField(Field& f, int64_t nx, int64_t ny, int64_t nz, float voxel = 1.0f, int64_t ox = 0) {
  vlxtest::makeGrid(f, voxel, ox, 0, 0, nx, ny, nz, dravcore::kReallocNever);
}

using vlxtest::fill;
using vlxtest::fillConstant;

inline void fillRandom(Field& f, std::mt19937& rng, float lo, float hi) {
  std::uniform_real_distribution<float> d(lo, hi);
  for (int64_t i = 0; i < f.topology.count; ++i) f.data[i] = d(rng);
}

inline std::vector<float> valuesOf(const Field& f) { return vlxtest::values(f); }

// Runs `call` on every participant of a pool job (all hardware threads); returns the owner's result.
inline bool runOnPool(const std::function<bool()>& call) { return vlxtest::runOnPoolResult(call, 0); }

// Puts every advection pass on its one-voxel path (when `on`) for as long as it lives.
struct scalarPathScope {
  explicit scalarPathScope(bool on = true) { dravcore::testing::forceScalarAdvection(on); }
  ~scalarPathScope() { dravcore::testing::forceScalarAdvection(false); }
  scalarPathScope(const scalarPathScope&) = delete;
  scalarPathScope& operator=(const scalarPathScope&) = delete;
};

// A velocity (three fields) and the fields a scheme works on, all of one grid.
struct schemeFields_t {
  Field vx, vy, vz, src, dst, aux1, aux2, aux3, gx, gy, gz;

  void make(int64_t nx, int64_t ny, int64_t nz) {
    for (Field* f : all()) makeField(*f, nx, ny, nz);
  }
  // In the order runScheme takes them.
  std::vector<Field*> all() { return {&vx, &vy, &vz, &src, &dst, &aux1, &aux2, &aux3, &gx, &gy, &gz}; }
  void uniformVelocity(float u, float v, float w) {
    fillConstant(vx, u);
    fillConstant(vy, v);
    fillConstant(vz, w);
  }
};

// Runs scheme `code` (0..5) on the pool with fields f = (vx, vy, vz, src, dst, aux1, aux2, aux3,
// gx, gy, gz). Smart takes gx/gy/gz as its gradients and writes its gradient into aux1..aux3;
// the others use aux1 and aux2.
inline bool runScheme(int code, const std::vector<Field*>& f, float dt = 1.0f, float spaceScale = 1.0f) {
  return runOnPool([&] {
    switch (code) {
      case dravcore::kSchemeLinear: return dravcore::AdvectLinear(*f[0], *f[1], *f[2], *f[3], *f[4], dt, spaceScale);
      case dravcore::kSchemeMaccormack:
        return dravcore::AdvectMaccormack(*f[0], *f[1], *f[2], *f[3], *f[4], *f[5], *f[6], dt, spaceScale);
      case dravcore::kSchemeSmart:
        return dravcore::AdvectSmart(*f[0], *f[1], *f[2], *f[3], *f[8], *f[9], *f[10], *f[4], *f[5], *f[6], *f[7], dt,
                                     spaceScale);
      case dravcore::kSchemeFDA1:
        return dravcore::AdvectFDA1(*f[0], *f[1], *f[2], *f[3], *f[4], *f[5], *f[6], dt, spaceScale);
      case dravcore::kSchemeFDA3:
        return dravcore::AdvectFDA3(*f[0], *f[1], *f[2], *f[3], *f[4], *f[5], *f[6], dt, spaceScale);
      case dravcore::kSchemeSharp:
        return dravcore::AdvectSharp(*f[0], *f[1], *f[2], *f[3], *f[4], *f[5], *f[6], dt, spaceScale);
      default: return false;
    }
  });
}
inline bool runScheme(int code, schemeFields_t& f, float dt = 1.0f, float spaceScale = 1.0f) {
  return runScheme(code, f.all(), dt, spaceScale);
}

inline const char* schemeName(int code) {
  static const char* const names[] = {"linear", "MacCormack", "smart", "FDA1", "FDA3", "sharp"};
  return code >= 0 && code < 6 ? names[code] : "?";
}

// The eight source voxels around the position voxel (i, j, k) traces back to with step 1, as
// the schemes clamp it (z clamped to [zLo, nz - 1.0001 - zLo]).
inline void tracedCellRange(const Field& src, const Field& vx, const Field& vy, const Field& vz, int64_t i, int64_t j,
                            int64_t k, float& lo, float& hi, int zLo = 0) {
  const dravcore::fieldTopology_t& t = src.topology;
  const int64_t idx = src.index(i, j, k);
  const float p[3] = {float(i) - vx.data[idx], float(j) - vy.data[idx], float(k) - vz.data[idx]};
  const int64_t n[3] = {t.nx, t.ny, t.nz};
  int64_t base[3];
  for (int a = 0; a < 3; ++a) {
    const float inset = a == 2 ? float(zLo) : 0.0f;
    const float q = std::max(inset, std::min(float(n[a]) - (1.0001f + inset), p[a]));
    base[a] = int64_t(std::floor(q));
  }
  lo = INFINITY;
  hi = -INFINITY;
  for (int c = 0; c < 8; ++c) {
    const float v = src.at(base[0] + (c & 1), base[1] + ((c >> 1) & 1), base[2] + (c >> 2));
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
}

// A Gaussian blob moved `steps` times by a uniform displacement d (voxels per step), compared
// with the blob moved exactly. The smart scheme starts from the exact gradient and carries its
// gradient output from step to step.
struct blobResult_t {
  double maxError;       // largest |result - exact| (the blob's peak is 1)
  double centroidError;  // distance between the result's centroid and the moved centre, in voxels
};

inline blobResult_t translateBlob(int code, int steps, const float d[3], float sigma = 2.5f, int64_t n = 36) {
  schemeFields_t f;
  f.make(n, n, n);
  const double c0[3] = {0.42 * double(n), 0.46 * double(n), 0.54 * double(n)};
  const auto blob = [&](double x, double y, double z, const double c[3]) {
    const double r2 = (x - c[0]) * (x - c[0]) + (y - c[1]) * (y - c[1]) + (z - c[2]) * (z - c[2]);
    return std::exp(-r2 / (2.0 * double(sigma) * double(sigma)));
  };
  fill(f.src, [&](int64_t i, int64_t j, int64_t k) { return float(blob(double(i), double(j), double(k), c0)); });
  Field* grads[3] = {&f.gx, &f.gy, &f.gz};
  for (int a = 0; a < 3; ++a)
    fill(*grads[a], [&](int64_t i, int64_t j, int64_t k) {
      const double p[3] = {double(i), double(j), double(k)};
      return float(-(p[a] - c0[a]) / (double(sigma) * double(sigma)) * blob(p[0], p[1], p[2], c0));
    });
  f.uniformVelocity(d[0], d[1], d[2]);
  for (int s = 0; s < steps; ++s) {
    EXPECT_TRUE(runScheme(code, f));
    Field::swap(f.src, f.dst);
    if (code == dravcore::kSchemeSmart) {
      Field::swap(f.gx, f.aux1);
      Field::swap(f.gy, f.aux2);
      Field::swap(f.gz, f.aux3);
    }
  }
  const double c1[3] = {c0[0] + steps * double(d[0]), c0[1] + steps * double(d[1]), c0[2] + steps * double(d[2])};
  blobResult_t r{0.0, 0.0};
  double mass = 0, moment[3] = {0, 0, 0};
  for (int64_t k = 0; k < n; ++k)
    for (int64_t j = 0; j < n; ++j)
      for (int64_t i = 0; i < n; ++i) {
        const double v = f.src.at(i, j, k);
        r.maxError = std::max(r.maxError, std::fabs(v - blob(double(i), double(j), double(k), c1)));
        mass += v;
        moment[0] += v * double(i);
        moment[1] += v * double(j);
        moment[2] += v * double(k);
      }
  double e2 = 0;
  for (int a = 0; a < 3; ++a) e2 += (moment[a] / mass - c1[a]) * (moment[a] / mass - c1[a]);
  r.centroidError = std::sqrt(e2);
  return r;
}

// The warning channel bound as the plug-in binds it (prefix "[VLX]"), its lines kept in
// memory; sinks may be called from workers.
struct warningLog_t {
  std::mutex mutex;
  std::vector<std::string> lines;
};
inline warningLog_t& warningLog() {
  static warningLog_t log;
  return log;
}
// Binds the warning channel and forgets the lines written so far.
inline void clearWarnings() {
  dravcore::setLogPrefix("[VLX]");
  dravcore::logChannelWarning().sink = [](const char* line) {
    std::lock_guard<std::mutex> lock(warningLog().mutex);
    warningLog().lines.push_back(line);
  };
  std::lock_guard<std::mutex> lock(warningLog().mutex);
  warningLog().lines.clear();
}
// Warning lines since clearWarnings.
inline std::vector<std::string> warnings() {
  std::lock_guard<std::mutex> lock(warningLog().mutex);
  return warningLog().lines;
}

}  // namespace advection_test
