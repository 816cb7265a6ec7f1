// Runs a shell command for the scene tests: its standard output and error, and its exit status;
// or runs one held at its first rename of a temporary and stops it there with a signal; and the
// one loop by which the runners wait for their children within a bound.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vlxtest {

// Appends the command's output (stderr included) to `output`; the exit status, or -1 when the
// command could not be started or did not exit normally.
inline int runCommand(const std::string& command, std::string& output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// How a child that waitForChildren waited for ended.
struct waitedChild_t {
  bool waited = false;  // it was reaped (else it could not be waited for)
  int status = -1;      // as waitpid gives it
  int boundSignal = 0;  // the last signal the bound sent it: 0, SIGTERM or SIGKILL
};

// The one wait-then-kill loop of the test runners: waits for each of `children` to end, looking
// every 10 ms. A child still running at `term` gets SIGTERM, at `kill` SIGKILL (to its process
// group when `group`); `beforeKill(c)`, when given, runs just before child c gets SIGKILL.
inline std::vector<waitedChild_t> waitForChildren(const std::vector<pid_t>& children,
                                                  std::chrono::steady_clock::time_point term,
                                                  std::chrono::steady_clock::time_point kill, bool group,
                                                  const std::function<void(size_t)>& beforeKill = nullptr) {
  std::vector<waitedChild_t> ends(children.size());
  std::vector<bool> done(children.size(), false);
  for (size_t left = children.size(); left > 0;) {
    for (size_t c = 0; c < children.size(); ++c) {
      if (done[c]) continue;
      const pid_t waited = children[c] < 0 ? -1 : ::waitpid(children[c], &ends[c].status, WNOHANG);
      if (waited == 0 || (waited < 0 && errno == EINTR && children[c] >= 0)) {
        const auto now = std::chrono::steady_clock::now();
        const pid_t target = group ? -children[c] : children[c];
        if (ends[c].boundSignal == 0 && now >= term) {
          ::kill(target, SIGTERM);
          ends[c].boundSignal = SIGTERM;
        }
        if (ends[c].boundSignal != SIGKILL && now >= kill) {
          if (beforeKill) beforeKill(c);
          ::kill(target, SIGKILL);
          ends[c].boundSignal = SIGKILL;
        }
        continue;
      }
      ends[c].waited = waited == children[c];
      done[c] = true;
      --left;
    }
    if (left > 0) ::poll(nullptr, 0, 10);
  }
  return ends;
}

// How a run stopped in the middle of a write ended.
struct heldRun_t {
  bool held = false;           // the program reached the rename of a temporary and was stopped there
  bool ended = false;          // it ended by itself within the bound (else it was killed)
  bool hangupIgnored = false;  // the held program ignored SIGHUP
  int status = -1;             // as waitpid gives it
  std::string output;          // standard output and error; then, past a bound, the program's state
};

// How long a held run may take to reach the hold, and to end once signalled: past either the
// runner kills the program and fails the run with the program's state, well within the test
// command's timeout.
constexpr int kReachHoldSeconds = 300;
constexpr int kEndSeconds = 60;

// True when process `pid` ignores SIGHUP (its SigIgn mask in /proc).
inline bool ignoresHangup(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigIgn:", 0) == 0) return (std::strtoull(line.c_str() + 7, nullptr, 16) >> (SIGHUP - 1)) & 1;
  return false;
}

// The lines of /proc/<pid>/status (or of a thread's, `pid` "123/task/124") that name `keys`,
// joined by ", "; then its wchan.
inline std::string procState(const std::string& pid, const std::vector<std::string>& keys) {
  std::string state;
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);)
    for (const std::string& key : keys)
      if (line.rfind(key + ":", 0) == 0) state += (state.empty() ? "" : ", ") + line;
  std::ifstream wchan("/proc/" + pid + "/wchan");
  std::string waits;
  std::getline(wchan, waits);
  return state + ", wchan: " + (waits.empty() ? "-" : waits);
}

// Process `pid`'s state for a run that passed its bound: its signals (pending for the process,
// ignored, caught) and, for each of its threads, where it waits and its own pending and blocked
// signals.
inline std::string processState(pid_t pid) {
  const std::string id = std::to_string(pid);
  std::string state = "process " + id + ": " + procState(id, {"State", "ShdPnd", "SigIgn", "SigCgt"}) + "\n";
  if (DIR* tasks = ::opendir(("/proc/" + id + "/task").c_str())) {
    while (const dirent* task = ::readdir(tasks))
      if (task->d_name[0] != '.')
        state += "  thread " + std::string(task->d_name) + ": " +
                 procState(id + "/task/" + task->d_name, {"State", "SigPnd", "SigBlk"}) + "\n";
    ::closedir(tasks);
  }
  return state;
}

