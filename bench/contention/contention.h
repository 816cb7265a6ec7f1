// What the three modes of bench_contention share: the pieces of work they time, their cost,
// the competing load of busy threads, and the workloads run a process a run.
#pragma once
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
using steady = std::chrono::steady_clock;

// ------------------------------------------------------------------ cost and load

// Wall, user and system seconds of a span of this process, and its context switches.
struct cost_t {
  double wall = 0, user = 0, system = 0;
  long voluntary = 0, involuntary = 0;
};

// Runs fn `runs` times; the cost of one run (the mean). A work that times only part of a run
// adds that part to `span`, which then stands for the run.
cost_t measure(const std::function<void()>& fn, int runs, cost_t* span);

// The competing load: this program again, with --busy THREADS NICE.
class CCompetingLoad {
 public:
  void start(long threads = sysconf(_SC_NPROCESSORS_ONLN), int nice = 0);
  void stop();
  ~CCompetingLoad() { stop(); }

 private:
  pid_t m_pid = -1;
};

// `threads` threads at the given nice level, each computing without end (until the process is ended).
[[noreturn]] void busyLoad(long threads, int nice);

// ------------------------------------------------------------------ the pieces of work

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

// Runs `units` of the workload in this process after one unmeasured round (a step, solve, ...)
// and prints the cost of the measured ones as "wall user system voluntary involuntary".
int runOne(const std::string& name, const std::string& fog);

// ------------------------------------------------------------------ workloads, a process a run

struct run_t {
  double wall = 0, user = 0, system = 0, load = 0;
  long voluntary = 0, involuntary = 0, peakMB = 0;
  bool ok = false;  // exited 0 within the time limit (and reported its cost when asked to)
};

// Runs argv[0] with the environment given on top of ours (less its VLX_WAIT and VLX_THREADS);
// the child's cost from wait4. With `output`, what the child writes to stdout is kept there.
run_t runChild(std::vector<std::string> argv, const std::vector<std::string>& env, double timeout, std::string* output);

// The run of median wall time.
run_t median(std::vector<run_t> runs);

// A workload of the table: its name on the command line, what it is (with the count of
// `units`, and %s for that count's noun), how many a run does.
struct workload_t {
  const char* name;
  const char* what;
  int units;
};

inline constexpr workload_t kWorkloads[] = {
    {"plume", "the plume, 80 x 120 x 80 voxels, fixed box: %d frames, one vlxhost process a run", 48},
    {"linear", "advection, linear, 128^3: %d steps", 300},
    {"maccormack", "advection, MacCormack, 128^3: %d steps", 120},
    {"smart", "advection, smart, 128^3: %d steps", 80},
    {"pressure", "pressure solve, MG-preconditioned CG, 128^3, open faces, to 1e-4: %d solves", 16},
    {"add", "FieldMath add, 256^3: %d adds", 300},
    {"noise", "noise fill, simplex, 4 octaves, 192^3: %d fills", 4},
    {"raymarch", "preview ray-march, 640 x 480, level 0, 128^3 fog: %d frames", 12},
};

// The workload of that name, or null.
const workload_t* findWorkload(const std::string& name);

// The workloads named in the options; false after naming one that is unknown.
bool findWorkloads(const std::vector<std::string>& names, std::vector<const workload_t*>& workloads);

// Options of the policy and width comparisons.
struct policyOptions_t {
  std::string self, host, reference;
  std::vector<std::string> workloads;
  std::vector<int> levels{0, 2, 4, 8, 16};
  int runs = 1, frames = 48, threads = 8;
  double timeout = 300;
};

// One run of workload `w` by the given build (its vlxhost, or its bench_contention beside it)
// with the environment settings given (VLX_THREADS and VLX_WAIT are unset otherwise).
run_t runWorkload(const workload_t& w, const std::string& host, const std::vector<std::string>& env,
                  const std::string& folder, double timeout);

// A level of background: that many busy threads at that nice value (none for 0 threads).
struct level_t {
  int threads, nice;
};

// Each count of busy threads but 0 at low and at normal priority.
std::vector<level_t> levelsOf(const std::vector<int>& counts);

// "none", or the count of busy threads and their priority ("4 low").
std::string background(const level_t& level);

// Writes the plume's scene and, when the ray-march runs, the fog volume into the folder.
bool writeInputs(const policyOptions_t& o, const std::vector<const workload_t*>& workloads, const std::string& folder);

// Removes what writeInputs wrote, and the folder.
void removeInputs(const std::string& folder);

// ------------------------------------------------------------------ the modes

// Ours against TBB and OpenMP, in this process, idle and beside as many busy threads as CPUs.
int peersMain();

// The wait policies (VLX_WAIT) beside busy threads of low and normal priority.
int policiesMain(const policyOptions_t& o);

// Options of the width comparison.
struct widthOptions_t {
  std::vector<int> widths;  // the fixed widths tried at every level; empty: those near the cores left free
};

// The default pool against fixed widths (VLX_THREADS) beside busy threads.
int widthsMain(const policyOptions_t& o, const widthOptions_t& wo);

}  // namespace vlxbench::contention
