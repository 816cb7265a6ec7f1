// Our pool beside other work on the machine, against TBB and OpenMP under the same load.
// Each piece of work runs on an otherwise idle machine (apart from whatever else runs on it,
// see the load printed) and then beside a competing load this program starts itself: a
// second process with as many busy threads as there are CPUs, stopped at the end. With that
// load a fair share of the machine is half of it, so a slowdown (loaded / idle time) of 2x is
// what fair scheduling gives.
//
// The work: one 128^3 frame of the plume scene, the 128^3 pressure solve (open faces, random
// right-hand side, to max|b - A x| <= 1e-4) with OpenVDB's tools::poisson IC-PCG (on TBB)
// beside it, and the FieldMath add at 256^3 (d = d + s, 20 adds a run) with the same add as an
// OpenMP loop beside it. For each: seconds a run idle and loaded, the slowdown, and the user
// and system CPU seconds of this process a run (getrusage) idle and loaded.
//
// The pool's participant count follows VLX_THREADS when it is set (all CPUs otherwise).
//
// With --policies it compares the pool's wait policies instead: each workload runs in a
// process of its own with VLX_WAIT=sleep and adaptive in turns, then spin (so each starts a
// fresh pool), beside 0, 2, 4, 8 and 16 extra busy threads (a second process) of low (nice 19)
// and of normal priority, with --threads participants (8; 0 leaves the pool sized to the machine,
// following the cores other processes leave free). The workloads (a run of each takes about a second on an idle
// machine, the plume longer):
//   plume       the example plume's 48 frames at 80 x 120 x 80 voxels (4 cm, a fixed box), a
//               vlxhost process a run, timed whole;
//   linear, maccormack, smart
//               steps of one advection scheme on 128^3 (a swirl of up to 2 voxels per step);
//   pressure    MG-preconditioned CG solves of the 128^3 pressure system above;
//   add         FieldMath adds at 256^3;
//   noise       fills of a 192^3 field with 4-octave simplex noise (the scalar noise node);
//   raymarch    preview ray-march frames, 640 x 480, level 0, of a 128^3 fog volume
//               (made with vlxrender_makefog, which sits beside this program).
// All but the plume run in this program again (--run-one), which times its work after one
// unmeasured round. Per run: wall, user and system CPU seconds, voluntary and involuntary
// context switches (of the timed work; the plume's of its process, from wait4), peak memory
// (wait4), and the 1-minute load average at its end; per level the median of the runs. A run
// is stopped at twice the fastest run of its workload and level plus 5 s (spin, run last, can
// take many times as long under load). The background levels are the outer loop, so the load
// average settles at each; each level's rows go to stderr as it ends, the table of each
// workload to stdout at the end, then a summary of adaptive / the faster of spin and sleep.
// A second build given by --reference (its vlxhost; its bench_contention beside it runs the
// other workloads) runs adaptive in the same turns.
//   bench_contention --policies [--workloads plume,linear,maccormack,smart,pressure,add,noise,raymarch]
//                    [--levels 0,2,4,8,16] [--runs R] [--frames 48] [--threads 8|0] [--timeout SECONDS]
//                    [--host bin/vlxhost] [--reference OLD/bin/vlxhost]
//   bench_contention --plume [options]   the same for the plume alone
//   bench_contention --plume-scene FILE   writes the plume's scene (for vlxhost run, /usr/bin/time -v)
//
// With --widths it compares the default pool (sized to the machine, its jobs as wide as the
// cores other processes leave free) with pools of fixed widths (VLX_THREADS): the plume and the
// pressure solve, each run a process of its own, the default and every width in turns, beside
// 1, 2 and 4 busy threads of low and of normal priority. A row per workload and level: the
// default's median time, the best fixed width's, their ratio (goal <= 1.05), and every width's
// time. The widths tried are those near the cores the busy threads leave free (--widths sets them).
// --help prints the usage.
#include <fcntl.h>
#include <omp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_load.h"
#include "bench/fog_field.h"
#include "bench/plume_scene.h"
#include "bench/pressure_inputs.h"
#include "core_system/cpu.h"
#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "display/raymarcher.h"
#include "math/field_binary_op.h"
#include "math/noise_fill.h"
#include "mediums/mediums.h"
#include "solver/advection.h"

extern char** environ;

namespace {

const char kUsage[] =
    "bench_contention                      ours against TBB and OpenMP, idle and beside as many busy threads as CPUs\n"
    "bench_contention --policies [--workloads plume,linear,maccormack,smart,pressure,add,noise,raymarch]\n"
    "                 [--levels 0,2,4,8,16] [--runs R] [--frames 48] [--threads 8|0] [--timeout SECONDS]\n"
    "                 [--host bin/vlxhost] [--reference OLD/bin/vlxhost]\n"
    "                                      the wait policies (VLX_WAIT) beside busy threads of low and normal "
    "priority\n"
    "bench_contention --plume [options]    the same for the plume alone\n"
    "bench_contention --widths [--workloads plume,pressure] [--levels 1,2,4] [--widths 5,6,7,8] [--runs 3]\n"
    "                 [--frames 48] [--timeout SECONDS] [--host bin/vlxhost]\n"
    "                                      the default pool against fixed widths (VLX_THREADS) beside busy threads:\n"
    "                                      a row per level, with the best width and default / best\n"
    "bench_contention --plume-scene FILE   writes the plume's scene (for vlxhost run, /usr/bin/time -v)\n"
    "bench_contention --help               this text\n";

using vlxbench::field_t;
using steady = std::chrono::steady_clock;

// Wall, user and system seconds of a span of this process, and its context switches.
struct cost_t {
  double wall = 0, user = 0, system = 0;
  long voluntary = 0, involuntary = 0;
};

double toSeconds(const timeval& t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); }

