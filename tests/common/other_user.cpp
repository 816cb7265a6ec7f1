// Takes a uid that runs no process for a test, holds it against the other test programs, and runs commands as it.
#include "tests/common/other_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/common/run_command.h"

namespace vlxtest {

namespace {

// Whether any process's status file under /proc names `uid` among its user ids.
bool runsAProcessInProc(uid_t uid) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.compare(0, 4, "Uid:") != 0) continue;
      std::istringstream ids(line.substr(4));
      for (long id; ids >> id;) found = found || id == long(uid);
      break;
    }
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

// Switches this (forked, single-threaded) process to `uid` with the system calls themselves,
// which are safe between fork and exec. False when the system refuses.
bool becomeUser(uid_t uid) {
  return ::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setresgid, uid, uid, uid) == 0 &&
         ::syscall(SYS_setresuid, uid, uid, uid) == 0;
}

enum class probe_t { kFree, kRunsAProcess, kCannotSwitch };

// Asks the system itself, which also counts the processes /proc does not show (other PID
// namespaces, hidden ones): a child becomes `uid` and, under a thread limit of 2, starts one
// more process; that is refused when any other process of the user runs.
probe_t probeUser(uid_t uid) {
  const pid_t child = ::fork();
  if (child < 0) return probe_t::kCannotSwitch;
  if (child == 0) {
    if (!becomeUser(uid)) ::_exit(2);
    const struct rlimit two = {2, 2};
    if (::setrlimit(RLIMIT_NPROC, &two) != 0) ::_exit(2);
    const pid_t grandchild = ::fork();
    if (grandchild == 0) ::_exit(0);
    if (grandchild < 0) ::_exit(1);
    ::waitpid(grandchild, nullptr, 0);
    ::_exit(0);
  }
  int status = -1;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return probe_t::kCannotSwitch;
  return WEXITSTATUS(status) == 0   ? probe_t::kFree
         : WEXITSTATUS(status) == 1 ? probe_t::kRunsAProcess
                                    : probe_t::kCannotSwitch;
}

bool hasAccount(uid_t uid) {
  struct passwd entry, *found = nullptr;
  char buffer[4096];
  return ::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr;
}

}  // namespace

OtherUser::OtherUser() {
  if (::geteuid() != 0) {
    m_whyNot = "needs root to run programs as a user of its own";
    return;
  }
  if (std::system("command -v setpriv >/dev/null 2>&1") != 0) {
    m_whyNot = "needs setpriv to run programs as a user of its own";
    return;
  }
  for (uid_t uid = kFirstUid; uid <= kLastUid; ++uid) {
    if (hasAccount(uid)) continue;
    // Held before the uid is looked at, so that no other test program starts processes as it
    // between the look and the use; /tmp, not $TMPDIR, so that every test program sees the lock.
    const std::string lockPath = "/tmp/vlx_test_uid_" + std::to_string(uid) + ".lock";
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    const probe_t probe = runsAProcessInProc(uid) ? probe_t::kRunsAProcess : probeUser(uid);
    if (probe == probe_t::kFree) {
      m_uid = uid;
      m_lockFd = fd;
      return;
    }
    ::close(fd);
    if (probe == probe_t::kCannotSwitch) {
      m_whyNot = "this process cannot switch to uid " + std::to_string(uid) + " to run programs as a user of its own";
      return;
    }
  }
  m_whyNot = "no uid of " + std::to_string(kFirstUid) + "-" + std::to_string(kLastUid) +
             " is free: each has an account, runs a process or is held by another test";
}

OtherUser::~OtherUser() {
  if (m_lockFd >= 0) ::close(m_lockFd);
}

std::string OtherUser::prefix() const {
  const std::string id = std::to_string(m_uid);
  return "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups ";
}

std::vector<int> runTogether(const OtherUser& user, int threads, const std::vector<std::string>& commands,
                             int boundSeconds) {
  if (!user.taken()) return std::vector<int>(commands.size(), 126);
  // The processes of an earlier run end a little after it when it was killed (init reaps the
  // orphans it leaves), and until then they count against the limit.
  for (int wait = 0; wait < 3000 && runsAProcessInProc(user.uid()); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<pid_t> children;
  for (const std::string& command : commands) {
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
      // A group of its own, which the bound ends whole. The user first, then its limit, as
      // `ulimit -u` in the user's own shell sets it.
      const struct rlimit limit = {rlim_t(threads), rlim_t(threads)};
      if (::setpgid(0, 0) != 0 || !becomeUser(user.uid()) || ::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(126);
      ::execve("/bin/sh", const_cast<char**>(argv), environ);
      ::_exit(126);
    }
    if (child > 0) ::setpgid(child, child);
    children.push_back(child);
  }
  using clock = std::chrono::steady_clock;
  const clock::time_point term = boundSeconds > 0 ? clock::now() + std::chrono::seconds(boundSeconds)
                                                  : clock::time_point::max(),
                          kill = boundSeconds > 0 ? term + std::chrono::seconds(10) : clock::time_point::max();
  std::vector<int> statuses;
  for (const waitedChild_t& c : waitForChildren(children, term, kill, true))
    statuses.push_back(c.boundSignal == SIGKILL   ? 137
                       : c.boundSignal == SIGTERM ? 124
                       : !c.waited                ? 126
                       : WIFEXITED(c.status)      ? WEXITSTATUS(c.status)
                                                  : 128 + WTERMSIG(c.status));
  return statuses;
}

std::string timeBound(int seconds) { return "timeout -k 10 " + std::to_string(seconds) + " "; }

bool hitTimeBound(int status) { return status == 124 || status == 137; }

}  // namespace vlxtest
