// bench_contention's workloads run a process a run, beside levels of busy threads.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bench/bench_load.h"
#include "bench/contention/children.h"
#include "bench/contention/contention.h"
#include "bench/plume_scene.h"
#include "core_system/shown_text.h"
#include "tools/command_line/command_line.h"

// The process's environment, which runChild copies into each child's after the given variables,
// leaving out this program's own VLX_WAIT and VLX_THREADS.
extern char** environ;

namespace vlxbench::contention {

namespace {

// Seconds held by a timeval: for example, 2 s and 500000 µs give 2.5.
double toSeconds(const timeval& t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); }

// A pipe from a child into `text` (none when `text` is null): the child writes on its write
// end, which this program closes once the child has it; the read end is drained without waiting.
class CChildPipe {
 public:
  // A null text leaves both ends at -1, so writeEnd gives -1 and drain reads nothing.
  explicit CChildPipe(std::string* text) : m_text(text) {}
  ~CChildPipe() {
    closeWriteEnd();
    if (m_ends[0] >= 0) close(m_ends[0]);
  }
  CChildPipe(const CChildPipe&) = delete;
  CChildPipe& operator=(const CChildPipe&) = delete;

  // The pipe is opened only when a text was asked for, and false comes back only when that open
  // fails. The read end is made non-blocking so that drain returns at once on an empty pipe.
  bool open() {
    if (!m_text || pipe2(m_ends, O_CLOEXEC) != 0) return !m_text;
    fcntl(m_ends[0], F_SETFL, O_NONBLOCK);
    return true;
  }
  int writeEnd() const { return m_ends[1]; }
  // This program's copy of the write end has to be closed once the child has its own, or the pipe
  // never reports end of file. A second call closes nothing, since the end is then -1.
  void closeWriteEnd() {
    if (m_ends[1] >= 0) close(m_ends[1]);
    m_ends[1] = -1;
  }
  // Appends until read returns 0 at end of file or fails, as it does with EAGAIN on an empty
  // non-blocking pipe.
  void drain() {
    char buffer[4096];
    for (ssize_t got; m_ends[0] >= 0 && (got = read(m_ends[0], buffer, sizeof buffer)) > 0;)
      m_text->append(buffer, size_t(got));
  }

 private:
  std::string* m_text;
  int m_ends[2] = {-1, -1};
};

// How long the fog's maker may take.
constexpr double kMakeFogSeconds = 60;

}  // namespace

