// bench_contention's children: started from its own folder, listed for a stop, ended with it.
#include "bench/contention/children.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core_system/temporaries_in_flight.h"

namespace vlxbench::contention {

namespace {

// The signals of a stop: a closed terminal or session, Ctrl-C, Ctrl-\ and a plain kill.
constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
// At most two children run at once (a workload's run and the busy load); room for more.
constexpr int kSlots = 8;
std::atomic<pid_t> listed[kSlots];
// Each stop signal's action before ours, which ours runs after ending the children.
struct sigaction earlier[NSIG];
// How long a stopped child may take to end by SIGTERM (its own handler removes its temporaries)
// before it is killed, in steps of 10 ms.
constexpr int kEndSteps = 300;

void stopSignals(sigset_t& set) {
  sigemptyset(&set);
  for (const int signal : kStopSignals) sigaddset(&set, signal);
}

void unlist(pid_t pid) {
  for (std::atomic<pid_t>& slot : listed) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

// A child that has ended, reaped here or by the program already.
bool reaped(pid_t pid) {
  const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
  return done == pid || (done < 0 && errno == ECHILD);
}

// Ends and reaps every listed child, then runs the signal's earlier action (or its default,
// which ends the program). Only calls that are safe in a handler.
void endChildrenAndGoOn(int signal) {
  const int savedErrno = errno;
  for (std::atomic<pid_t>& slot : listed)
    if (const pid_t pid = slot.load(); pid > 0) ::kill(pid, SIGTERM);
  for (int step = 0; step <= kEndSteps; ++step) {
    bool running = false;
    for (std::atomic<pid_t>& slot : listed) {
      const pid_t pid = slot.load();
      if (pid <= 0) continue;
      if (reaped(pid)) slot.store(0);
      else if (step == kEndSteps) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        slot.store(0);
      } else running = true;
    }
    if (!running) break;
    const timespec pause{0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  const struct sigaction& then = earlier[signal];
  if ((then.sa_flags & SA_SIGINFO) == 0 && then.sa_handler != SIG_DFL && then.sa_handler != SIG_IGN) {
    then.sa_handler(signal);
  } else {
    struct sigaction byDefault;
    std::memset(&byDefault, 0, sizeof byDefault);
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(signal, &byDefault, nullptr);
    ::raise(signal);  // blocked until this handler returns; then it ends the program
  }
  errno = savedErrno;
}

}  // namespace

void endChildrenOnTermination() {
  for (const int signal : kStopSignals) {
    struct sigaction now;
    if (::sigaction(signal, nullptr, &now) != 0) continue;
    if ((now.sa_flags & SA_SIGINFO) == 0 && (now.sa_handler == SIG_IGN || now.sa_handler == endChildrenAndGoOn))
      continue;  // ignored (a run under nohup or in the background) or ours already
    earlier[signal] = now;
    struct sigaction on;
    std::memset(&on, 0, sizeof on);
    on.sa_handler = endChildrenAndGoOn;
    stopSignals(on.sa_mask);
    on.sa_flags = SA_RESTART;
    ::sigaction(signal, &on, nullptr);
  }
}

pid_t startChild(const std::vector<char*>& argv, char* const* envp, int out, int err, int figures) {
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) return -1;
  const pid_t parent = ::getpid();
  // The stop signals held: a stop then never sees a child started but not listed yet, or reaped
  // but still listed.
  const dravcore::CTerminationSignalsHeld held;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child: only calls that are safe after a fork. Our handler is not the child's.
    for (const int signal : kStopSignals) {
      struct sigaction now;
      if (::sigaction(signal, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN)
        continue;
      struct sigaction byDefault;
      std::memset(&byDefault, 0, sizeof byDefault);
      byDefault.sa_handler = SIG_DFL;
      ::sigaction(signal, &byDefault, nullptr);
    }
    // Killed when the program ends without ending it; it may have ended already.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    if (::dup2(out >= 0 ? out : devNull, 1) < 0 || ::dup2(err >= 0 ? err : devNull, 2) < 0) ::_exit(127);
    // dup2 onto itself keeps close-on-exec: the flag is cleared then.
    if (figures >= 0 &&
        (figures == kFiguresDescriptor ? ::fcntl(figures, F_SETFD, 0) : ::dup2(figures, kFiguresDescriptor)) < 0)
      ::_exit(127);
    ::sigprocmask(SIG_SETMASK, &held.before(), nullptr);
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  ::close(devNull);
  if (pid < 0) return -1;
  for (std::atomic<pid_t>& slot : listed) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, pid)) break;
  }
  return pid;
}

pid_t waitChild(pid_t pid, int* status, int options, rusage* usage) {
  const dravcore::CTerminationSignalsHeld held;  // as in startChild
  const pid_t done = ::wait4(pid, status, options, usage);
  if (done == pid || (done < 0 && errno == ECHILD)) unlist(pid);
  return done;
}

}  // namespace vlxbench::contention
