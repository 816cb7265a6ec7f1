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
#include <omp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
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

// The competing load: this program again, with --busy.
class CCompetingLoad {
 public:
  void start() {
    char self[] = "/proc/self/exe";
    char flag[] = "--busy";
    char* argv[] = {self, flag, nullptr};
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

// As many threads as there are CPUs, each computing without end (until the process is ended).
[[noreturn]] void busyLoad() {
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  std::vector<std::thread> threads;
  for (long i = 0; i < cpus; ++i) {
    threads.emplace_back([i] {
      volatile double x = 1.0 + double(i);
      for (;;) x = x * 1.0000001 + 1e-9;
    });
  }
  for (std::thread& t : threads) t.join();
  std::_Exit(0);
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
  if (argc == 2 && std::strcmp(argv[1], "--busy") == 0) busyLoad();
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
       1, "ours: pressure solve 128^3", &vdbSpan, {}, {}},
#endif
      {"ours: FieldMath add 256^3 x20",
       [&] {
         for (int k = 0; k < kAdds; ++k)
           pool.runOnAllThreads([&] { dravcore::fieldBinaryOp(dravcore::kBinaryAdd, d, s, 1.0f); });
       },
       5, nullptr, nullptr, {}, {}},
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
       5, "ours: FieldMath add 256^3 x20", nullptr, {}, {}},
  };
  for (work_t& w : work) w.run();  // warm: hierarchies, OpenMP's and TBB's threads

  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  std::printf("Contention: %lld participants in our pool, %d OpenMP threads, %ld CPUs; the competing load is %ld "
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

  std::printf("  %-34s %9s %9s %8s %8s %8s %8s %8s %7s\n", "work (seconds a run)", "idle", "loaded", "slowdown",
              "user", "system", "user", "system", "sys/usr");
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