// Runs fn `runs` times; the cost of one run (the mean). A work that times only part of a run
// adds that part to `span`, which then stands for the run.
cost_t measure(const std::function<void()>& fn, int runs, cost_t* span) {
  if (span) *span = cost_t();
  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  const auto t0 = steady::now();
  for (int r = 0; r < runs; ++r) fn();
  const auto t1 = steady::now();
  getrusage(RUSAGE_SELF, &r1);
  cost_t c;
  c.wall = std::chrono::duration<double>(t1 - t0).count() / runs;
  c.user = (toSeconds(r1.ru_utime) - toSeconds(r0.ru_utime)) / runs;
  c.system = (toSeconds(r1.ru_stime) - toSeconds(r0.ru_stime)) / runs;
  c.voluntary = (r1.ru_nvcsw - r0.ru_nvcsw) / runs;
  c.involuntary = (r1.ru_nivcsw - r0.ru_nivcsw) / runs;
  if (span) c = {span->wall / runs, span->user / runs, span->system / runs, 0, 0};
  return c;
}

// The competing load: this program again, with --busy THREADS NICE.
class CCompetingLoad {
 public:
  void start(long threads = sysconf(_SC_NPROCESSORS_ONLN), int nice = 0) {
    std::string n = std::to_string(threads), level = std::to_string(nice);
    char self[] = "/proc/self/exe";
    char flag[] = "--busy";
    char* argv[] = {self, flag, n.data(), level.data(), nullptr};
    if (posix_spawn(&m_pid, self, nullptr, nullptr, argv, environ) != 0) {
      m_pid = -1;
      std::printf("could not start the competing load\n");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its threads are running
  }
  void stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
  ~CCompetingLoad() { stop(); }

 private:
  pid_t m_pid = -1;
};

// `threads` threads at the given nice level, each computing without end (until the process is ended).
[[noreturn]] void busyLoad(long threads, int nice) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the benchmark, however that ends
  if (nice != 0) setpriority(PRIO_PROCESS, 0, nice);
  std::vector<std::thread> team;
  for (long i = 0; i < threads; ++i) {
    team.emplace_back([i, nice] {
      if (nice != 0) setpriority(PRIO_PROCESS, 0, nice);  // a thread's own nice value on Linux
      volatile double x = 1.0 + double(i);
      for (;;) x = x * 1.0000001 + 1e-9;
    });
  }
  for (std::thread& t : team) t.join();
  std::_Exit(0);
}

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

// ------------------------------------------------------------------ the wait policies, a process a run

struct run_t {
  double wall = 0, user = 0, system = 0, load = 0;
  long voluntary = 0, involuntary = 0, peakMB = 0;
  bool ok = false;  // exited 0 within the time limit (and reported its cost when asked to)
};