// Polls every 5 ms and drains both pipes each time, so a child that writes a lot cannot block on a
// full pipe. A child still running after timeout seconds is killed with SIGKILL and reaped, and
// the run is marked stopped.
run_t runChild(std::vector<std::string> argv, const std::vector<std::string>& env, double timeout, std::string* output,
               bool withErrors, std::string* figures) {
  // The given variables come first, and any inherited VLX_WAIT or VLX_THREADS is dropped. For
  // example, the widths' default variant passes no VLX_THREADS, so its child sees none.
  std::vector<std::string> vars = env;
  for (char** e = environ; *e; ++e) {
    const std::string var(*e);
    if (var.rfind("VLX_WAIT=", 0) != 0 && var.rfind("VLX_THREADS=", 0) != 0) vars.push_back(var);
  }
  std::vector<char*> envp, args;
  // These pointers point into vars and argv, so both must stay unchanged until the child has
  // started.
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The child's stdout and its figures, each on a pipe of its own when asked for.
  CChildPipe outPipe(output), figuresPipe(figures);
  if (!outPipe.open() || !figuresPipe.open()) return run_t();
  run_t run;
  const auto t0 = steady::now();
  // Stderr is passed stdout's write end only when withErrors is set; otherwise it is passed -1.
  const pid_t pid =
      startChild(args, envp.data(), outPipe.writeEnd(), withErrors ? outPipe.writeEnd() : -1, figuresPipe.writeEnd());
  outPipe.closeWriteEnd();
  figuresPipe.closeWriteEnd();
  if (pid < 0) return run;
  int status = 0;
  rusage usage{};
  for (;;) {
    outPipe.drain();
    figuresPipe.drain();
    const pid_t done = waitChild(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (std::chrono::duration<double>(steady::now() - t0).count() > timeout) {
      kill(pid, SIGKILL);
      waitChild(pid, &status, 0, &usage);
      // A status of -1 marks the kill, so ok comes out false below.
      status = -1;
      run.stopped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Wall time runs until the child is reaped, so it can overshoot the exit by up to one 5 ms
  // sleep.
  run.wall = std::chrono::duration<double>(steady::now() - t0).count();
  outPipe.drain();
  figuresPipe.drain();
  run.user = toSeconds(usage.ru_utime);
  run.system = toSeconds(usage.ru_stime);
  run.voluntary = usage.ru_nvcsw;
  run.involuntary = usage.ru_nivcsw;
  // ru_maxrss counts kilobytes on Linux: 524288 gives 512 MB.
  run.peakMB = usage.ru_maxrss / 1024;
  run.load = vlxbench::loadAverage();
  // A run is ok only after a normal exit with status 0. A signal or a stop by timeout counts as a
  // failure.
  run.ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// Gives 0 when no run in the tally failed; otherwise it reports the count and gives 1.
int tableStatus(const tally_t& tally) {
  if (tally.failures == 0) return 0;
  std::fprintf(stderr, "bench_contention: %d of the table's %d runs failed (marked \"!\"): ended with status 1\n",
               tally.failures, tally.runs);
  return 1;
}

// The run of median wall time.
run_t median(std::vector<run_t> runs) {
  // Sorts by wall time and takes index size/2. With 4 runs that is index 2, the faster of the two
  // middle runs.
  std::sort(runs.begin(), runs.end(), [](const run_t& a, const run_t& b) { return a.wall < b.wall; });
  return runs[runs.size() / 2];
}

// A linear search of kWorkloads by name; it gives null for a name that is not there.
const workload_t* findWorkload(const std::string& name) {
  for (const workload_t& w : kWorkloads)
    if (name == w.name) return &w;
  return nullptr;
}

// The workloads named in the options; false after naming one that is unknown.
bool findWorkloads(const std::vector<std::string>& names, std::vector<const workload_t*>& workloads) {
  for (const std::string& name : names) {
    const workload_t* w = findWorkload(name);
    if (!w) {
      std::fprintf(stderr, "bench_contention: unknown workload \"%s\"\n", vlxtools::shownArgument(name).c_str());
      return false;
    }
    workloads.push_back(w);
  }
  return true;
}

run_t runWorkload(const workload_t& w, const std::string& host, const std::vector<std::string>& env,
                  const std::string& folder, double timeout) {
  // The plume runs in the host itself, so its figures are runChild's own, taken for the whole
  // process.
  if (std::strcmp(w.name, "plume") == 0)
    return runChild({host, "run", folder + "/" + kInputNames[0]}, env, timeout, nullptr);
  // The bench_contention beside the host: "dir/host" gives "dir/bench_contention". A host with no
  // slash gives plain "bench_contention", because npos + 1 is 0.
  const std::string bench = host.substr(0, host.rfind('/') + 1) + "bench_contention";
  std::string out, figures;
  run_t run = runChild({bench, "--run-one", w.name, folder + "/" + kInputNames[1], std::to_string(kFiguresDescriptor)},
                       env, timeout, &out, false, &figures);
  // A build that writes its figures on stdout (an earlier one, as the reference may be) is read there.
  const std::string& given = figures.empty() ? out : figures;
  cost_t c;
  // The child's figures cover only its timed units, so they replace runChild's process-wide times.
  // peakMB and load stay as runChild measured them. A line missing any of its five numbers marks
  // the run failed, and a failed run keeps runChild's times.
  if (std::sscanf(given.c_str(), "%lf %lf %lf %ld %ld", &c.wall, &c.user, &c.system, &c.voluntary, &c.involuntary) != 5)
    run.ok = false;
  else if (run.ok)
    run.wall = c.wall, run.user = c.user, run.system = c.system, run.voluntary = c.voluntary,
    run.involuntary = c.involuntary;
  return run;
}

// Each count of 0 gives one idle level, and any other count gives two levels, nice 19 first and
// then nice 0. For example, {0, 4} gives none, 4 low and 4 normal.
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
  // Gives "none" for an idle level; otherwise "4 low" for a nice level or "4 normal" for nice 0.
  std::snprintf(text, sizeof text, level.threads == 0 ? "none" : "%d %s", level.threads, level.nice ? "low" : "normal");
  return std::string(text);
}

bool writeInputs(const policyOptions_t& o, const std::vector<const workload_t*>& workloads, const std::string& folder) {
  const std::string scene = folder + "/" + kInputNames[0];
  // errno is cleared so that a failure that sets no errno is reported as EIO.
  errno = 0;
  if (!vlxbench::writeHostPlumeScene(scene.c_str(), 0.04f, o.frames)) {
    std::fprintf(stderr, "bench_contention: cannot write the plume's scene %s: %s\n",
                 dravcore::shownText(scene).c_str(), std::strerror(errno ? errno : EIO));
    return false;
  }
  // The fog is made only when a raymarch workload was chosen.
  if (std::none_of(workloads.begin(), workloads.end(),
                   [](const workload_t* w) { return std::strcmp(w->name, "raymarch") == 0; }))
    return true;
  // The fog is the ray-march runs' input: a run that cannot have it is refused, as the scene is.
  const std::string fog = folder + "/" + kInputNames[1];
  std::string said;
  // Makes a 128 density fog with the maker beside this program. Its stderr is merged into said,
  // and it gets 60 s and no extra variables.
  const run_t made = runChild({makefogOf(o.self), fog, "128", "density"}, {}, kMakeFogSeconds, &said, true);
  if (made.ok) return true;
  // The reason is the maker's last line, less its name.
  while (!said.empty() && said.back() == '\n') said.pop_back();
  // With no newline left, rfind gives npos and npos + 1 is 0, so a one-line message is kept whole.
  said = said.substr(said.rfind('\n') + 1);
  const std::string maker = "vlxrender_makefog: ";
  if (said.rfind(maker, 0) == 0) said = said.substr(maker.size());
  if (said.empty()) said = made.stopped ? "vlxrender_makefog took too long" : "vlxrender_makefog failed";
  std::fprintf(stderr, "bench_contention: cannot write the fog volume %s: %s\n", dravcore::shownText(fog).c_str(),
               dravcore::shownText(said).c_str());
  return false;
}

// The vlxrender_makefog in self's folder, or a bare name when self has no slash.
std::string makefogOf(const std::string& self) { return self.substr(0, self.rfind('/') + 1) + "vlxrender_makefog"; }

}  // namespace vlxbench::contention
