// The pieces of work bench_contention times in one process: the pressure solve, a field add,
// an advection step, a noise fill and a ray-marched frame, each on fields of its own.
#pragma once
#include <cmath>
#include <memory>
#include <vector>

#include "bench/contention/contention.h"
#include "bench/fog_field.h"
#include "bench/plume_scene.h"
#include "bench/pressure_inputs.h"
#include "core_system/thread_pool.h"
#include "display/raymarcher.h"
#include "math/field_binary_op.h"
#include "math/noise_fill.h"
#include "mediums/mediums.h"
#include "solver/advection.h"

namespace vlxbench::contention {

using vlxbench::field_t;

// The 128^3 pressure solve: a random right-hand side, open faces, MG-preconditioned CG.
struct pressureWork_t {
  field_t rhs, r, x, q, p, ref;
  dravcore::CMGDispatcher dispatcher;

  explicit pressureWork_t(int64_t n) {
    vlxbench::pressure::makeRhs(rhs, n, 12345);
    for (field_t* f : {&r, &x, &q, &p, &ref}) f->resize(1.0f, 0, 0, 0, n, n, n, dravcore::kReallocNever);
  }
  void solve(dravcore::CThreadPool& pool) {
    using namespace vlxbench::pressure;
    std::copy(rhs.data.data, rhs.data.data + rhs.topology.count, r.data.data);
    pool.runOnAllThreads([&] { dravcore::SolverMG(r, x, q, p, ref, dispatcher, kTolerance, kMaxIterations, nullptr); });
  }
};

// FieldMath's two-field add d = d + s on n^3 fields.
struct addWork_t {
  field_t d, s;

  explicit addWork_t(int64_t n) {
    d.resize(1.0f, 0, 0, 0, n, n, n, 2);
    s.resize(1.0f, 0, 0, 0, n, n, n, 2);
    for (int64_t i = 0; i < s.topology.count; ++i) {
      d.data[i] = 0.0f;
      s.data[i] = 1e-3f * float(i % 1000);
    }
  }
  void add(dravcore::CThreadPool& pool, int times) {
    for (int k = 0; k < times; ++k)
      pool.runOnAllThreads([&] { dravcore::fieldBinaryOp(dravcore::kBinaryAdd, d, s, 1.0f); });
  }
};

// A density (and, for the smart scheme, its gradient) carried along a steady swirl of up to
// about 2 voxels per step; each step swaps source and destination, so the work per step stays
// the same and nothing is copied.
class CAdvectionWork {
 public:
  CAdvectionWork(int64_t n, dravcore::advectionScheme_t scheme) : m_scheme(scheme) {
    std::vector<field_t*> all = {&m_vx, &m_vy, &m_vz, &m_value[0], &m_value[1], &m_aux[0], &m_aux[1]};
    for (auto& set : m_grad)
      for (field_t& g : set) all.push_back(&g);
    for (field_t* f : all) f->resize(1.0f, 0, 0, 0, n, n, n, 2);
    // Every term depends on one axis: tables of n values each.
    std::vector<float> s1(static_cast<size_t>(n)), s3(s1), c2(s1);
    for (int64_t i = 0; i < n; ++i) {
      const float a = 6.2831853f * float(i) / float(n);
      s1[size_t(i)] = 1.2f * std::sin(a);
      s3[size_t(i)] = 0.4f * std::sin(3.0f * a);
      c2[size_t(i)] = std::cos(2.0f * a);
    }
    for (int64_t k = 0; k < n; ++k)
      for (int64_t j = 0; j < n; ++j)
        for (int64_t i = 0; i < n; ++i) {
          m_vx.at(i, j, k) = s1[size_t(j)];
          m_vy.at(i, j, k) = s1[size_t(k)];
          m_vz.at(i, j, k) = s1[size_t(i)];
          m_value[0].at(i, j, k) = 0.5f + s3[size_t(i)] * c2[size_t(j)];
        }
  }
  void step(dravcore::CThreadPool& pool) {
    field_t &from = m_value[m_at], &to = m_value[1 - m_at];
    field_t(&gradFrom)[3] = m_grad[m_at];
    field_t(&gradTo)[3] = m_grad[1 - m_at];
    pool.runOnAllThreads([&] {
      switch (m_scheme) {
        case dravcore::kSchemeLinear: dravcore::AdvectLinear(m_vx, m_vy, m_vz, from, to, 1.0f, 1.0f); break;
        case dravcore::kSchemeMaccormack:
          dravcore::AdvectMaccormack(m_vx, m_vy, m_vz, from, to, m_aux[0], m_aux[1], 1.0f, 1.0f);
          break;
        default:
          dravcore::AdvectSmart(m_vx, m_vy, m_vz, from, gradFrom[0], gradFrom[1], gradFrom[2], to, gradTo[0], gradTo[1],
                                gradTo[2], 1.0f, 1.0f);
      }
    });
    m_at = 1 - m_at;
  }

 private:
  dravcore::advectionScheme_t m_scheme;
  field_t m_vx, m_vy, m_vz, m_value[2], m_aux[2], m_grad[2][3];
  int m_at = 0;
};

// The scalar noise node's fill: 4-octave simplex noise over an n^3 field of 5 cm voxels.
struct noiseWork_t {
  dravcore::noiseScalarCache_t cache;
  field_t field;
  dravcore::noiseScalarParams_t params{4711, 0.8f, -1.0f, 1.0f, 0.25f, 2.0f, 0.5f, 4, dravcore::kNoiseSimplex, 0};

  explicit noiseWork_t(int64_t n) { field.resize(0.05f, -n / 2, -n / 2, -n / 2, n, n, n, 2); }
  void fill() { dravcore::noiseScalar(cache, field, params); }
};

// Preview ray-march frames of a fog volume: extinction 6 per unit and an emission in
// proportion to the density, 640 x 480, level 0, a step of one voxel, coarse skip on.
class CRaymarchWork {
 public:
  explicit CRaymarchWork(const std::shared_ptr<field_t>& fog)
      : m_fog(fog),
        m_eyeAbs(fog, {6.0f, 6.0f, 6.0f}),
        m_emission(fog, {2.0f, 1.2f, 0.6f}),
        m_camera(vlxbench::fogCamera(40.0)) {
    m_rm.setIntegrator(dravcore::createIntegrator(&m_eyeAbs, &m_emission, &m_none));
    dravcore::raymarchSettings_t s;
    s.step = fog->topology.voxel;
    s.stepGrowth = 1.0f;
    m_rm.setSettings(s);
  }
  ~CRaymarchWork() { m_rm.setIntegrator(nullptr); }
  void frame() { m_rm.render(m_camera); }

 private:
  std::shared_ptr<field_t> m_fog;  // the mediums hold it weakly
  dravcore::mediums::md1FieldtoRGB_t m_eyeAbs, m_emission;
  dravcore::mediums::mdVectorNull_t m_none;
  dravcore::CRaymarcher m_rm;
  dravcore::camera_t m_camera;
};

}  // namespace vlxbench::contention