// Runs argv[0] with the environment given on top of ours (less its VLX_WAIT and VLX_THREADS);
// the child's cost from wait4. With `output`, what the child writes to stdout is kept there.
run_t runChild(std::vector<std::string> argv, const std::vector<std::string>& env, double timeout,
               std::string* output) {
  std::vector<std::string> vars = env;
  for (char** e = environ; *e; ++e) {
    const std::string var(*e);
    if (var.rfind("VLX_WAIT=", 0) != 0 && var.rfind("VLX_THREADS=", 0) != 0) vars.push_back(var);
  }
  std::vector<char*> envp, args;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int pipeEnds[2] = {-1, -1};
  if (output && pipe2(pipeEnds, O_CLOEXEC) != 0) return run_t();
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (output) posix_spawn_file_actions_adddup2(&files, pipeEnds[1], 1);
  else posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  run_t run;
  pid_t pid = -1;
  const auto t0 = steady::now();
  const int spawned = posix_spawn(&pid, args[0], &files, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (output) {
    close(pipeEnds[1]);
    fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
  }
  const auto drain = [&] {
    char buffer[4096];
    for (ssize_t got; output && (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
      output->append(buffer, size_t(got));
  };
  if (spawned != 0) {
    if (output) close(pipeEnds[0]);
    return run;
  }
  int status = 0;
  rusage usage{};
  for (;;) {
    drain();
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (std::chrono::duration<double>(steady::now() - t0).count() > timeout) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.wall = std::chrono::duration<double>(steady::now() - t0).count();
  drain();
  if (output) close(pipeEnds[0]);
  run.user = toSeconds(usage.ru_utime);
  run.system = toSeconds(usage.ru_stime);
  run.voluntary = usage.ru_nvcsw;
  run.involuntary = usage.ru_nivcsw;
  run.peakMB = usage.ru_maxrss / 1024;
  run.load = vlxbench::loadAverage();
  run.ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// The run of median wall time.
run_t median(std::vector<run_t> runs) {
  std::sort(runs.begin(), runs.end(), [](const run_t& a, const run_t& b) { return a.wall < b.wall; });
  return runs[runs.size() / 2];
}

// A workload of the table: its name on the command line, what it is (with the count of
// `units`, and %s for that count's noun), how many a run does.
struct workload_t {
  const char* name;
  const char* what;
  int units;
};

const workload_t kWorkloads[] = {
    {"plume", "the plume, 80 x 120 x 80 voxels, fixed box: %d frames, one vlxhost process a run", 48},
    {"linear", "advection, linear, 128^3: %d steps", 300},
    {"maccormack", "advection, MacCormack, 128^3: %d steps", 120},
    {"smart", "advection, smart, 128^3: %d steps", 80},
    {"pressure", "pressure solve, MG-preconditioned CG, 128^3, open faces, to 1e-4: %d solves", 16},
    {"add", "FieldMath add, 256^3: %d adds", 300},
    {"noise", "noise fill, simplex, 4 octaves, 192^3: %d fills", 4},
    {"raymarch", "preview ray-march, 640 x 480, level 0, 128^3 fog: %d frames", 12},
};

const workload_t* findWorkload(const std::string& name) {
  for (const workload_t& w : kWorkloads)
    if (name == w.name) return &w;
  return nullptr;
}

// Runs `units` of the workload in this process after one unmeasured round (a step, solve, ...)
// and prints the cost of the measured ones as "wall user system voluntary involuntary".
int runOne(const std::string& name, const std::string& fog) {
  const workload_t* w = findWorkload(name);
  if (!w || name == "plume") return 2;
  dravcore::logChannelInfo2().sink = [](const char*) {};
  dravcore::CScopedFlushDenormals flushDenormals;  // as the workers do
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  pool.resize(0);
  std::function<void()> unit;
  std::unique_ptr<CAdvectionWork> advection;
  std::unique_ptr<pressureWork_t> pressure;
  std::unique_ptr<addWork_t> add;
  std::unique_ptr<noiseWork_t> noise;
  std::unique_ptr<CRaymarchWork> raymarch;
  if (name == "pressure") {
    pressure = std::make_unique<pressureWork_t>(128);
    unit = [&] { pressure->solve(pool); };
  } else if (name == "add") {
    add = std::make_unique<addWork_t>(256);
    unit = [&] { add->add(pool, 1); };
  } else if (name == "noise") {
    noise = std::make_unique<noiseWork_t>(192);
    unit = [&] { noise->fill(); };
  } else if (name == "raymarch") {
    const std::shared_ptr<field_t> field = vlxbench::readFogField(fog.c_str(), "density");
    if (!field) return 1;
    raymarch = std::make_unique<CRaymarchWork>(field);
    unit = [&] { raymarch->frame(); };
  } else {
    advection = std::make_unique<CAdvectionWork>(128, name == "linear"       ? dravcore::kSchemeLinear
                                                      : name == "maccormack" ? dravcore::kSchemeMaccormack
                                                                             : dravcore::kSchemeSmart);
    unit = [&] { advection->step(pool); };
  }
  unit();
  const cost_t c = measure(
      [&] {
        for (int k = 0; k < w->units; ++k) unit();
      },
      1, nullptr);
  std::printf("%.6f %.6f %.6f %ld %ld\n", c.wall, c.user, c.system, c.voluntary, c.involuntary);
  return 0;
}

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
                  const std::string& folder, double timeout) {
  if (std::strcmp(w.name, "plume") == 0) return runChild({host, "run", folder + "/plume.json"}, env, timeout, nullptr);
  const std::string bench = host.substr(0, host.rfind('/') + 1) + "bench_contention";
  std::string out;
  run_t run = runChild({bench, "--run-one", w.name, folder + "/fog.vdb"}, env, timeout, &out);
  cost_t c;
  if (std::sscanf(out.c_str(), "%lf %lf %lf %ld %ld", &c.wall, &c.user, &c.system, &c.voluntary, &c.involuntary) != 5)
    run.ok = false;
  else if (run.ok)
    run.wall = c.wall, run.user = c.user, run.system = c.system, run.voluntary = c.voluntary,
    run.involuntary = c.involuntary;
  return run;
}

// A level of background: that many busy threads at that nice value (none for 0 threads).
struct level_t {
  int threads, nice;
};

// Each count of busy threads but 0 at low and at normal priority.
std::vector<level_t> levelsOf(const std::vector<int>& counts) {
  std::vector<level_t> levels;
  for (int l : counts) {
    if (l == 0) levels.push_back({0, 0});
    else {
      levels.push_back({l, 19});
      levels.push_back({l, 0});
    }
  }
  return levels;
}

std::string background(const level_t& level) {
  char text[32];
  std::snprintf(text, sizeof text, level.threads == 0 ? "none" : "%d %s", level.threads, level.nice ? "low" : "normal");
  return std::string(text);
}

// The policy comparison's set-up and results: table[level][workload][variant] is the median run.
struct policyTable_t {
  struct variant_t {
    const char* name;
    std::string host, wait;
  };
  std::vector<const workload_t*> workloads;
  std::vector<variant_t> variants;
  std::vector<level_t> levels;
  std::string folder;
  std::vector<std::vector<std::vector<run_t>>> table;
};

// The workloads named in the options; false after naming one that is unknown.
bool findWorkloads(const std::vector<std::string>& names, std::vector<const workload_t*>& workloads) {
  for (const std::string& name : names) {
    const workload_t* w = findWorkload(name);
    if (!w) {
      std::fprintf(stderr, "unknown workload %s\n", name.c_str());
      return false;
    }
    workloads.push_back(w);
  }
  return true;
}

// Writes the plume's scene and, when the ray-march runs, the fog volume into the folder.
bool writeInputs(const policyOptions_t& o, const std::vector<const workload_t*>& workloads, const std::string& folder) {
  if (!vlxbench::writeHostPlumeScene((folder + "/plume.json").c_str(), 0.04f, o.frames)) return false;
  const std::string makefog = o.self.substr(0, o.self.rfind('/') + 1) + "vlxrender_makefog";
  for (const workload_t* w : workloads)
    if (std::strcmp(w->name, "raymarch") == 0 &&
        !runChild({makefog, folder + "/fog.vdb", "128", "density"}, {}, 60, nullptr).ok)
      std::printf("could not write the fog volume with %s: the ray-march runs fail\n", makefog.c_str());
  return true;
}

// Removes what writeInputs wrote, and the folder.
void removeInputs(const std::string& folder) {
  std::remove((folder + "/plume.json").c_str());
  std::remove((folder + "/fog.vdb").c_str());
  rmdir(folder.c_str());
}

// The rows of one workload at one level.
void printPolicyRows(FILE* out, const policyOptions_t& o, const policyTable_t& t, size_t l, size_t w) {
  const std::vector<run_t>& x = t.table[l][w];
  const double best = std::min(x[0].wall, x[1].wall);
  for (size_t v = 0; v < t.variants.size(); ++v) {
    char ref[16] = "";
    if (!o.reference.empty()) std::snprintf(ref, sizeof ref, "%.2f", x[v].wall / x.back().wall);
    std::fprintf(out, "  %-12s %-9s %8.3f%s %8.3f %8.3f %6.1f%% %9ld %9ld %7ld %6.2f %9.2f %9s\n",
                 background(t.levels[l]).c_str(), t.variants[v].name, x[v].wall, x[v].ok ? " " : "!", x[v].user,
                 x[v].system, x[v].user > 0 ? 100.0 * x[v].system / x[v].user : 0.0, x[v].voluntary, x[v].involuntary,
                 x[v].peakMB, x[v].load, x[v].wall / best, ref);
  }
}

// Runs every workload with every variant beside level l's background; appends the medians to
// the table and prints the level's rows to stderr (for a run that is cut short).
void runPolicyLevel(const policyOptions_t& o, policyTable_t& t, size_t l) {
  const auto levelStart = steady::now();
  const double loadBefore = vlxbench::loadAverage();
  const level_t& level = t.levels[l];
  // The in-process workloads run in this program (the host's folder need not hold it).
  const auto hostOf = [&](const policyTable_t::variant_t& v, const workload_t& w) {
    return std::strcmp(w.name, "plume") == 0 || v.host != o.host ? v.host : o.self;
  };
  CCompetingLoad load;
  if (level.threads > 0) load.start(level.threads, level.nice);
  const size_t variants = t.variants.size();
  std::vector<std::vector<std::vector<run_t>>> runs(t.workloads.size(), std::vector<std::vector<run_t>>(variants));
  std::vector<double> fastest(t.workloads.size(), 0.0);  // of the runs that finished at this level
  for (int r = 0; r < o.runs; ++r)
    for (size_t w = 0; w < t.workloads.size(); ++w)
      for (size_t k = 0; k < variants; ++k) {
        // Spin comes last: under load it can take many times as long as the others, so every
        // run is stopped at twice the fastest of the level (plus 5 s for a process's set-up),
        // which leaves the ratios to the faster policy as they are. The others turn from run
        // to run.
        const size_t v = k + 1 == variants ? 0 : 1 + (k + size_t(r) + w + l) % (variants - 1);
        const double limit = fastest[w] > 0 ? std::min(o.timeout, 2.0 * fastest[w] + 5.0) : o.timeout;
        const workload_t& work = *t.workloads[w];
        std::vector<std::string> env = {"VLX_WAIT=" + t.variants[v].wait};
        if (o.threads > 0) env.push_back("VLX_THREADS=" + std::to_string(o.threads));
        runs[w][v].push_back(runWorkload(work, hostOf(t.variants[v], work), env, t.folder, limit));
        const run_t& done = runs[w][v].back();
        if (done.ok && (fastest[w] == 0 || done.wall < fastest[w])) fastest[w] = done.wall;
      }
  load.stop();
  t.table.emplace_back();
  for (auto& byVariant : runs) {
    t.table.back().emplace_back();
    for (auto& r : byVariant) t.table.back().back().push_back(median(r));
  }
  std::fprintf(stderr, "background %-10s done in %4.0f s; load average %.2f before, %.2f at the end\n",
               background(level).c_str(), std::chrono::duration<double>(steady::now() - levelStart).count(), loadBefore,
               vlxbench::loadAverage());
  for (size_t w = 0; w < t.workloads.size(); ++w) {
    std::fprintf(stderr, "%s\n", t.workloads[w]->name);
    printPolicyRows(stderr, o, t, l, w);
  }
}

// Adaptive / the faster of spin and sleep (variants 2, 0 and 1).
double adaptiveRatio(const std::vector<run_t>& x) { return x[2].wall / std::min(x[0].wall, x[1].wall); }

// A stopped run's time is only a lower bound: a level is judged when the faster of spin and
// sleep finished, and the adaptive run finished too or was stopped beyond the goal already.
bool judged(const std::vector<run_t>& x) {
  return (x[0].wall < x[1].wall ? x[0].ok : x[1].ok) && (x[2].ok || adaptiveRatio(x) > 1.10);
}

// Counts of the goals missed over the whole table.
struct misses_t {
  int ratio = 0, idle = 0, system = 0;
};

// Each workload's table on stdout, with the ratios judged per level.
misses_t printPolicyTables(const policyOptions_t& o, const policyTable_t& t) {
  misses_t missed;
  for (size_t w = 0; w < t.workloads.size(); ++w) {
    std::printf("\n");
    std::printf(t.workloads[w]->what,
                std::strcmp(t.workloads[w]->name, "plume") == 0 ? o.frames : t.workloads[w]->units);
    std::printf("\n  %-12s %-9s %8s %8s %8s %7s %9s %9s %7s %6s %9s %9s\n", "background", "policy", "wall s", "user s",
                "sys s", "sys/usr", "vol.csw", "invol.csw", "peakMB", "load", "/best s|s", "/ref");
    for (size_t l = 0; l < t.levels.size(); ++l) {
      const std::vector<run_t>& x = t.table[l][w];
      printPolicyRows(stdout, o, t, l, w);
      const bool idle = t.levels[l].threads == 0;
      if (judged(x)) {
        missed.ratio += adaptiveRatio(x) > 1.10;
        missed.idle += idle && x[0].ok && x[2].wall / x[0].wall > 1.05;
      }
      missed.system += !idle && x[2].ok && x[2].system > 0.10 * x[2].user;
      std::printf("  %-12s adaptive / faster of spin and sleep %s%.2f (goal <= 1.10)%s", "", x[2].ok ? "" : "at least ",
                  adaptiveRatio(x), judged(x) ? "" : ", not judged: a run was stopped");
      if (idle)
        std::printf("; adaptive / spin %.2f (goal <= 1.05)%s", x[2].wall / x[0].wall,
                    x[0].ok && x[2].ok ? "" : ", not judged: a run was stopped");
      if (idle && !o.reference.empty()) std::printf("; adaptive / reference %.2f", x[2].wall / x.back().wall);
      std::printf("\n");
    }
  }
  return missed;
}

// The ratios of every workload at every level in one table, and the counts of missed goals.
void printPolicySummary(const policyOptions_t& o, const policyTable_t& t, const misses_t& missed, double seconds) {
  std::printf(
      "\nSummary: adaptive / faster of spin and sleep (goal <= 1.10; '*' missed, '+' missed by at least this: adaptive "
      "was stopped, '?' not judged: a run was stopped)");
  std::printf("\n  %-12s %8s", "workload", "a/spin");
  for (const level_t& level : t.levels) std::printf(" %9s", background(level).c_str());
  for (size_t w = 0; w < t.workloads.size(); ++w) {
    const std::vector<run_t>& idle = t.table[0][w];
    if (t.levels[0].threads == 0)
      std::printf("\n  %-12s %7.2f%s", t.workloads[w]->name, idle[2].wall / idle[0].wall,
                  idle[0].ok && idle[2].ok ? " " : "?");
    else std::printf("\n  %-12s %8s", t.workloads[w]->name, "-");
    for (size_t l = 0; l < t.levels.size(); ++l) {
      const std::vector<run_t>& x = t.table[l][w];
      std::printf(" %8.2f%s", adaptiveRatio(x),
                  !judged(x)                ? "?"
                  : !x[2].ok                ? "+"
                  : adaptiveRatio(x) > 1.10 ? "*"
                                            : " ");
    }
  }
  std::printf(
      "\n  a/spin: adaptive / spin with no background (goal <= 1.05).\n"
      "  '!' after a wall time: the run failed or was stopped (at %.0f s, or at 2 x the fastest run + 5 s). Levels "
      "where adaptive missed: %d of "
      "%zu; adaptive / spin above 1.05 with no background: %d; adaptive's system CPU above 10%% of user when "
      "loaded: %d.\n  The whole table took %.0f s.\n",
      o.timeout, missed.ratio, t.levels.size() * t.workloads.size(), missed.idle, missed.system, seconds);
}

int policiesMain(const policyOptions_t& o) {
  policyTable_t t;
  if (!findWorkloads(o.workloads, t.workloads)) return 1;
  char folder[] = "/tmp/vlx_policies_XXXXXX";
  if (!mkdtemp(folder)) return 1;
  t.folder = folder;
  if (!writeInputs(o, t.workloads, t.folder)) return 1;
  t.variants = {{"spin", o.host, "spin"}, {"sleep", o.host, "sleep"}, {"adaptive", o.host, "adaptive"}};
  if (!o.reference.empty()) t.variants.push_back({"reference", o.reference, "adaptive"});
  t.levels = levelsOf(o.levels);

  std::printf(
      "Wait policies: each workload with %s threads, a process of its own a run, with VLX_WAIT=spin, sleep "
      "and adaptive%s in turns, %d run(s) each (median shown); %ld CPUs; load average (1 minute) at the start "
      "%.2f.\n",
      o.threads > 0 ? std::to_string(o.threads).c_str() : "the default pool's",
      o.reference.empty() ? "" : " and the reference", o.runs, sysconf(_SC_NPROCESSORS_ONLN), vlxbench::loadAverage());
  std::printf("host %s%s%s\n", o.host.c_str(), o.reference.empty() ? "" : "; reference ", o.reference.c_str());
  std::fflush(stdout);

  const auto started = steady::now();
  for (size_t l = 0; l < t.levels.size(); ++l) runPolicyLevel(o, t, l);
  const misses_t missed = printPolicyTables(o, t);
  printPolicySummary(o, t, missed, std::chrono::duration<double>(steady::now() - started).count());
  removeInputs(t.folder);
  return 0;
}

// ------------------------------------------------------------------ the default pool against fixed widths

// Options of the width comparison.
struct widthOptions_t {
  std::vector<int> widths;  // the fixed widths tried at every level; empty: those near the cores left free
};

// Fixed widths tried beside `busy` busy threads: the cores they leave free, one fewer, one
// more, and every CPU.
std::vector<int> widthsNear(int busy, int cpus) {
  std::vector<int> widths;
  for (int w : {cpus - busy - 1, cpus - busy, cpus - busy + 1, cpus}) {
    w = std::max(1, std::min(cpus, w));
    if (std::find(widths.begin(), widths.end(), w) == widths.end()) widths.push_back(w);
  }
  std::sort(widths.begin(), widths.end());
  return widths;
}

// One level of the width comparison: workload w run with the default pool (variant 0) and each
// fixed width (VLX_THREADS), in turns that rotate from run to run; the median of each.
std::vector<run_t> runWidthLevel(const policyOptions_t& o, const workload_t& w, const std::string& folder,
                                 const std::vector<int>& widths) {
  const std::string host = std::strcmp(w.name, "plume") == 0 ? o.host : o.self;
  std::vector<std::vector<run_t>> runs(widths.size() + 1);
  for (int r = 0; r < o.runs; ++r)
    for (size_t k = 0; k < runs.size(); ++k) {
      const size_t v = (k + size_t(r)) % runs.size();
      std::vector<std::string> env;
      if (v > 0) env.push_back("VLX_THREADS=" + std::to_string(widths[v - 1]));
      runs[v].push_back(runWorkload(w, host, env, folder, o.timeout));
    }
  std::vector<run_t> medians;
  for (const std::vector<run_t>& byVariant : runs) medians.push_back(median(byVariant));
  return medians;
}

// Prints one row: the default pool's time, the best fixed width's, their ratio, and every width's time.
void printWidthRow(const workload_t& w, const level_t& level, const std::vector<int>& widths,
                   const std::vector<run_t>& x) {
  size_t best = 1;
  for (size_t v = 2; v < x.size(); ++v)
    if (x[v].ok && (!x[best].ok || x[v].wall < x[best].wall)) best = v;
  const double ratio = x[0].wall / x[best].wall;
  std::printf("  %-9s %-10s %8.3f%s %8.3f%s %5d %7.2f%s  %5.2f  ", w.name, background(level).c_str(), x[0].wall,
              x[0].ok ? " " : "!", x[best].wall, x[best].ok ? " " : "!", widths[best - 1], ratio,
              ratio > 1.05 ? "*" : " ", x[0].load);
  for (size_t v = 1; v < x.size(); ++v) std::printf(" %d:%.3f%s", widths[v - 1], x[v].wall, x[v].ok ? "" : "!");
  std::printf("\n");
  std::fflush(stdout);
}

int widthsMain(const policyOptions_t& o, const widthOptions_t& wo) {
  std::vector<const workload_t*> workloads;
  if (!findWorkloads(o.workloads, workloads)) return 1;
  char folder[] = "/tmp/vlx_widths_XXXXXX";
  if (!mkdtemp(folder) || !writeInputs(o, workloads, folder)) return 1;
  const int cpus = int(sysconf(_SC_NPROCESSORS_ONLN));
  std::printf(
      "The default pool against fixed widths (VLX_THREADS), beside k busy threads of low (nice 19) and normal "
      "priority (a second process); a process a run, the default and the widths in turns, %d run(s) each (median "
      "shown); %d CPUs; load average (1 minute) at the start %.2f.\n",
      o.runs, cpus, vlxbench::loadAverage());
  std::printf("  %-9s %-10s %9s %9s %5s %8s  %5s   %s\n", "work", "background", "default", "best", "width", "ratio",
              "load", "every width: seconds ('*' ratio above 1.05, '!' a failed run)");
  std::fflush(stdout);
  const auto started = steady::now();
  for (const level_t& level : levelsOf(o.levels)) {
    CCompetingLoad load;
    if (level.threads > 0) load.start(level.threads, level.nice);
    const std::vector<int> widths = wo.widths.empty() ? widthsNear(level.threads, cpus) : wo.widths;
    for (const workload_t* w : workloads) printWidthRow(*w, level, widths, runWidthLevel(o, *w, folder, widths));
    load.stop();
  }
  std::printf("  The whole table took %.0f s.\n", std::chrono::duration<double>(steady::now() - started).count());
  removeInputs(folder);
  return 0;
}

// ------------------------------------------------------------------ ours against TBB and OpenMP, in this process

struct work_t {
  const char* name;
  std::function<void()> run;
  int runs;
  const char* peerOf;  // the work of ours this one is the peer of, or null
  cost_t* span;        // see measure
  cost_t idle, loaded;
};

void printRow(const work_t& w) {
  const double slowdown = w.loaded.wall / w.idle.wall;
  std::printf("  %-34s %9.4f %9.4f %7.2fx %8.3f %8.3f %8.3f %8.3f %6.1f%%\n", w.name, w.idle.wall, w.loaded.wall,
              slowdown, w.idle.user, w.idle.system, w.loaded.user, w.loaded.system,
              w.loaded.user > 0 ? 100.0 * w.loaded.system / w.loaded.user : 0.0);
}

// The inputs of the in-process table: the plume a few frames in (so that the smoke fills part
// of the box), the pressure solve's fields, the add's fields.
struct peerInputs_t {
  static constexpr int kAdds = 20;
  vlxbench::CPlumeScene plume{128, 0.0625f};
  dravcore::gfsJobContext_t ctx;
  pressureWork_t solve{128};
  field_t vdbSolution;
  addWork_t sum{256};
  cost_t vdbSpan;

  explicit peerInputs_t(dravcore::CThreadPool& pool) {
    for (int f = 0; f < 6; ++f) plume.frame(ctx);
    solve.solve(pool);
  }
};

// Our work and the peers' beside it, each peer naming the work of ours it stands beside.
std::vector<work_t> peerWork(peerInputs_t& in, dravcore::CThreadPool& pool) {
  using namespace vlxbench::pressure;
  const auto ourSolve = [&in, &pool] { in.solve.solve(pool); };
  return {
      {"ours: plume frame 128^3", [&in] { in.plume.frame(in.ctx); }, 3, nullptr, nullptr, {}, {}},
      {"ours: pressure solve 128^3", ourSolve, 3, nullptr, nullptr, {}, {}},
#ifdef VLX_BENCH_WITH_OPENVDB
      // Its solve alone (set-up, the copy in and out and the residual check are not counted).
      {"OpenVDB (TBB): pressure solve 128^3",
       [&in] {
         const result_t res = runOpenVDB(in.solve.rhs, in.vdbSolution);
         in.vdbSpan.wall += res.seconds;
         in.vdbSpan.user += res.solveUser;
         in.vdbSpan.system += res.solveSystem;
       },
       1,
       "ours: pressure solve 128^3",
       &in.vdbSpan,
       {},
       {}},
#endif
      {"ours: FieldMath add 256^3 x20",
       [&in, &pool] { in.sum.add(pool, peerInputs_t::kAdds); },
       5,
       nullptr,
       nullptr,
       {},
       {}},
      {"OpenMP: add 256^3 x20",
       [&in] {
         float* dd = in.sum.d.data.data;
         const float* ss = in.sum.s.data.data;
         const int64_t count = in.sum.d.topology.count;
         for (int k = 0; k < peerInputs_t::kAdds; ++k) {
#pragma omp parallel for schedule(static)
           for (int64_t i = 0; i < count; ++i) dd[i] = dd[i] + ss[i] * 1.0f;
         }
       },
       5,
       "ours: FieldMath add 256^3 x20",
       nullptr,
       {},
       {}},
  };
}

// Each work idle, then all beside the competing load; returns the load average at the end of the loaded runs.
double measureIdleAndLoaded(std::vector<work_t>& work) {
  std::printf("This machine is shared with other work: load average (1 minute) before the idle runs %.2f\n",
              vlxbench::loadAverage());
  for (work_t& w : work) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // OpenMP's and our threads go to sleep
    w.idle = measure(w.run, w.runs, w.span);
  }
  CCompetingLoad load;
  load.start();
  for (work_t& w : work) w.loaded = measure(w.run, w.runs, w.span);
  const double loadedAverage = vlxbench::loadAverage();
  load.stop();
  return loadedAverage;
}

// The table of every work's times, and each peer's slowdown beside ours.
void printPeerTable(const std::vector<work_t>& work) {
  std::printf("  %-34s %9s %9s %8s %8s %8s %8s %8s %7s\n", "work (seconds a run)", "idle", "loaded", "slowdown", "user",
              "system", "user", "system", "sys/usr");
  std::printf("  %-34s %9s %9s %8s %8s %8s %8s %8s %7s\n", "", "", "", "", "(idle)", "(idle)", "(loaded)", "(loaded)",
              "loaded");
  for (const work_t& w : work) printRow(w);
  std::printf("\n");
  for (const work_t& w : work) {
    if (!w.peerOf) continue;
    for (const work_t& ours : work) {
      if (std::strcmp(ours.name, w.peerOf) != 0) continue;
      const double oursSlow = ours.loaded.wall / ours.idle.wall, peerSlow = w.loaded.wall / w.idle.wall;
      std::printf("  slowdown %s %.2fx against %s %.2fx: ratio %.2f (goal: at most 1, and at most 2.5x)\n", ours.name,
                  oursSlow, w.name, peerSlow, oursSlow / peerSlow);
      std::printf("  loaded time %s / %s: %.3g\n", ours.name, w.name, ours.loaded.wall / w.loaded.wall);
    }
  }
  std::printf("  goal for ours: system CPU below 10%% of user CPU when loaded\n");
}

int peersMain() {
  dravcore::logChannelInfo2().sink = [](const char*) {};
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  pool.resize(0);
  peerInputs_t in(pool);
  std::vector<work_t> work = peerWork(in, pool);
  for (work_t& w : work) w.run();  // warm: hierarchies, OpenMP's and TBB's threads

  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  std::printf(
      "Contention: %lld participants in our pool, %d OpenMP threads, %ld CPUs; the competing load is %ld "
      "busy threads in a second process.\n",
      (long long)pool.workerCount() + 1, omp_get_max_threads(), cpus, cpus);
  const double loadedAverage = measureIdleAndLoaded(work);
  std::printf("Load average (1 minute) at the end of the loaded runs, our load included: %.2f\n\n", loadedAverage);
  printPeerTable(work);
  return 0;
}

// ------------------------------------------------------------------ the command line

// A comma-separated list.
std::vector<std::string> splitList(const std::string& value) {
  std::vector<std::string> items;
  for (size_t p = 0; p <= value.size();) {
    const size_t comma = std::min(value.find(',', p), value.size());
    if (comma > p) items.push_back(value.substr(p, comma - p));
    p = comma + 1;
  }
  return items;
}

// A comma-separated list of whole numbers.
std::vector<int> splitNumbers(const std::string& value) {
  std::vector<int> numbers;
  for (const std::string& item : splitList(value)) numbers.push_back(std::atoi(item.c_str()));
  return numbers;
}

// The options after --policies, --plume or --widths; false after naming one that is unknown.
bool readPolicyOptions(int argc, char** argv, policyOptions_t& o, widthOptions_t& wo) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  o.self = n > 0 ? std::string(exe, size_t(n)) : std::string();
  o.host = o.self.substr(0, o.self.rfind('/') + 1) + "vlxhost";
  if (std::strcmp(argv[1], "--plume") == 0) o.workloads = {"plume"};
  else if (std::strcmp(argv[1], "--widths") == 0) o.workloads = {"plume", "pressure"};
  else
    for (const workload_t& w : kWorkloads) o.workloads.push_back(w.name);
  for (int a = 2; a + 1 < argc; a += 2) {
    const std::string key = argv[a], value = argv[a + 1];
    if (key == "--host") o.host = value;
    else if (key == "--reference") o.reference = value;
    else if (key == "--runs") o.runs = std::max(1, std::atoi(value.c_str()));
    else if (key == "--frames") o.frames = std::max(1, std::atoi(value.c_str()));
    else if (key == "--threads") o.threads = std::max(0, std::atoi(value.c_str()));
    else if (key == "--timeout") o.timeout = std::atof(value.c_str());
    else if (key == "--workloads") o.workloads = splitList(value);
    else if (key == "--levels") o.levels = splitNumbers(value);
    else if (key == "--widths") wo.widths = splitNumbers(value);
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--busy") == 0)
    busyLoad(argc > 2 ? std::atol(argv[2]) : sysconf(_SC_NPROCESSORS_ONLN), argc > 3 ? std::atoi(argv[3]) : 0);
  if (argc == 3 && std::strcmp(argv[1], "--plume-scene") == 0)
    return vlxbench::writeHostPlumeScene(argv[2], 0.04f, 48) ? 0 : 1;
  if (argc >= 3 && std::strcmp(argv[1], "--run-one") == 0) return runOne(argv[2], argc > 3 ? argv[3] : "");
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("%s", kUsage);
    return 0;
  }
  if (argc >= 2 && (std::strcmp(argv[1], "--plume") == 0 || std::strcmp(argv[1], "--policies") == 0)) {
    policyOptions_t o;
    widthOptions_t wo;
    return readPolicyOptions(argc, argv, o, wo) ? policiesMain(o) : 1;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--widths") == 0) {
    policyOptions_t o;
    o.levels = {1, 2, 4};
    o.runs = 3;
    widthOptions_t wo;
    return readPolicyOptions(argc, argv, o, wo) ? widthsMain(o, wo) : 1;
  }
  return peersMain();
}