// Runs the shell command `command`, whose last step execs the program, with `holdLibrary`
// (tests/common/rename_hold.cpp) preloaded into it: the program's first rename of a temporary
// never returns. Once it is held there, sends the program each of `signals` in turn and waits
// for it to end. The program starts with SIGHUP, SIGINT, SIGQUIT and SIGTERM at their default
// actions, whatever the test's, and with no core dump. A program that does not reach the hold
// within kReachHoldSeconds, or does not end within `endSeconds` of the signals, is killed, and
// its state follows the output.
inline heldRun_t runHeldAtRename(const std::string& command, const std::string& holdLibrary,
                                 const std::vector<int>& signals, int endSeconds = kEndSeconds) {
  heldRun_t r;
  int ready[2];
  std::FILE* log = std::tmpfile();
  if (!log || ::pipe(ready) != 0) return r;
  const int logFd = fileno(log);
  const std::string line = "export LD_PRELOAD='" + holdLibrary + "' VLX_HOLD_FD=" + std::to_string(ready[1]) +
                           " ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\"; " + command;
  const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
  const pid_t child = ::fork();
  if (child == 0) {
    // Only calls that are safe between fork and exec.
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::close(ready[0]);
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) ::sigaction(signal, &byDefault, nullptr);
    const rlimit noCore = {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve("/bin/sh", const_cast<char**>(argv), environ);
    ::_exit(127);
  }
  ::close(ready[1]);
  using clock = std::chrono::steady_clock;
  // Milliseconds from now to `end`, none once it is past.
  const auto left = [](clock::time_point end) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
  };
  std::string passed;  // the bound that passed, if one did
  if (child > 0) {
    // The byte, or the pipe's end when the program ends without reaching the hold.
    const clock::time_point end = clock::now() + std::chrono::seconds(kReachHoldSeconds);
    pollfd told = {ready[0], POLLIN, 0};
    int polled;
    while ((polled = ::poll(&told, 1, left(end))) < 0 && errno == EINTR) {
    }
    char byte = 0;
    r.held = polled > 0 && ::read(ready[0], &byte, 1) == 1;
    if (polled == 0) passed = "did not reach the hold within " + std::to_string(kReachHoldSeconds) + " s";
  }
  ::close(ready[0]);
  if (r.held) {
    r.hangupIgnored = ignoresHangup(child);
    for (const int signal : signals) ::kill(child, signal);
  }
  if (child > 0) {
    // Killed at once when it did not reach the hold; no SIGTERM of the bound's own.
    const clock::time_point end = passed.empty() ? clock::now() + std::chrono::seconds(endSeconds) : clock::now();
    const waitedChild_t waited = waitForChildren({child}, clock::time_point::max(), end, false, [&](size_t) {
      if (passed.empty()) passed = "did not end within " + std::to_string(endSeconds) + " s of its signals";
      passed += "; its state before it was killed:\n" + processState(child);
    })[0];
    r.status = waited.status;
    r.ended = waited.boundSignal == 0;
  }
  std::rewind(log);
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, log)) > 0;) r.output.append(buffer, n);
  std::fclose(log);
  if (!passed.empty()) r.output += "\nThe held run " + passed;
  return r;
}

// One way a held run is stopped: the signals sent, the signal that ends it, and the command's
// word before the program ("nohup " or none).
struct stopCase_t {
  const char* name;
  const char* before;
  std::vector<int> signals;
  int endsBy;
};

// Each signal that removes the temporaries, and a run under nohup, which keeps SIGHUP ignored
// (the run outlives it and ends by the SIGTERM that follows).
inline std::vector<stopCase_t> stopCases() {
  return {{"SIGTERM", "", {SIGTERM}, SIGTERM},
          {"SIGINT", "", {SIGINT}, SIGINT},
          {"SIGHUP", "", {SIGHUP}, SIGHUP},
          {"SIGQUIT", "", {SIGQUIT}, SIGQUIT},
          {"SIGHUP under nohup", "nohup ", {SIGHUP, SIGTERM}, SIGTERM}};
}

}  // namespace vlxtest
