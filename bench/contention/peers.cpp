// bench_contention without a mode: ours against TBB and OpenMP, idle and beside as many busy threads as CPUs.
#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "bench/bench_load.h"
#include "bench/contention/pieces.h"
#include "bench/plume_scene.h"
#include "core_system/logging.h"

namespace vlxbench::contention {

namespace {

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

}  // namespace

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

}  // namespace vlxbench::contention
