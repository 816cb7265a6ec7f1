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
// With --plume it compares the pool's wait policies instead, on the example plume's 48 frames
// at 80 x 120 x 80 voxels (4 cm; a fixed box, 8 threads), each run a vlxhost process of its
// own: with 0, 2, 4, 8 and 16 extra busy threads (a second process) of low (nice 19) and of
// normal priority, the plume runs with VLX_WAIT=spin, sleep and adaptive, and with a second
// host given by --reference (a build of an earlier pool, say), in turns. Per run: wall, user
// and system CPU seconds, voluntary and involuntary context switches, peak memory (wait4),
// and the 1-minute load average at its end; per level the median of the runs.
//   bench_contention --plume [--runs R] [--reference OLD/bin/vlxhost] [--host bin/vlxhost]
//                    [--levels 0,2,4,8,16] [--frames 48] [--threads 8] [--timeout SECONDS]
//   bench_contention --plume-scene FILE   writes that scene (for vlxhost run, /usr/bin/time -v)
#include <fcntl.h>
#include <omp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_load.h"
#include "bench/plume_scene.h"
#include "bench/pressure_inputs.h"
#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "math/field_binary_op.h"

extern char** environ;

namespace {

using vlxbench::field_t;
using steady = std::chrono::steady_clock;

// Wall, user and system seconds of a span of this process.
struct cost_t {
  double wall = 0, user = 0, system = 0;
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
  if (span) c = {span->wall / runs, span->user / runs, span->system / runs};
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

// ------------------------------------------------------------------ the plume under each wait policy

struct plumeRun_t {
  double wall = 0, user = 0, system = 0, load = 0;
  long voluntary = 0, involuntary = 0, peakMB = 0;
  bool ok = false;  // exited 0 within the time limit
};

// Runs `host run scene` with the environment given on top of ours; the child's cost from wait4.
plumeRun_t runHost(const std::string& host, const std::string& scene, const std::vector<std::string>& env,
                   double timeout) {
  std::vector<std::string> vars = env;
  for (char** e = environ; *e; ++e) {
    const std::string var(*e);
    if (var.rfind("VLX_WAIT=", 0) != 0 && var.rfind("VLX_THREADS=", 0) != 0) vars.push_back(var);
  }
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string h = host, verb = "run", s = scene;
  char* argv[] = {h.data(), verb.data(), s.data(), nullptr};
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  plumeRun_t run;
  pid_t pid = -1;
  const auto t0 = steady::now();
  const int spawned = posix_spawn(&pid, h.c_str(), &files, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return run;
  int status = 0;
  rusage usage{};
  for (;;) {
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
plumeRun_t median(std::vector<plumeRun_t> runs) {
  std::sort(runs.begin(), runs.end(), [](const plumeRun_t& a, const plumeRun_t& b) { return a.wall < b.wall; });
  return runs[runs.size() / 2];
}

struct plumeOptions_t {
  std::string host, reference;
  std::vector<int> levels{0, 2, 4, 8, 16};
  int runs = 1, frames = 48, threads = 8;
  double timeout = 300;
};

int plumeMain(const plumeOptions_t& o) {
  char folder[] = "/tmp/vlx_plume_XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string scene = std::string(folder) + "/plume.json";
  if (!vlxbench::writeHostPlumeScene(scene.c_str(), 0.04f, o.frames)) return 1;

  struct variant_t {
    const char* name;
    std::string host, wait;
  };
  std::vector<variant_t> variants = {
      {"spin", o.host, "spin"}, {"sleep", o.host, "sleep"}, {"adaptive", o.host, "adaptive"}};
  if (!o.reference.empty()) variants.push_back({"reference", o.reference, "adaptive"});
  std::printf(
      "Wait policies: the plume (80x120x80 voxels, fixed box, %d frames) with %d threads, one vlxhost "
      "process a run, %d run(s) each in turns (median shown); %ld CPUs; load average (1 minute) now %.2f.\n",
      o.frames, o.threads, o.runs, sysconf(_SC_NPROCESSORS_ONLN), vlxbench::loadAverage());
  std::printf("host %s%s%s\n", o.host.c_str(), o.reference.empty() ? "" : "; reference ", o.reference.c_str());
  std::printf("\n  %-12s %-9s %8s %8s %8s %7s %9s %9s %7s %6s %9s %9s\n", "background", "policy", "wall s", "user s",
              "sys s", "sys/usr", "vol.csw", "invol.csw", "peakMB", "load", "/best s|s", "/ref");
  struct level_t {
    int threads, nice;
  };
  std::vector<level_t> levels;
  for (int l : o.levels) {
    if (l == 0) levels.push_back({0, 0});
    else {
      levels.push_back({l, 19});
      levels.push_back({l, 0});
    }
  }
  int missed = 0;
  for (const level_t& level : levels) {
    CCompetingLoad load;
    if (level.threads > 0) load.start(level.threads, level.nice);
    std::vector<std::vector<plumeRun_t>> runs(variants.size());
    for (int r = 0; r < o.runs; ++r) {
      for (size_t k = 0; k < variants.size(); ++k) {
        const size_t v = (k + size_t(r)) % variants.size();  // a different order each round
        runs[v].push_back(runHost(variants[v].host, scene,
                                  {"VLX_THREADS=" + std::to_string(o.threads), "VLX_WAIT=" + variants[v].wait},
                                  o.timeout));
      }
    }
    load.stop();
    std::vector<plumeRun_t> m;
    for (auto& r : runs) m.push_back(median(r));
    const double best = std::min(m[0].wall, m[1].wall);
    char background[32];
    std::snprintf(background, sizeof background, level.threads == 0 ? "none" : "%d %s", level.threads,
                  level.nice ? "low" : "normal");
    for (size_t v = 0; v < variants.size(); ++v) {
      const plumeRun_t& x = m[v];
      char ref[16] = "";
      if (!o.reference.empty()) std::snprintf(ref, sizeof ref, "%.2f", x.wall / m.back().wall);
      std::printf("  %-12s %-9s %8.2f%s %8.2f %8.2f %6.1f%% %9ld %9ld %7ld %6.2f %9.2f %9s\n", background,
                  variants[v].name, x.wall, x.ok ? " " : "!", x.user, x.system,
                  x.user > 0 ? 100.0 * x.system / x.user : 0.0, x.voluntary, x.involuntary, x.peakMB, x.load,
                  x.wall / best, ref);
    }
    const double adaptive = m[2].wall / best;
    // A stopped run's time is only a lower bound: the level is judged when the adaptive run and
    // the faster of the other two finished.
    const bool judged = m[2].ok && (m[0].wall < m[1].wall ? m[0].ok : m[1].ok);
    if (judged && adaptive > 1.10) ++missed;
    std::printf(
        "  %-12s adaptive / faster of spin and sleep %.2f (goal <= 1.10)%s%s\n", "", adaptive,
        judged ? "" : ", not judged: a run was stopped",
        o.reference.empty() || level.threads != 0
            ? ""
            : (std::string("; adaptive / reference ") + std::to_string(m[2].wall / m.back().wall) + " (goal <= 1.05)")
                  .c_str());
    std::fflush(stdout);
  }
  std::printf(
      "\n  '!' after a wall time: the run failed or was stopped at %.0f s. Levels where adaptive missed "
      "its goal: %d (of those judged). Goal: system CPU below 10%% of user CPU when loaded.\n",
      o.timeout, missed);
  std::remove(scene.c_str());
  rmdir(folder);
  return 0;
}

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

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--busy") == 0)
    busyLoad(argc > 2 ? std::atol(argv[2]) : sysconf(_SC_NPROCESSORS_ONLN), argc > 3 ? std::atoi(argv[3]) : 0);
  if (argc == 3 && std::strcmp(argv[1], "--plume-scene") == 0)
    return vlxbench::writeHostPlumeScene(argv[2], 0.04f, 48) ? 0 : 1;
  if (argc >= 2 && std::strcmp(argv[1], "--plume") == 0) {
    plumeOptions_t o;
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    const std::string self = n > 0 ? std::string(exe, size_t(n)) : std::string();
    o.host = self.substr(0, self.rfind('/') + 1) + "vlxhost";
    for (int a = 2; a + 1 < argc; a += 2) {
      const std::string key = argv[a], value = argv[a + 1];
      if (key == "--host") o.host = value;
      else if (key == "--reference") o.reference = value;
      else if (key == "--runs") o.runs = std::max(1, std::atoi(value.c_str()));
      else if (key == "--frames") o.frames = std::max(1, std::atoi(value.c_str()));
      else if (key == "--threads") o.threads = std::max(1, std::atoi(value.c_str()));
      else if (key == "--timeout") o.timeout = std::atof(value.c_str());
      else if (key == "--levels") {
        o.levels.clear();
        for (size_t p = 0; p < value.size();) {
          o.levels.push_back(std::atoi(value.c_str() + p));
          const size_t comma = value.find(',', p);
          p = comma == std::string::npos ? value.size() : comma + 1;
        }
      } else {
        std::fprintf(stderr, "unknown option %s\n", key.c_str());
        return 1;
      }
    }
    return plumeMain(o);
  }
  dravcore::logChannelInfo2().sink = [](const char*) {};
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  pool.resize(0);

  // The plume, a few frames in so that the smoke fills part of the box.
  vlxbench::CPlumeScene plume(128, 0.0625f);
  dravcore::gfsJobContext_t ctx;
  for (int f = 0; f < 6; ++f) plume.frame(ctx);

  // The pressure solve's input and work fields.
  using namespace vlxbench::pressure;
  field_t rhs, r, x, q, p, ref, vdbSolution;
  makeRhs(rhs, 128, 12345);
  for (field_t* f : {&r, &x, &q, &p, &ref}) f->resize(1.0f, 0, 0, 0, 128, 128, 128, dravcore::kReallocNever);
  dravcore::CMGDispatcher dispatcher;
  auto ourSolve = [&] {
    std::copy(rhs.data.data, rhs.data.data + rhs.topology.count, r.data.data);
    pool.runOnAllThreads([&] { dravcore::SolverMG(r, x, q, p, ref, dispatcher, kTolerance, kMaxIterations, nullptr); });
  };
  ourSolve();

  // The add's fields.
  const int64_t n = 256;
  field_t d, s;
  d.resize(1.0f, 0, 0, 0, n, n, n, 2);
  s.resize(1.0f, 0, 0, 0, n, n, n, 2);
  for (int64_t i = 0; i < s.topology.count; ++i) {
    d.data[i] = 0.0f;
    s.data[i] = 1e-3f * float(i % 1000);
  }
  constexpr int kAdds = 20;
  cost_t vdbSpan;

  std::vector<work_t> work = {
      {"ours: plume frame 128^3", [&] { plume.frame(ctx); }, 3, nullptr, nullptr, {}, {}},
      {"ours: pressure solve 128^3", ourSolve, 3, nullptr, nullptr, {}, {}},
#ifdef VLX_BENCH_WITH_OPENVDB
      // Its solve alone (set-up, the copy in and out and the residual check are not counted).
      {"OpenVDB (TBB): pressure solve 128^3",
       [&] {
         const result_t res = runOpenVDB(rhs, vdbSolution);
         vdbSpan.wall += res.seconds;
         vdbSpan.user += res.solveUser;
         vdbSpan.system += res.solveSystem;
       },
       1,
       "ours: pressure solve 128^3",
       &vdbSpan,
       {},
       {}},
#endif
      {"ours: FieldMath add 256^3 x20",
       [&] {
         for (int k = 0; k < kAdds; ++k)
           pool.runOnAllThreads([&] { dravcore::fieldBinaryOp(dravcore::kBinaryAdd, d, s, 1.0f); });
       },
       5,
       nullptr,
       nullptr,
       {},
       {}},
      {"OpenMP: add 256^3 x20",
       [&] {
         float* dd = d.data.data;
         const float* ss = s.data.data;
         const int64_t count = d.topology.count;
         for (int k = 0; k < kAdds; ++k) {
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
  for (work_t& w : work) w.run();  // warm: hierarchies, OpenMP's and TBB's threads

  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  std::printf(
      "Contention: %lld participants in our pool, %d OpenMP threads, %ld CPUs; the competing load is %ld "
      "busy threads in a second process.\n",
      (long long)pool.workerCount() + 1, omp_get_max_threads(), cpus, cpus);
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
  std::printf("Load average (1 minute) at the end of the loaded runs, our load included: %.2f\n\n", loadedAverage);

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
  return 0;
}
